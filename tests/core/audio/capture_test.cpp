// Capture logic against a fake audio input: the callback's arithmetic and cap, device choice,
// and the failure paths of start_capture. The same behaviour against a real sound server is in
// tests/platform/pulse/.
#include "core/audio/capture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <numbers>
#include <ostream>
#include <thread>
#include <vector>

#include "core/audio/resample.h"
#include "core/log.h"
#include "tests/fakes/fake_audio_input.h"

namespace sonvar {
namespace {

using test::FakeAudioInput;
using ::testing::ElementsAre;
using ::testing::FloatEq;
using ::testing::HasSubstr;

// The callback's state with `stored` samples already kept, and a ring of `ring` samples with no
// collector: the test drains it (stored()).
CaptureCallbackState callback_state(std::size_t channels, std::size_t max_samples, bool level_only,
                                    std::size_t stored = 0, std::size_t ring = 4096) {
    auto shared = std::make_shared<CaptureShared>(ring);
    shared->samples.assign(stored, 0.25F);
    return CaptureCallbackState{.shared = shared,
                                .channels = channels,
                                .max_samples = max_samples,
                                .level_only = level_only,
                                .kept = stored,
                                .mono = {}};
}

std::vector<float> stored(const CaptureCallbackState& state) {
    collect_captured_samples(*state.shared);
    const std::lock_guard lock(state.shared->samples_mutex);
    return state.shared->samples;
}

float level(const CaptureCallbackState& state) { return state.shared->level.load(); }

struct MixCase {
    const char* what;
    std::size_t channels;
    std::vector<float> buffer;
    std::vector<float> mono;
    float level;
};

// Test names and failure messages show the case by its name.
void PrintTo(const MixCase& c, std::ostream* os) { *os << c.what; }

class CaptureCallbackMix : public ::testing::TestWithParam<MixCase> {};

TEST_P(CaptureCallbackMix, MixesDownAndMeters) {
    const MixCase& c = GetParam();
    auto state = callback_state(c.channels, 1'000'000, false);
    capture_input_callback(state, c.buffer);
    const auto got = stored(state);
    ASSERT_EQ(got.size(), c.mono.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_FLOAT_EQ(got[i], c.mono[i]) << "sample " << i;
    }
    EXPECT_FLOAT_EQ(level(state), c.level);
}

INSTANTIATE_TEST_SUITE_P(
    Buffers, CaptureCallbackMix,
    ::testing::Values(
        // The short last frame is divided by the full channel count too.
        MixCase{"stereo_short_last_frame", 2, {0.2F, 0.4F, 0.6F}, {0.3F, 0.3F}, 0.3F},
        MixCase{"mono_constant", 1, std::vector<float>(512, 0.5F), std::vector<float>(512, 0.5F), 0.5F},
        MixCase{"mono_silence", 1, std::vector<float>(512, 0.0F), std::vector<float>(512, 0.0F), 0.0F},
        MixCase{"stereo_opposite_channels_cancel", 2, {1.0F, -1.0F, 0.5F, -0.5F}, {0.0F, 0.0F}, 0.0F},
        MixCase{
            "three_channels_two_short", 3, {0.3F, 0.6F, 0.9F, 0.3F, 0.6F}, {0.6F, 0.3F}, std::sqrt((0.36F + 0.09F) / 2.0F)},
        MixCase{"empty_buffer", 2, {}, {}, 0.0F}),
    [](const auto& p) { return std::string(p.param.what); });

TEST(CaptureCallback, CapIsTestedOncePerBufferBeforeAppending) {
    // 48 kHz: 15,840,000 samples. One below the cap, a whole buffer still goes in.
    constexpr std::size_t max = 48000ULL * 330;
    ASSERT_EQ(max, 15'840'000U);
    auto state = callback_state(2, max, false, max - 1);
    const std::vector<float> buffer(1024, 0.5F);  // 512 stereo frames

    capture_input_callback(state, buffer);
    EXPECT_EQ(stored(state).size(), 15'840'511U);

    // Past the cap every buffer is dropped, while the level still follows the input.
    const std::vector<float> quiet(1024, 0.125F);
    capture_input_callback(state, quiet);
    EXPECT_EQ(stored(state).size(), 15'840'511U);
    EXPECT_FLOAT_EQ(level(state), 0.125F);
}

TEST(CaptureCallback, LevelOnlyStoresNothing) {
    auto state = callback_state(1, 1'000'000, true);
    capture_input_callback(state, std::vector<float>(256, 0.5F));
    EXPECT_TRUE(stored(state).empty());
    EXPECT_FLOAT_EQ(level(state), 0.5F);
}

TEST(CaptureCallback, InactiveCaptureChangesNothing) {
    auto state = callback_state(1, 1'000'000, false);
    capture_input_callback(state, std::vector<float>(64, 0.5F));
    state.shared->active.store(false);
    capture_input_callback(state, std::vector<float>(64, 0.25F));
    EXPECT_EQ(stored(state).size(), 64U);
    EXPECT_FLOAT_EQ(level(state), 0.5F);
}

TEST(CaptureCallback, FullRingIsStoredByTheCallbackInOrder) {
    // A ring of 8 and nobody collecting: the third buffer does not fit, so the callback stores
    // what the ring holds and then its own buffer; later buffers use the ring again.
    auto state = callback_state(1, 1'000'000, false, 0, 8);
    std::vector<float> expected;
    for (int b = 0; b < 6; ++b) {
        const std::vector<float> buffer(3, static_cast<float>(b));
        capture_input_callback(state, buffer);
        expected.insert(expected.end(), buffer.begin(), buffer.end());
    }
    EXPECT_EQ(stored(state), expected);
    EXPECT_EQ(state.shared->ring_overflows.load(), 2U);
    EXPECT_EQ(state.shared->ring.capacity(), 8U);
}

TEST(CaptureRing, WrapsAroundAndRefusesWhatDoesNotFit) {
    CaptureRing ring(5);  // rounded up to 8
    ASSERT_EQ(ring.capacity(), 8U);
    std::vector<float> out;
    const auto take = [&](std::span<const float> piece) { out.insert(out.end(), piece.begin(), piece.end()); };
    EXPECT_TRUE(ring.write(std::vector<float>{1, 2, 3, 4, 5, 6}));
    ring.drain(take);
    EXPECT_TRUE(ring.write(std::vector<float>{7, 8, 9, 10, 11}));  // across the end
    EXPECT_FALSE(ring.write(std::vector<float>{12, 13, 14, 15}));  // 5 + 4 > 8: nothing written
    EXPECT_TRUE(ring.write(std::vector<float>{12, 13, 14}));
    ring.drain(take);
    ring.drain(take);  // empty: nothing
    EXPECT_EQ(out, (std::vector<float>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14}));
}

TEST(CaptureCallback, ErrorCallbackLogsOneErrorLine) {
    std::FILE* out = std::tmpfile();
    ASSERT_NE(out, nullptr);
    log_install(LogFilter::fallback(), false, out);
    capture_error_callback("Connection terminated");
    log_install(LogFilter::fallback(), false, stdout);
    std::rewind(out);
    std::string text(4096, '\0');
    text.resize(std::fread(text.data(), 1, text.size(), out));
    std::fclose(out);
    EXPECT_THAT(
        text, HasSubstr("ERROR sonvar_voice_core::audio::capture: error de stream de audio: Connection terminated\n"));
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
}

TEST(CaptureRate, FromFormat) {
    constexpr auto top = std::numeric_limits<std::uint32_t>::max();
    EXPECT_EQ(capture_rate_from_format(48000.0), 48000U);
    EXPECT_EQ(capture_rate_from_format(44100.9), 44100U);
    EXPECT_EQ(capture_rate_from_format(-1.0), 0U);
    EXPECT_EQ(capture_rate_from_format(std::nan("")), 0U);
    EXPECT_EQ(capture_rate_from_format(1e12), top);
    EXPECT_EQ(capture_rate_from_format(std::numeric_limits<double>::infinity()), top);
}

// Two microphones and an unnamed device; the default is the second microphone.
void two_microphones(FakeAudioInput& input) {
    input.devices = {
        {.id = "nameless", .name = std::nullopt, .format = {.sample_rate = 8000.0, .channels = 1}},
        {.id = "usb", .name = "USB Mic", .format = {.sample_rate = 44100.0, .channels = 1}},
        {.id = "builtin", .name = "Built-in Mic", .format = {.sample_rate = 48000.0, .channels = 2}},
        {.id = "usb2", .name = "USB Mic", .format = {.sample_rate = 32000.0, .channels = 1}},
    };
    input.default_device = "builtin";
}

TEST(ListInputDevices, SkipsDevicesWithoutReadableNames) {
    FakeAudioInput input;
    two_microphones(input);
    auto names = list_input_devices(input);
    ASSERT_TRUE(names.has_value());
    EXPECT_THAT(*names, ElementsAre("USB Mic", "Built-in Mic", "USB Mic"));

    input.enumeration_fails = true;
    EXPECT_FALSE(list_input_devices(input).has_value());
}

struct ChoiceCase {
    const char* what;
    std::optional<std::string> name;
    bool enumeration_fails;
    std::string device;
};

// Test names and failure messages show the case by its name.
void PrintTo(const ChoiceCase& c, std::ostream* os) { *os << c.what; }

class StartCaptureChoice : public ::testing::TestWithParam<ChoiceCase> {};

TEST_P(StartCaptureChoice, OpensTheNamedDeviceOrSilentlyTheDefault) {
    const ChoiceCase& c = GetParam();
    FakeAudioInput input;
    two_microphones(input);
    input.enumeration_fails = c.enumeration_fails;
    auto handle = start_capture(input, c.name, false);
    ASSERT_TRUE(handle.has_value()) << core_error_display(handle.error());
    EXPECT_EQ(input.streams->device, c.device);
    EXPECT_EQ(input.streams->started, 1);
}

INSTANTIATE_TEST_SUITE_P(Names, StartCaptureChoice,
                         ::testing::Values(ChoiceCase{"exact_name", "USB Mic", false,
                                                      "usb"},  // the first of two with that name
                                           ChoiceCase{"no_name", std::nullopt, false, "builtin"},
                                           ChoiceCase{"unknown_name", "Headset", false, "builtin"},
                                           ChoiceCase{"other_case", "usb mic", false, "builtin"},
                                           ChoiceCase{"trailing_space", "USB Mic ", false, "builtin"},
                                           ChoiceCase{"empty_name", "", false, "builtin"},
                                           ChoiceCase{"enumeration_fails", "USB Mic", true, "builtin"}),
                         [](const auto& p) { return std::string(p.param.what); });

TEST(StartCapture, RecordsAtTheDeviceFormat) {
    FakeAudioInput input;
    two_microphones(input);
    auto handle = start_capture(input, "USB Mic", false);
    ASSERT_TRUE(handle.has_value());
    EXPECT_EQ(handle->sample_rate, 44100U);
    EXPECT_EQ(handle->channels, 1U);
    EXPECT_EQ(input.streams->config.sample_rate, 44100U);
    EXPECT_EQ(input.streams->config.channels, 1U);
    // It converts as it records, with room for the longest recording from the start, so the
    // audio thread never grows the output.
    ASSERT_TRUE(handle->shared->resampler.has_value());
    EXPECT_TRUE(handle->shared->samples.empty());
    EXPECT_GE(handle->shared->resampler->output_capacity(), 16000U * 330);
    EXPECT_FLOAT_EQ(current_level(*handle), 0.0F);

    input.push(std::vector<float>(441, 0.25F));
    EXPECT_FLOAT_EQ(current_level(*handle), 0.25F);
}

TEST(StartCapture, LevelOnlyCaptureYieldsAnEmptyClip) {
    FakeAudioInput input;
    two_microphones(input);
    auto handle = start_capture(input, std::nullopt, true);
    ASSERT_TRUE(handle.has_value());
    input.push(std::vector<float>(960, 0.5F));
    EXPECT_FLOAT_EQ(current_level(*handle), 0.5F);

    auto clip = stop_and_resample(std::move(*handle));
    ASSERT_TRUE(clip.has_value());
    EXPECT_TRUE(clip->samples.empty());
    EXPECT_EQ(clip->sample_rate, 16000U);
    EXPECT_EQ(input.streams->alive, 0);
}

TEST(StartCapture, DroppingTheHandleStopsTheStream) {
    FakeAudioInput input;
    two_microphones(input);
    {
        auto handle = start_capture(input, std::nullopt, false);
        ASSERT_TRUE(handle.has_value());
        EXPECT_EQ(input.streams->alive, 1);
        CaptureHandle moved = std::move(*handle);
        EXPECT_EQ(input.streams->alive, 1);
    }
    EXPECT_EQ(input.streams->alive, 0);
    EXPECT_FALSE(static_cast<bool>(input.streams->on_data));
}

struct FailureCase {
    const char* what;
    void (*setup)(FakeAudioInput&);
    std::string message;
};

// Test names and failure messages show the case by its name.
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.what; }

class StartCaptureFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(StartCaptureFailure, FailsWithItsMessageAndLeavesNothingRunning) {
    const FailureCase& c = GetParam();
    FakeAudioInput input;
    two_microphones(input);
    c.setup(input);
    auto handle = start_capture(input, std::nullopt, false);
    ASSERT_FALSE(handle.has_value());
    EXPECT_EQ(handle.error(), CoreError::audio(c.message));
    // No stream is left, and with it went the callback's share of the capture state.
    EXPECT_EQ(input.streams->alive, 0);
    EXPECT_FALSE(static_cast<bool>(input.streams->on_data));
}

INSTANTIATE_TEST_SUITE_P(
    Failures, StartCaptureFailure,
    ::testing::Values(FailureCase{"no_default_input", [](FakeAudioInput& in) { in.default_device.reset(); },
                                  "no hay micrófono disponible"},
                      FailureCase{"format_unreadable",
                                  [](FakeAudioInput& in) { in.format_error = "formato de muestra no admitido: ulaw"; },
                                  "configuración de micrófono: formato de muestra no admitido: ulaw"},
                      FailureCase{"rate_zero", [](FakeAudioInput& in) { in.devices[2].format.sample_rate = 0.0; },
                                  "no se pudo abrir el micrófono: invalid sample spec"},
                      // A device that reports an absurd rate is refused before it records.
                      FailureCase{"rate_beyond_the_converter",
                                  [](FakeAudioInput& in) { in.devices[2].format.sample_rate = 1.0e7; },
                                  "no se pudo abrir el micrófono: no se pudo crear el resampler: la razón de "
                                  "conversión no es admitida (10000000 Hz → 16000 Hz)"},
                      FailureCase{"no_channels", [](FakeAudioInput& in) { in.devices[2].format.channels = 0; },
                                  "no se pudo abrir el micrófono: invalid sample spec"},
                      FailureCase{"stream_refused", [](FakeAudioInput& in) { in.build_error = "No such entity"; },
                                  "no se pudo abrir el micrófono: No such entity"},
                      FailureCase{"start_refused", [](FakeAudioInput& in) { in.start_error = "Access denied"; },
                                  "no se pudo iniciar la captura: Access denied"}),
    [](const auto& p) { return std::string(p.param.what); });

