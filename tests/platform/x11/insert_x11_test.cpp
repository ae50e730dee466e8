// Insertion into another application on a real X display (Xvfb with a window manager): the
// text target program's focused field receives the text, and the clipboard is checked the way
// another application reads it.
#include "core/insert/inserter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include <X11/XKBlib.h>
#include <X11/keysym.h>

#include <gdk/gdkx.h>

#include "platform/shortcut/x11_global_shortcut.h"
#include "platform/x11/desktop_insert_platform.h"
#include "tests/platform/x11/physical_keys.h"
#include "tests/platform/x11/x_rig.h"

namespace sonvar {
namespace {

using namespace std::chrono_literals;

const std::string kDictated = "Ñandú café — 東京";

// Three pixels wide, two high, with every alpha value that a premultiplying round trip would
// spoil.
const ClipboardImage kImage{
    3, 2, {255, 0, 0, 255, 0, 255, 0, 128, 0, 0, 255, 0, 10, 20, 30, 1, 40, 50, 60, 254, 200, 100, 50, 77}};

class DesktopInsertion : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(test::init_gtk()) << "no X display; this test runs inside the x_display fixture";
        ASSERT_TRUE(target.start());
    }

    DesktopInsertPlatform platform;
    test::TextTarget target;
};

enum class Earlier { Text, Image, Nothing };

const char* earlier_name(Earlier earlier) {
    switch (earlier) {
        case Earlier::Text: return "Text";
        case Earlier::Image: return "Image";
        case Earlier::Nothing: return "Nothing";
    }
    return "";
}
void PrintTo(Earlier earlier, std::ostream* out) { *out << earlier_name(earlier); }

class PasteKeepsTheClipboard : public DesktopInsertion, public testing::WithParamInterface<Earlier> {};

TEST_P(PasteKeepsTheClipboard, TextArrivesAndTheEarlierContentsComeBack) {
    const std::string earlier = "lo que el usuario copió ✓";
    switch (GetParam()) {
        case Earlier::Text: ASSERT_TRUE(test::offer_text_from_other_app(earlier)); break;
        case Earlier::Image: ASSERT_TRUE(test::offer_image_from_other_app(kImage)); break;
        case Earlier::Nothing: ASSERT_TRUE(test::empty_clipboard()); break;
    }

    const auto result = PasteInserter{platform}.insert(kDictated);
    ASSERT_TRUE(result.has_value()) << core_error_display(result.error());
    EXPECT_EQ(target.wait_for_text(kDictated), kDictated);

    switch (GetParam()) {
        case Earlier::Text: EXPECT_EQ(test::clipboard_text_seen_by_other_app(), earlier); break;
        case Earlier::Image: EXPECT_TRUE(test::clipboard_image_seen_by_other_app_is(kImage)); break;
        case Earlier::Nothing: EXPECT_EQ(test::clipboard_text_seen_by_other_app(), kDictated); break;
    }
}

INSTANTIATE_TEST_SUITE_P(Earlier, PasteKeepsTheClipboard,
                         testing::Values(Earlier::Text, Earlier::Image, Earlier::Nothing),
                         [](const auto& param_info) { return std::string(earlier_name(param_info.param)); });

TEST_F(DesktopInsertion, TypingEntersTheTextExactlyAndLeavesTheClipboard) {
    ASSERT_TRUE(test::offer_text_from_other_app("portapapeles intacto"));
    // Capitals with accents, characters the US layout lacks, line breaks in both conventions,
    // a tab, and the same missing character again after others.
    const std::string text = "ÁÉÍÓÚ Ü ñ Ñ ¿Qué? ¡Sí! x@y.es 1+1=2\n" + kDictated + "\r\nfin\tÉ";
    const std::string typed = "ÁÉÍÓÚ Ü ñ Ñ ¿Qué? ¡Sí! x@y.es 1+1=2\n" + kDictated + "\nfin\tÉ";

    const auto result = TypeInserter{platform}.insert(text);
    ASSERT_TRUE(result.has_value()) << core_error_display(result.error());
    EXPECT_EQ(target.wait_for_text(typed), typed);
    EXPECT_EQ(test::clipboard_text_seen_by_other_app(), "portapapeles intacto");
}

