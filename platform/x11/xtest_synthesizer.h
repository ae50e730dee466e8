// Synthetic keyboard input on X11 through the XTEST extension.
//
// Keys are looked up in the layout that is active when the synthesizer is first used: the
// character's key at the base or the Shift level, taking Caps Lock and Num Lock as they are, a
// key of the main block before any other. Characters the layout lacks are bound for the moment
// to spare keycodes (keycodes with no symbols), and so are those only the keypad has: terminals
// in application-keypad mode read keypad keys as escape sequences. No key is pressed as the
// dictation shortcut's grab holds it: the grab would take it from the target (and fire the
// shortcut). A keycode it grabs is never lent, though its key may be empty, and a character
// the layout types with the shortcut's key and modifiers goes to a spare keycode too. A target reads the keymap only
// when it gets to the keys, which on a busy machine can be long after they were sent, so the bindings outlive the synthesizer
// (`LentSpareKeys`).
//
// XTEST events cannot be told apart from the user's own: a modifier the user still holds
// (the dictation shortcut's Alt) would be added to every synthetic key. So before its first
// event the synthesizer waits, up to a cap, for the user's modifier keys to be released.
//
// Main thread only: it takes over Xlib's process-wide error handler while it lives.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/insert/insert_platform.h"
#include "platform/x11/grabbed_key.h"

namespace sonvar {

using SleepFunction = std::function<void(std::chrono::milliseconds)>;

// The keys the dictation shortcut grabs on the same display at the moment of asking.
using ShortcutKeys = std::function<std::vector<GrabbedKey>()>;

// The longest wait for the user's modifier keys to come up before the first synthetic event.
inline constexpr std::chrono::milliseconds MODIFIER_RELEASE_CAP{1000};

// The spare keys that synthesizers left bound: the next synthesizer made with them on the same
// display takes them over; they are unbound five seconds after the last one was dropped (the
// GLib main loop runs that), and at once when this goes. Outlives every synthesizer made with
// it.
class LentSpareKeys {
public:
    LentSpareKeys();
    ~LentSpareKeys();
    LentSpareKeys(const LentSpareKeys&) = delete;
    LentSpareKeys& operator=(const LentSpareKeys&) = delete;

    struct State;  // the synthesizer's own business

private:
    friend ServiceResult<std::unique_ptr<KeystrokeSynthesizer>> create_xtest_synthesizer(const std::string&,
                                                                                         SleepFunction, LentSpareKeys&,
                                                                                         ShortcutKeys);
    std::unique_ptr<State> state_;
};

// Opens a connection of its own to `display_name` (empty: $DISPLAY). Fails when the display
// cannot be opened or has no XTEST extension: then no synthetic key reaches any application.
// `sleep` is used for every wait, so that the caller's event loop can keep running.
// `lent` takes the keys it leaves bound. `shortcut_keys` (may be empty: no shortcut) is asked
// when the synthesizer is first used, as it loads the layout.
[[nodiscard]] ServiceResult<std::unique_ptr<KeystrokeSynthesizer>> create_xtest_synthesizer(
    const std::string& display_name, SleepFunction sleep, LentSpareKeys& lent, ShortcutKeys shortcut_keys);

}  // namespace sonvar
