// Needs an X display with XTest (the x_display fixture); keys are pressed through xdotool or
// XTest by keycode, from a separate X client, as a user's keyboard would. Cases that change the
// display's layout put "us" back when they end.
#include "platform/shortcut/x11_global_shortcut.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
// Xlib's macros (None, Bool, ...) must come after GoogleTest's templates.
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <glib.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "tests/fixtures/log_capture.h"
#include "tests/platform/x11/physical_keys.h"

namespace sonvar {
namespace {

using namespace std::chrono_literals;
using test::keycode_typing;
using test::press_chord;
using test::ScopedKeyboardLayout;
namespace keycode = test::keycode;

struct Seen {
    std::string accelerator;
    ShortcutState state;
};

class X11GlobalShortcutTest : public ::testing::Test {
protected:
    void SetUp() override { start_service(); }

    // As the app does at start-up, under whatever layout the display has then.
    void start_service() {
        service_.reset();
        auto created = X11GlobalShortcut::create([this](const Accelerator& a, ShortcutState s) {
            seen_.push_back({accelerator_text(a), s});
        });
        ASSERT_TRUE(created.has_value()) << created.error();
        service_ = std::move(*created);
        const auto sentinel = service_->register_shortcut(parse(kSentinel));
        ASSERT_TRUE(sentinel.has_value()) << sentinel.error();
    }

    // Runs the main loop until `done` holds, with a cap far above what a loaded machine needs.
    bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds cap = 20s) {
        const auto until = std::chrono::steady_clock::now() + cap;
        while (!done()) {
            if (std::chrono::steady_clock::now() > until) return false;
            while (g_main_context_iteration(nullptr, FALSE)) {}
            std::this_thread::sleep_for(2ms);
        }
        return true;
    }

    // How often `accelerator` was pressed and released while the keys were played as one chord
    // (modifiers first): the service's reports up to the release of the sentinel chord played
    // after it. X delivers one client's events in order, so whatever the chord caused comes first.
    std::size_t reports_for(std::initializer_list<KeyCode> chord, const std::string& accelerator) {
        seen_.clear();
        press_chord(chord);
        press_chord({control(), alt(), keycode_typing(XK_Return)});
        const auto sentinel_released = [&] {
            return std::any_of(seen_.begin(), seen_.end(), [](const Seen& s) {
                return s.accelerator == kSentinel && s.state == ShortcutState::Released;
            });
        };
        EXPECT_TRUE(pump_until(sentinel_released)) << "the sentinel never fired";
        const auto mine = std::count_if(seen_.begin(), seen_.end(),
                                        [&](const Seen& s) { return s.accelerator == accelerator; });
        if (mine == 2) {
            EXPECT_EQ(seen_[0].state, ShortcutState::Pressed);
            EXPECT_EQ(seen_[1].state, ShortcutState::Released);
        }
        seen_.clear();
        return static_cast<std::size_t>(mine);
    }

    // Enter keeps its place in every layout. (Not a function key: with Control+Alt those switch
    // the virtual terminal inside the X server, and no client sees them.)
    static constexpr const char* kSentinel = "Control+Alt+Enter";

    static KeyCode control() { return keycode_typing(XK_Control_L); }
    static KeyCode alt() { return keycode_typing(XK_Alt_L); }

    // Runs the main loop for a while, as the app's main thread would; stops early once
    // `expected` events have arrived.
    void pump(std::chrono::milliseconds duration, std::size_t expected = SIZE_MAX) {
        const auto until = std::chrono::steady_clock::now() + duration;
        while (std::chrono::steady_clock::now() < until && seen_.size() < expected) {
            while (g_main_context_iteration(nullptr, FALSE)) {}
            std::this_thread::sleep_for(2ms);
        }
    }

    static void xdotool(const std::string& args) {
        const std::string command = "xdotool " + args;
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
    }

    Accelerator parse(const char* text) { return *parse_accelerator(text); }

