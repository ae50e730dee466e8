// Dictations that meet a fault half-way and must still say what happened: a history that cannot
// take the row (a full tmpfs, a read-only database file), a sound server that dies mid-recording. Each case runs its own PulseAudio
// daemon, the rig's keyring for the provider key, a loopback transcription service and the
// insertion double; the filesystems are mounted in the case's own namespace.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "app/dictation/phases.h"
#include "app/shell/app_services.h"
#include "app/state/app_state.h"
#include "core/keychain/keychain.h"
#include "platform/pulse/pulse_audio_input.h"
#include "platform/secret/secret_keyring.h"
#include "tests/fakes/fake_insert_platform.h"
#include "tests/fakes/recording_app.h"
#include "tests/fixtures/http_test_server.h"
#include "tests/fixtures/log_capture.h"
#include "tests/fixtures/private_sound_server.h"
#include "tests/fixtures/run_process.h"
#include "tests/fixtures/scoped_env.h"
#include "tests/fixtures/small_filesystem.h"

namespace sonvar::test {
namespace {

using namespace std::chrono_literals;
using sonvar::testing::TestHttpServer;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

class DictationFaults : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(in_private_mount_namespace()) << in_private_mount_namespace().error();
        ASSERT_TRUE(sound_.started());
        ASSERT_TRUE(store_api_key(keyring_, "openai", "sk-faults").has_value());
        BUSY = false;
        KEY_HELD = false;
        DICTATION_SEQ = 0;
    }

    void TearDown() override {
        // The last dictation's worker ends before its state goes.
        if (app_) (void)app_->pump_until([](const auto&) { return !BUSY.load(); }, 60s);
        EXPECT_TRUE(remove_api_key(keyring_, "openai").has_value());
    }

    // The app's state on `data_dir`, dictating through the cloud engine.
    void start_in(const std::filesystem::path& data_dir) {
        auto state = AppState::create(data_dir);
        ASSERT_TRUE(state.has_value());
        state_ = std::move(*state);
        state_->settings.with([](CoreSettings& s) {
            s.stt_mode = SttMode::Cloud;
            s.cloud_stt_provider = "openai";
        });
        app_ = std::make_shared<RecordingApp>(*state_, services_);
    }

    void press() { on_dictation_shortcut(app_, Accelerator{}, ShortcutState::Pressed); }
    void release() { on_dictation_shortcut(app_, Accelerator{}, ShortcutState::Released); }

    // Seconds recorded so far by the running dictation (0 when none runs).
    double recorded_seconds() {
        return state_->recording.with([](std::optional<CaptureHandle>& capture) {
            if (!capture || !capture->shared) return 0.0;
            collect_captured_samples(*capture->shared);
            const std::lock_guard lock(capture->shared->samples_mutex);
            return static_cast<double>(capture->shared->samples.size()) / 16000.0;
        });
    }

    // Waits, running the main loop, until the running dictation has recorded `seconds`.
    bool wait_recorded(double seconds) {
        return app_->pump_until([&](const auto&) { return recorded_seconds() >= seconds; }, 60s);
    }

    // Waits until the dictation that started last has ended (idle or error) and its worker is done.
    bool wait_ended() {
        return app_->pump_until(
            [](const std::vector<std::string>& t) {
                const auto start = std::find(t.rbegin(), t.rend(), "phase:recording");
                if (start == t.rend()) return false;
                for (auto it = start.base(); it != t.end(); ++it) {
                    if (*it == "phase:idle" || *it == "phase:error") return !BUSY.load();
                }
                return false;
            },
            60s);
    }

    std::vector<HistoryEntry> history() {
        return state_->history.with(
            [](HistoryStore& store) { return history_recent(store, 100).value_or(std::vector<HistoryEntry>{}); });
    }

    PrivateSoundServer sound_;
    ScopedEnv pulse_server_{"PULSE_SERVER", sound_.address()};
    TestHttpServer provider_{
        [this](const TestHttpServer::Request&) { return TestHttpServer::Response{.body = transcript_}; }};
    std::string transcript_ = R"({"text":"hola desde el micrófono"})";
    ScopedEnv provider_base_{"SONVAR_OPENAI_BASE_URL", provider_.url()};
    LogCapture log_;
    PulseAudioInput audio_input_;
    SecretKeyring keyring_;
    fakes::FakeInsertPlatform insert_platform_;
    AppServices services_{
        .audio_input = audio_input_,
        .keyring = keyring_,
        .insert_platform = insert_platform_,
        .shortcuts = nullptr,
        .launch_at_login = nullptr,
        .timings = {.error_reset = std::chrono::milliseconds(400), .watchdog = std::chrono::minutes(10)}};
    std::unique_ptr<AppState> state_;
    std::shared_ptr<RecordingApp> app_;
};

