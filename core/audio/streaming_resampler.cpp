/*
 * Samples reach the converter through a holding buffer. push() tops up what is held, converts
 * further full holds straight from the caller's memory and keeps the remainder; finish() drains
 * that remainder and flushes the filter. Both append to one output vector, which is reserved up
 * front and moved into the clip at the end.
 */
#include "core/audio/streaming_resampler.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <utility>

#include <fmt/format.h>

namespace sonvar {

void reserve_for_audio_thread(std::vector<float>& samples, std::size_t count) {
    samples.reserve(count);
    constexpr std::size_t huge_page = 2U << 20U;
    const std::size_t bytes = samples.capacity() * sizeof(float);
    const long page_size = sysconf(_SC_PAGESIZE);
    if (bytes < huge_page || page_size <= 0) {
        return;
    }
    const auto page = static_cast<std::uintptr_t>(page_size);
    const auto begin = reinterpret_cast<std::uintptr_t>(samples.data());
    // Rounded inward, the begin up and the end down, so that the advice covers only whole pages
    // within the vector's own memory: with 4096-byte pages, a begin of 4112 gives 8192.
    const std::uintptr_t first = (begin + page - 1) / page * page;
    const std::uintptr_t last = (begin + bytes) / page * page;
    // Advice only: where it is refused, the pages are merely larger.
    (void)madvise(reinterpret_cast<void*>(first), last - first, MADV_NOHUGEPAGE);
}

CoreResult<StreamingResampler> StreamingResampler::create(std::uint32_t rate, std::size_t output_reserve) {
    auto converter = SincConverter::create(rate, SPEECH_SAMPLE_RATE);
    if (!converter) {
        return std::unexpected(
            CoreError::audio(fmt::format("no se pudo crear el resampler: {}", converter.error().message())));
    }
    StreamingResampler resampler(std::move(*converter));
    // The vectors keep their storage when the resampler is moved into the result, so the room
    // reserved here is what push() later fills.
    resampler.pending_.reserve(HOLD_FRAMES);
    reserve_for_audio_thread(resampler.out_, output_reserve);
    return resampler;
}

std::size_t StreamingResampler::capacity_for(std::uint32_t rate, std::size_t inputs) {
    if (rate == 0) {
        return 0;
    }
    // Every call (the whole chunks, the partial one, the flush) yields at most
    // ⌈1024 × 16000 / rate⌉ + 1 samples.
    constexpr std::uint64_t chunk = SincConverter::CHUNK_FRAMES;
    // Rounded up for the partial chunk, plus one for the flush: 2500 inputs make 3 + 1 calls, and
    // at 48000 Hz each gives at most 342 + 1 samples, 1372 in all.
    const std::uint64_t calls = (inputs + chunk - 1) / chunk + 1;
    const std::uint64_t per_call = (chunk * SPEECH_SAMPLE_RATE + rate - 1) / rate + 1;
    return static_cast<std::size_t>(calls * per_call);
}

CoreResult<void> StreamingResampler::push(std::span<const float> samples) {
    std::size_t used = 0;
    if (!pending_.empty()) {
        // Held frames are older than `samples`, so they must be converted first. With 1000 held
        // and 10000 arriving, 3096 fill the hold, 4096 are converted in place and 2808 are held.
        used = std::min(HOLD_FRAMES - pending_.size(), samples.size());
        pending_.insert(pending_.end(), samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(used));
        if (pending_.size() == HOLD_FRAMES) {
            if (auto r = converter_.process_chunks(pending_, out_); !r) {
                return std::unexpected(CoreError::audio(fmt::format("resampleo: {}", r.error().message())));
            }
            pending_.clear();
        }
    }
    // When the hold was not filled, `used` already equals samples.size() and this is 0.
    const std::size_t whole = (samples.size() - used) / HOLD_FRAMES * HOLD_FRAMES;
    if (whole > 0) {
        if (auto r = converter_.process_chunks(samples.subspan(used, whole), out_); !r) {
            return std::unexpected(CoreError::audio(fmt::format("resampleo: {}", r.error().message())));
        }
        used += whole;
    }
    pending_.insert(pending_.end(), samples.begin() + static_cast<std::ptrdiff_t>(used), samples.end());
    pushed_ += samples.size();
    return {};
}

CoreResult<AudioClip> StreamingResampler::finish() && {
    constexpr std::size_t chunk = SincConverter::CHUNK_FRAMES;
    // Of 2500 held frames, 2048 are converted here and 452 go into the partial chunk.
    const std::size_t whole = pending_.size() / chunk * chunk;
    if (whole > 0) {
        if (auto r = converter_.process_chunks(std::span<const float>(pending_).first(whole), out_); !r) {
            return std::unexpected(CoreError::audio(fmt::format("resampleo: {}", r.error().message())));
        }
    }
    if (whole < pending_.size()) {
        if (auto r = converter_.process_partial(std::span<const float>(pending_).subspan(whole), out_); !r) {
            return std::unexpected(CoreError::audio(fmt::format("resampleo final: {}", r.error().message())));
        }
    }
    // Also after a recording of whole chunks: what the filter still holds comes out.
    if (auto r = converter_.process_partial({}, out_); !r) {
        return std::unexpected(CoreError::audio(fmt::format("resampleo (cola): {}", r.error().message())));
    }
    return AudioClip{.samples = std::move(out_), .sample_rate = SPEECH_SAMPLE_RATE};
}

}  // namespace sonvar