// Keycodes with no symbol at all: the room the synthesizer has for characters the layout lacks.
int spare_keycodes() {
    Display* display = gdk_x11_get_default_xdisplay();
    int min_code = 0;
    int max_code = 0;
    XDisplayKeycodes(display, &min_code, &max_code);
    int per_code = 0;
    KeySym* syms = XGetKeyboardMapping(display, static_cast<KeyCode>(min_code), max_code - min_code + 1, &per_code);
    int spare = 0;
    for (int code = 0; code <= max_code - min_code; ++code) {
        spare += std::all_of(syms + code * per_code, syms + (code + 1) * per_code,
                             [](KeySym s) { return s == NoSymbol; });
    }
    XFree(syms);
    return spare;
}

// More distinct missing characters than there are spare keycodes: they are bound in turns.
TEST_F(DesktopInsertion, TypingRebindsSpareKeysForLongForeignText) {
    const int distinct = 2 * spare_keycodes() + 5;
    std::string text;
    for (char32_t c = U'一'; c < U'一' + static_cast<char32_t>(distinct); ++c) {  // three-byte UTF-8 each
        text += static_cast<char>(0xE0 | (c >> 12));
        text += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        text += static_cast<char>(0x80 | (c & 0x3F));
    }
    const auto result = insert_by_typing(platform, text);
    ASSERT_TRUE(result.has_value()) << core_error_display(result.error());
    EXPECT_EQ(target.wait_for_text(text), text);
}

TEST_F(DesktopInsertion, TypingHonoursCapsLock) {
    Display* display = gdk_x11_get_default_xdisplay();
    ASSERT_TRUE(XkbLockModifiers(display, XkbUseCoreKbd, LockMask, LockMask));
    XSync(display, False);
    const std::string text = "Hola MUNDO, ñandú Ñandú é É";
    const auto result = insert_by_typing(platform, text);
    XkbLockModifiers(display, XkbUseCoreKbd, LockMask, 0);
    XSync(display, False);
    ASSERT_TRUE(result.has_value()) << core_error_display(result.error());
    EXPECT_EQ(target.wait_for_text(text), text);
}

// Other layouts put characters on other keys, some of them on keys whose case Caps Lock changes
// without being a letter key (under fr the 2 key types "é", and "É" with Caps Lock): the text
// arrives as dictated all the same, typed or pasted, with Caps Lock on or off.
class InsertUnderLayout : public DesktopInsertion,
                          public testing::WithParamInterface<std::tuple<const char*, bool, bool>> {
protected:
    // Set before the fixture starts the target, as on a desktop that was started with it.
    test::ScopedKeyboardLayout layout_{std::get<0>(GetParam())};
};

TEST_P(InsertUnderLayout, TextArrivesAsDictated) {
    const auto [layout, caps_lock, paste] = GetParam();
    const std::string text = "Hola MUNDO, ñandú Ñandú é É à ç Ç ù ü Ö ß ¿qué? ¡sí! [1/2] {x} @#~ €";
    Display* display = gdk_x11_get_default_xdisplay();
    ASSERT_TRUE(XkbLockModifiers(display, XkbUseCoreKbd, LockMask, caps_lock ? LockMask : 0));
    XSync(display, False);
    const auto result = paste ? insert_by_paste(platform, text) : insert_by_typing(platform, text);
    XkbLockModifiers(display, XkbUseCoreKbd, LockMask, 0);
    XSync(display, False);
    ASSERT_TRUE(result.has_value()) << core_error_display(result.error());
    EXPECT_EQ(target.wait_for_text(text), text);
}

std::string layout_case_name(const testing::TestParamInfo<InsertUnderLayout::ParamType>& param_info) {
    const auto& [layout, caps_lock, paste] = param_info.param;
    return std::string(layout) + (caps_lock ? "CapsLock" : "") + (paste ? "Paste" : "Type");
}

// Xlib defines Bool as a macro, so testing::Bool() does not compile here.
INSTANTIATE_TEST_SUITE_P(Layouts, InsertUnderLayout,
                         testing::Combine(testing::Values("us", "es", "latam", "de", "fr"),
                                          testing::Values(false, true), testing::Values(false, true)),
                         layout_case_name);

