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
