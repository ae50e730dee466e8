// Accelerators: the dictation shortcut as the settings page writes it, modifier names and one
// key code of the UI Events standard joined by "+" ("Alt+Space", "Shift+Super+KeyD",
// "Control+Digit1", "F5"). Parsing is case-insensitive and accepts the usual aliases (Ctrl,
// Option, Cmd, Meta, CmdOrCtrl) and bare letters and digits ("A", "1").
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace sonvar {

enum ShortcutModifier : std::uint8_t {
    kModShift = 1U << 0U,
    kModControl = 1U << 1U,
    kModAlt = 1U << 2U,
    kModSuper = 1U << 3U,
};

struct Accelerator {
    std::uint8_t modifiers = 0;  // ShortcutModifier bits
    std::string key;             // canonical UI Events code: "Space", "KeyD", "Digit1", "F5"

    friend bool operator==(const Accelerator&, const Accelerator&) = default;
};

// The error text says what is wrong with the text; callers show their own code for it.
[[nodiscard]] std::expected<Accelerator, std::string> parse_accelerator(std::string_view text);

// The keyboard's own name for the physical key a canonical code stands for, as XKB keymaps name
// their keys: "KeyQ" is "AD01" (the key in the US Q position, whatever it types in the layout),
// "Semicolon" "AC10", "Backquote" "TLDE", "F1" "FK01". Empty for a code it does not know.
[[nodiscard]] std::string xkb_key_name(std::string_view code);

// "Control+Alt+Shift+Super+Key": one canonical spelling, for logs and comparisons.
[[nodiscard]] std::string accelerator_text(const Accelerator& accelerator);

enum class ShortcutState { Pressed, Released };

// The system-wide shortcut service. Registration and events happen on the main thread.
class GlobalShortcutService {
public:
    virtual ~GlobalShortcutService() = default;
    [[nodiscard]] virtual std::expected<Accelerator, std::string> parse(std::string_view text) const {
        return parse_accelerator(text);
    }
    // Fails when another client holds the combination or the key is not on the keyboard. A
    // shortcut refused for its key alone is still kept, and works once a keyboard with that key
    // appears: a caller that gives it up unregisters it.
    [[nodiscard]] virtual std::expected<void, std::string> register_shortcut(const Accelerator& accelerator) = 0;
    [[nodiscard]] virtual std::expected<void, std::string> unregister_shortcut(const Accelerator& accelerator) = 0;
};

}  // namespace sonvar
