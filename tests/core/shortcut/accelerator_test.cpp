#include "core/shortcut/accelerator.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace sonvar {
namespace {

TEST(Accelerator, ParsesThePageSyntaxAndCommonAliases) {
    struct Case {
        const char* text;
        std::uint8_t modifiers;
        const char* key;
    };
    const Case cases[] = {
        {"Alt+Space", kModAlt, "Space"},
        {"Shift+Super+KeyD", kModShift | kModSuper, "KeyD"},
        {"Control+Digit1", kModControl, "Digit1"},
        {"Super+Control+Digit1", kModControl | kModSuper, "Digit1"},
        {"F5", 0, "F5"},
        {"F24", 0, "F24"},
        {"ctrl+shift+a", kModControl | kModShift, "KeyA"},
        {"Option+Cmd+9", kModAlt | kModSuper, "Digit9"},
        {"CmdOrCtrl+Enter", kModControl, "Enter"},
        {"Meta+ArrowUp", kModSuper, "ArrowUp"},
        {" Alt + Space ", kModAlt, "Space"},
        {"Alt+Alt+Space", kModAlt, "Space"},
        {"Control+Backquote", kModControl, "Backquote"},
        {"Alt+Numpad5", kModAlt, "Numpad5"},
        {"Control+IntlBackslash", kModControl, "IntlBackslash"},
        {"Alt+;", kModAlt, "Semicolon"},
        {"alt+pageup", kModAlt, "PageUp"},
    };
    for (const auto& c : cases) {
        const auto a = parse_accelerator(c.text);
        ASSERT_TRUE(a.has_value()) << c.text << ": " << a.error();
        EXPECT_EQ(a->modifiers, c.modifiers) << c.text;
        EXPECT_EQ(a->key, c.key) << c.text;
    }
    EXPECT_EQ(accelerator_text(*parse_accelerator("shift+super+ctrl+alt+keyd")), "Control+Alt+Shift+Super+KeyD");
}

TEST(Accelerator, RefusesWhatIsNotOneKeyWithModifiers) {
    for (const char* text : {"", " ", "Alt+", "+Space", "Alt++Space", "Alt", "Control+Shift", "Alt+Space+KeyX",
                             "Space+Alt", "Hyper+KeyA", "F0", "F25", "F05", "KeyAB", "Alt+Espacio", "Alt\u00a0+Space"}) {
        EXPECT_FALSE(parse_accelerator(text).has_value()) << '"' << text << '"';
    }
}

// The names xkeyboard-config gives the keys (keycodes/evdev), for the codes in the positions a US
// keyboard prints them: the ones that move between layouts, and the ends of each series.
TEST(Accelerator, EachCodeNamesItsPhysicalKey) {
    const std::pair<const char*, const char*> cases[] = {
        {"KeyQ", "AD01"},
        {"KeyW", "AD02"},
        {"KeyY", "AD06"},
        {"KeyP", "AD10"},
        {"KeyA", "AC01"},
        {"KeyL", "AC09"},
        {"KeyZ", "AB01"},
        {"KeyM", "AB07"},
        {"KeyJ", "AC07"},
        {"Digit1", "AE01"},
        {"Digit9", "AE09"},
        {"Digit0", "AE10"},
        {"Minus", "AE11"},
        {"Equal", "AE12"},
        {"Backquote", "TLDE"},
        {"BracketLeft", "AD11"},
        {"BracketRight", "AD12"},
        {"Backslash", "BKSL"},
        {"Semicolon", "AC10"},
        {"Quote", "AC11"},
        {"Comma", "AB08"},
        {"Period", "AB09"},
        {"Slash", "AB10"},
        {"IntlBackslash", "LSGT"},
        {"Space", "SPCE"},
        {"Enter", "RTRN"},
        {"Escape", "ESC"},
        {"F1", "FK01"},
        {"F12", "FK12"},
        {"F24", "FK24"},
        {"Numpad0", "KP0"},
        {"NumpadEnter", "KPEN"},
        {"ArrowRight", "RGHT"},
        {"PrintScreen", "PRSC"},
        {"Nothing", ""},
        {"KeyAB", ""},
        {"F25", ""},
        {"", ""},
    };
    for (const auto& [code, name] : cases) {
        EXPECT_EQ(xkb_key_name(code), name) << code;
    }
}

// Whatever the parser accepts, the X11 layer must find on a keyboard: every key has a name, and no
// two keys share one.
TEST(Accelerator, EveryAcceptedKeyHasANameOfItsOwn) {
    std::vector<std::string> texts;
    for (char c = 'A'; c <= 'Z'; ++c) texts.push_back(std::string(1, c));
    for (char c = '0'; c <= '9'; ++c) {
        texts.push_back(std::string(1, c));
        texts.push_back(std::string("Numpad") + c);
    }
    // Not `"F" + std::to_string(n)`: g++ 12 at -O3 takes that operator+ for an overlapping copy
    // (-Wrestrict), a false report that -Werror turns into a broken release build.
    for (int n = 1; n <= 24; ++n) texts.push_back(std::string("F").append(std::to_string(n)));
    for (const char* named :
         {"Space",         "Enter",         "Tab",          "Backspace", "Escape",         "Delete",
          "Insert",        "Home",          "End",          "PageUp",    "PageDown",       "ArrowUp",
          "ArrowDown",     "ArrowLeft",     "ArrowRight",   "Backquote", "Minus",          "Equal",
          "IntlYen",       "BracketLeft",   "BracketRight", "Backslash", "Semicolon",      "Quote",
          "IntlBackslash", "Comma",         "Period",       "Slash",     "IntlRo",         "ContextMenu",
          "PrintScreen",   "ScrollLock",    "Pause",        "NumpadAdd", "NumpadSubtract", "NumpadMultiply",
          "NumpadDivide",  "NumpadDecimal", "NumpadEnter"}) {
        texts.emplace_back(named);
    }
    std::map<std::string, std::string> owner;
    for (const auto& text : texts) {
        const auto a = parse_accelerator("Control+" + text);
        ASSERT_TRUE(a.has_value()) << text << ": " << a.error();
        const std::string name = xkb_key_name(a->key);
        EXPECT_FALSE(name.empty()) << a->key;
        const auto [it, fresh] = owner.emplace(name, a->key);
        EXPECT_TRUE(fresh) << a->key << " and " << it->second << " both name " << name;
    }
}

}  // namespace
}  // namespace sonvar
