// SincConverter: mono sample-rate conversion by windowed-sinc interpolation, input-driven: every
// call takes one chunk of 1024 input frames and yields the output frames that chunk completes
// (about 1024 × ratio, varying by one from call to call).
//
//   auto conv = SincConverter::create(48000, 16000);
//   conv->process_chunk(next_1024_frames, out);   // appends to out
//   conv->process_partial(last_few_frames, out);   // zero-filled up to a whole chunk
//   conv->process_partial({}, out);                // flush: a chunk of silence
//
// Filter: 256 taps, cutoff 0.95 of the lower Nyquist frequency, tabulated at 256 sub-sample
// positions under a squared Blackman-Harris window; between two tabulated positions the two
// filters' results are mixed linearly by the fractional position.
//
// Both rates are whole numbers, so the output positions are exact fractions P/Q of an input
// sample and their fractional parts repeat every Q outputs (Q = 1 for 48 kHz → 16 kHz, 160 for
// 44.1 kHz). For Q up to MAX_PHASE_TABLES the two tabulated filters and their linear mix are
// folded into one filter per phase (256 taps, 257 where the second filter is a frame later),
// and every output is one dot product; the result equals the direct form (two dot products
// mixed) up to float rounding. Rarer rates with more phases use the direct form.
//
// The folded filters are kept shifted so that every output reads its frames from a 64-byte
// boundary: outputs come in groups whose first frames lie a whole number of cache lines apart
// (16 outputs, 48 frames, from 48 kHz), each output of a group has its own copy of its filter
// behind the few zeros that align it, and where the group's length is not such a number (441
// frames from 44.1 kHz) each group's frames are copied to an aligned place first. No load then
// straddles two cache lines, and with AVX-512 a filter stays in registers while every output of
// its group position in a block of chunks is computed.
//
// The tables depend only on the two rates: they are built on first use and kept for the
// process, shared by every converter of those rates (a few hundred KB per rate pair).
//
// Every output is summed in one fixed order of its own, whichever kernel the CPU allows
// (AVX-512, else AVX2, else plain SSE, chosen once per process) and wherever it falls in a block,
// so the result depends only on the input, never on how it was cut into calls. Frames outside an
// output's own taps never enter its sum, not even multiplied by zero.
//
// Not thread-safe; one converter per conversion. Processing never allocates once `out` has room.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "core/error.h"

namespace sonvar {

struct SincTables;

class SincConverter {
public:
    static constexpr std::size_t CHUNK_FRAMES = 1024;
    static constexpr std::size_t SINC_LEN = 256;
    static constexpr std::size_t OVERSAMPLING = 256;
    static constexpr double CUTOFF = 0.95;
    static constexpr std::size_t MAX_PHASE_TABLES = 1024;

    enum class Kernel {
        Automatic,  // one folded filter per phase when there are few enough phases, on the
                    // widest vectors the CPU has
        Direct,     // always the two tabulated filters and their mix
        // As Automatic, on narrower vectors than the CPU may have (AVX2 falls back to plain
        // code where the CPU lacks it): the same outputs up to float rounding.
        Avx2,
        Portable,
    };

    // Move-only: the buffers are used from an aligned offset that a copy would not keep.
    SincConverter(SincConverter&&) noexcept = default;
    SincConverter& operator=(SincConverter&&) noexcept = default;
    SincConverter(const SincConverter&) = delete;
    SincConverter& operator=(const SincConverter&) = delete;
    ~SincConverter() = default;

    // Input rates from this many times the output rate up are refused.
    static constexpr std::uint32_t MAX_DOWN_RATIO = 64;

    // Fails when either rate is 0 (the ratio would not be a positive number), or when the
    // input rate is MAX_DOWN_RATIO times the output rate or more.
    [[nodiscard]] static CoreResult<SincConverter> create(std::uint32_t input_rate, std::uint32_t output_rate,
                                                          Kernel kernel = Kernel::Automatic);

    // Exactly CHUNK_FRAMES frames in; the output frames appended to `out`.
    [[nodiscard]] CoreResult<void> process_chunk(std::span<const float> frames, std::vector<float>& out);
    // Any number of whole chunks: the same output as a process_chunk call for each, but up to
    // eight chunks' outputs are computed together, so that each filter is loaded once for the
    // outputs of all of them.
    [[nodiscard]] CoreResult<void> process_chunks(std::span<const float> frames, std::vector<float>& out);
    // Fewer than CHUNK_FRAMES frames (none: a flush), zero-filled to a whole chunk.
    [[nodiscard]] CoreResult<void> process_partial(std::span<const float> frames, std::vector<float>& out);

    // Output rate over input rate.
    [[nodiscard]] double ratio() const { return ratio_; }
    // How many distinct fractional output positions there are, and whether each has its own
    // folded filter.
    [[nodiscard]] std::size_t phase_count() const { return phase_count_; }
    [[nodiscard]] bool uses_phase_tables() const;

private:
    SincConverter() = default;
    // Where the next `count` chunks' frames go, their history in front of them.
    float* next_chunks(std::size_t count);
    // The outputs of the last `count` chunks placed.
    void run(std::vector<float>& out, std::size_t count);
    void run_direct(std::vector<float>& out);
    void run_aligned(std::vector<float>& out, std::size_t count);
    [[nodiscard]] float* buffer() { return buffer_.data() + buffer_lead_; }

    double ratio_ = 0.0;
    // Output positions, in input frames relative to the current chunk, are position_ / phase_count_;
    // each output advances by step_ / phase_count_.
    std::int64_t step_ = 0;
    std::int64_t position_ = 0;
    std::size_t phase_count_ = 1;
    std::int64_t end_index_ = 0;

    Kernel kernel_ = Kernel::Automatic;
    std::shared_ptr<const SincTables> tables_;  // shared with every converter of the same rates
    std::vector<float> buffer_;                 // history, the chunks so far, padding
    std::size_t buffer_lead_ = 0;               // where in buffer_ the 64-byte aligned part begins
    std::size_t chunk_start_ = 0;               // the current chunk's first frame in buffer(); 0 before the first
    std::uint64_t chunks_ = 0;                  // chunks converted so far
    std::uint64_t produced_ = 0;                // outputs so far
    // Chunks whose outputs are computed together (1: never); and, where groups are copied to an
    // aligned place, room for a block's groups, allocated here so that processing does not.
    std::size_t block_chunks_ = 1;
    std::vector<float> groups_;
    std::size_t groups_lead_ = 0;
};

}  // namespace sonvar