TEST_F(DictationFaults, ARowTheHistoryCannotTakeIsLoggedAndTheTextStillGoesIn) {
    struct Case {
        const char* name;
        std::string cause;
        // Makes history.db refuse the row; holds the refusal while the returned guard lives. The
        // state is opened by `arrange` (a read-only file is opened read-only, as at any start).
        std::function<std::shared_ptr<void>(SmallFilesystem&)> arrange;
    };
    const Case cases[] = {
        {"full_disk", "database or disk is full",
         [this](SmallFilesystem& disk) -> std::shared_ptr<void> {
             start_in(disk.path());
             EXPECT_TRUE(disk.fill());
             return nullptr;
         }},
        {"read_only_file", "attempt to write a readonly database",
         [this](SmallFilesystem& disk) -> std::shared_ptr<void> {
             // A history.db written by an earlier run, then made read-only.
             EXPECT_TRUE(history_open((disk / "history.db").string(), true).has_value());
             auto bind = std::make_shared<ReadOnlyBind>(disk / "history.db");
             EXPECT_TRUE(bind->mounted()) << bind->mounted().error();
             start_in(disk.path());
             return bind;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SmallFilesystem disk(1U << 20U);
        ASSERT_TRUE(disk.mounted()) << disk.mounted().error();
        const auto refusal = c.arrange(disk);
        const std::size_t requests = provider_.request_count();

        press();
        ASSERT_TRUE(wait_recorded(0.5));
        release();
        ASSERT_TRUE(wait_ended());

        EXPECT_THAT(app_->timeline(),
                    ElementsAre("phase:recording", "phase:transcribing", "phase:inserting", "phase:idle"))
            << "the dictation goes on as if the row had been stored";
        EXPECT_EQ(provider_.request_count(), requests + 1);
        EXPECT_THAT(insert_platform_.journal, Contains("write_text hola desde el micrófono"));
        EXPECT_TRUE(history().empty());
        EXPECT_THAT(log_.text(), HasSubstr("WARN sonvar_voice_lib::state: no se pudo guardar el dictado en el "
                                           "historial: error de historial: no se pudo guardar: " +
                                           c.cause));
        insert_platform_.journal.clear();
        app_.reset();
        state_.reset();
    }
}

// The sound server dies while the shortcut is held: what was heard is still transcribed, stored
// and inserted, and then the user is told the dictation was cut.
TEST_F(DictationFaults, ASoundServerLostMidRecordingKeepsWhatWasHeardAndSaysItWasCut) {
    const TempDir data;
    start_in(data.path());

    press();
    ASSERT_TRUE(wait_recorded(0.8));
    ASSERT_TRUE(sound_.kill());
    ASSERT_TRUE(app_->pump_until(
        [this](const auto&) { return log_.text().find("error de stream de audio") != std::string::npos; }, 60s))
        << log_.text();
    release();
    ASSERT_TRUE(wait_ended());

    const std::string cut =
        "Se cortó el dictado: se perdió el audio del sistema. Se insertó lo grabado hasta ahí; revisá el texto y dictá "
        "de nuevo lo que falte.";
    EXPECT_THAT(app_->timeline(), ElementsAre("phase:recording", "phase:transcribing", "phase:inserting",
                                              "phase_error:" + cut, "phase:error"));
    EXPECT_EQ(provider_.request_count(), 1U) << "what was heard is transcribed";
    EXPECT_THAT(insert_platform_.journal, Contains("write_text hola desde el micrófono"));
    const auto rows = history();
    ASSERT_EQ(rows.size(), 1U);
    EXPECT_EQ(rows[0].text, "hola desde el micrófono");
    EXPECT_THAT(log_.text(), HasSubstr("ERROR sonvar_voice_lib::state: dictado: " + cut));
}

}  // namespace
}  // namespace sonvar::test
