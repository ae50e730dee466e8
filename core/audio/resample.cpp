#include "core/audio/resample.h"

#include <cmath>
#include <optional>
#include <utility>

#include <fmt/format.h>

namespace sonvar {

namespace {

// The clip of a stopped capture: what was converted while recording, finished, or the stored
// samples converted at once.
CoreResult<AudioClip> clip_of(std::vector<float> samples, std::optional<StreamingResampler> resampler,
                              std::optional<CoreError> failure, std::uint32_t rate) {
    if (failure) {
        return std::unexpected(std::move(*failure));
    }
    if (resampler && resampler->pushed() > 0) {
        // Converted while recording: only the last few chunks and the flush are left.
        return std::move(*resampler).finish();
    }
    return resample_to_16k(std::move(samples), rate);
}

}  // namespace

CoreResult<AudioClip> stop_and_resample(CaptureHandle handle) {
    std::shared_ptr<CaptureShared> shared = std::move(handle.shared);
    const std::uint32_t rate = handle.sample_rate;
    if (shared) {
        shared->active.store(false, std::memory_order_release);
    }
    // Stopping the stream releases the callbacks and their share of the state. The collector is
    // told to stop now and joined once the clip is ready, so that its waking up overlaps the
    // last conversion instead of adding to it; what it and the callback left in the ring is
    // collected here.
    handle.stream.reset();
    handle.collector.request_stop();

    std::vector<float> samples;
    std::optional<StreamingResampler> resampler;
    std::optional<CoreError> failure;
    if (shared) {
        collect_captured_samples(*shared);
        const std::lock_guard lock(shared->samples_mutex);
        samples = std::exchange(shared->samples, {});
        resampler = std::exchange(shared->resampler, std::nullopt);
        failure = std::exchange(shared->resampler_error, std::nullopt);
    }
    shared.reset();
    auto clip = clip_of(std::move(samples), std::move(resampler), std::move(failure), rate);
    stop_capture_collector(handle);
    return clip;
}

CoreResult<AudioClip> resample_to_16k(std::vector<float> samples, std::uint32_t rate) {
    if (samples.empty()) {
        return AudioClip{.samples = {}, .sample_rate = SPEECH_SAMPLE_RATE};
    }
    if (rate == SPEECH_SAMPLE_RATE) {
        return AudioClip{.samples = std::move(samples), .sample_rate = SPEECH_SAMPLE_RATE};
    }
    // Room for the expected output plus one chunk: appending rarely reallocates.
    const double expected = std::floor(static_cast<double>(samples.size()) * SPEECH_SAMPLE_RATE /
                                       static_cast<double>(rate));
    auto resampler = StreamingResampler::create(
        rate, (expected > 0.0 ? static_cast<std::size_t>(expected) : 0) + SincConverter::CHUNK_FRAMES);
    if (!resampler) {
        return std::unexpected(std::move(resampler.error()));
    }
    if (auto r = resampler->push(samples); !r) {
        return std::unexpected(std::move(r.error()));
    }
    return std::move(*resampler).finish();
}

}  // namespace sonvar
