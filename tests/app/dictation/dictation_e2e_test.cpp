// One dictation end to end, driven as a user would: xdotool holds the shortcut on the rig's X
// display while speech plays into the virtual microphone, then lets go. Everything is the real
// thing: the X11 shortcut, PulseAudio capture and resampling, the Secret Service key, the cloud
// call (to a loopback server standing in for the provider) or whisper.cpp with the generated
// model, the history file, and the paste into another program's focused text field.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/catalog/model_catalog.h"
#include "app/dictation/phases.h"
#include "app/shell/app_services.h"
#include "app/shell/glib_app_handle.h"
#include "app/state/app_state.h"
#include "core/keychain/keychain.h"
#include "platform/pulse/pulse_audio_input.h"
#include "platform/secret/secret_keyring.h"
#include "platform/shortcut/x11_global_shortcut.h"
#include "platform/x11/desktop_insert_platform.h"
#include "tests/fixtures/http_test_server.h"
#include "tests/fixtures/scoped_env.h"
#include "tests/fixtures/speech.h"
#include "tests/fixtures/tiny_whisper_model.h"
#include "tests/platform/x11/x_rig.h"

namespace sonvar::test {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testing::TestHttpServer;

// The rig's window manager keeps Alt+Space for its window menu, as most Linux desktops do.
constexpr const char* kShortcut = "Control+Alt+Space";

class DictationEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        // The display's own session bus is not the one the keyring daemon serves.
        ::setenv("DBUS_SESSION_BUS_ADDRESS", std::getenv("SONVAR_KEYRING_BUS"), 1);
        ASSERT_TRUE(init_gtk());
        ASSERT_TRUE(target_.start());
        BUSY = false;
        KEY_HELD = false;
        auto state = AppState::create(dir_.path());
        ASSERT_TRUE(state.has_value());
        state_ = std::move(*state);
        app_ = std::make_shared<GlibAppHandle>(*state_, services_);
        app_->add_event_listener([this](std::string_view event, std::string_view payload_json) {
            const auto payload = nlohmann::json::parse(payload_json);
            std::lock_guard lock(mutex_);
            events_.push_back(std::string(event) + ":" +
                              (payload.is_string() ? payload.get<std::string>() : std::string(payload_json)));
        });
        auto shortcuts = X11GlobalShortcut::create(
            [this](const Accelerator& a, ShortcutState s) { on_dictation_shortcut(app_, a, s); });
        ASSERT_TRUE(shortcuts.has_value()) << shortcuts.error();
        shortcuts_ = std::move(*shortcuts);
        services_.shortcuts = shortcuts_.get();
        state_->settings.with([](CoreSettings& s) { s.hotkey = kShortcut; });
        ASSERT_TRUE(shortcuts_->register_shortcut(*parse_accelerator(kShortcut)).has_value());
        auto speech = speak("hola mundo, esto es un dictado de prueba", "es", dir_.path(), "speech");
        ASSERT_TRUE(speech.has_value()) << speech.error();
        speech_wav_ = speech->wav;
    }

    std::vector<std::string> events() {
        std::lock_guard lock(mutex_);
        return events_;
    }

    // Holds the shortcut while the speech plays into the microphone, lets go as a hand would
    // (the key, then the modifiers a moment later), and runs the main loop until the dictation
    // is over.
    void dictate() {
        const std::size_t before = events().size();
        // This press's own events: an earlier dictation's error reset ("phase:idle", 4 s after its
        // error) may still arrive meanwhile, and is neither this dictation's start nor its end.
        const auto recording_at = [&](const std::vector<std::string>& e) {
            return std::find(e.begin() + static_cast<std::ptrdiff_t>(std::min(before, e.size())), e.end(),
                             "phase:recording");
        };
        ASSERT_EQ(std::system("xdotool keydown ctrl+alt+space"), 0);
        ASSERT_TRUE(pump_until(
            [&] {
                const auto e = events();
                return recording_at(e) != e.end();
            },
            3s))
            << "the press did not start a dictation";
        std::thread player([&] {
            const std::string command = "paplay --device=virtual_mic_sink '" + speech_wav_.string() + "'";
            EXPECT_EQ(std::system(command.c_str()), 0);
        });
        (void)pump_until([&] { return false; }, 200ms);
        player.join();
        // The hand lets go on its own time, whatever the main thread is busy with.
        std::thread hand([] {
            EXPECT_EQ(std::system("xdotool keyup space"), 0);
            std::this_thread::sleep_for(100ms);
            EXPECT_EQ(std::system("xdotool keyup ctrl+alt"), 0);
        });
        const bool ended = pump_until(
            [&] {
                const auto e = events();
                return e.end() - recording_at(e) > 1 && (e.back() == "phase:idle" || e.back() == "phase:error") &&
                       !BUSY.load();
            },
            60s);
        hand.join();
        ASSERT_TRUE(ended) << "the dictation did not end";
    }

    std::vector<std::string> last_dictation() {
        const auto e = events();
        const auto start = std::find(e.rbegin(), e.rend(), "phase:recording");
        return {start.base() - 1, e.end()};
    }

    TempDir dir_;
    TextTarget target_;
    PulseAudioInput audio_input_;
    SecretKeyring keyring_;
    DesktopInsertPlatform insert_platform_;
    AppServices services_{.audio_input = audio_input_, .keyring = keyring_, .insert_platform = insert_platform_};
    std::unique_ptr<AppState> state_;
    std::shared_ptr<GlibAppHandle> app_;
    std::unique_ptr<X11GlobalShortcut> shortcuts_;
    std::filesystem::path speech_wav_;
    std::mutex mutex_;
    std::vector<std::string> events_;
};

