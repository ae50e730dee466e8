/*
 * Turns shortcut text into modifier bits plus one canonical key code, and turns that value back
 * into text or into an XKB key name. parse_accelerator cuts the text at "+" and tries each part as
 * a modifier, then as a key; the canonical code it stores is the spelling xkb_key_name looks up.
 * The table of named keys serves both parsing and the XKB lookup, while letters, digits and
 * function keys follow patterns written out in both places, so a change to one needs the other.
 * Nothing is kept between calls.
 */
#include "core/shortcut/accelerator.h"

#include <array>
#include <cctype>
#include <optional>
#include <utility>

#include <fmt/format.h>

namespace sonvar {

namespace {

std::string upper(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

// The result is a view into the caller's text, not a copy, so it is valid as long as that text is;
// input that is all blanks comes back empty.
std::string_view trim_ascii(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front())) != 0) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back())) != 0) s.remove_suffix(1);
    return s;
}

// Key codes without a letter/digit/function-key pattern, with the name XKB keymaps give the key in
// that position (xkeyboard-config's evdev names), for the keys a shortcut may use.
struct NamedKey {
    std::string_view code;
    std::string_view xkb;
};
// One row serves both directions, so a key added here is known to key_code and xkb_key_name at
// once. The first compares codes without regard to case, the second exactly.
constexpr auto kNamedKeys = std::to_array<NamedKey>({
    {"Space", "SPCE"},         {"Enter", "RTRN"},          {"Tab", "TAB"},
    {"Backspace", "BKSP"},     {"Escape", "ESC"},          {"Delete", "DELE"},
    {"Insert", "INS"},         {"Home", "HOME"},           {"End", "END"},
    {"PageUp", "PGUP"},        {"PageDown", "PGDN"},       {"ArrowUp", "UP"},
    {"ArrowDown", "DOWN"},     {"ArrowLeft", "LEFT"},      {"ArrowRight", "RGHT"},
    {"Backquote", "TLDE"},     {"Minus", "AE11"},          {"Equal", "AE12"},
    {"IntlYen", "AE13"},       {"BracketLeft", "AD11"},    {"BracketRight", "AD12"},
    {"Backslash", "BKSL"},     {"Semicolon", "AC10"},      {"Quote", "AC11"},
    {"IntlBackslash", "LSGT"}, {"Comma", "AB08"},          {"Period", "AB09"},
    {"Slash", "AB10"},         {"IntlRo", "AB11"},         {"ContextMenu", "COMP"},
    {"PrintScreen", "PRSC"},   {"ScrollLock", "SCLK"},     {"Pause", "PAUS"},
    {"NumpadAdd", "KPAD"},     {"NumpadSubtract", "KPSU"}, {"NumpadMultiply", "KPMU"},
    {"NumpadDivide", "KPDV"},  {"NumpadDecimal", "KPDL"},  {"NumpadEnter", "KPEN"},
});

// Other spellings people write for the same keys.
constexpr auto kAliases = std::to_array<std::pair<std::string_view, std::string_view>>({
    {"RETURN", "Enter"},
    {"ESC", "Escape"},
    {"UP", "ArrowUp"},
    {"DOWN", "ArrowDown"},
    {"LEFT", "ArrowLeft"},
    {"RIGHT", "ArrowRight"},
    {"-", "Minus"},
    {"=", "Equal"},
    {"[", "BracketLeft"},
    {"]", "BracketRight"},
    {"\\", "Backslash"},
    {";", "Semicolon"},
    {"'", "Quote"},
    {"`", "Backquote"},
    {",", "Comma"},
    {".", "Period"},
    {"/", "Slash"},
});

// The letter rows of a US keyboard, left to right: the letter keys' names count along them.
constexpr std::string_view kRowAD = "QWERTYUIOP";
constexpr std::string_view kRowAC = "ASDFGHJKL";
constexpr std::string_view kRowAB = "ZXCVBNM";

// Matches on an upper-case copy but builds the result in canonical case: "d" and "keyd" both give
// "KeyD", "numpad7" gives "Numpad7". An unknown token gives nullopt, which the parser turns into
// its error text.
std::optional<std::string> key_code(std::string_view token) {
    const std::string u = upper(token);
    if (u.size() == 1 && u[0] >= 'A' && u[0] <= 'Z') return "Key" + u;
    if (u.size() == 4 && u.starts_with("KEY") && u[3] >= 'A' && u[3] <= 'Z') return "Key" + u.substr(3);
    if (u.size() == 1 && u[0] >= '0' && u[0] <= '9') return "Digit" + u;
    if (u.size() == 6 && u.starts_with("DIGIT") && u[5] >= '0' && u[5] <= '9') return "Digit" + u.substr(5);
    if (u.size() == 7 && u.starts_with("NUMPAD") && u[6] >= '0' && u[6] <= '9') return "Numpad" + u.substr(6);
    // A token of two or three characters starting with F is settled inside this block, as a
    // function key or as unknown; a table name of that shape would not be reached.
    if (u.size() >= 2 && u.size() <= 3 && u[0] == 'F') {
        int n = 0;
        for (std::size_t i = 1; i < u.size(); ++i) {
            if (u[i] < '0' || u[i] > '9') return std::nullopt;
            n = n * 10 + (u[i] - '0');
        }
        // "f12" takes n to 1, then 12, and gives "F12". "F25" is out of range, and "F05" is
        // refused for its leading zero.
        if (n >= 1 && n <= 24 && u[1] != '0') return fmt::format("F{}", n);
        return std::nullopt;
    }
    for (const auto& key : kNamedKeys) {
        if (u == upper(key.code)) return std::string(key.code);
    }
    // Aliases are compared with the upper-case token as they stand, so their letters must be
    // capitals in the table.
    for (const auto& [alias, code] : kAliases) {
        if (u == alias) return std::string(code);
    }
    return std::nullopt;
}

