// Capture through PulseAudio against the test rig's sound server (fixture sound_server or
// sound_server_44k_mono): its default input "Virtual Microphone" records at
// SONVAR_TEST_MIC_RATE Hz with SONVAR_TEST_MIC_CHANNELS channels; "Virtual Headset" at 16 kHz
// mono. Audio is played into them with paplay.
#include "platform/pulse/pulse_audio_input.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "core/audio/capture.h"
#include "core/audio/resample.h"
#include "tests/fixtures/run_process.h"
#include "tests/fixtures/speech.h"
#include "tests/fixtures/temp_dir.h"

namespace sonvar {
namespace {

using ::testing::ElementsAre;
using namespace std::chrono_literals;

std::uint32_t env_number(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? static_cast<std::uint32_t>(std::strtoul(value, nullptr, 10)) : 0;
}

// Runs a tool of the rig (espeak-ng, sox, paplay, pactl) and tells whether it succeeded.
bool run(const std::vector<std::string>& argv) { return test::run_process(argv).exit_code == 0; }

// The best normalised correlation of `reference` against `recording` at any lag, searched
// first on 10 ms energy frames, then sample by sample around the best frame.
double best_correlation(const std::vector<float>& recording, const std::vector<float>& reference) {
    if (recording.size() < reference.size()) {
        return 0.0;
    }
    constexpr std::size_t frame = 160;
    auto envelope = [](const std::vector<float>& v) {
        std::vector<double> e(v.size() / frame);
        for (std::size_t f = 0; f < e.size(); ++f) {
            for (std::size_t i = 0; i < frame; ++i) {
                e[f] += std::abs(static_cast<double>(v[f * frame + i]));
            }
        }
        return e;
    };
    const auto rec_env = envelope(recording);
    const auto ref_env = envelope(reference);
    std::size_t best_frame = 0;
    double best = -1.0;
    for (std::size_t lag = 0; lag + ref_env.size() <= rec_env.size(); ++lag) {
        double sum = 0.0;
        for (std::size_t i = 0; i < ref_env.size(); ++i) {
            sum += rec_env[lag + i] * ref_env[i];
        }
        if (sum > best) {
            best = sum;
            best_frame = lag;
        }
    }
    double ref_energy = 0.0;
    for (float x : reference) {
        ref_energy += static_cast<double>(x) * x;
    }
    double best_rho = 0.0;
    const std::size_t centre = best_frame * frame;
    const std::size_t from = centre > 2 * frame ? centre - 2 * frame : 0;
    for (std::size_t lag = from; lag <= centre + 2 * frame && lag + reference.size() <= recording.size(); ++lag) {
        double dot = 0.0;
        double rec_energy = 0.0;
        for (std::size_t i = 0; i < reference.size(); ++i) {
            dot += static_cast<double>(recording[lag + i]) * reference[i];
            rec_energy += static_cast<double>(recording[lag + i]) * recording[lag + i];
        }
        if (rec_energy > 0.0) {
            best_rho = std::max(best_rho, dot / std::sqrt(rec_energy * ref_energy));
        }
    }
    return best_rho;
}

class PulseCapture : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(std::getenv("PULSE_SERVER"), nullptr) << "run through ctest: the sound server is a fixture";
        mic_rate_ = env_number("SONVAR_TEST_MIC_RATE");
        mic_channels_ = env_number("SONVAR_TEST_MIC_CHANNELS");
    }

    PulseAudioInput input_;
    std::uint32_t mic_rate_ = 0;
    std::uint32_t mic_channels_ = 0;
};

TEST_F(PulseCapture, ListsTheMicrophonesByNameAndNoMonitors) {
    auto names = list_input_devices(input_);
    ASSERT_TRUE(names.has_value()) << core_error_display(names.error());
    EXPECT_THAT(*names, ElementsAre("Virtual Microphone", "Virtual Headset"));
}

struct ChoiceCase {
    const char* what;
    std::optional<std::string> name;
    bool headset;  // else the default input, the Virtual Microphone
};

// Test names and failure messages show the case by its name.
void PrintTo(const ChoiceCase& c, std::ostream* os) { *os << c.what; }

class PulseDeviceChoice : public PulseCapture, public ::testing::WithParamInterface<ChoiceCase> {};

TEST_P(PulseDeviceChoice, OpensTheExactNameOrTheDefaultInput) {
    const ChoiceCase& c = GetParam();
    auto handle = start_capture(input_, c.name, true);
    ASSERT_TRUE(handle.has_value()) << core_error_display(handle.error());
    if (c.headset) {
        EXPECT_EQ(handle->sample_rate, 16000U);
        EXPECT_EQ(handle->channels, 1U);
    } else {
        EXPECT_EQ(handle->sample_rate, mic_rate_);
        EXPECT_EQ(handle->channels, mic_channels_);
    }
}

INSTANTIATE_TEST_SUITE_P(Names, PulseDeviceChoice,
                         ::testing::Values(ChoiceCase{"headset", "Virtual Headset", true},
                                           ChoiceCase{"microphone", "Virtual Microphone", false},
                                           ChoiceCase{"default", std::nullopt, false},
                                           ChoiceCase{"other_case", "virtual headset", false},
                                           ChoiceCase{"trailing_space", "Virtual Headset ", false},
                                           ChoiceCase{"monitor", "Monitor of Virtual Headset Feed", false},
                                           ChoiceCase{"unknown", "USB Microphone", false}),
                         [](const auto& p) { return std::string(p.param.what); });