TEST_F(DictationEndToEnd, CloudDictationLandsInTheFocusedField) {
    TestHttpServer provider(
        [](const TestHttpServer::Request&) { return TestHttpServer::Response{.body = R"({"text":"hola mundo"})"}; });
    ScopedEnv base("SONVAR_OPENAI_BASE_URL", provider.url());
    ASSERT_TRUE(store_api_key(keyring_, "openai", "sk-e2e").has_value());
    state_->settings.with([](CoreSettings& s) {
        s.stt_mode = SttMode::Cloud;
        s.cloud_stt_provider = "openai";
    });

    dictate();
    EXPECT_THAT(last_dictation(), ElementsAre("phase:recording", "phase:transcribing", "phase:inserting", "phase:idle"));
    EXPECT_EQ(target_.wait_for_text("hola mundo"), "hola mundo");
    const auto rows = state_->history.with([](HistoryStore& s) { return history_recent(s, 10); });
    ASSERT_TRUE(rows.has_value());
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ(rows->at(0).text, "hola mundo");
    EXPECT_EQ(rows->at(0).engine, "cloud-stt/whisper-1");
    EXPECT_GT(rows->at(0).audio_secs, 1.0F) << "the speech was captured while the shortcut was held";
    ASSERT_EQ(provider.request_count(), 1u);
    EXPECT_EQ(provider.requests()[0].header("Authorization"), "Bearer sk-e2e");
    ASSERT_TRUE(remove_api_key(keyring_, "openai").has_value());
}

TEST_F(DictationEndToEnd, LocalDictationEndsAndKeepsTheModelLoaded) {
    const auto path = model_path(dir_.path(), "small-q8_0");
    std::filesystem::create_directories(path.parent_path());
    ASSERT_TRUE(write_tiny_whisper_model(path.string()).has_value());
    state_->settings.with([](CoreSettings& s) { s.model_id = "small-q8_0"; });

    dictate();  // the generated model's text is noise: idle, or a reported error, but an ending
    const auto loaded = state_->engine_cache.with(
        [](std::optional<WhisperEngine>& e) { return e ? e->context.get() : nullptr; });
    ASSERT_NE(loaded, nullptr);
    (void)pump_until([] { return false; }, 500ms);
    dictate();
    const auto again = state_->engine_cache.with(
        [](std::optional<WhisperEngine>& e) { return e ? e->context.get() : nullptr; });
    EXPECT_EQ(again, loaded);
}

}  // namespace
}  // namespace sonvar::test