    std::unique_ptr<X11GlobalShortcut> service_;
    std::vector<Seen> seen_;
};

TEST_F(X11GlobalShortcutTest, PressRepeatAndReleaseArriveOnceEach) {
    ASSERT_TRUE(service_->register_shortcut(parse("Control+Alt+KeyJ")).has_value());
    xdotool("keydown ctrl+alt+j");
    pump(1200ms);  // past the auto-repeat delay: repeats must not look like releases
    xdotool("keyup j");
    xdotool("keyup ctrl+alt");
    pump(200ms);
    const auto released = [&] { return !seen_.empty() && seen_.back().state == ShortcutState::Released; };
    for (int i = 0; i < 100 && !released(); ++i) pump(20ms);
    ASSERT_GE(seen_.size(), 2u);
    EXPECT_EQ(seen_.front().state, ShortcutState::Pressed);
    EXPECT_EQ(seen_.back().state, ShortcutState::Released);
    for (std::size_t i = 0; i + 1 < seen_.size(); ++i) {
        EXPECT_EQ(seen_[i].state, ShortcutState::Pressed) << "a fake release at " << i;
    }
    EXPECT_EQ(seen_.front().accelerator, "Control+Alt+KeyJ");
}

TEST_F(X11GlobalShortcutTest, ReleaseCountsEvenWhenTheModifierGoesUpFirst) {
    ASSERT_TRUE(service_->register_shortcut(parse("Alt+KeyK")).has_value());
    xdotool("keydown alt+k");
    pump(100ms);
    xdotool("keyup alt");
    pump(50ms);
    xdotool("keyup k");
    pump(2000ms, 2);
    ASSERT_EQ(seen_.size(), 2u);
    EXPECT_EQ(seen_[1].state, ShortcutState::Released);
}

TEST_F(X11GlobalShortcutTest, WorksWithCapsLockOnAndStopsAfterUnregister) {
    const Accelerator a = parse("Control+Shift+KeyL");
    ASSERT_TRUE(service_->register_shortcut(a).has_value());
    xdotool("key Caps_Lock");
    xdotool("key ctrl+shift+l");
    xdotool("key Caps_Lock");
    pump(2000ms, 2);
    EXPECT_EQ(seen_.size(), 2u);

    ASSERT_TRUE(service_->unregister_shortcut(a).has_value());
    EXPECT_FALSE(service_->unregister_shortcut(a).has_value());
    xdotool("key ctrl+shift+l");
    pump(150ms);
    EXPECT_EQ(seen_.size(), 2u);
}

TEST_F(X11GlobalShortcutTest, ACombinationHeldByAnotherClientIsRefused) {
    Display* other = XOpenDisplay(nullptr);
    ASSERT_NE(other, nullptr);
    const Accelerator a = parse("Control+Alt+KeyM");
    const KeyCode code = XKeysymToKeycode(other, XStringToKeysym("m"));
    XGrabKey(other, code, ControlMask | Mod1Mask, DefaultRootWindow(other), True, GrabModeAsync, GrabModeAsync);
    XSync(other, False);

    const auto refused = service_->register_shortcut(a);
    ASSERT_FALSE(refused.has_value());
    EXPECT_THAT(refused.error(), ::testing::HasSubstr("ya está en uso"));
    // Nothing of the refused grab stays behind: once the other client lets go, it works.
    XCloseDisplay(other);
    EXPECT_TRUE(service_->register_shortcut(a).has_value());
}

// A stored shortcut names the physical key (the UI Events code: "KeyQ" is the key in the US Q
// position, whatever it types). Each case: the code, its key, and the US character it is named
// after, which other layouts put on another key (the decoy that must not fire).
struct PhysicalKey {
    const char* code;
    KeyCode keycode;
    KeySym named_after;
};
constexpr PhysicalKey kKeys[] = {
    {"KeyQ", keycode::kKeyQ, XK_q},
    {"KeyW", keycode::kKeyW, XK_w},
    {"KeyY", keycode::kKeyY, XK_y},
    {"KeyA", keycode::kKeyA, XK_a},
    {"KeyZ", keycode::kKeyZ, XK_z},
    {"KeyM", keycode::kKeyM, XK_m},
    {"KeyJ", keycode::kKeyJ, XK_j},
    {"Semicolon", keycode::kSemicolon, XK_semicolon},
    {"Minus", keycode::kMinus, XK_minus},
    {"BracketLeft", keycode::kBracketLeft, XK_bracketleft},
    {"Quote", keycode::kQuote, XK_apostrophe},
    {"Backquote", keycode::kBackquote, XK_grave},  // es has no plain grave: once refused there
    {"Space", keycode::kSpace, XK_space},
};

TEST_F(X11GlobalShortcutTest, FiresOnTheRecordedKeyWhateverTheLayoutAtStart) {
    for (const char* layout : {"us", "es", "de", "fr"}) {
        SCOPED_TRACE(layout);
        const ScopedKeyboardLayout scoped(layout);
        start_service();
        int decoys = 0;
        for (const auto& key : kKeys) {
            SCOPED_TRACE(key.code);
            const Accelerator a = parse((std::string("Control+Alt+") + key.code).c_str());
            const auto registered = service_->register_shortcut(a);
            ASSERT_TRUE(registered.has_value()) << registered.error();
            const KeyCode decoy = keycode_typing(key.named_after);
            decoys += decoy != 0 && decoy != key.keycode ? 1 : 0;
            if (decoy != 0 && decoy != key.keycode) {
                EXPECT_EQ(reports_for({control(), alt(), decoy}, accelerator_text(a)), 0U)
                    << "the key typing the same character (keycode " << int(decoy) << ") fired";
            }
            EXPECT_EQ(reports_for({control(), alt(), key.keycode}, accelerator_text(a)), 2U) << "the key did not fire";
            ASSERT_TRUE(service_->unregister_shortcut(a).has_value());
        }
        // The table is worth its name: outside "us", keys did move.
        if (std::string_view(layout) != "us") {
            EXPECT_GE(decoys, 4) << "too few keys moved under " << layout;
        }
    }
}

// The service says in the log (at debug level) when it has read a new keyboard mapping.
class KeyboardNotices {
public:
    [[nodiscard]] std::size_t count() const {
        const std::string text = log_.text();
        std::size_t n = 0;
        for (auto at = text.find(kNotice); at != std::string::npos; at = text.find(kNotice, at + 1)) ++n;
        return n;
    }
    [[nodiscard]] std::string text() const { return log_.text(); }

private:
    static constexpr const char* kNotice = "mapa del teclado nuevo";
    test::LogCapture log_{*LogFilter::parse("sonvar_voice_lib::shortcut=debug")};
};

TEST_F(X11GlobalShortcutTest, ALayoutSwitchWhileRunningKeepsTheGrabOnThePhysicalKey) {
    const KeyboardNotices notices;
    const PhysicalKey keys[] = {
        {"KeyQ", keycode::kKeyQ, XK_q},  // moves under fr
        {"KeyZ", keycode::kKeyZ, XK_z},  // under fr and de
        {"KeyY", keycode::kKeyY, XK_y},  // under de
    };
    for (const auto& key : keys) {
        ASSERT_TRUE(service_->register_shortcut(parse((std::string("Control+Alt+") + key.code).c_str())).has_value());
    }
    for (const char* layout : {"fr", "de"}) {
        SCOPED_TRACE(layout);
        const std::size_t before = notices.count();
        const ScopedKeyboardLayout scoped(layout);
        // The service has read the new keyboard before any key is pressed.
        ASSERT_TRUE(pump_until([&] { return notices.count() > before; })) << notices.text();
        int moved = 0;
        for (const auto& key : keys) {
            SCOPED_TRACE(key.code);
            const KeyCode decoy = keycode_typing(key.named_after);
            moved += decoy != key.keycode ? 1 : 0;
            const std::string accelerator = std::string("Control+Alt+") + key.code;
            if (decoy != key.keycode) {
                EXPECT_EQ(reports_for({control(), alt(), decoy}, accelerator), 0U)
                    << "the key typing the same character (keycode " << int(decoy) << ") fired";
            }
            EXPECT_EQ(reports_for({control(), alt(), key.keycode}, accelerator), 2U) << "the key did not fire";
        }
        EXPECT_EQ(moved, 2);
    }
}

// Another keyboard can number its keys differently (here the older XFree86 numbering): each
// grab moves to its key's new keycode and leaves the old one, Super's modifier is found afresh,
// and a key the new keyboard lacks comes back with the keyboard that has it.
TEST_F(X11GlobalShortcutTest, NewKeycodesMoveTheGrab) {
    const KeyboardNotices notices;
    for (const char* text : {"Control+Alt+Insert", "Super+KeyJ", "Control+F24"}) {
        ASSERT_TRUE(service_->register_shortcut(parse(text)).has_value()) << text;
    }
    const KeyCode evdev_super = keycode_typing(XK_Super_L);
    {
        const ScopedKeyboardLayout xfree86("-keycodes xfree86 us");
        const KeyCode xfree86_insert = keycode_typing(XK_Insert);
        ASSERT_NE(xfree86_insert, keycode::kInsert) << "the keycodes did not change";
        ASSERT_NE(keycode_typing(XK_Super_L), evdev_super);
        ASSERT_TRUE(pump_until([&] { return test::held_by_another_client(xfree86_insert, ControlMask | Mod1Mask); }))
            << notices.text();
        EXPECT_EQ(reports_for({control(), alt(), keycode::kInsert}, "Control+Alt+Insert"), 0U)
            << "the old keycode still fires";
        EXPECT_EQ(reports_for({control(), alt(), xfree86_insert}, "Control+Alt+Insert"), 2U);
        EXPECT_EQ(reports_for({keycode_typing(XK_Super_L), keycode::kKeyJ}, "Super+KeyJ"), 2U);
        EXPECT_THAT(notices.text(), ::testing::HasSubstr("WARN sonvar_voice_lib::shortcut: el atajo Control+F24 queda "
                                                         "sin tecla tras el cambio de teclado: la tecla F24 no está "
                                                         "en este teclado"));
        // A new registration is refused the same way.
        const auto refused = service_->register_shortcut(parse("Alt+F23"));
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error(), "la tecla F23 no está en este teclado");
    }
    // Back on the rig's own keyboard: the first keycodes again, F24 included.
    ASSERT_TRUE(pump_until([&] {
        return test::held_by_another_client(keycode::kInsert, ControlMask | Mod1Mask) &&
               test::held_by_another_client(keycode::kF24, ControlMask);
    })) << notices.text();
    EXPECT_EQ(reports_for({control(), alt(), keycode::kInsert}, "Control+Alt+Insert"), 2U);
    EXPECT_EQ(reports_for({control(), keycode::kF24}, "Control+F24"), 2U);
}

