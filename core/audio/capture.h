// Microphone capture: opens a named or the default input device at its own rate and channel
// count, mixes every buffer down to mono, keeps the last buffer's RMS level for metering and,
// unless the capture only meters, collects the mono samples (up to 330 s): at 16 kHz as they
// are, at any other rate converted to 16 kHz as they arrive (StreamingResampler), so that
// stopping only finishes the last few chunks.
//
//   auto handle = start_capture(input, settings.mic_device, /*level_only=*/false);
//   if (!handle) { report core_error_display(handle.error()); }
//   float level = current_level(*handle);                 // any thread, any time
//   auto clip = stop_and_resample(std::move(*handle));    // resample.h: 16 kHz mono
//   // or let the handle go out of scope: the capture stops and its samples are discarded.
//
// Threads: start_capture runs on the caller's thread; the two callbacks run on the audio
// service's thread. CaptureShared's two locks are never held together. The input callback
// neither allocates nor moves stored samples: the room for the longest recording is reserved
// when the capture opens (untouched, it costs no memory).
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/audio/audio_input.h"
#include "core/audio/streaming_resampler.h"
#include "core/error.h"

namespace sonvar {

inline constexpr std::string_view CAPTURE_LOG_TARGET = "sonvar_voice_core::audio::capture";

// The most a capture stores; and the room reserved past it for the last buffer, which goes in
// whole when the count before it is below the cap (a buffer longer than that would grow the
// array, which no sound server's buffers come near).
inline constexpr std::uint64_t CAPTURE_MAX_SECONDS = 330;
inline constexpr std::uint64_t CAPTURE_SLACK_SECONDS = 1;

// State shared by a capture's owner and its input callback; freed when both have let go.
struct CaptureShared {
    explicit CaptureShared(std::size_t reserve_samples) { samples.reserve(reserve_samples); }

    std::mutex level_mutex;
    float level = 0.0F;  // RMS of the last buffer; guarded by level_mutex

    std::mutex samples_mutex;
    // Guarded by samples_mutex. The mono samples go into `samples` (device rate, arrival order)
    // when there is no `resampler`, and into `resampler` when there is one.
    std::vector<float> samples;
    std::optional<StreamingResampler> resampler;
    std::optional<CoreError> resampler_error;  // a chunk failed; the recording is lost

    // Cleared by stop_and_resample; the callback ignores buffers while it is false.
    std::atomic<bool> active{true};
};

// What the input callback owns; it lives inside the stream and goes with it.
struct CaptureCallbackState {
    std::shared_ptr<CaptureShared> shared;
    std::size_t channels = 1;
    std::size_t max_samples = 0;  // device rate × 330
    bool level_only = false;
    // The mono mix of the current buffer, a slice at a time for longer buffers. Fixed, so the
    // audio thread never allocates for it.
    std::array<float, 4096> mono;
};

// A running capture, owned by one party at a time. Destroying it (drop_capture_handle) stops
// the stream and discards the samples; stop_and_resample consumes it instead.
struct CaptureHandle {
    CaptureHandle(std::shared_ptr<CaptureShared> shared_state, std::unique_ptr<AudioInputStream> input_stream,
                  std::uint32_t rate, std::uint16_t channel_count);
    CaptureHandle(CaptureHandle&& other) noexcept = default;
    CaptureHandle& operator=(CaptureHandle&& other) noexcept;
    CaptureHandle(const CaptureHandle&) = delete;
    CaptureHandle& operator=(const CaptureHandle&) = delete;
    ~CaptureHandle();

    std::shared_ptr<CaptureShared> shared;
    std::unique_ptr<AudioInputStream> stream;  // none once stopped
    std::uint32_t sample_rate = 0;             // device rate, Hz
    std::uint16_t channels = 0;                // device channel count
};

// Stops the stream, if still present, and then lets go of the handle's share of the state; the
// last share discards the samples. Does not touch `active`: no callback runs once the stream is
// gone. Safe to call twice.
void drop_capture_handle(CaptureHandle& handle) noexcept;

// Opens `device_name` (exact, case-sensitive byte match against the devices' names) or, when
// it is absent or matches nothing, silently the system's default input, and starts recording.
// Logs nothing; on failure nothing of the capture is left running.
[[nodiscard]] CoreResult<CaptureHandle> start_capture(AudioInput& input, const std::optional<std::string>& device_name,
                                                      bool level_only);

// The RMS level of the last buffer, 0.0 before the first one.
[[nodiscard]] float current_level(const CaptureHandle& handle);

// The names of the devices that can record, in the service's order; devices whose name cannot
// be read are left out. Fails only when the devices cannot be enumerated.
[[nodiscard]] CoreResult<std::vector<std::string>> list_input_devices(AudioInput& input);

// The input callback: one buffer of interleaved float samples. Runs on the audio thread; its
// time is bounded by the buffer's length (four chunks converted at a time, once per 4096 frames).
void capture_input_callback(CaptureCallbackState& state, std::span<const float> data);
// The stream error callback: one error-level log line; the capture goes on.
void capture_error_callback(std::string_view error);

// The device rate as a whole number of Hz: fraction dropped, NaN and negatives give 0, values
// past the range give its top.
[[nodiscard]] std::uint32_t capture_rate_from_format(double sample_rate);

}  // namespace sonvar
