#include "core/audio/resample.h"

#include <cmath>
#include <span>
#include <utility>

#include <fmt/format.h>

#include "core/audio/sinc_converter.h"

namespace sonvar {

CoreResult<AudioClip> stop_and_resample(CaptureHandle handle) {
    std::shared_ptr<CaptureShared> shared = std::move(handle.shared);
    const std::uint32_t rate = handle.sample_rate;
    if (shared) {
        shared->active.store(false, std::memory_order_release);
    }
    // Stopping the stream releases the callbacks and their share of the state.
    handle.stream.reset();

    std::vector<float> samples;
    if (shared) {
        const std::lock_guard lock(shared->samples_mutex);
        samples = std::exchange(shared->samples, {});
    }
    shared.reset();
    return resample_to_16k(std::move(samples), rate);
}

CoreResult<AudioClip> resample_to_16k(std::vector<float> samples, std::uint32_t rate) {
    if (samples.empty()) {
        return AudioClip{.samples = {}, .sample_rate = SPEECH_SAMPLE_RATE};
    }
    if (rate == SPEECH_SAMPLE_RATE) {
        return AudioClip{.samples = std::move(samples), .sample_rate = SPEECH_SAMPLE_RATE};
    }

    auto converter = SincConverter::create(rate, SPEECH_SAMPLE_RATE);
    if (!converter) {
        return std::unexpected(
            CoreError::audio(fmt::format("no se pudo crear el resampler: {}", converter.error().message())));
    }

    const std::size_t n = samples.size();
    const double expected = std::floor(static_cast<double>(n) * SPEECH_SAMPLE_RATE / static_cast<double>(rate));
    std::vector<float> out;
    out.reserve((expected > 0.0 ? static_cast<std::size_t>(expected) : 0) + SincConverter::CHUNK_FRAMES);

    const std::span<const float> input(samples);
    std::size_t done = 0;
    for (; n - done >= SincConverter::CHUNK_FRAMES; done += SincConverter::CHUNK_FRAMES) {
        if (auto r = converter->process_chunk(input.subspan(done, SincConverter::CHUNK_FRAMES), out); !r) {
            return std::unexpected(CoreError::audio(fmt::format("resampleo: {}", r.error().message())));
        }
    }
    if (done < n) {
        if (auto r = converter->process_partial(input.subspan(done), out); !r) {
            return std::unexpected(CoreError::audio(fmt::format("resampleo final: {}", r.error().message())));
        }
    }
    if (auto r = converter->process_partial({}, out); !r) {
        return std::unexpected(CoreError::audio(fmt::format("resampleo (cola): {}", r.error().message())));
    }
    return AudioClip{.samples = std::move(out), .sample_rate = SPEECH_SAMPLE_RATE};
}

}  // namespace sonvar