// A program in a terminal in application-keypad mode (vim sets it) reads exactly the text typed:
// each character through a key that types just that character, never a keypad key, which it
// would read as an escape sequence. The text holds the characters that are also on the keypad,
// and the layout's own Shift and AltGr characters.
struct TerminalCase {
    const char* layout;
    const char* characters;
};

void PrintTo(const TerminalCase& c, std::ostream* out) { *out << c.layout; }

class TypeIntoKeypadModeTerminal : public testing::TestWithParam<TerminalCase> {
protected:
    void SetUp() override {
        ASSERT_TRUE(test::init_gtk()) << "no X display; this test runs inside the x_display fixture";
        ASSERT_TRUE(terminal.start());
    }

    test::ScopedKeyboardLayout layout_{GetParam().layout};
    DesktopInsertPlatform platform;
    test::KeypadModeTerminal terminal;
};

TEST_P(TypeIntoKeypadModeTerminal, ItsProgramReadsExactlyTheText) {
    const std::string text = std::string("1/2 * + 3-4=5. 6,7\n") + GetParam().characters;
    const auto result = insert_by_typing(platform, text);
    ASSERT_TRUE(result.has_value()) << core_error_display(result.error());
    // The terminal turns Return into a carriage return, which the raw terminal passes on.
    std::string expected = text;
    std::ranges::replace(expected, '\n', '\r');
    EXPECT_EQ(terminal.wait_for_bytes(expected), expected);
}

INSTANTIATE_TEST_SUITE_P(Layouts, TypeIntoKeypadModeTerminal,
                         testing::Values(TerminalCase{"us", "~!@#$%^&*()_+{}|:\"<>? `-=[]\\;',./"},
                                         TerminalCase{"es", "ª!\"·$%&/()=?¿ ¡º'ñÑçÇ<>;:_ \\|@#~€¬[]{}"},
                                         TerminalCase{"latam", "°!\"#$%&/()=?¡¿ ñÑ<>;:_ ¬\\@^`~"},
                                         TerminalCase{"de", "°!\"§$%&/()=?ß äöüÄÖÜ<>;:_#' {[]}\\@€~|µ"},
                                         TerminalCase{"fr", "²&é\"'(-è_çà)= °+ù%*µ<>?;.:/!§$£ ~#{[|`\\^@]}€"}),
                         [](const auto& param_info) { return std::string(param_info.param.layout); });

// Characters on the main block, which every keyboard has, are typed with its keys, with Shift
// where needed, though some are also on keys many keyboards lack: the keypad (and its "=", which
// no PC keyboard has) and evdev's parenthesis keys. With Num Lock on, the keypad's digits need
// no Shift, where the main block's do under fr.
struct MainBlockCase {
    const char* layout;
    bool num_lock;
};

void PrintTo(const MainBlockCase& c, std::ostream* out) { *out << c.layout << (c.num_lock ? " NumLock" : ""); }

class TypeWithTheMainBlock : public DesktopInsertion, public testing::WithParamInterface<MainBlockCase> {
protected:
    test::ScopedKeyboardLayout layout_{GetParam().layout};
};

TEST_P(TypeWithTheMainBlock, EveryKeyPressedIsOnIt) {
    std::vector<unsigned> main_block = test::keycodes_in_geometry_section("Alpha");
    ASSERT_FALSE(main_block.empty()) << "the keyboard's drawing has no main block";
    std::ranges::sort(main_block);
    const std::string text = "1/2 * + 3-4=5. 6,7 (x) 890";
    Display* display = gdk_x11_get_default_xdisplay();
    ASSERT_TRUE(XkbLockModifiers(display, XkbUseCoreKbd, Mod2Mask, GetParam().num_lock ? Mod2Mask : 0));
    XSync(display, False);
    test::KeyPressRecorder recorder;
    ASSERT_TRUE(recorder.start());
    const auto result = insert_by_typing(platform, text);
    const std::vector<unsigned> pressed = recorder.stop();
    XkbLockModifiers(display, XkbUseCoreKbd, Mod2Mask, 0);
    XSync(display, False);
    ASSERT_TRUE(result.has_value()) << core_error_display(result.error());
    ASSERT_EQ(target.wait_for_text(text), text);
    for (const unsigned code : pressed) {
        EXPECT_TRUE(std::ranges::binary_search(main_block, code)) << "key " << code << " pressed";
    }
}

