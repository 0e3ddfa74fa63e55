/*
 * Turns trust and login requests into Question values, puts them to the user and hands the reply
 * back as a plain result. The callbacks returned by the two public functions keep a reference to
 * Questions, so that object must outlive them, and each call blocks in Questions::Ask until an
 * answer, the time limit or shutdown. For a key, a refusal is the value false, while an Error
 * means that no answer was obtained; a cancelled login is itself an Error.
 */
#include "app/connect_questions.h"

#include "ssh/host_key_store.h"

namespace tarnel::app {
namespace {

std::string address(const ssh::PresentedKey& key) { return key.hostname + ":" + std::to_string(key.port); }

std::string typeName(const std::string& keyType)
{
    return ssh::isCertificateKeyType(keyType) ? "RDP certificate (SHA-256)" : keyType;
}

Question newKeyQuestion(const ssh::PresentedKey& key)
{
    const bool certificate = ssh::isCertificateKeyType(key.keyType);
    Question q;
    q.title = certificate ? "Unknown server certificate" : "Unknown host key";
    q.message = "Tarnel has not connected to " + address(key) + " before. " +
                (certificate ? "Compare the certificate's fingerprint with the one the server's administrator gives you, "
                             : "Compare the key's fingerprint with the one the server's administrator gives you, ") +
                "and connect only if they match. Tarnel will remember it and warn you if it ever changes.";
    q.details = {{"Host", key.hostname}, {"Port", std::to_string(key.port)}, {"Key type", typeName(key.keyType)},
        {"Fingerprint", key.fingerprint}};
    q.details.insert(q.details.end(), key.details.begin(), key.details.end());
    q.acceptLabel = "Connect and remember";
    return q;
}

Question changedKeyQuestion(const ssh::PresentedKey& key, const std::vector<ssh::PinnedKey>& pinned)
{
    const bool certificate = ssh::isCertificateKeyType(key.keyType);
    const std::string thing = certificate ? "certificate" : "key";
    Question q;
    q.title = certificate ? "The server certificate has changed" : "The host key has changed";
    q.message = "The " + thing + " that " + address(key) + " presents is not the one Tarnel remembers. Someone may be " +
                "intercepting the connection, or the server was reinstalled or given a new " + thing +
                ". Connect only if you know why it changed; otherwise cancel and ask the server's administrator.";
    q.details = {{"Host", key.hostname}, {"Port", std::to_string(key.port)}};
    // One row per remembered key, so with two of them the user sees Host, Port, two Remembered
    // rows and then the Presented one to compare them with.
    for (const auto& k : pinned) q.details.push_back({"Remembered (" + typeName(k.keyType) + ")", k.fingerprint});
    q.details.push_back({"Presented (" + typeName(key.keyType) + ")", key.fingerprint});
    q.details.insert(q.details.end(), key.details.begin(), key.details.end());
    q.acceptLabel = "Forget the old " + thing;
    q.danger = true;
    return q;
}

Question forgetConfirmation(const ssh::PresentedKey& key)
{
    const std::string thing = ssh::isCertificateKeyType(key.keyType) ? "certificate" : "key";
    Question q;
    q.title = "Forget the old " + thing + "?";
    q.message = "Tarnel will forget the remembered " + thing + " of " + address(key) + " and trust " + key.fingerprint +
                " from now on. This cannot be undone.";
    q.acceptLabel = "Forget and connect";
    q.danger = true;
    return q;
}

Result<bool> accepted(Questions& questions, const Question& q)
{
    // When asking fails, TRY returns that error from here, so a timeout or a closing program is
    // not mistaken for a refusal.
    auto answer = TRY(questions.Ask(q));
    return answer.accepted;
}

} // namespace

ssh::TrustAsker askAboutHostKeys(Questions& questions)
{
    return [&questions](const ssh::TrustQuestion& tq) -> Result<bool> {
        // Every kind other than NewKey takes the stricter path below.
        if (tq.kind == ssh::TrustQuestion::Kind::NewKey) return accepted(questions, newKeyQuestion(tq.presented));
        // Forgetting a remembered key takes two explicit answers.
        if (!TRY(accepted(questions, changedKeyQuestion(tq.presented, tq.pinned)))) return false;
        return accepted(questions, forgetConfirmation(tq.presented));
    };
}

ssh::LoginPrompter askLoginQuestions(Questions& questions)
{
    return [&questions](const ssh::LoginQuestion& lq) -> Result<std::vector<std::string>> {
        Question q;
        q.title = "Login to " + lq.username + "@" + lq.hostname;
        // The server's own words: its name for the exchange and its instruction.
        std::string message = lq.name;
        // The line break is added only between two non-empty parts: name "A" and instruction "B"
        // give "A", a break and "B", while an empty name gives "B" alone.
        if (!lq.instruction.empty()) message += (message.empty() ? "" : "\n") + lq.instruction;
        q.message = message.empty() ? "The server " + lq.hostname + " asks:" : message;
        // Fields keep the order of the prompts, and a prompt without echo becomes a secret field.
        for (const auto& p : lq.prompts) q.fields.push_back({p.text, !p.echo});
        q.acceptLabel = "Log in";
        auto answer = TRY(questions.Ask(q));
        if (!answer.accepted) return Error("You cancelled the login to " + lq.username + "@" + lq.hostname);
        // Moving the strings out leaves the answer's destructor nothing to wipe, so the caller
        // receives them intact and holds the typed text from here on.
        std::vector<std::string> values = std::move(answer.values);
        return values;
    };
}

} // namespace tarnel::app
