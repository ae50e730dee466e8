// The microphone commands on the rig's virtual microphones, with speech played into them.
#include "app/commands/mic_commands.h"

#include <algorithm>
#include <set>
#include <thread>

#include "app/commands/json_reply.h"
#include "tests/app/commands/mic_fixture.h"
#include "tests/fixtures/speech.h"

namespace sonvar {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using test::Clock;
using test::TaggingApp;

class MicOnVirtualMicrophone : public test::MicCommands {
protected:
    // Plays speech into the default microphone until the test ends.
    void play_speech() {
        auto spoken = test::speak(
            "Esto es una prueba del micrófono, con una frase larga que dura varios segundos "
            "mientras el medidor de nivel la escucha.",
            "es", audio_dir_.path(), "speech");
        ASSERT_TRUE(spoken.has_value()) << spoken.error();
        player_ = std::thread([wav = spoken->wav] {
            (void)test::run_process({"paplay", "--device=virtual_mic_sink", wav.string()});
        });
    }
    void TearDown() override {
        if (player_.joinable()) player_.join();
        MicCommands::TearDown();
    }

    test::TempDir audio_dir_;
    std::thread player_;
};

TEST_F(MicOnVirtualMicrophone, LevelsArriveEveryPeriodWhileSpeechPlays) {
    play_speech();
    ASSERT_EQ(call("start_mic_test", json::object(), tagging_).value(), "null");
    ASSERT_TRUE(wait_levels([](const auto& levels) {
        return std::count_if(levels.begin(), levels.end(), [](const auto& l) { return l.value > 0.001F; }) >= 10;
    })) << tagging_->levels().size()
        << " levels";
    EXPECT_EQ(call("stop_mic_test").value(), "null");

    const auto levels = tagging_->levels();
    std::vector<double> gaps;
    for (std::size_t i = 1; i < levels.size(); ++i) {
        EXPECT_EQ(levels[i].thread, levels[0].thread);
        gaps.push_back(std::chrono::duration<double, std::milli>(levels[i].at - levels[i - 1].at).count());
    }
    std::sort(gaps.begin(), gaps.end());
    EXPECT_GE(gaps.front(), 79.0);
    EXPECT_LT(gaps[gaps.size() / 2], 200.0) << "median gap";
    for (const auto& l : levels) EXPECT_TRUE(l.value >= 0.0F && l.value <= 2.0F) << l.value;
    // The payload is a plain JSON number with the float's shortest digits, written in the form
    // of the record's other floats (0.0, 1e-7), and sent as written.
    for (const auto& e : app_->events()) {
        ASSERT_EQ(e.name, "mic_level");
        const float value = json::parse(e.payload).get<float>();
        EXPECT_EQ(json::parse(e.payload).get<double>(), std::strtod(fmt::format("{}", value).c_str(), nullptr))
            << e.payload;
        EXPECT_EQ(e.payload, json_f32(value));
    }
}

TEST_F(MicOnVirtualMicrophone, StartingAgainLeavesOneRunningTestAndStopReleasesTheCapture) {
    ASSERT_EQ(call("start_mic_test", json{{"device", nullptr}}, tagging_).value(), "null");
    ASSERT_TRUE(wait_levels([](const auto& levels) { return levels.size() >= 3; }));
    const auto first = tagging_->levels().front().thread;

    ASSERT_EQ(call("start_mic_test", json{{"device", "Virtual Headset"}}, tagging_).value(), "null");
    const auto restarted = Clock::now();
    ASSERT_TRUE(wait_levels([&](const auto& levels) {
        return std::count_if(levels.begin(), levels.end(), [&](const auto& l) { return l.thread != first; }) >= 6;
    }));
    const auto levels = tagging_->levels();
    // The first test sees its flag before its next reading: at most the reading it was taking.
    EXPECT_LE(std::count_if(levels.begin(), levels.end(),
                            [&](const auto& l) { return l.thread == first && l.at > restarted; }),
              1);
    std::set<std::thread::id> threads;
    for (const auto& l : levels) threads.insert(l.thread);
    EXPECT_EQ(threads.size(), 2U);

    EXPECT_EQ(call("stop_mic_test").value(), "null");
    EXPECT_TRUE(wait_no_capture()) << "a test still holds its capture";
    const auto count = tagging_->levels().size();
    for (int i = 0; i < 1000 && tagging_.use_count() > 1; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(tagging_.use_count(), 1) << "the test threads ended";
    EXPECT_EQ(tagging_->levels().size(), count);
}

// The desktop ends the tests before the audio input they read goes: once end_mic_tests()
// returns, no test thread is left, also one still opening its capture or one stopped before,
// and none still holds the app. Many rounds: a thread that lets go of the app only after it
// has said it ended is caught only when this thread runs in between.
TEST_F(MicOnVirtualMicrophone, EndingWaitsForEveryTestThreadEvenOneStillOpeningItsCapture) {
    for (int round = 0; round < 60; ++round) {
        ASSERT_EQ(call("start_mic_test", json::object(), tagging_).value(), "null");
        if (round == 0) {
            ASSERT_TRUE(wait_levels([](const auto& levels) { return !levels.empty(); }));
            ASSERT_EQ(call("start_mic_test", json::object(), tagging_).value(), "null");
        }
        end_mic_tests();
        EXPECT_EQ(tagging_.use_count(), 1) << "round " << round << ": a test thread still holds the app";
    }
    EXPECT_TRUE(wait_no_capture()) << "a test still holds its capture";
    end_mic_tests();  // with none running, returns at once
}

TEST_F(MicOnVirtualMicrophone, AnUnknownDeviceMetersTheDefaultInput) {
    play_speech();
    ASSERT_EQ(call("start_mic_test", json{{"device", "No Such Microphone"}}, tagging_).value(), "null");
    EXPECT_TRUE(wait_levels([](const auto& levels) {
        return std::any_of(levels.begin(), levels.end(), [](const auto& l) { return l.value > 0.001F; });
    }));
    EXPECT_FALSE(log_.text().find("prueba de micrófono") != std::string::npos) << log_.text();
}

TEST_F(MicOnVirtualMicrophone, StopWithoutATestAndThePermissionProbe) {
    EXPECT_EQ(call("stop_mic_test").value(), "null");
    EXPECT_EQ(call("stop_mic_test", std::vector<std::uint8_t>{1, 2}).value(), "null");
    const auto started = Clock::now();
    EXPECT_EQ(call("request_mic_permission").value(), "true");
    EXPECT_GE(Clock::now() - started, 250ms);
    const auto names = json::parse(call("list_microphones").value());
    EXPECT_EQ(names, json::array({"Virtual Microphone", "Virtual Headset"}));
    EXPECT_TRUE(app_->events().empty());
    EXPECT_TRUE(wait_no_capture());
}

}  // namespace
}  // namespace sonvar