INSTANTIATE_TEST_SUITE_P(Layouts, TypeWithTheMainBlock,
                         testing::Values(MainBlockCase{"us", false}, MainBlockCase{"es", false},
                                         MainBlockCase{"latam", false}, MainBlockCase{"de", false},
                                         MainBlockCase{"fr", false}, MainBlockCase{"fr", true}),
                         [](const auto& param_info) {
                             return std::string(param_info.param.layout) + (param_info.param.num_lock ? "NumLock" : "");
                         });

// The target reads the keymap when it gets to the keys, not when they were sent: characters
// bound to spare keys must still be bound then.
TEST_F(DesktopInsertion, TypingReachesATargetThatFallsBehind) {
    const std::string text = "ñandú Ñandú — 東京";
    target.pause();
    const auto result = insert_by_typing(platform, text);
    target.resume();
    ASSERT_TRUE(result.has_value()) << core_error_display(result.error());
    EXPECT_EQ(target.wait_for_text(text), text);
}

// The dictation shortcut may be on a key the layout leaves empty (Shift+IntlRo: nothing is on
// that key under us, es or de), one of those typing borrows for the characters the layout lacks.
// Typing never presses a key the shortcut grabs as it starts, wherever the settings page or a
// keyboard change has put the shortcut: the grab would take the key from the target, and fire.
struct ShortcutKeyCase {
    const char* name;
    const char* layout;
    // The keyboard the shortcut is registered on, when another (the shortcut then follows its key
    // to the layout's keycode); empty: the layout.
    const char* registered_on;
    // The text is typed once before the shortcut takes the key, which that typing left bound.
    bool typed_before;
};

void PrintTo(const ShortcutKeyCase& c, std::ostream* out) { *out << c.name; }

class TypeBesideTheShortcut : public testing::TestWithParam<ShortcutKeyCase> {
protected:
    void SetUp() override {
        ASSERT_TRUE(test::init_gtk()) << "no X display; this test runs inside the x_display fixture";
        auto created = X11GlobalShortcut::create([this](const Accelerator& a, ShortcutState) { fired.push_back(a); });
        ASSERT_TRUE(created.has_value()) << created.error();
        shortcut = std::move(*created);
        const auto sentinel = shortcut->register_shortcut(kSentinel);
        ASSERT_TRUE(sentinel.has_value()) << sentinel.error();
        ASSERT_TRUE(target.start());
    }

    // How often `accelerator` fired: its reports up to the sentinel's, pressed now. X delivers one
    // client's events in order, so whatever the typing caused comes first.
    std::size_t reports_of(const Accelerator& accelerator) {
        test::press_chord(
            {test::keycode_typing(XK_Control_L), test::keycode_typing(XK_Alt_L), test::keycode_typing(XK_Return)});
        EXPECT_TRUE(test::pump_until([&] { return std::ranges::count(fired, kSentinel) == 2; }, 30s))
            << "the sentinel never fired";
        return static_cast<std::size_t>(std::ranges::count(fired, accelerator));
    }

    static bool key_is_empty(KeyCode code) {
        const test::DisplayHandle display = test::open_display();
        int per_code = 0;
        const UniqueCPtr<KeySym, XFree> syms{XGetKeyboardMapping(display.get(), code, 1, &per_code)};
        return std::all_of(syms.get(), syms.get() + per_code, [](KeySym s) { return s == NoSymbol; });
    }

    const Accelerator kSentinel = *parse_accelerator("Control+Alt+Enter");
    const Accelerator kShortcut = *parse_accelerator("Shift+IntlRo");

    test::ScopedKeyboardLayout layout_{*GetParam().registered_on != '\0' ? GetParam().registered_on : GetParam().layout};
    std::vector<Accelerator> fired;
    std::unique_ptr<X11GlobalShortcut> shortcut;
    DesktopInsertPlatform platform{[this] { return shortcut->grabbed_keys(); }};
    test::TextTarget target;
};