TEST(StartCapture, CollectorConvertsWhileRecording) {
    FakeAudioInput input;
    two_microphones(input);  // 48 kHz stereo
    auto handle = start_capture(input, std::nullopt, false);
    ASSERT_TRUE(handle.has_value());
    ASSERT_TRUE(handle->collector.joinable());
    for (int i = 0; i < 100; ++i) {  // one second, half of what the ring holds
        input.push(std::vector<float>(960, 0.5F));
    }
    // The collector, not the callback, moves the samples into the converter: wait for it.
    const auto converted = [&] {
        const std::lock_guard lock(handle->shared->samples_mutex);
        return handle->shared->resampler->pushed();
    };
    for (int waited = 0; converted() < 48000 && waited < 20000; ++waited) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(converted(), 48000U);
    EXPECT_EQ(handle->shared->ring_overflows.load(), 0U);

    auto clip = stop_and_resample(std::move(*handle));
    ASSERT_TRUE(clip.has_value());
    EXPECT_GE(clip->samples.size(), 16000U);
}

TEST(StopAndResample, IgnoresBuffersOnceStoppingBegan) {
    FakeAudioInput input;
    two_microphones(input);
    auto handle = start_capture(input, std::nullopt, false);
    ASSERT_TRUE(handle.has_value());
    auto shared = handle->shared;
    input.push(std::vector<float>(2048, 0.5F));

    auto clip = stop_and_resample(std::move(*handle));
    ASSERT_TRUE(clip.has_value());
    EXPECT_FALSE(clip->samples.empty());
    EXPECT_FALSE(shared->active.load());
    // The handle's and the callback's shares are gone; only this test's copy is left.
    EXPECT_EQ(shared.use_count(), 1);
    EXPECT_EQ(input.streams->alive, 0);
}

