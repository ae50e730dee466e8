// Keys as a keyboard's hardware sends them, for tests about the physical key: presses by keycode
// through XTest on a connection of the test's own, and the rig display's keyboard layout set for
// a scope. Keycodes are the evdev ones every X server here uses (Linux input code + 8).
#pragma once

#include <gtest/gtest.h>
// Xlib's macros must come after GoogleTest's templates.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <cstdlib>
#include <iterator>
#include <string>
#include <vector>

#include "core/unique_c_ptr.h"

namespace sonvar::test {

// The keys of a US keyboard by position, as evdev numbers them.
namespace keycode {
inline constexpr KeyCode kMinus = 20;        // AE11
inline constexpr KeyCode kControlLeft = 37;  // LCTL
inline constexpr KeyCode kAltLeft = 64;      // LALT
inline constexpr KeyCode kKeyQ = 24;         // AD01
inline constexpr KeyCode kKeyW = 25;         // AD02
inline constexpr KeyCode kKeyY = 29;         // AD06
inline constexpr KeyCode kBracketLeft = 34;  // AD11
inline constexpr KeyCode kKeyA = 38;         // AC01
inline constexpr KeyCode kKeyJ = 44;         // AC07
inline constexpr KeyCode kSemicolon = 47;    // AC10
inline constexpr KeyCode kQuote = 48;        // AC11
inline constexpr KeyCode kBackquote = 49;    // TLDE
inline constexpr KeyCode kKeyZ = 52;         // AB01
inline constexpr KeyCode kKeyM = 58;         // AB07
inline constexpr KeyCode kSpace = 65;        // SPCE
inline constexpr KeyCode kIntlRo = 97;       // AB11, empty under most layouts
inline constexpr KeyCode kInsert = 118;      // INS
inline constexpr KeyCode kF24 = 202;         // FK24
}  // namespace keycode

using DisplayHandle = UniqueCPtr<Display, XCloseDisplay>;

// A connection opened now reads the keyboard mapping as it is now.
inline DisplayHandle open_display() { return DisplayHandle(XOpenDisplay(nullptr)); }

// The key that types `sym` in the current layout, 0 when none does.
inline KeyCode keycode_typing(KeySym sym) {
    const DisplayHandle d = open_display();
    return d ? XKeysymToKeycode(d.get(), sym) : 0;
}

// Whether the X server refuses this combination to another client: someone holds its grab. The
// probe lets go at once when it was granted.
inline bool held_by_another_client(KeyCode key, unsigned int modifiers) {
    const DisplayHandle d = open_display();
    if (!d) return false;
    static bool refused = false;
    refused = false;
    auto* previous = XSetErrorHandler([](Display*, XErrorEvent* e) {
        if (e->error_code == BadAccess) refused = true;
        return 0;
    });
    XGrabKey(d.get(), key, modifiers, DefaultRootWindow(d.get()), True, GrabModeAsync, GrabModeAsync);
    XSync(d.get(), False);
    XUngrabKey(d.get(), key, modifiers, DefaultRootWindow(d.get()));
    XSync(d.get(), False);
    XSetErrorHandler(previous);
    return refused;
}

// Presses the keys in order and keeps them down, or lets go of them in reverse: a held chord.
inline void hold_keys(const std::vector<KeyCode>& keys) {
    const DisplayHandle d = open_display();
    ASSERT_TRUE(d) << "no X display";
    for (const KeyCode k : keys) XTestFakeKeyEvent(d.get(), k, True, CurrentTime);
    XSync(d.get(), False);
}
inline void let_go_keys(const std::vector<KeyCode>& keys) {
    const DisplayHandle d = open_display();
    ASSERT_TRUE(d) << "no X display";
    for (auto it = std::rbegin(keys); it != std::rend(keys); ++it) XTestFakeKeyEvent(d.get(), *it, False, CurrentTime);
    XSync(d.get(), False);
}

// Presses the keys in order and lets go of them in reverse, as a hand plays a chord.
inline void press_chord(const std::vector<KeyCode>& keys) {
    hold_keys(keys);
    let_go_keys(keys);
}

// The rig display's layout for the life of the scope (setxkbmap with `args`: "fr", "-keycodes
// xfree86 us"); the default "us" again after it, for the tests that come next on the display.
class ScopedKeyboardLayout {
public:
    explicit ScopedKeyboardLayout(const std::string& args) { set(args); }
    ~ScopedKeyboardLayout() { set("us"); }
    ScopedKeyboardLayout(const ScopedKeyboardLayout&) = delete;
    ScopedKeyboardLayout& operator=(const ScopedKeyboardLayout&) = delete;

private:
    static void set(const std::string& args) {
        const std::string command = "setxkbmap " + args;
        EXPECT_EQ(std::system(command.c_str()), 0) << command;
    }
};

}  // namespace sonvar::test
