#include "core/audio/capture.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <new>
#include <system_error>
#include <utility>

#include "core/log.h"

namespace sonvar {

CaptureHandle::CaptureHandle(std::shared_ptr<CaptureShared> shared_state, std::unique_ptr<AudioInputStream> input_stream,
                             std::uint32_t rate, std::uint16_t channel_count)
    : shared(std::move(shared_state)), stream(std::move(input_stream)), sample_rate(rate), channels(channel_count) {}

CaptureHandle& CaptureHandle::operator=(CaptureHandle&& other) noexcept {
    if (this != &other) {
        drop_capture_handle(*this);
        shared = std::move(other.shared);
        stream = std::move(other.stream);
        sample_rate = other.sample_rate;
        channels = other.channels;
        collector = std::move(other.collector);
    }
    return *this;
}

CaptureHandle::~CaptureHandle() { drop_capture_handle(*this); }

void drop_capture_handle(CaptureHandle& handle) noexcept {
    // The stream first: its destruction releases the callback state's share, and after it no
    // callback can touch the samples we are about to let go of. Then the collector, which
    // holds a share of its own.
    handle.stream.reset();
    stop_capture_collector(handle);
    handle.shared.reset();
}

void stop_capture_collector(CaptureHandle& handle) noexcept {
    if (handle.collector.joinable()) {
        handle.collector.request_stop();
        handle.collector.join();
    }
}

CaptureRing::CaptureRing(std::size_t min_samples) {
    if (min_samples == 0) {
        return;
    }
    capacity_ = std::bit_ceil(min_samples);
    mask_ = capacity_ - 1;
    // Value-initialised: every page is written here, so the audio thread never faults on one.
    data_ = std::make_unique<float[]>(capacity_);
}

bool CaptureRing::write(std::span<const float> samples) {
    const std::size_t head = head_.load(std::memory_order_relaxed);
    const std::size_t tail = tail_.load(std::memory_order_acquire);
    if (samples.size() > capacity_ - (head - tail)) {
        return false;
    }
    const std::size_t at = head & mask_;
    const std::size_t first = std::min(samples.size(), capacity_ - at);
    std::copy_n(samples.data(), first, data_.get() + at);
    std::copy_n(samples.data() + first, samples.size() - first, data_.get());
    head_.store(head + samples.size(), std::memory_order_release);
    return true;
}

std::uint32_t capture_rate_from_format(double sample_rate) {
    if (std::isnan(sample_rate) || sample_rate <= 0.0) {
        return 0;
    }
    constexpr auto top = std::numeric_limits<std::uint32_t>::max();
    if (sample_rate >= static_cast<double>(top)) {
        return top;
    }
    return static_cast<std::uint32_t>(sample_rate);
}

CoreResult<std::vector<std::string>> list_input_devices(AudioInput& input) {
    auto devices = input.input_devices();
    if (!devices) {
        return std::unexpected(std::move(devices.error()));
    }
    std::vector<std::string> names;
    names.reserve(devices->size());
    for (const auto& device : *devices) {
        if (auto name = input.device_name(device)) {
            names.push_back(std::move(*name));
        }
    }
    return names;
}

namespace {

// The first device, in the service's order, whose name is exactly `wanted`.
std::optional<AudioDevice> find_device_by_name(AudioInput& input, const std::string& wanted) {
    auto devices = input.input_devices();
    if (!devices) {
        return std::nullopt;
    }
    for (auto& device : *devices) {
        auto name = input.device_name(device);
        if (name && *name == wanted) {
            return std::move(device);
        }
    }
    return std::nullopt;
}

// Drains the ring every period until asked to stop. It holds a share of the state, so the
// state outlives it whatever order the owner lets go in.
void start_collector(CaptureHandle& handle) {
    try {
        handle.collector = std::jthread([shared = handle.shared](const std::stop_token& stop) {
            std::mutex mutex;
            std::condition_variable_any wake;
            std::unique_lock lock(mutex);
            // Nothing wakes it early but the stop: the audio thread makes no system call.
            while (!stop.stop_requested()) {
                (void)wake.wait_for(lock, stop, CAPTURE_COLLECT_PERIOD, [] { return false; });
                collect_captured_samples(*shared);
            }
        });
    } catch (const std::system_error&) {
        // No thread to be had: the callback drains the ring itself whenever it fills.
    }
}

}  // namespace

CoreResult<CaptureHandle> start_capture(AudioInput& input, const std::optional<std::string>& device_name,
                                        bool level_only) {
    std::optional<AudioDevice> device;
    if (device_name) {
        device = find_device_by_name(input, *device_name);
    }
    if (!device) {
        device = input.default_input_device();
    }
    if (!device) {
        return std::unexpected(CoreError::audio("no hay micrófono disponible"));
    }

    auto format = input.default_input_format(*device);
    if (!format) {
        return std::unexpected(CoreError::audio(fmt::format("configuración de micrófono: {}", format.error().message())));
    }
    const std::uint32_t rate = capture_rate_from_format(format->sample_rate);
    const std::uint16_t channels = format->channels;

    const std::uint64_t max_samples = static_cast<std::uint64_t>(rate) * CAPTURE_MAX_SECONDS;
    const auto room = static_cast<std::size_t>(max_samples + static_cast<std::uint64_t>(rate) * CAPTURE_SLACK_SECONDS);
    auto shared = std::make_shared<CaptureShared>(
        level_only ? 0 : static_cast<std::size_t>(static_cast<std::uint64_t>(rate) * CAPTURE_RING_SECONDS));
    if (!level_only) {
        if (rate == SPEECH_SAMPLE_RATE) {
            reserve_for_audio_thread(shared->samples, room);
        } else if (auto resampler = StreamingResampler::create(rate, StreamingResampler::capacity_for(rate, room))) {
            shared->resampler.emplace(std::move(*resampler));
        } else if (rate != 0) {  // (with a rate of 0 the stream cannot be built either)
            return std::unexpected(
                CoreError::audio(fmt::format("no se pudo abrir el micrófono: {}", resampler.error().message())));
        }
    }
    CaptureCallbackState callback_state{
        .shared = shared,
        .channels = channels,
        .max_samples = static_cast<std::size_t>(max_samples),
        .level_only = level_only,
        .kept = 0,
        .mono = {},
    };

    auto stream = input.build_input_stream(
        *device, InputStreamConfig{.channels = channels, .sample_rate = rate},
        [state = std::move(callback_state)](std::span<const float> data) mutable { capture_input_callback(state, data); },
        [failed = shared](std::string_view error) {
            failed->stream_failed.store(true, std::memory_order_release);
            capture_error_callback(error);
        });
    if (!stream) {
        return std::unexpected(
            CoreError::audio(fmt::format("no se pudo abrir el micrófono: {}", stream.error().message())));
    }

    if (auto started = (*stream)->start(); !started) {
        stream->reset();
        return std::unexpected(
            CoreError::audio(fmt::format("no se pudo iniciar la captura: {}", started.error().message())));
    }
    CaptureHandle handle(std::move(shared), std::move(*stream), rate, channels);
    if (!level_only) {
        start_collector(handle);
    }
    return handle;
}

float current_level(const CaptureHandle& handle) {
    if (!handle.shared) {
        return 0.0F;
    }
    return handle.shared->level.load(std::memory_order_relaxed);
}

bool capture_stream_failed(const CaptureShared& shared) { return shared.stream_failed.load(std::memory_order_acquire); }

namespace {

// The mono samples of `count` frames from frame `first` of an interleaved buffer, into `mono`:
// each frame's samples added in order and divided by the channel count. A short last frame (the
// buffer's length not a multiple of the channel count) is divided by the full count too.
void mix_down(std::span<const float> data, std::size_t channels, std::size_t first, std::size_t count, float* mono) {
    const std::size_t n = data.size();
    const float divisor = static_cast<float>(channels);
    if (channels == 1) {
        for (std::size_t i = 0; i < count; ++i) {
            mono[i] = data[first + i] / divisor;
        }
    } else if (channels == 2) {
        for (std::size_t i = 0; i < count; ++i) {
            const std::size_t at = 2 * (first + i);
            mono[i] = at + 1 < n ? (data[at] + data[at + 1]) / divisor : data[at] / divisor;
        }
    } else {
        for (std::size_t i = 0; i < count; ++i) {
            const std::size_t begin = (first + i) * channels;
            const std::size_t end = begin + channels < n ? begin + channels : n;
            float sum = 0.0F;
            for (std::size_t k = begin; k < end; ++k) {
                sum += data[k];
            }
            mono[i] = sum / divisor;
        }
    }
}

// Samples lock held. The next mono samples of the recording: converted at once when the capture
// converts as it records, stored otherwise.
void keep_samples(CaptureShared& shared, std::span<const float> mono) {
    if (shared.resampler) {
        if (shared.resampler_error) {
            return;
        }
        if (auto pushed = shared.resampler->push(mono); !pushed) {
            shared.resampler_error = std::move(pushed.error());
        }
        return;
    }
    shared.samples.insert(shared.samples.end(), mono.begin(), mono.end());
}

}  // namespace

void collect_captured_samples(CaptureShared& shared) {
    try {
        const std::lock_guard lock(shared.samples_mutex);
        shared.ring.drain([&](std::span<const float> piece) { keep_samples(shared, piece); });
    } catch (const std::system_error&) {
        // Lock unusable: the samples wait in the ring for the next try.
    } catch (const std::bad_alloc&) {
        // Out of memory while growing past the reserved room: these samples are lost, the ones
        // stored so far stay.
    }
}

namespace {

// Audio thread. Hands the next mono samples to the collector; when the ring has no room (the
// collector was kept off the CPU for seconds), takes the lock and stores them itself, after
// what the ring still holds.
void hand_over(CaptureShared& shared, std::span<const float> mono) {
    if (shared.ring.write(mono)) {
        return;
    }
    shared.ring_overflows.fetch_add(1, std::memory_order_relaxed);
    const std::lock_guard lock(shared.samples_mutex);
    shared.ring.drain([&](std::span<const float> piece) { keep_samples(shared, piece); });
    keep_samples(shared, mono);
}

}  // namespace

void capture_input_callback(CaptureCallbackState& state, std::span<const float> data) {
    CaptureShared& shared = *state.shared;
    if (!shared.active.load(std::memory_order_acquire)) {
        return;
    }
    const std::size_t channels = state.channels == 0 ? 1 : state.channels;
    const std::size_t m = (data.size() + channels - 1) / channels;
    const std::size_t slice = state.mono.size();
    // A buffer that fits the mono array is mixed once; a longer one a slice at a time, and again
    // when it is stored.
    const bool fits = m <= slice;

    float squares = 0.0F;
    for (std::size_t first = 0; first < m; first += slice) {
        const std::size_t count = std::min(slice, m - first);
        mix_down(data, channels, first, count, state.mono.data());
        for (std::size_t i = 0; i < count; ++i) {
            squares += state.mono[i] * state.mono[i];
        }
    }
    const float level = std::sqrt(squares / static_cast<float>(m == 0 ? 1 : m));

    shared.level.store(level, std::memory_order_relaxed);

    // Tested once per buffer, before appending: the last buffer that starts below the cap goes
    // in whole.
    if (state.level_only || state.kept >= state.max_samples) {
        return;
    }
    state.kept += m;
    try {
        if (fits) {
            hand_over(shared, std::span<const float>(state.mono.data(), m));
        } else {
            for (std::size_t first = 0; first < m; first += slice) {
                const std::size_t count = std::min(slice, m - first);
                mix_down(data, channels, first, count, state.mono.data());
                hand_over(shared, std::span<const float>(state.mono.data(), count));
            }
        }
    } catch (const std::system_error&) {
        // Lock unusable while the ring was full: this buffer is lost, the capture goes on.
    } catch (const std::bad_alloc&) {
        // Out of memory while growing past the reserved room: this buffer is lost, the ones
        // stored so far stay.
    }
}

void capture_error_callback(std::string_view error) {
    log_error(CAPTURE_LOG_TARGET, "error de stream de audio: {}", error);
}

}  // namespace sonvar
