// Helpers for tests that run against the rig's X display (see tests/CMakeLists.txt): GTK set-up,
// the text target program, the clipboard as another application sees it, and keys held as a
// user's hand would hold them. Main thread only, like the code under test.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "core/insert/insert_platform.h"
#include "tests/fixtures/temp_dir.h"

namespace sonvar::test {

// Initialises GTK on $DISPLAY, once per process; false when no display can be opened.
bool init_gtk();

// Runs the main loop until `done` holds or `timeout` passes; returns the last `done`.
bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout);

// The fixture program tests/fixtures/text_target: a window whose focused text field the test
// types or pastes into, and whose content it reads back.
class TextTarget {
public:
    TextTarget();
    ~TextTarget();
    TextTarget(const TextTarget&) = delete;
    TextTarget& operator=(const TextTarget&) = delete;

    // Starts the program and waits until its field has the keyboard focus.
    [[nodiscard]] ::testing::AssertionResult start();
    // Waits (serving the clipboard meanwhile) until the field holds `expected`, or a few
    // seconds; returns what it holds then.
    [[nodiscard]] std::string wait_for_text(std::string_view expected) const;
    // Stops and continues the program (SIGSTOP, SIGCONT): a target that falls far behind the
    // events sent to it, as on a busy machine.
    void pause();
    void resume();

private:
    [[nodiscard]] std::string read_text() const;

    TempDir state_dir_;
    struct Process;
    std::unique_ptr<Process> process_;
};

// A terminal in the modes vim sets, application cursor keys and application keypad (xterm in
// UTF-8), whose program reads the keyboard raw and keeps every byte it reads: what a program in
// a terminal gets from the keys typed into it. Keypad keys reach it as escape sequences.
class KeypadModeTerminal {
public:
    KeypadModeTerminal();
    ~KeypadModeTerminal();
    KeypadModeTerminal(const KeypadModeTerminal&) = delete;
    KeypadModeTerminal& operator=(const KeypadModeTerminal&) = delete;

    // Starts it and waits until the terminal reports application-keypad mode and its window has
    // the keyboard focus.
    [[nodiscard]] ::testing::AssertionResult start();
    // Waits until the program has read as many bytes as `expected` holds (or more), or a few
    // seconds; returns what it has read then.
    [[nodiscard]] std::string wait_for_bytes(std::string_view expected) const;

private:
    TempDir state_dir_;
    struct Process;
    std::unique_ptr<Process> process_;
};

// The keys pressed on the display while it records, as the X server handles them: every client's,
// the user's hand and synthetic ones alike (the RECORD extension).
class KeyPressRecorder {
public:
    KeyPressRecorder();
    ~KeyPressRecorder();
    KeyPressRecorder(const KeyPressRecorder&) = delete;
    KeyPressRecorder& operator=(const KeyPressRecorder&) = delete;

    // Waits until the server records; false when it does not.
    [[nodiscard]] ::testing::AssertionResult start();
    // Stops, and returns the keycodes pressed meanwhile, in order.
    [[nodiscard]] std::vector<unsigned> stop();

private:
    struct State;
    std::unique_ptr<State> state_;
};

// The keycodes the keyboard's drawing (its XKB geometry) puts in the section of that name ("Alpha"
// for the main block of a PC keyboard); none when the display has no geometry.
[[nodiscard]] std::vector<unsigned> keycodes_in_geometry_section(std::string_view section);

// The clipboard, set and read by xclip: another application, served through the X server.
[[nodiscard]] ::testing::AssertionResult offer_text_from_other_app(const std::string& text);
[[nodiscard]] ::testing::AssertionResult offer_image_from_other_app(const ClipboardImage& image);
[[nodiscard]] ::testing::AssertionResult empty_clipboard();
[[nodiscard]] std::optional<std::string> clipboard_text_seen_by_other_app();
// Compares the PNG that another application gets with `expected`, pixel by pixel.
[[nodiscard]] ::testing::AssertionResult clipboard_image_seen_by_other_app_is(const ClipboardImage& expected);

// A key held down through a separate XTEST connection: to the X server, the user's own hand.
class HeldKey {
public:
    explicit HeldKey(const char* keysym_name);
    ~HeldKey();  // releases it if still down
    HeldKey(const HeldKey&) = delete;
    HeldKey& operator=(const HeldKey&) = delete;

    // Lets go after `delay`, from the main loop (which the insertion keeps running).
    void release_after(std::chrono::milliseconds delay);

private:
    void release();

    struct State;
    std::unique_ptr<State> state_;
};

// Forwards to another platform and notes its sleeps and clipboard writes, in order.
class RecordingPlatform final : public InsertPlatform {
public:
    explicit RecordingPlatform(InsertPlatform& inner) : inner_(inner) {}

    ServiceResult<std::unique_ptr<Clipboard>> open_clipboard() override;
    ServiceResult<std::unique_ptr<KeystrokeSynthesizer>> create_synthesizer() override;
    bool keystrokes_permitted() override { return inner_.keystrokes_permitted(); }
    void sleep(std::chrono::milliseconds duration) override;

    std::vector<std::string> journal;

private:
    InsertPlatform& inner_;
};

}  // namespace sonvar::test

namespace sonvar::test {

// Whether the program that owns the top-level `window` (an X window id) answers a _NET_WM_PING
// within `limit`: its main loop still runs, and has read every event sent to it before the ping.
[[nodiscard]] bool client_answers_ping(unsigned long window, std::chrono::milliseconds limit);

}  // namespace sonvar::test
