// The application commands as the shell calls them: invoke_handler with a real AppState in a
// temporary data folder, the real PulseAudio input and Secret Service keyring (pointed at the
// rig's services, or at nothing, by each binary's environment), the XDG autostart service in a
// temporary XDG_CONFIG_HOME, and a recording application handle.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/commands/invoke_handler.h"
#include "app/shell/app_services.h"
#include "app/state/app_state.h"
#include "platform/autostart/launch_at_login.h"
#include "platform/pulse/pulse_audio_input.h"
#include "platform/secret/secret_keyring.h"
#include "tests/fakes/fake_insert_platform.h"
#include "tests/fakes/recording_app.h"
#include "tests/fixtures/log_capture.h"
#include "tests/fixtures/scoped_env.h"
#include "tests/fixtures/temp_dir.h"

namespace sonvar::test {

// What one call came to: whether invoke_handler took it, and the answer it gave.
struct CallResult {
    bool handled = false;
    std::optional<InvokeResponder::Answer> answer;  // none: the responder was never answered

    [[nodiscard]] bool ok() const { return answer && answer->has_value(); }
    [[nodiscard]] std::string value() const { return ok() ? **answer : "<error: " + error() + ">"; }
    [[nodiscard]] std::string error() const { return answer && !answer->has_value() ? answer->error() : ""; }
};

[[nodiscard]] inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class CommandsTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto state = AppState::create(data_.path());
        ASSERT_TRUE(state.has_value());
        state_ = std::move(*state);
        app_ = std::make_shared<RecordingApp>(*state_, services_);
    }

    // Threads a command started (a download, a microphone test) hold a clone of the handle:
    // wait for them to let go before the state they use goes away.
    void TearDown() override {
        (void)call("stop_mic_test");
        for (int i = 0; i < 6000 && app_.use_count() > 1; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_EQ(app_.use_count(), 1) << "a command's thread still runs";
    }

    // Through `handle` when given (a test's own double around app_), else app_.
    CallResult call(const std::string& command, InvokeArguments arguments = nlohmann::json::object(),
                    const AppHandlePtr& handle = nullptr) {
        auto answer = std::make_shared<std::optional<InvokeResponder::Answer>>();
        Invocation invocation{command, std::move(arguments), "main",
                              InvokeResponder([answer](InvokeResponder::Answer a) { *answer = std::move(a); })};
        CallResult result;
        result.handled = invoke_handler(handle ? handle : AppHandlePtr(app_), invocation);
        result.answer = *answer;  // before the invocation goes and a dropped responder answers
        return result;
    }

    // A name no other test case uses (keyring entries live in a daemon shared by many tests).
    static std::string unique_name(std::string_view base) {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        return fmt::format("{}-{}-{}", base, info->name(), ::getpid());
    }

    [[nodiscard]] std::filesystem::path autostart_entry() const {
        return config_ / "autostart" / "Sonvar Voice.desktop";
    }
    [[nodiscard]] std::filesystem::path settings_file() const { return data_ / "settings.json"; }
    [[nodiscard]] bool history_enabled() {
        return state_->history.with([](const HistoryStore& s) { return s.enabled; });
    }

    LogCapture log_;
    TempDir data_;
    TempDir config_;
    ScopedEnv config_home_{"XDG_CONFIG_HOME", config_.path().string()};
    PulseAudioInput audio_input_;
    SecretKeyring keyring_;
    fakes::FakeInsertPlatform insert_platform_;
    XdgAutostart autostart_{"Sonvar Voice", "/usr/bin/true"};
    AppServices services_{.audio_input = audio_input_,
                          .keyring = keyring_,
                          .insert_platform = insert_platform_,
                          .launch_at_login = &autostart_};
    std::unique_ptr<AppState> state_;
    std::shared_ptr<RecordingApp> app_;
};

}  // namespace sonvar::test
