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
// service's thread. The input callback makes no system call, takes no lock, allocates nothing
// and touches no fresh page while the capture keeps up: it publishes the level in an atomic
// and hands the mono samples over through a small ring whose pages are touched when the
// capture opens. A collector thread of the capture's own drains the ring every
// CAPTURE_COLLECT_PERIOD into the store or the converter, so first-touch page faults of the
// store (reserved for the longest recording; untouched, it costs no memory) and the
// conversion happen there. Only when the ring is full, the collector having been kept off the
// CPU for seconds, does the callback take the samples lock and drain the ring itself, so no
// sample is lost.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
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
// How often the collector drains the ring, and how much the ring holds at least: the collector
// may be kept off the CPU for a hundred periods before the callback has to do its work.
inline constexpr std::chrono::milliseconds CAPTURE_COLLECT_PERIOD{20};
inline constexpr std::uint64_t CAPTURE_RING_SECONDS = 2;

// Mono samples on their way from the audio thread (the one producer) to the store (the one
// consumer at a time: whoever holds CaptureShared::samples_mutex). Lock-free and wait-free;
// the storage is allocated and touched up front, so writing never faults.
class CaptureRing {
public:
    // Room for at least `min_samples`, rounded up to a power of two; none for 0.
    explicit CaptureRing(std::size_t min_samples);

    // Producer. Copies all of `samples` in, or nothing when they do not fit.
    [[nodiscard]] bool write(std::span<const float> samples);
    // Consumer. Hands what was written so far to `sink`, in order, in at most two pieces, and
    // frees the room, also when `sink` throws (what it was handed is then gone, never repeated).
    template <typename Sink>
    void drain(Sink&& sink) {
        const std::size_t tail = tail_.load(std::memory_order_relaxed);
        const std::size_t head = head_.load(std::memory_order_acquire);
        const std::size_t count = head - tail;
        if (count == 0) {
            return;
        }
        struct Release {
            std::atomic<std::size_t>& tail;
            std::size_t head;
            ~Release() { tail.store(head, std::memory_order_release); }
        } const release{.tail = tail_, .head = head};
        const std::size_t at = tail & mask_;
        const std::size_t first = std::min(count, capacity_ - at);
        sink(std::span<const float>(data_.get() + at, first));
        if (count > first) {
            sink(std::span<const float>(data_.get(), count - first));
        }
    }

    [[nodiscard]] std::size_t capacity() const { return capacity_; }

private:
    std::unique_ptr<float[]> data_;
    std::size_t capacity_ = 0;
    std::size_t mask_ = 0;
    // Running totals; apart, so that the two threads do not share a cache line.
    alignas(64) std::atomic<std::size_t> head_{0};  // advanced by the producer only
    alignas(64) std::atomic<std::size_t> tail_{0};  // advanced by the consumer only
};

// State shared by a capture's owner and its input callback; freed when both have let go.
struct CaptureShared {
    // A ring of `ring_samples` (none for a capture that only meters).
    explicit CaptureShared(std::size_t ring_samples) : ring(ring_samples) {}

    // RMS of the last buffer. Atomic rather than locked: the audio thread never waits for a
    // reader that was preempted while holding a lock.
    std::atomic<float> level{0.0F};

    // Written by the audio thread; drained under samples_mutex (collect_captured_samples).
    CaptureRing ring;
    // Buffers the callback had to store itself because the ring was full; for the benchmark.
    std::atomic<std::uint64_t> ring_overflows{0};

    std::mutex samples_mutex;
    // Guarded by samples_mutex. The mono samples go into `samples` (device rate, arrival order)
    // when there is no `resampler`, and into `resampler` when there is one.
    std::vector<float> samples;
    std::optional<StreamingResampler> resampler;
    std::optional<CoreError> resampler_error;  // a chunk failed; the recording is lost

    // Cleared by stop_and_resample; the callback ignores buffers while it is false.
    std::atomic<bool> active{true};
    // Set when the running stream failed (the sound server went away): no buffer comes after
    // it, so the recording ends there whenever the owner stops it.
    std::atomic<bool> stream_failed{false};
};

// Moves what the audio thread has handed over so far from the ring into the store (or the
// converter). The collector calls it every period; stop_and_resample once more at the end.
void collect_captured_samples(CaptureShared& shared);

// What the input callback owns; it lives inside the stream and goes with it.
struct CaptureCallbackState {
    std::shared_ptr<CaptureShared> shared;
    std::size_t channels = 1;
    std::size_t max_samples = 0;  // device rate × 330
    bool level_only = false;
    std::size_t kept = 0;  // mono samples taken so far (in the ring or stored), for the cap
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
    // Drains the ring while recording; none for a capture that only meters (or when no thread
    // could be started: the callback then drains the ring itself whenever it fills).
    std::jthread collector;
};

// Stops and joins the collector, if any; what it left in the ring stays there.
void stop_capture_collector(CaptureHandle& handle) noexcept;

// Stops the stream, if still present, and the collector, and then lets go of the handle's share
// of the state; the last share discards the samples. Does not touch `active`: no callback runs
// once the stream is gone. Safe to call twice.
void drop_capture_handle(CaptureHandle& handle) noexcept;

// Opens `device_name` (exact, case-sensitive byte match against the devices' names) or, when
// it is absent or matches nothing, silently the system's default input, and starts recording.
// Logs nothing; on failure nothing of the capture is left running.
[[nodiscard]] CoreResult<CaptureHandle> start_capture(AudioInput& input, const std::optional<std::string>& device_name,
                                                      bool level_only);

// The RMS level of the last buffer, 0.0 before the first one.
[[nodiscard]] float current_level(const CaptureHandle& handle);

// Whether the stream failed while the capture ran: what was recorded before stays, the rest of
// what the user said is lost.
[[nodiscard]] bool capture_stream_failed(const CaptureShared& shared);

// The names of the devices that can record, in the service's order; devices whose name cannot
// be read are left out. Fails only when the devices cannot be enumerated.
[[nodiscard]] CoreResult<std::vector<std::string>> list_input_devices(AudioInput& input);

// The input callback: one buffer of interleaved float samples. Runs on the audio thread; its
// time is the mix-down and one copy into the ring, bounded by the buffer's length.
void capture_input_callback(CaptureCallbackState& state, std::span<const float> data);
// The stream error callback: one error-level log line; the capture goes on with what it holds.
// start_capture also marks the capture's state (capture_stream_failed).
void capture_error_callback(std::string_view error);

// The device rate as a whole number of Hz: fraction dropped, NaN and negatives give 0, values
// past the range give its top.
[[nodiscard]] std::uint32_t capture_rate_from_format(double sample_rate);

}  // namespace sonvar