// F20 has a key in the evdev numbering (keycode 198) and none in the older XFree86 one.
constexpr KeyCode kEvdevF20 = 198;

void set_keyboard(const std::string& args) {
    const std::string command = "setxkbmap " + args;
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// A shortcut registered while the keyboard lacks its key is refused, yet it is grabbed once a
// keyboard with the key appears, and let go again when the key goes; given up while it waited,
// it is never grabbed. Each case starts the service as the app does at start-up, on a keyboard
// with the XFree86 numbering.
TEST_F(X11GlobalShortcutTest, AShortcutWhoseKeyAppearsLaterIsGrabbedThen) {
    struct Case {
        const char* layout;
        bool given_up;  // unregistered before the key appears
    };
    const Case cases[] = {{"us", false}, {"de", false}, {"es", false}, {"fr", false}, {"es", true}, {"de", true}};
    const unsigned int control_alt = ControlMask | Mod1Mask;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.layout) + (c.given_up ? ", given up" : ", kept"));
        const std::string layout = c.layout;
        const ScopedKeyboardLayout xfree86("-keycodes xfree86 " + layout);
        const KeyboardNotices notices;
        start_service();
        const Accelerator f20 = parse("Control+Alt+F20");
        // Refused every time it is asked for; asked twice, it is still one shortcut.
        for (int i = 0; i < 2; ++i) {
            const auto refused = service_->register_shortcut(f20);
            ASSERT_FALSE(refused.has_value());
            EXPECT_EQ(refused.error(), "la tecla F20 no está en este teclado");
        }
        if (c.given_up) {
            ASSERT_TRUE(service_->unregister_shortcut(f20).has_value());
        }

        std::size_t before = notices.count();
        set_keyboard("-keycodes evdev " + layout);
        ASSERT_TRUE(pump_until([&] { return notices.count() > before; })) << notices.text();
        if (c.given_up) {
            EXPECT_FALSE(test::held_by_another_client(kEvdevF20, control_alt)) << "a shortcut given up was grabbed";
            EXPECT_EQ(reports_for({control(), alt(), kEvdevF20}, "Control+Alt+F20"), 0U);
            EXPECT_FALSE(service_->unregister_shortcut(f20).has_value());
            continue;
        }
        ASSERT_TRUE(test::held_by_another_client(kEvdevF20, control_alt)) << notices.text();
        EXPECT_THAT(notices.text(),
                    ::testing::HasSubstr(" Control+Alt+F20 en la tecla " + std::to_string(kEvdevF20) + "\n"));
        EXPECT_EQ(reports_for({control(), alt(), kEvdevF20}, "Control+Alt+F20"), 2U) << "the key did not fire";

        // The key goes again: let go, without an error; the shortcut waits for it once more.
        before = notices.count();
        set_keyboard("-keycodes xfree86 " + layout);
        ASSERT_TRUE(pump_until([&] { return notices.count() > before; })) << notices.text();
        EXPECT_FALSE(test::held_by_another_client(kEvdevF20, control_alt));
        EXPECT_THAT(notices.text(), ::testing::HasSubstr("WARN sonvar_voice_lib::shortcut: el atajo Control+Alt+F20 "
                                                         "queda sin tecla tras el cambio de teclado"));
        EXPECT_THAT(notices.text(), ::testing::HasSubstr(" Control+Alt+F20 sin tecla\n"));
        EXPECT_THAT(notices.text(), ::testing::Not(::testing::HasSubstr("en la tecla 0")));
        EXPECT_THAT(notices.text(), ::testing::Not(::testing::HasSubstr("ERROR")));
        EXPECT_EQ(reports_for({control(), alt(), kEvdevF20}, "Control+Alt+F20"), 0U);
        // Asked for twice, it was kept once: one unregister leaves nothing of it.
        EXPECT_TRUE(service_->unregister_shortcut(f20).has_value());
        EXPECT_FALSE(service_->unregister_shortcut(f20).has_value());
    }
}