std::optional<std::uint8_t> modifier(std::string_view token) {
    const std::string u = upper(token);
    if (u == "ALT" || u == "OPTION") return kModAlt;
    if (u == "CONTROL" || u == "CTRL") return kModControl;
    if (u == "SHIFT") return kModShift;
    if (u == "SUPER" || u == "META" || u == "CMD" || u == "COMMAND") return kModSuper;
    // "Command or Control" means Control everywhere but macOS.
    if (u == "COMMANDORCONTROL" || u == "COMMANDORCTRL" || u == "CMDORCTRL" || u == "CMDORCONTROL") return kModControl;
    return std::nullopt;
}

}  // namespace

// Modifiers come in any order, then exactly one key; none is required, so "F5" parses with
// modifiers 0. In "Shift+d" the "+" is at index 5, start becomes 6 and the rest gives "KeyD". As
// "+" is always a separator, the keypad's plus has to be written "NumpadAdd".
std::expected<Accelerator, std::string> parse_accelerator(std::string_view text) {
    Accelerator a;
    bool have_key = false;
    std::size_t start = 0;
    while (true) {
        const std::size_t plus = text.find('+', start);
        const std::string_view token = trim_ascii(
            text.substr(start, plus == std::string_view::npos ? plus : plus - start));
        // Empty text, a doubled "+" and a trailing "+" all end here. After a trailing "+" start
        // equals the text's length, which substr still accepts.
        if (token.empty()) {
            return std::unexpected(fmt::format("atajo con una parte vacía: \"{}\"", text));
        }
        if (const auto m = modifier(token)) {
            if (have_key) return std::unexpected(fmt::format("el modificador {} va antes de la tecla", token));
            // The bits are or-ed, so a repeated modifier such as "Ctrl+Control+A" is accepted and
            // changes nothing.
            a.modifiers = static_cast<std::uint8_t>(a.modifiers | *m);
        } else if (auto k = key_code(token)) {
            if (have_key) return std::unexpected(fmt::format("atajo con más de una tecla: \"{}\"", text));
            a.key = std::move(*k);
            have_key = true;
        } else {
            return std::unexpected(fmt::format("tecla desconocida: {}", token));
        }
        if (plus == std::string_view::npos) break;
        start = plus + 1;
    }
    if (!have_key) {
        return std::unexpected(fmt::format("atajo sin tecla: \"{}\"", text));
    }
    return a;
}

std::string xkb_key_name(std::string_view code) {
    const auto along = [](std::string_view row, std::string_view prefix, char letter) -> std::string {
        // Positions count from 1 in two digits: D is at index 2 of kRowAC, so "KeyD" becomes
        // "AC03". An empty result means the letter is not in this row and the next one is tried.
        const std::size_t at = row.find(letter);
        return at == std::string_view::npos ? std::string() : fmt::format("{}{:02}", prefix, at + 1);
    };
    if (code.size() == 4 && code.starts_with("Key") && code[3] >= 'A' && code[3] <= 'Z') {
        for (const auto& [row, prefix] : {std::pair{kRowAD, "AD"}, std::pair{kRowAC, "AC"}, std::pair{kRowAB, "AB"}}) {
            if (auto name = along(row, prefix, code[3]); !name.empty()) return name;
        }
        return {};
    }
    // Digit1 is the first key of its row, Digit0 the tenth.
    if (code.size() == 6 && code.starts_with("Digit") && code[5] >= '0' && code[5] <= '9') {
        return fmt::format("AE{:02}", code[5] == '0' ? 10 : code[5] - '0');
    }
    if (code.size() == 7 && code.starts_with("Numpad") && code[6] >= '0' && code[6] <= '9') {
        // The digit is passed as a character and printed as it is: "Numpad7" gives "KP7".
        return fmt::format("KP{}", code[6]);
    }
    if (code.size() >= 2 && code.size() <= 3 && code[0] == 'F' && code[1] >= '1' && code[1] <= '9') {
        int n = 0;
        for (const char c : code.substr(1)) {
            if (c < '0' || c > '9') return {};
            n = n * 10 + (c - '0');
        }
        return n <= 24 ? fmt::format("FK{:02}", n) : std::string();
    }
    for (const auto& key : kNamedKeys) {
        if (code == key.code) return std::string(key.xkb);
    }
    return {};
}

// The fixed modifier order gives equal accelerators equal text, however they were typed:
// "Shift+Ctrl+D" comes out as "Control+Shift+KeyD". Text made from a parsed accelerator parses
// back to the same value.
std::string accelerator_text(const Accelerator& a) {
    std::string out;
    if ((a.modifiers & kModControl) != 0) out += "Control+";
    if ((a.modifiers & kModAlt) != 0) out += "Alt+";
    if ((a.modifiers & kModShift) != 0) out += "Shift+";
    if ((a.modifiers & kModSuper) != 0) out += "Super+";
    out += a.key;
    return out;
}

}  // namespace sonvar
