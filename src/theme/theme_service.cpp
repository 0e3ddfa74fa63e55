/*
 * Stores and reads terminal themes in SQLite, with the theme's name as the key for every write.
 * One column list serves the SELECT and both INSERTs, and readTheme turns a selected row back into
 * a Theme. Seeding skips names already present, while a user's theme overwrites an earlier one
 * unless that row is built in. The is_builtin value comes from the SQL text, not from
 * Theme::IsBuiltin, so a caller cannot store a built-in theme by setting the flag.
 */
#include "theme/theme_service.h"

#include "db/no_rows.h"
#include "theme/builtin_themes.h"

namespace tarnel::theme {
namespace {

// The order here is a contract: readTheme and the arguments of both INSERTs follow it by position.
// Of the 23 columns, 22 are bound as parameters and is_builtin is a literal, so a new column means
// changing all of these together.
#define TARNEL_THEME_COLUMNS                                                                                     \
    "name, foreground, background, cursor, black, red, green, yellow, blue, magenta, cyan, white, bright_black, " \
    "bright_red, bright_green, bright_yellow, bright_blue, bright_magenta, bright_cyan, bright_white, "          \
    "selection_bg, selection_fg, is_builtin"

constexpr const char* kSelect = "SELECT id, " TARNEL_THEME_COLUMNS " FROM themes";

// Expects the columns of kSelect: id at index 0, the 22 texts at 1 to 22 in the order of the list
// below, is_builtin at 23, where i stands after the loop.
Theme readTheme(db::Statement& s)
{
    Theme t;
    int i = 0;
    t.ID = s.int64(i++);
    for (std::string* field : {&t.Name,        &t.Foreground,   &t.Background,  &t.Cursor,       &t.Black,
                               &t.Red,         &t.Green,        &t.Yellow,      &t.Blue,         &t.Magenta,
                               &t.Cyan,        &t.White,        &t.BrightBlack, &t.BrightRed,    &t.BrightGreen,
                               &t.BrightYellow, &t.BrightBlue,  &t.BrightMagenta, &t.BrightCyan, &t.BrightWhite,
                               &t.SelectionBg, &t.SelectionFg})
        *field = s.text(i++); // NULL reads as ""
    t.IsBuiltin = s.int64(i) != 0;
    return t;
}

} // namespace

Status ThemeService::SeedBuiltins()
{
    for (const Theme& t : BuiltinThemes()) {
        // OR IGNORE passes over a name that is taken, even by a user's theme, which then keeps its
        // colours and its is_builtin of 0. A run that failed halfway can simply be repeated.
        auto st = db_->exec("INSERT OR IGNORE INTO themes (" TARNEL_THEME_COLUMNS
                            ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 1)",
                            t.Name, t.Foreground, t.Background, t.Cursor, t.Black, t.Red, t.Green, t.Yellow, t.Blue,
                            t.Magenta, t.Cyan, t.White, t.BrightBlack, t.BrightRed, t.BrightGreen, t.BrightYellow,
                            t.BrightBlue, t.BrightMagenta, t.BrightCyan, t.BrightWhite, t.SelectionBg, t.SelectionFg);
        if (!st.ok()) return wrap("seed theme " + t.Name, std::move(st).error());
    }
    return ok();
}

Result<std::vector<Theme>> ThemeService::List() const
{
    // BINARY is SQLite's default collation: byte-wise and case-sensitive.
    static const std::string sql = std::string(kSelect) + " ORDER BY is_builtin DESC, name";
    return db_->query(sql, readTheme);
}

Result<Theme> ThemeService::GetByName(const std::string& name) const
{
    static const std::string sql = std::string(kSelect) + " WHERE name = ?";
    auto row = db_->queryOne(sql, readTheme, name);
    if (!row.ok()) return wrap("get theme " + name, std::move(row).error());
    // A query that worked but found nothing is turned into an error too, so a caller gets either a
    // theme or a failure.
    if (!*row) return wrap("get theme " + name, db::noRows());
    return std::move(**row);
}

Status ThemeService::upsertUserTheme(db::Connection& c, const Theme& t)
{
    // The WHERE leaves a built-in row alone; no change then means one is there.
    auto st = c.run("INSERT INTO themes (" TARNEL_THEME_COLUMNS
                    ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 0) "
                    "ON CONFLICT (name) DO UPDATE SET foreground = excluded.foreground, background = excluded.background, "
                    "cursor = excluded.cursor, black = excluded.black, red = excluded.red, green = excluded.green, "
                    "yellow = excluded.yellow, blue = excluded.blue, magenta = excluded.magenta, cyan = excluded.cyan, "
                    "white = excluded.white, bright_black = excluded.bright_black, bright_red = excluded.bright_red, "
                    "bright_green = excluded.bright_green, bright_yellow = excluded.bright_yellow, "
                    "bright_blue = excluded.bright_blue, bright_magenta = excluded.bright_magenta, "
                    "bright_cyan = excluded.bright_cyan, bright_white = excluded.bright_white, "
                    "selection_bg = excluded.selection_bg, selection_fg = excluded.selection_fg "
                    "WHERE themes.is_builtin = 0",
                    t.Name, t.Foreground, t.Background, t.Cursor, t.Black, t.Red, t.Green, t.Yellow, t.Blue, t.Magenta,
                    t.Cyan, t.White, t.BrightBlack, t.BrightRed, t.BrightGreen, t.BrightYellow, t.BrightBlue,
                    t.BrightMagenta, t.BrightCyan, t.BrightWhite, t.SelectionBg, t.SelectionFg);
    if (!st.ok()) return wrap("store theme " + t.Name, std::move(st).error());
    // The count is that of the last statement on this connection, so nothing may run in between.
    // Storing "Nord" over the seeded row gives 0 and fails; over a user's row it gives 1, even
    // with equal colours.
    if (c.changes() == 0) return wrap("store theme " + t.Name, Error("a built-in theme has this name"));
    return ok();
}

Status ThemeService::UpsertUserTheme(const Theme& t)
{
    // The insert and its change count must use the same connection, which with() hands to the
    // lambda.
    return db_->with([&](db::Connection& c) { return upsertUserTheme(c, t); });
}

} // namespace tarnel::theme
