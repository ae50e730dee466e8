// Push-to-talk timelines against the real sound server, with the timers shortened (error reset
// 400 ms, watchdog 700 ms).
#include <gmock/gmock.h>

#include <memory>
#include <thread>

#include "tests/app/dictation/controller_fixture.h"
#include "tests/fixtures/scoped_env.h"

namespace sonvar::test {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr const char* kMicSentence =
    "No se pudo acceder al micrófono. Revisá que PulseAudio o PipeWire esté en marcha y haya un micrófono elegido "
    "como entrada.";

using PhasesTest = ControllerTest;

TEST_F(PhasesTest, QuickTapReturnsToIdleWithoutAnError) {
    press();
    release();
    ASSERT_TRUE(wait_for("phase:idle"));
    EXPECT_THAT(app_->timeline(), ElementsAre("phase:recording", "phase:transcribing", "phase:idle"));
    // The worker clears BUSY just after its last phase event.
    EXPECT_TRUE(app_->pump_until([](const auto&) { return !BUSY.load(); }, 60s));
    EXPECT_EQ(DICTATION_SEQ.load(), 1u);
}

TEST_F(PhasesTest, KeyRepeatWhileHeldChangesNothing) {
    press();
    for (int i = 0; i < 5; ++i) press();  // auto-repeat
    std::this_thread::sleep_for(100ms);
    release();
    release();  // a second release finds the key already up
    ASSERT_TRUE(wait_for("phase:idle"));
    EXPECT_THAT(app_->timeline(), ElementsAre("phase:recording", "phase:transcribing", "phase:idle"));
    EXPECT_EQ(DICTATION_SEQ.load(), 1u);
}

TEST_F(PhasesTest, PressWhileADictationIsProcessedIsDropped) {
    BUSY = true;  // a worker is still transcribing
    press();
    release();
    app_->pump_for(200ms);
    EXPECT_TRUE(app_->timeline().empty());
    EXPECT_FALSE(KEY_HELD.load());
    EXPECT_EQ(DICTATION_SEQ.load(), 0u);
    BUSY = false;
}

TEST_F(PhasesTest, CaptureFailureIsReportedThenResetToIdle) {
    ScopedEnv no_server("PULSE_SERVER", "unix:" + (dir_ / "no-such-socket").string());
    press();
    EXPECT_FALSE(BUSY.load()) << "cleared before the report";
    ASSERT_TRUE(wait_for("phase:idle"));
    EXPECT_THAT(app_->timeline(), ElementsAre(std::string("phase_error:") + kMicSentence, "phase:error", "phase:idle"));
    const auto events = app_->events();
    EXPECT_GE(events[2].at - events[1].at, 350ms);
    release();  // finds no capture
    app_->pump_for(100ms);
    EXPECT_EQ(app_->timeline().size(), 3u);
    const std::string log = log_text();
    const auto grabar = log.find("ERROR sonvar_voice_lib::state: no se pudo grabar: error de audio: ");
    const auto dictado = log.find(std::string("ERROR sonvar_voice_lib::state: dictado: ") + kMicSentence);
    ASSERT_NE(grabar, std::string::npos) << log;
    ASSERT_NE(dictado, std::string::npos) << log;
    EXPECT_LT(grabar, dictado);
    EXPECT_EQ(DICTATION_SEQ.load(), 0u);
}

TEST_F(PhasesTest, TwoFailedPressesEachResetOnTheirOwnTimer) {
    // The second press must come, and be over, well inside the first error's wait: a reset
    // leaves the phase alone while a press is being handled (BUSY), and on a loaded machine a
    // failing press takes a while. A long reset leaves room for that without a fixed pause.
    services_.timings.error_reset = 3s;
    ScopedEnv no_server("PULSE_SERVER", "unix:" + (dir_ / "no-such-socket").string());
    press();
    release();
    ASSERT_TRUE(wait_for("phase:error"));
    press();
    release();
    ASSERT_TRUE(wait_for("phase:idle", 2));
    const auto t = app_->timeline();
    EXPECT_THAT(t, ElementsAre(HasSubstr("phase_error:"), "phase:error", HasSubstr("phase_error:"), "phase:error",
                               "phase:idle", "phase:idle"));
    const auto e = app_->events();
    // Each reset waits its own time from its own report; the first one turns the phase to idle
    // while the second error is still showing, and the second sends idle once more.
    EXPECT_GE(e[4].at - e[0].at, 3s - 50ms);
    EXPECT_GE(e[5].at - e[2].at, 3s - 50ms);
}

TEST_F(PhasesTest, ASuccessfulPressCancelsThePendingReset) {
    {
        ScopedEnv no_server("PULSE_SERVER", "unix:" + (dir_ / "no-such-socket").string());
        press();
        release();
    }
    ASSERT_TRUE(wait_for("phase:error"));
    press();  // the sound server is back
    ASSERT_TRUE(wait_for("phase:recording"));
    app_->pump_for(600ms);  // past the reset of the error
    EXPECT_EQ(app_->timeline().back(), "phase:recording") << "the old reset must leave the new dictation alone";
    release();
    ASSERT_TRUE(wait_for("phase:transcribing"));
}

TEST_F(PhasesTest, WatchdogCutsARecordingWhoseReleaseWasLost) {
    press();
    ASSERT_TRUE(wait_for("phase:transcribing", 1, 60s)) << "the watchdog stops the recording";
    EXPECT_FALSE(KEY_HELD.load());
    EXPECT_THAT(log_text(),
                HasSubstr("WARN sonvar_voice_lib::state: dictado supera 0.7s (¿release perdido?); se corta y procesa"));
    release();  // the late release
    app_->pump_for(300ms);
    const auto t = app_->timeline();
    EXPECT_EQ(std::count(t.begin(), t.end(), "phase:transcribing"), 1);
    EXPECT_EQ(std::count(t.begin(), t.end(), "phase:recording"), 1);
}

TEST_F(PhasesTest, ReleasedBeforeTheWatchdogWakesLeavesItIdle) {
    press();
    std::this_thread::sleep_for(100ms);
    release();
    ASSERT_TRUE(wait_for("phase:idle"));
    app_->pump_for(900ms);  // the first watchdog wakes and finds nothing to do
    EXPECT_THAT(log_text(), ::testing::Not(HasSubstr("dictado supera")));
}

TEST_F(PhasesTest, WaitingTimersNeverKeepTheAppAlive) {
    // Both timers still waiting when the app goes: an error's reset, then a dictation's watchdog.
    services_.timings = {.error_reset = 10min, .watchdog = 10min};
    {
        ScopedEnv no_server("PULSE_SERVER", "unix:" + (dir_ / "no-such-socket").string());
        press();
        release();
    }
    ASSERT_TRUE(wait_for("phase:error"));
    press();
    release();
    ASSERT_TRUE(wait_for("phase:idle"));
    ASSERT_TRUE(app_->pump_until([](const auto&) { return !BUSY.load(); }, 15s));

    const std::weak_ptr<RecordingApp> watch = app_;
    app_.reset();
    // The worker's thread and its posts to the main loop let their clones go soon after BUSY.
    for (const auto until = std::chrono::steady_clock::now() + 30s;
         !watch.expired() && std::chrono::steady_clock::now() < until;) {
        while (g_main_context_iteration(nullptr, FALSE)) {}
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_TRUE(watch.expired()) << "a waiting timer holds a clone of the app";
}

}  // namespace
}  // namespace sonvar::test