TEST_P(TypeBesideTheShortcut, TheTextArrivesAndTheShortcutNeverFires) {
    const ShortcutKeyCase& c = GetParam();
    const std::string text = "Ñu, ü y Árbol: ñandú über ÁRBOL fin.";
    std::string expected;
    if (c.typed_before) {
        // Nothing holds the key yet: this typing lends it, and leaves a character bound there.
        ASSERT_TRUE(insert_by_typing(platform, text));
        expected = text;
    }
    const auto registered = shortcut->register_shortcut(kShortcut);
    ASSERT_TRUE(registered.has_value()) << registered.error();
    if (*c.registered_on != '\0') {
        ASSERT_FALSE(test::held_by_another_client(test::keycode::kIntlRo, ShiftMask)) << "the keycodes did not change";
        const std::string command = std::string("setxkbmap ") + c.layout;
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
    }
    ASSERT_TRUE(test::pump_until([] { return test::held_by_another_client(test::keycode::kIntlRo, ShiftMask); }, 30s))
        << "the shortcut does not hold its key";
    test::KeyPressRecorder recorder;
    ASSERT_TRUE(recorder.start());
    if (c.typed_before) {
        // Still bound: the main loop has not run the seconds after which lent keys are given back.
        ASSERT_FALSE(key_is_empty(test::keycode::kIntlRo)) << "the earlier typing left nothing on the key";
    } else {
        ASSERT_TRUE(key_is_empty(test::keycode::kIntlRo)) << "the layout has a symbol on the key";
    }

    const auto result = insert_by_typing(platform, text);
    const std::vector<unsigned> pressed = recorder.stop();
    ASSERT_TRUE(result.has_value()) << core_error_display(result.error());
    expected += text;
    EXPECT_EQ(target.wait_for_text(expected), expected);
    EXPECT_EQ(std::ranges::count(pressed, test::keycode::kIntlRo), 0) << "typing pressed the shortcut's key";
    EXPECT_EQ(reports_of(kShortcut), 0U) << "the shortcut fired";
}

