#include "app/vault_rekey.h"

#include <string>
#include <utility>
#include <vector>

namespace tarnel::app {
namespace {

struct Cell {
    std::string rowKey; // the row's id, or the settings key
    std::string value;
};

// Reads every non-empty value of one column first; updates come after, so no
// statement writes the table that another is still stepping through.
Result<std::vector<Cell>> readColumn(db::Connection& c, const std::string& sql)
{
    auto stmt = TRY(c.prepare(sql));
    std::vector<Cell> cells;
    while (TRY(stmt.step())) cells.push_back({stmt.text(0), stmt.text(1)});
    return cells;
}

Result<std::string> reencrypt(const vault::VaultService& from, const vault::VaultService& to, const std::string& text)
{
    auto plain = TRY(from.Decrypt(text));
    return to.Encrypt(plain.view());
}

struct Column {
    const char* select;
    const char* update;
    const char* what; // names the value in an error: "<what> <rowKey>"
};

// Every place a secret is stored.
constexpr Column columns[] = {
    {"SELECT CAST(id AS TEXT), encrypted_value FROM credentials WHERE encrypted_value IS NOT NULL AND encrypted_value != ''",
     "UPDATE credentials SET encrypted_value = ? WHERE id = CAST(? AS INTEGER)", "credential"},
    {"SELECT CAST(id AS TEXT), encrypted_private_key FROM ssh_keys WHERE encrypted_private_key != ''",
     "UPDATE ssh_keys SET encrypted_private_key = ? WHERE id = CAST(? AS INTEGER)", "ssh key"},
    {"SELECT CAST(id AS TEXT), passphrase_encrypted FROM ssh_keys WHERE passphrase_encrypted IS NOT NULL AND passphrase_encrypted != ''",
     "UPDATE ssh_keys SET passphrase_encrypted = ? WHERE id = CAST(? AS INTEGER)", "ssh key passphrase"},
    {"SELECT key, value FROM settings WHERE key IN ('ai_access_token', 'ai_refresh_token', 'ai_api_key') AND value != ''",
     "UPDATE settings SET value = ? WHERE key = ?", "setting"},
};

} // namespace

Result<int> reencryptSecrets(db::Connection& c, const vault::VaultService& from, const vault::VaultService& to)
{
    int count = 0;
    for (const Column& col : columns) {
        auto cells = TRY_WRAP(readColumn(c, col.select), std::string("read ") + col.what + " values");
        for (const Cell& cell : cells) {
            std::string label = std::string("re-encrypt ") + col.what + " " + cell.rowKey;
            auto sealed = TRY_WRAP(reencrypt(from, to, cell.value), label);
            TRY_STATUS_WRAP(c.run(col.update, sealed, cell.rowKey), label);
            ++count;
        }
    }
    return count;
}

} // namespace tarnel::app
