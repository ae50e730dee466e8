#include "core/audio/capture.h"

#include <algorithm>
#include <cmath>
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
    }
    return *this;
}

CaptureHandle::~CaptureHandle() { drop_capture_handle(*this); }

void drop_capture_handle(CaptureHandle& handle) noexcept {
    // The stream first: its destruction releases the callback state's share, and after it no
    // callback can touch the samples we are about to let go of.
    handle.stream.reset();
    handle.shared.reset();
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
    auto shared = std::make_shared<CaptureShared>(0);
    if (!level_only) {
        if (rate == SPEECH_SAMPLE_RATE) {
            reserve_for_audio_thread(shared->samples, room);
        } else if (auto resampler = StreamingResampler::create(rate, StreamingResampler::capacity_for(rate, room))) {
            shared->resampler.emplace(std::move(*resampler));
        }
        // Otherwise (a rate of 0) the stream cannot be built either.
    }
    CaptureCallbackState callback_state{
        .shared = shared,
        .channels = channels,
        .max_samples = static_cast<std::size_t>(max_samples),
        .level_only = level_only,
        .mono = {},
    };

    auto stream = input.build_input_stream(
        *device, InputStreamConfig{.channels = channels, .sample_rate = rate},
        [state = std::move(callback_state)](std::span<const float> data) mutable { capture_input_callback(state, data); },
        [](std::string_view error) { capture_error_callback(error); });
    if (!stream) {
        return std::unexpected(
            CoreError::audio(fmt::format("no se pudo abrir el micrófono: {}", stream.error().message())));
    }

    if (auto started = (*stream)->start(); !started) {
        stream->reset();
        return std::unexpected(
            CoreError::audio(fmt::format("no se pudo iniciar la captura: {}", started.error().message())));
    }
    return CaptureHandle(std::move(shared), std::move(*stream), rate, channels);
}

float current_level(const CaptureHandle& handle) {
    if (!handle.shared) {
        return 0.0F;
    }
    const std::lock_guard lock(handle.shared->level_mutex);
    return handle.shared->level;
}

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

    try {
        const std::lock_guard lock(shared.level_mutex);
        shared.level = level;
    } catch (const std::system_error&) {
        // The level is only for metering: skip this update.
    }

    if (state.level_only) {
        return;
    }

    try {
        const std::lock_guard lock(shared.samples_mutex);
        const std::size_t stored = shared.samples.size() + (shared.resampler ? shared.resampler->pushed() : 0);
        // Tested once per buffer, before appending: the last buffer that fits goes in whole.
        if (stored < state.max_samples) {
            if (fits) {
                keep_samples(shared, std::span<const float>(state.mono.data(), m));
            } else {
                for (std::size_t first = 0; first < m; first += slice) {
                    const std::size_t count = std::min(slice, m - first);
                    mix_down(data, channels, first, count, state.mono.data());
                    keep_samples(shared, std::span<const float>(state.mono.data(), count));
                }
            }
        }
    } catch (const std::system_error&) {
        // Lock unusable: this buffer is lost, the capture goes on.
    } catch (const std::bad_alloc&) {
        // Out of memory while growing past the reserved room: this buffer is lost, the ones
        // stored so far stay.
    }
}

void capture_error_callback(std::string_view error) {
    log_error(CAPTURE_LOG_TARGET, "error de stream de audio: {}", error);
}

}  // namespace sonvar
