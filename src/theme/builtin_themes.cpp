/*
 * Holds the built-in palettes as one constant table, built on first use. Each row is an aggregate
 * initialiser, so its values reach Theme's members purely by position. ThemeService::SeedBuiltins
 * walks the table and skips names already stored, so a colour edited here does not reach a
 * database that already has that theme.
 */
#include "theme/builtin_themes.h"

namespace tarnel::theme {

// Colours are plain strings, so swapping two of them, or reordering Theme's members, still
// compiles and shows up only as wrong colours. In the Dracula row "#21222c" is Black and
// "#6272a4", eight values on, is BrightBlack.
const std::array<Theme, 7>& BuiltinThemes()
{
    // name, foreground, background, cursor, ANSI 0-7, ANSI 8-15
    static const std::array<Theme, 7> themes = {{
        {0, "Dracula", "#f8f8f2", "#282a36", "#f8f8f2",
         "#21222c", "#ff5555", "#50fa7b", "#f1fa8c", "#bd93f9", "#ff79c6", "#8be9fd", "#f8f8f2",
         "#6272a4", "#ff6e6e", "#69ff94", "#ffffa5", "#d6acff", "#ff92df", "#a4ffff", "#ffffff",
         "", "", true},
        {0, "Nord", "#d8dee9", "#2e3440", "#d8dee9",
         "#3b4252", "#bf616a", "#a3be8c", "#ebcb8b", "#81a1c1", "#b48ead", "#88c0d0", "#e5e9f0",
         "#4c566a", "#bf616a", "#a3be8c", "#ebcb8b", "#81a1c1", "#b48ead", "#8fbcbb", "#eceff4",
         "", "", true},
        {0, "Monokai", "#f8f8f2", "#272822", "#f8f8f0",
         "#272822", "#f92672", "#a6e22e", "#f4bf75", "#66d9ef", "#ae81ff", "#a1efe4", "#f8f8f2",
         "#75715e", "#f92672", "#a6e22e", "#f4bf75", "#66d9ef", "#ae81ff", "#a1efe4", "#f9f8f5",
         "", "", true},
        {0, "One Dark", "#abb2bf", "#282c34", "#528bff",
         "#282c34", "#e06c75", "#98c379", "#e5c07b", "#61afef", "#c678dd", "#56b6c2", "#abb2bf",
         "#545862", "#e06c75", "#98c379", "#e5c07b", "#61afef", "#c678dd", "#56b6c2", "#c8ccd4",
         "", "", true},
        {0, "Solarized Dark", "#839496", "#002b36", "#839496",
         "#073642", "#dc322f", "#859900", "#b58900", "#268bd2", "#d33682", "#2aa198", "#eee8d5",
         "#002b36", "#cb4b16", "#586e75", "#657b83", "#839496", "#6c71c4", "#93a1a1", "#fdf6e3",
         "", "", true},
        {0, "Gruvbox Dark", "#ebdbb2", "#282828", "#ebdbb2",
         "#282828", "#cc241d", "#98971a", "#d79921", "#458588", "#b16286", "#689d6a", "#a89984",
         "#928374", "#fb4934", "#b8bb26", "#fabd2f", "#83a598", "#d3869b", "#8ec07c", "#ebdbb2",
         "", "", true},
        {0, "MobaXTerm Classic", "#ececec", "#242424", "#b4b4c0",
         "#000000", "#aa4244", "#7e8d53", "#e4b46d", "#6e9aba", "#9e5085", "#80d5cf", "#cccccc",
         "#808080", "#cc7b7d", "#a5b17c", "#ecc995", "#96b6cd", "#c083ac", "#a9e2de", "#cccccc",
         "", "", true},
    }};
    // The table is static, so the reference stays valid until exit; C++ makes its first
    // initialisation thread-safe.
    return themes;
}

} // namespace tarnel::theme
