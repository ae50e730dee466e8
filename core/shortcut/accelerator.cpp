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

std::string_view trim_ascii(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front())) != 0) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back())) != 0) s.remove_suffix(1);
    return s;
}

// Key codes without a letter/digit/function-key pattern, with a few common aliases.
constexpr auto kNamedKeys = std::to_array<std::pair<std::string_view, std::string_view>>({
    {"SPACE", "Space"},
    {"ENTER", "Enter"},
    {"RETURN", "Enter"},
    {"TAB", "Tab"},
    {"BACKSPACE", "Backspace"},
    {"ESCAPE", "Escape"},
    {"ESC", "Escape"},
    {"DELETE", "Delete"},
    {"INSERT", "Insert"},
    {"HOME", "Home"},
    {"END", "End"},
    {"PAGEUP", "PageUp"},
    {"PAGEDOWN", "PageDown"},
    {"ARROWUP", "ArrowUp"},
    {"UP", "ArrowUp"},
    {"ARROWDOWN", "ArrowDown"},
    {"DOWN", "ArrowDown"},
    {"ARROWLEFT", "ArrowLeft"},
    {"LEFT", "ArrowLeft"},
    {"ARROWRIGHT", "ArrowRight"},
    {"RIGHT", "ArrowRight"},
    {"MINUS", "Minus"},
    {"-", "Minus"},
    {"EQUAL", "Equal"},
    {"=", "Equal"},
    {"BRACKETLEFT", "BracketLeft"},
    {"[", "BracketLeft"},
    {"BRACKETRIGHT", "BracketRight"},
    {"]", "BracketRight"},
    {"BACKSLASH", "Backslash"},
    {"\\", "Backslash"},
    {"SEMICOLON", "Semicolon"},
    {";", "Semicolon"},
    {"QUOTE", "Quote"},
    {"'", "Quote"},
    {"BACKQUOTE", "Backquote"},
    {"`", "Backquote"},
    {"COMMA", "Comma"},
    {",", "Comma"},
    {"PERIOD", "Period"},
    {".", "Period"},
    {"SLASH", "Slash"},
    {"/", "Slash"},
    {"PRINTSCREEN", "PrintScreen"},
    {"SCROLLLOCK", "ScrollLock"},
    {"PAUSE", "Pause"},
    {"NUMPADADD", "NumpadAdd"},
    {"NUMPADSUBTRACT", "NumpadSubtract"},
    {"NUMPADMULTIPLY", "NumpadMultiply"},
    {"NUMPADDIVIDE", "NumpadDivide"},
    {"NUMPADDECIMAL", "NumpadDecimal"},
    {"NUMPADENTER", "NumpadEnter"},
});

std::optional<std::string> key_code(std::string_view token) {
    const std::string u = upper(token);
    if (u.size() == 1 && u[0] >= 'A' && u[0] <= 'Z') return "Key" + u;
    if (u.size() == 4 && u.starts_with("KEY") && u[3] >= 'A' && u[3] <= 'Z') return "Key" + u.substr(3);
    if (u.size() == 1 && u[0] >= '0' && u[0] <= '9') return "Digit" + u;
    if (u.size() == 6 && u.starts_with("DIGIT") && u[5] >= '0' && u[5] <= '9') return "Digit" + u.substr(5);
    if (u.size() == 7 && u.starts_with("NUMPAD") && u[6] >= '0' && u[6] <= '9') return "Numpad" + u.substr(6);
    if (u.size() >= 2 && u.size() <= 3 && u[0] == 'F') {
        int n = 0;
        for (std::size_t i = 1; i < u.size(); ++i) {
            if (u[i] < '0' || u[i] > '9') return std::nullopt;
            n = n * 10 + (u[i] - '0');
        }
        if (n >= 1 && n <= 24 && u[1] != '0') return fmt::format("F{}", n);
        return std::nullopt;
    }
    for (const auto& [name, code] : kNamedKeys) {
        if (u == name) return std::string(code);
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

std::expected<Accelerator, std::string> parse_accelerator(std::string_view text) {
    Accelerator a;
    bool have_key = false;
    std::size_t start = 0;
    while (true) {
        const std::size_t plus = text.find('+', start);
        const std::string_view token = trim_ascii(
            text.substr(start, plus == std::string_view::npos ? plus : plus - start));
        if (token.empty()) {
            return std::unexpected(fmt::format("atajo con una parte vacía: \"{}\"", text));
        }
        if (const auto m = modifier(token)) {
            if (have_key) return std::unexpected(fmt::format("el modificador {} va antes de la tecla", token));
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
