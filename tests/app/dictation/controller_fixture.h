// The controller as the app wires it, for tests: a real AppState in a temporary data folder, the
// real PulseAudio input (the sound_server fixture), the real Secret Service keyring (the keyring
// fixture), an insertion platform double, short timers, and a recording application handle.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>

#include "app/dictation/phases.h"
#include "app/shell/app_services.h"
#include "app/state/app_state.h"
#include "core/log.h"
#include "platform/pulse/pulse_audio_input.h"
#include "platform/secret/secret_keyring.h"
#include "tests/fakes/fake_insert_platform.h"
#include "tests/fakes/recording_app.h"
#include "tests/fixtures/log_capture.h"
#include "tests/fixtures/temp_dir.h"

namespace sonvar::test {

class ControllerTest : public ::testing::Test {
protected:
    void SetUp() override {
        BUSY = false;
        KEY_HELD = false;
        DICTATION_SEQ = 0;
        auto state = AppState::create(dir_.path());
        ASSERT_TRUE(state.has_value());
        state_ = std::move(*state);
        app_ = std::make_shared<RecordingApp>(*state_, services_);
    }

    void TearDown() override {
        // Let the worker of the last dictation finish before its state goes away.
        for (int i = 0; i < 2000 && BUSY.load(); ++i) app_->pump_for(std::chrono::milliseconds(5));
    }

    void press() { on_dictation_shortcut(app_, Accelerator{}, ShortcutState::Pressed); }
    void release() { on_dictation_shortcut(app_, Accelerator{}, ShortcutState::Released); }

    void change_settings(const std::function<void(CoreSettings&)>& change) {
        state_->settings.with([&](CoreSettings& s) { change(s); });
    }

    // Waits (running the main loop) until the timeline holds `count` events named `event`.
    bool wait_for(const std::string& event, std::size_t count = 1,
                  std::chrono::milliseconds limit = std::chrono::milliseconds(15'000)) {
        return app_->pump_until(
            [&](const std::vector<std::string>& t) {
                return static_cast<std::size_t>(std::count(t.begin(), t.end(), event)) >= count;
            },
            limit);
    }

    std::string log_text() { return log_.text(); }

    LogCapture log_;
    TempDir dir_;
    PulseAudioInput audio_input_;
    SecretKeyring keyring_;
    fakes::FakeInsertPlatform insert_platform_;
    AppServices services_{
        .audio_input = audio_input_,
        .keyring = keyring_,
        .insert_platform = insert_platform_,
        .shortcuts = nullptr,
        .timings = {.error_reset = std::chrono::milliseconds(400), .watchdog = std::chrono::milliseconds(700)}};
    std::unique_ptr<AppState> state_;
    std::shared_ptr<RecordingApp> app_;
};

}  // namespace sonvar::test