// What a capture records, converted while recording, equals the whole recording converted at
// once, sample for sample: whatever the rate, the channel count and the buffer sizes.
struct StreamingCase {
    const char* what;
    double rate;
    std::uint16_t channels;
    std::size_t frames;                // pushed in all, across buffers
    std::vector<std::size_t> buffers;  // frames per buffer, in turn
};

void PrintTo(const StreamingCase& c, std::ostream* os) { *os << c.what; }

class CaptureStreaming : public ::testing::TestWithParam<StreamingCase> {};

TEST_P(CaptureStreaming, EqualsConvertingTheWholeRecording) {
    const StreamingCase& c = GetParam();
    FakeAudioInput input;
    input.devices = {{.id = "mic", .name = "Mic", .format = {.sample_rate = c.rate, .channels = c.channels}}};
    input.default_device = "mic";
    auto handle = start_capture(input, std::nullopt, false);
    ASSERT_TRUE(handle.has_value());
    const std::size_t max_samples = static_cast<std::size_t>(c.rate) * CAPTURE_MAX_SECONDS;
    const std::size_t room = handle->shared->resampler ? handle->shared->resampler->output_capacity()
                                                       : handle->shared->samples.capacity();

    // Speech-like level: two tones and noise, a different value on every channel.
    std::uint32_t seed = 7;
    std::vector<float> mono;  // what the capture should have kept, mixed as it mixes
    std::vector<float> buffer;
    std::size_t pushed = 0;
    for (std::size_t turn = 0; pushed < c.frames; ++turn) {
        const std::size_t frames = std::min(c.buffers[turn % c.buffers.size()], c.frames - pushed);
        buffer.resize(frames * c.channels);
        for (std::size_t f = 0; f < frames; ++f) {
            const double t = static_cast<double>(pushed + f) / c.rate;
            for (std::size_t ch = 0; ch < c.channels; ++ch) {
                seed = seed * 1664525U + 1013904223U;
                buffer[f * c.channels + ch] = static_cast<float>(
                    0.3 * std::sin(2 * std::numbers::pi * 220 * t) +
                    0.2 * std::sin(2 * std::numbers::pi * (1700.0 + 900.0 * static_cast<double>(ch)) * t) +
                    0.05 * (static_cast<double>(seed >> 8) / 16777216.0 - 0.5));
            }
        }
        if (mono.size() < max_samples) {
            for (std::size_t f = 0; f < frames; ++f) {
                float sum = 0.0F;
                for (std::size_t ch = 0; ch < c.channels; ++ch) {
                    sum += buffer[f * c.channels + ch];
                }
                mono.push_back(sum / static_cast<float>(c.channels));
            }
        }
        input.push(buffer);
        pushed += frames;
    }
    {
        const std::lock_guard lock(handle->shared->samples_mutex);
        // Nothing grew on the audio thread.
        EXPECT_EQ(handle->shared->resampler ? handle->shared->resampler->output_capacity()
                                            : handle->shared->samples.capacity(),
                  room);
    }

    auto streamed = stop_and_resample(std::move(*handle));
    ASSERT_TRUE(streamed.has_value()) << core_error_display(streamed.error());
    auto whole = resample_to_16k(std::move(mono), static_cast<std::uint32_t>(c.rate));
    ASSERT_TRUE(whole.has_value());
    EXPECT_EQ(streamed->sample_rate, 16000U);
    ASSERT_EQ(streamed->samples.size(), whole->samples.size());
    EXPECT_TRUE(streamed->samples == whole->samples);
}