INSTANTIATE_TEST_SUITE_P(Keys, TypeBesideTheShortcut,
                         testing::Values(ShortcutKeyCase{"us", "us", "", false}, ShortcutKeyCase{"es", "es", "", false},
                                         ShortcutKeyCase{"de", "de", "", false},
                                         ShortcutKeyCase{"KeycodesChangedUnderIt", "us", "-keycodes xfree86 us", false},
                                         ShortcutKeyCase{"KeyLeftBoundByEarlierTyping", "us", "", true},
                                         ShortcutKeyCase{"KeyLeftBoundByEarlierTypingDe", "de", "", true}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// A shortcut on a letter key with Shift alone (the settings page accepts it): typing the letter
// the layout puts at the Shift level of that key would press the shortcut. The text arrives
// whole all the same, the other letters on their keys, and the shortcut never fires.
class TypeWithTheShortcutOnALetter : public TypeBesideTheShortcut {};

TEST_P(TypeWithTheShortcutOnALetter, TheTextArrivesAndTheShortcutNeverFires) {
    // What the layout types on KeyA (AC01): "a"/"A" under us and de, "q"/"Q" under fr.
    const std::string text = std::string(GetParam().layout) == "fr" ? "Quel QUI: q, Q, Qq." : "Ana y ANA: a, A, Aa.";
    const Accelerator letter = *parse_accelerator("Shift+KeyA");
    const auto registered = shortcut->register_shortcut(letter);
    ASSERT_TRUE(registered.has_value()) << registered.error();
    const KeyCode key_a = test::keycode_typing(std::string(GetParam().layout) == "fr" ? XK_q : XK_a);
    ASSERT_TRUE(test::pump_until([&] { return test::held_by_another_client(key_a, ShiftMask); }, 30s))
        << "the shortcut does not hold its key";

    const auto result = insert_by_typing(platform, text);
    ASSERT_TRUE(result.has_value()) << core_error_display(result.error());
    EXPECT_EQ(target.wait_for_text(text), text);
    EXPECT_EQ(reports_of(letter), 0U) << "the shortcut fired";
}

INSTANTIATE_TEST_SUITE_P(Keys, TypeWithTheShortcutOnALetter,
                         testing::Values(ShortcutKeyCase{"us", "us", "", false}, ShortcutKeyCase{"fr", "fr", "", false},
                                         ShortcutKeyCase{"de", "de", "", false}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// A long foreign text rebinds the spare keys while the target is 1.5 s behind (stopped, then let
// go while the typing goes on): every key is read with the binding it was typed with.
TEST_F(DesktopInsertion, RebindingWaitsForATargetThatFallsBehind) {
    const int distinct = 2 * spare_keycodes() + 5;
    std::string text;
    for (char32_t c = U'一'; c < U'一' + static_cast<char32_t>(distinct); ++c) {
        text += static_cast<char>(0xE0 | (c >> 12));
        text += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        text += static_cast<char>(0x80 | (c & 0x3F));
    }
    target.pause();
    // Typing pumps the main loop while it waits, so the target is let go in the middle of it.
    const guint resume = g_timeout_add(
        1500,
        [](gpointer data) -> gboolean {
            static_cast<test::TextTarget*>(data)->resume();
            return G_SOURCE_REMOVE;
        },
        &target);
    const auto result = insert_by_typing(platform, text);
    if (g_main_context_find_source_by_id(nullptr, resume) != nullptr) {
        g_source_remove(resume);
        target.resume();
    }
    ASSERT_TRUE(result.has_value()) << core_error_display(result.error());
    EXPECT_EQ(target.wait_for_text(text), text);
}

// The user's keymap gets its spare keys back: after a pause with the app running, and at once
// when the app closes.
TEST_F(DesktopInsertion, SpareKeysAreGivenBack) {
    const int spare = spare_keycodes();
    ASSERT_TRUE(insert_by_typing(platform, "ñ"));
    // Straight after: the key still bound is taken over, Caps-able as before.
    ASSERT_TRUE(insert_by_typing(platform, "Ññ"));
    ASSERT_EQ(target.wait_for_text("ñÑñ"), "ñÑñ");
    EXPECT_TRUE(test::pump_until([&] { return spare_keycodes() == spare; }, 30s));

    {
        DesktopInsertPlatform closing;
        ASSERT_TRUE(insert_by_typing(closing, "é"));
        ASSERT_EQ(target.wait_for_text("ñÑñé"), "ñÑñé");
    }
    EXPECT_EQ(spare_keycodes(), spare);
}

TEST_F(DesktopInsertion, TypingNothingSucceeds) {
    const auto result = insert_by_typing(platform, "");
    ASSERT_TRUE(result.has_value()) << core_error_display(result.error());
    // Something typed afterwards arrives alone: the empty call left no key down.
    ASSERT_TRUE(insert_by_typing(platform, "a"));
    EXPECT_EQ(target.wait_for_text("a"), "a");
}

// The dictation shortcut's Alt may still be down when insertion starts; without waiting for
// it, the target would see Control+Alt+V or Alt+letters.
struct HeldAltCase {
    const char* name;
    bool paste;
    std::chrono::milliseconds release_after;
};

void PrintTo(const HeldAltCase& c, std::ostream* out) { *out << c.name; }

class InsertWhileAltIsHeld : public DesktopInsertion, public testing::WithParamInterface<HeldAltCase> {};

TEST_P(InsertWhileAltIsHeld, TextArrivesOnceTheHandLetsGo) {
    test::HeldKey alt{"Alt_L"};
    alt.release_after(GetParam().release_after);
    const auto result = GetParam().paste ? insert_by_paste(platform, kDictated) : insert_by_typing(platform, kDictated);
    ASSERT_TRUE(result.has_value()) << core_error_display(result.error());
    EXPECT_EQ(target.wait_for_text(kDictated), kDictated);
}

INSTANTIATE_TEST_SUITE_P(Alt, InsertWhileAltIsHeld,
                         testing::Values(HeldAltCase{"PasteReleasedAfter100ms", true, 100ms},
                                         HeldAltCase{"PasteReleasedAfter300ms", true, 300ms},
                                         HeldAltCase{"TypeReleasedAfter100ms", false, 100ms}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace sonvar
