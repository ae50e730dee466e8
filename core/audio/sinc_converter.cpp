#include "core/audio/sinc_converter.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>
#include <numeric>

#include <fmt/format.h>

namespace sonvar {

namespace {

// A folded filter spans the 256 taps plus the one-frame shift of its second tabulated filter,
// rounded up to whole blocks of the dot product.
constexpr std::size_t DOT_BLOCK = 32;
constexpr std::size_t FOLDED_TAPS = 288;
static_assert(FOLDED_TAPS >= SincConverter::SINC_LEN + 1 && FOLDED_TAPS % DOT_BLOCK == 0);
static_assert(SincConverter::SINC_LEN % DOT_BLOCK == 0);

// Frames of history kept in front of each chunk: the filter reaches this far back.
constexpr std::size_t HISTORY = 2 * SincConverter::SINC_LEN;
constexpr std::size_t BUFFER_FRAMES = HISTORY + SincConverter::CHUNK_FRAMES + (FOLDED_TAPS - SincConverter::SINC_LEN);

using Block8 = float __attribute__((vector_size(32)));

// Sum of a[i] × b[i] for n a multiple of DOT_BLOCK. Four independent accumulators keep the adds
// from waiting on each other; the vector type maps to AVX where the CPU has it (runtime choice)
// and to SSE pairs otherwise.
#if defined(__x86_64__) && !defined(__SANITIZE_ADDRESS__)
__attribute__((target_clones("arch=x86-64-v3", "default")))
#endif
float dot(const float* a, const float* b, std::size_t n) {
    Block8 acc0 = {};
    Block8 acc1 = {};
    Block8 acc2 = {};
    Block8 acc3 = {};
    for (std::size_t i = 0; i < n; i += DOT_BLOCK) {
        Block8 a0;
        Block8 a1;
        Block8 a2;
        Block8 a3;
        Block8 b0;
        Block8 b1;
        Block8 b2;
        Block8 b3;
        std::memcpy(&a0, a + i, sizeof a0);
        std::memcpy(&a1, a + i + 8, sizeof a1);
        std::memcpy(&a2, a + i + 16, sizeof a2);
        std::memcpy(&a3, a + i + 24, sizeof a3);
        std::memcpy(&b0, b + i, sizeof b0);
        std::memcpy(&b1, b + i + 8, sizeof b1);
        std::memcpy(&b2, b + i + 16, sizeof b2);
        std::memcpy(&b3, b + i + 24, sizeof b3);
        acc0 += a0 * b0;
        acc1 += a1 * b1;
        acc2 += a2 * b2;
        acc3 += a3 * b3;
    }
    const Block8 acc = (acc0 + acc1) + (acc2 + acc3);
    return ((acc[0] + acc[1]) + (acc[2] + acc[3])) + ((acc[4] + acc[5]) + (acc[6] + acc[7]));
}

// Floor division for a positive divisor.
std::int64_t floor_div(std::int64_t value, std::int64_t divisor) {
    const std::int64_t q = value / divisor;
    return (value % divisor != 0 && value < 0) ? q - 1 : q;
}

// The windowed sinc tabulated at SINC_LEN × OVERSAMPLING points, normalised to unit gain at
// 0 Hz, laid out as OVERSAMPLING rows of SINC_LEN taps. Row s holds the filter for a position
// s / OVERSAMPLING of a frame past an input frame.
std::vector<float> make_sincs(double cutoff) {
    constexpr std::size_t factor = SincConverter::OVERSAMPLING;
    constexpr std::size_t taps = SincConverter::SINC_LEN;
    constexpr std::size_t points = taps * factor;
    constexpr double a0 = 0.35875;
    constexpr double a1 = 0.48829;
    constexpr double a2 = 0.14128;
    constexpr double a3 = 0.01168;
    std::vector<double> y(points);
    double sum = 0.0;
    for (std::size_t x = 0; x < points; ++x) {
        // Blackman-Harris over the whole table (periodic form), squared.
        const double c = std::cos(2.0 * std::numbers::pi * static_cast<double>(x) / static_cast<double>(points));
        const double c2 = 2.0 * c * c - 1.0;      // cos 2θ
        const double c3 = (4.0 * c * c - 3.0) * c;  // cos 3θ
        const double w = a0 - a1 * c + a2 * c2 - a3 * c3;
        const double t = (static_cast<double>(x) - static_cast<double>(points / 2)) * cutoff / static_cast<double>(factor);
        const double sinc = t == 0.0 ? 1.0 : std::sin(std::numbers::pi * t) / (std::numbers::pi * t);
        y[x] = w * w * sinc;
        sum += y[x];
    }
    sum /= static_cast<double>(factor);
    std::vector<float> sincs(points);
    for (std::size_t p = 0; p < taps; ++p) {
        for (std::size_t n = 0; n < factor; ++n) {
            sincs[(factor - n - 1) * taps + p] = static_cast<float>(y[factor * p + n] / sum);
        }
    }
    return sincs;
}

// Where an output at `position` / `phases` input frames takes its two tabulated filters from:
// the first at (index, row), the second at (index + shift, next_row), mixed by `frac`.
struct Taps {
    std::int64_t index;
    std::size_t row;
    std::size_t next_row;
    std::int64_t shift;
    double frac;
};

Taps taps_at(std::int64_t position, std::int64_t phases) {
    constexpr auto factor = static_cast<std::int64_t>(SincConverter::OVERSAMPLING);
    const std::int64_t index = floor_div(position, phases);
    const std::int64_t remainder = position - index * phases;  // 0 .. phases-1
    const std::int64_t scaled = remainder * factor;
    const std::int64_t row = scaled / phases;
    const double frac = static_cast<double>(scaled - row * phases) / static_cast<double>(phases);
    const bool wraps = row + 1 == factor;
    return Taps{
        .index = index,
        .row = static_cast<std::size_t>(row),
        .next_row = wraps ? 0 : static_cast<std::size_t>(row + 1),
        .shift = wraps ? 1 : 0,
        .frac = frac,
    };
}

}  // namespace

CoreResult<SincConverter> SincConverter::create(std::uint32_t input_rate, std::uint32_t output_rate, Kernel kernel) {
    if (input_rate == 0 || output_rate == 0) {
        return std::unexpected(CoreError::audio(fmt::format("la razón de conversión no es positiva ({} Hz → {} Hz)",
                                                            input_rate, output_rate)));
    }
    SincConverter conv;
    conv.ratio_ = static_cast<double>(output_rate) / static_cast<double>(input_rate);
    const std::uint32_t common = std::gcd(input_rate, output_rate);
    conv.step_ = static_cast<std::int64_t>(input_rate / common);
    const auto phases = static_cast<std::int64_t>(output_rate / common);
    conv.phase_count_ = static_cast<std::size_t>(phases);
    // The first output sits half a filter before the first input frame, so that the filter's
    // delay is taken out of the output.
    conv.position_ = -static_cast<std::int64_t>(SINC_LEN / 2) * phases;
    // Outputs are produced while the position has not passed this index: the last output of a
    // chunk still reads only frames of this chunk.
    const std::int64_t step_ceil = (conv.step_ + phases - 1) / phases;
    conv.end_index_ = static_cast<std::int64_t>(CHUNK_FRAMES) - static_cast<std::int64_t>(SINC_LEN + 1) - step_ceil;

    const double cutoff = conv.ratio_ >= 1.0 ? CUTOFF : CUTOFF * conv.ratio_;
    conv.sincs_ = make_sincs(cutoff);
    conv.buffer_.assign(BUFFER_FRAMES, 0.0F);

    if (kernel == Kernel::Automatic && conv.phase_count_ <= MAX_PHASE_TABLES) {
        conv.phase_filters_.assign(conv.phase_count_ * FOLDED_TAPS, 0.0F);
        for (std::int64_t r = 0; r < phases; ++r) {
            const Taps t = taps_at(r, phases);
            float* h = conv.phase_filters_.data() + static_cast<std::size_t>(r) * FOLDED_TAPS;
            const float* first = conv.sincs_.data() + t.row * SINC_LEN;
            const float* second = conv.sincs_.data() + t.next_row * SINC_LEN;
            const auto shift = static_cast<std::size_t>(t.shift);
            for (std::size_t k = 0; k < SINC_LEN + 1; ++k) {
                const double a = k < SINC_LEN ? first[k] : 0.0;
                const double b = (k >= shift && k - shift < SINC_LEN) ? second[k - shift] : 0.0;
                h[k] = static_cast<float>(a + t.frac * (b - a));
            }
        }
        // The direct form's table is not needed any more.
        conv.sincs_.clear();
        conv.sincs_.shrink_to_fit();
    }
    return conv;
}

CoreResult<void> SincConverter::process_chunk(std::span<const float> frames, std::vector<float>& out) {
    if (frames.size() != CHUNK_FRAMES) {
        return std::unexpected(CoreError::audio(
            fmt::format("se esperaban {} muestras y llegaron {}", CHUNK_FRAMES, frames.size())));
    }
    std::copy_n(buffer_.begin() + CHUNK_FRAMES, HISTORY, buffer_.begin());
    std::copy(frames.begin(), frames.end(), buffer_.begin() + HISTORY);
    run_chunk(out);
    return {};
}

CoreResult<void> SincConverter::process_partial(std::span<const float> frames, std::vector<float>& out) {
    if (frames.size() >= CHUNK_FRAMES) {
        return std::unexpected(CoreError::audio(
            fmt::format("un bloque parcial tiene menos de {} muestras, llegaron {}", CHUNK_FRAMES, frames.size())));
    }
    std::copy_n(buffer_.begin() + CHUNK_FRAMES, HISTORY, buffer_.begin());
    auto tail = std::copy(frames.begin(), frames.end(), buffer_.begin() + HISTORY);
    std::fill(tail, buffer_.begin() + HISTORY + CHUNK_FRAMES, 0.0F);
    run_chunk(out);
    return {};
}

void SincConverter::run_chunk(std::vector<float>& out) {
    const auto phases = static_cast<std::int64_t>(phase_count_);
    const std::int64_t limit = end_index_ * phases;
    // At most this many outputs: the positions from position_ to limit, one step apart.
    const std::size_t most = limit > position_ ? static_cast<std::size_t>((limit - position_) / step_ + 1) : 0;
    const std::size_t first = out.size();
    out.resize(first + most);
    float* dest = out.data() + first;
    const float* frames = buffer_.data() + HISTORY;  // frame 0 of the chunk; history lies before it

    std::size_t produced = 0;
    std::int64_t position = position_;
    if (uses_phase_tables()) {
        // The phase of the next output, kept alongside the position to avoid a division per output.
        std::int64_t index = floor_div(position, phases);
        std::int64_t phase = position - index * phases;
        const std::int64_t step_whole = step_ / phases;
        const std::int64_t step_part = step_ % phases;
        while (position < limit) {
            position += step_;
            index += step_whole;
            phase += step_part;
            if (phase >= phases) {
                phase -= phases;
                ++index;
            }
            const float* h = phase_filters_.data() + static_cast<std::size_t>(phase) * FOLDED_TAPS;
            dest[produced++] = dot(frames + index, h, FOLDED_TAPS);
        }
    } else {
        while (position < limit) {
            position += step_;
            const Taps t = taps_at(position, phases);
            const float y0 = dot(frames + t.index, sincs_.data() + t.row * SINC_LEN, SINC_LEN);
            const float y1 = dot(frames + t.index + t.shift, sincs_.data() + t.next_row * SINC_LEN, SINC_LEN);
            dest[produced++] = y0 + static_cast<float>(t.frac) * (y1 - y0);
        }
    }
    out.resize(first + produced);
    position_ = position - static_cast<std::int64_t>(CHUNK_FRAMES) * phases;
}

}  // namespace sonvar
