#include "core/shortcut/accelerator.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace sonvar