TEST_F(PulseCapture, SpeechPlayedIntoTheMicrophoneIsCaptured) {
    test::TempDir dir;
    auto speech = test::speak("hola, esto es una prueba del micrófono virtual", "es", dir.path(), "speech");
    ASSERT_TRUE(speech.has_value()) << speech.error();

    auto handle = start_capture(input_, "Virtual Microphone", false);
    ASSERT_TRUE(handle.has_value()) << core_error_display(handle.error());
    EXPECT_EQ(handle->sample_rate, mic_rate_);
    EXPECT_EQ(handle->channels, mic_channels_);
    ASSERT_TRUE(run({"paplay", "--device=virtual_mic_sink", speech->wav.string()}));
    std::this_thread::sleep_for(200ms);

    auto clip = stop_and_resample(std::move(*handle));
    ASSERT_TRUE(clip.has_value()) << core_error_display(clip.error());
    EXPECT_EQ(clip->sample_rate, 16000U);
    const std::vector<float>& expected = speech->clip.samples;
    ASSERT_GT(expected.size(), 16000U);
    EXPECT_GT(clip->samples.size(), expected.size());
    EXPECT_GT(best_correlation(clip->samples, expected), 0.9);
}

TEST_F(PulseCapture, LevelOnlyCaptureMetersButStoresNothing) {
    test::TempDir dir;
    const std::string tone = dir / "tone.wav";
    // As many channels as the microphone: the server plays a mono file into a stereo sink at
    // half level on each side.
    ASSERT_TRUE(run({"sox", "-n", "-r", "48000", "-c", std::to_string(mic_channels_), tone, "synth", "2", "sine",
                     "1000", "vol", "0.5"}));

    auto meter = start_capture(input_, std::nullopt, true);
    ASSERT_TRUE(meter.has_value()) << core_error_display(meter.error());
    // A second capture of the same device at the same time, as a dictation during a
    // microphone test: each has its own state.
    auto recording = start_capture(input_, std::nullopt, false);
    ASSERT_TRUE(recording.has_value()) << core_error_display(recording.error());

    std::atomic<bool> played{false};
    std::thread player([&] {
        EXPECT_TRUE(run({"paplay", "--device=virtual_mic_sink", tone}));
        played = true;
    });
    // The level is read all through the tone. On a loaded machine the player underruns now and
    // then and the meter reads the gaps as near silence; the readings of the tone itself sit
    // around its RMS, about 0.354 for a 0.5 sine (not its peak, far from full scale).
    std::vector<float> levels;
    while (!played.load()) {
        if (const float level = current_level(*meter); level >= 0.1F) {
            levels.push_back(level);
        }
        std::this_thread::sleep_for(5ms);
    }
    player.join();
    ASSERT_GE(levels.size(), 10u) << "the tone never showed in the level";
    std::sort(levels.begin(), levels.end());
    EXPECT_NEAR(levels[levels.size() / 2], 0.354F, 0.1F);

    auto metered = stop_and_resample(std::move(*meter));
    ASSERT_TRUE(metered.has_value());
    EXPECT_TRUE(metered->samples.empty());
    auto recorded = stop_and_resample(std::move(*recording));
    ASSERT_TRUE(recorded.has_value());
    EXPECT_GT(recorded->seconds(), 1.0F);
}

TEST_F(PulseCapture, SixteenKilohertzInputIsPassedThrough) {
    auto handle = start_capture(input_, "Virtual Headset", false);
    ASSERT_TRUE(handle.has_value()) << core_error_display(handle.error());
    std::this_thread::sleep_for(500ms);
    auto clip = stop_and_resample(std::move(*handle));
    ASSERT_TRUE(clip.has_value());
    // Buffers arrive every 10 ms or so from the start: most of the half second is there,
    // exactly as recorded (no converter tail).
    EXPECT_GT(clip->samples.size(), 16000U / 4);
    EXPECT_LT(clip->samples.size(), 16000U);
}

// The server's own view: once a handle is dropped, this process has no recording stream left.
TEST_F(PulseCapture, DroppingTheHandleEndsTheServerStream) {
    const std::string ours = "application.process.id = \"" + std::to_string(::getpid()) + "\"";
    auto streams_of_ours = [&] {
        const std::string listing = test::run_process({"pactl", "list", "source-outputs"}).out;
        int count = 0;
        for (std::size_t at = listing.find(ours); at != std::string::npos; at = listing.find(ours, at + 1)) {
            ++count;
        }
        return count;
    };
    {
        auto handle = start_capture(input_, std::nullopt, false);
        ASSERT_TRUE(handle.has_value()) << core_error_display(handle.error());
        EXPECT_EQ(streams_of_ours(), 1);
    }
    // The server drops the stream once it has handled the disconnect, which on a loaded machine
    // may come after pactl's listing: wait for it to go.
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    while (streams_of_ours() != 0 && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(streams_of_ours(), 0);
}

}  // namespace
}  // namespace sonvar