INSTANTIATE_TEST_SUITE_P(
    Recordings, CaptureStreaming,
    ::testing::Values(
        StreamingCase{"stereo_48k_10_ms_buffers", 48000.0, 2, 48000 * 3 + 17, {480}},
        StreamingCase{"mono_44k1_mixed_buffers", 44100.0, 1, 44100 * 2 + 1000, {441, 1, 1024, 5000, 3, 2048}},
        StreamingCase{"three_channels_96k_long_buffers", 96000.0, 3, 96000 + 5, {9000, 4096, 4097}},
        StreamingCase{"mono_22k05", 22050.0, 1, 22050 + 300, {256, 1023}},
        StreamingCase{"stereo_8k_upsampled", 8000.0, 2, 8000 * 2, {80, 160}},
        StreamingCase{"less_than_a_chunk", 32000.0, 1, 100, {7}},
        StreamingCase{"whole_chunks_only", 48000.0, 1, 4096, {1024}},
        // Frames are converted four chunks at a time: stopping with three whole chunks held back
        // and nothing after them.
        StreamingCase{"whole_chunks_held_back", 44100.0, 1, 4096 + 3 * 1024, {512}},
        StreamingCase{"odd_rate_direct_form", 44101.0, 1, 44101 + 77, {441}},
        StreamingCase{"stereo_16k_kept_as_it_is", 16000.0, 2, 16000 + 3, {160, 999}},
        // To the cap and past it: the last buffer that starts below it goes in whole, later
        // ones are dropped.
        StreamingCase{"stereo_48k_past_the_cap", 48000.0, 2, 48000 * (CAPTURE_MAX_SECONDS + 1), {480, 479}},
        StreamingCase{"mono_44k1_past_the_cap", 44100.0, 1, 44100 * (CAPTURE_MAX_SECONDS + 1), {441, 4400}}),
    [](const auto& p) { return std::string(p.param.what); });

}  // namespace
}  // namespace sonvar