// Super is Mod4 on the usual keymaps, not on every one: the grab takes the modifier the keymap
// gives the Super keys, and follows it when another client moves them (as xmodmap does).
TEST_F(X11GlobalShortcutTest, SuperUsesTheModifierTheKeymapGivesIt) {
    const ScopedKeyboardLayout restore("us");
    const auto registered = service_->register_shortcut(parse("Super+KeyJ"));
    ASSERT_TRUE(registered.has_value()) << registered.error();
    ASSERT_TRUE(test::held_by_another_client(keycode::kKeyJ, Mod4Mask));
    {
        const test::DisplayHandle d = test::open_display();
        XModifierKeymap* map = XGetModifierMapping(d.get());
        for (const KeySym sym : {KeySym{XK_Super_L}, KeySym{XK_Super_R}}) {
            const KeyCode key = XKeysymToKeycode(d.get(), sym);
            map = XDeleteModifiermapEntry(map, key, Mod4MapIndex);
            map = XInsertModifiermapEntry(map, key, Mod3MapIndex);
        }
        EXPECT_EQ(XSetModifierMapping(d.get(), map), MappingSuccess);
        XFreeModifiermap(map);
        XSync(d.get(), False);
    }
    ASSERT_TRUE(pump_until([] { return test::held_by_another_client(keycode::kKeyJ, Mod3Mask); }))
        << "the grab did not move to Mod3";
    EXPECT_FALSE(test::held_by_another_client(keycode::kKeyJ, Mod4Mask));
    EXPECT_EQ(reports_for({keycode_typing(XK_Super_L), keycode::kKeyJ}, "Super+KeyJ"), 2U);
}

}  // namespace
}  // namespace sonvar
