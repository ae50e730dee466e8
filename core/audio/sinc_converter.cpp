#include "core/audio/sinc_converter.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <numbers>
#include <numeric>

#include <fmt/format.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace sonvar {

// The filter tables for one pair of rates. Immutable once built, so converters on any thread
// share them.
struct SincTables {
    std::vector<float> sincs;  // OVERSAMPLING rows of SINC_LEN taps (direct form only)
    // Folded form: phase_count rows of `taps` taps at `filters`, which is 64-byte aligned inside
    // `phase_filters`, so that no filter vector straddles two cache lines.
    std::vector<float> phase_filters;
    const float* filters = nullptr;
    std::size_t taps = 0;  // taps of a folded filter, trailing zeros trimmed, a multiple of DOT_STEP
};

namespace {

// The dot products take DOT_STEP taps per step, spread over 32 accumulator lanes (four vectors
// of eight with AVX2, two of sixteen with AVX-512), so every lane sums only eight products of a
// 256-tap filter and float rounding stays well below the filter's stop band. A folded filter has
// at most SINC_LEN + 1 taps, rounded up to a whole step.
constexpr std::size_t DOT_STEP = 32;
constexpr std::size_t MAX_FOLDED_TAPS = (SincConverter::SINC_LEN + 1 + DOT_STEP - 1) / DOT_STEP * DOT_STEP;
static_assert(SincConverter::SINC_LEN % DOT_STEP == 0);

// Frames of history kept in front of each chunk: the filter reaches this far back. Behind the
// chunk, PADDING zeros for the longest folded filter to read past its last frame. Chunks are
// laid one after another in a buffer of BUFFER_CHUNKS, so the history is moved back to the front
// only when the buffer is full, not for every chunk.
constexpr std::size_t HISTORY = 2 * SincConverter::SINC_LEN;
constexpr std::size_t PADDING = MAX_FOLDED_TAPS - SincConverter::SINC_LEN;
constexpr std::size_t BUFFER_CHUNKS = 8;
constexpr std::size_t BUFFER_FRAMES = HISTORY + BUFFER_CHUNKS * SincConverter::CHUNK_FRAMES + PADDING;

// The dot products of a chunk are taken a batch at a time: the pointers of up to BATCH outputs
// are gathered, then one call computes them all.
constexpr std::size_t BATCH = 384;
// The most outputs a block of chunks computes together.
constexpr std::size_t MAX_BLOCK_OUTPUTS = 4096;

// out[j] = Σ_k x[j][k] × h[j][k] for j < count, n taps each (n a multiple of DOT_STEP). The
// "shared" kernels take h[0] for every output (one phase, as from 48 kHz) and load each filter
// vector once for a whole group of outputs. Each output is summed in one fixed order of its own,
// so its value does not depend on the other outputs of its group or batch.
using DotBatch = void (*)(const float* const* x, const float* const* h, std::size_t count, std::size_t n, float* out);

// G outputs' dot products at once.
using DotGroup = void (*)(const float* const* x, const float* const* h, std::size_t n, float* out);

// A batch as groups of G; a short last group repeats its last output, which is left out.
template <std::size_t G, bool shared, DotGroup group>
void in_groups(const float* const* x, const float* const* h, std::size_t count, std::size_t n, float* out) {
    std::size_t j = 0;
    for (; j + G <= count; j += G) {
        group(x + j, shared ? h : h + j, n, out + j);
    }
    if (j < count) {
        std::array<const float*, G> xs{};
        std::array<const float*, G> hs{};
        std::array<float, G> sums{};
        for (std::size_t k = 0; k < G; ++k) {
            const std::size_t from = std::min(j + k, count - 1);
            xs[k] = x[from];
            hs[k] = shared ? h[0] : h[from];
        }
        group(xs.data(), hs.data(), n, sums.data());
        std::copy_n(sums.begin(), count - j, out + j);
    }
}

using Block4 = float __attribute__((vector_size(16)));

Block4 load4(const float* p) {
    Block4 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Any CPU: one output at a time in plain four-lane vectors (SSE on every x86-64), eight
// accumulators, multiply then add.
template <bool shared>
void dot_portable(const float* const* x, const float* const* h, std::size_t n, float* out) {
    const float* f = h[0];
    Block4 acc[8] = {};
    for (std::size_t i = 0; i < n; i += DOT_STEP) {
        for (std::size_t v = 0; v < 8; ++v) {
            acc[v] += load4(x[0] + i + 4 * v) * load4(f + i + 4 * v);
        }
    }
    const Block4 s = ((acc[0] + acc[2]) + (acc[4] + acc[6])) + ((acc[1] + acc[3]) + (acc[5] + acc[7]));
    out[0] = (s[0] + s[1]) + (s[2] + s[3]);
}

#if defined(__x86_64__)
// Sums each vector across its lanes and stores the four sums.
__attribute__((target("avx2,fma"), always_inline)) inline void store_sums(__m256 s0, __m256 s1, __m256 s2, __m256 s3,
                                                                          float* out) {
    const __m256 t = _mm256_hadd_ps(_mm256_hadd_ps(s0, s1), _mm256_hadd_ps(s2, s3));
    _mm_storeu_ps(out, _mm_add_ps(_mm256_castps256_ps128(t), _mm256_extractf128_ps(t, 1)));
}

// AVX2: one output's four accumulators, one per vector of a step.
struct Acc4 {
    __m256 v0;
    __m256 v1;
    __m256 v2;
    __m256 v3;
};

__attribute__((target("avx2,fma"), always_inline)) inline __m256 total(const Acc4& a) {
    return _mm256_add_ps(_mm256_add_ps(a.v0, a.v1), _mm256_add_ps(a.v2, a.v3));
}

// Eight taps of each of the three outputs into one of their accumulators.
template <bool shared>
__attribute__((target("avx2,fma"), always_inline)) inline void step(const float* x0, const float* x1, const float* x2,
                                                                    const float* h0, const float* h1, const float* h2,
                                                                    std::size_t i, __m256& a, __m256& b, __m256& c) {
    const __m256 f0 = _mm256_loadu_ps(h0 + i);
    a = _mm256_fmadd_ps(_mm256_loadu_ps(x0 + i), f0, a);
    b = _mm256_fmadd_ps(_mm256_loadu_ps(x1 + i), shared ? f0 : _mm256_loadu_ps(h1 + i), b);
    c = _mm256_fmadd_ps(_mm256_loadu_ps(x2 + i), shared ? f0 : _mm256_loadu_ps(h2 + i), c);
}

// Three outputs × four accumulators plus a filter vector fill the sixteen AVX registers; twelve
// independent FMA chains keep both FMA units busy.
template <bool shared>
__attribute__((target("avx2,fma"))) void dot3_avx2(const float* const* x, const float* const* h, std::size_t n,
                                                   float* out) {
    const float* x0 = x[0];
    const float* x1 = x[1];
    const float* x2 = x[2];
    const float* h0 = h[0];
    const float* h1 = shared ? h[0] : h[1];
    const float* h2 = shared ? h[0] : h[2];
    Acc4 a{_mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps()};
    Acc4 b = a;
    Acc4 c = a;
    for (std::size_t i = 0; i < n; i += DOT_STEP) {
        step<shared>(x0, x1, x2, h0, h1, h2, i, a.v0, b.v0, c.v0);
        step<shared>(x0, x1, x2, h0, h1, h2, i + 8, a.v1, b.v1, c.v1);
        step<shared>(x0, x1, x2, h0, h1, h2, i + 16, a.v2, b.v2, c.v2);
        step<shared>(x0, x1, x2, h0, h1, h2, i + 24, a.v3, b.v3, c.v3);
    }
    alignas(16) std::array<float, 4> sums;
    store_sums(total(a), total(b), total(c), _mm256_setzero_ps(), sums.data());
    std::copy_n(sums.begin(), 3, out);
}

// GCC 12's AVX-512 headers trip -Wuninitialized on their own placeholder operands.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

// AVX-512: one output's two accumulators, of sixteen lanes each (eight products a lane, as
// with AVX2).
struct Acc2 {
    __m512 even;
    __m512 odd;
};

template <bool shared>
__attribute__((target("avx512f,avx2,fma"), always_inline)) inline void step512(const float* x, const float* h,
                                                                               __m512 f_even, __m512 f_odd,
                                                                               std::size_t i, Acc2& acc) {
    acc.even = _mm512_fmadd_ps(_mm512_loadu_ps(x + i), shared ? f_even : _mm512_loadu_ps(h + i), acc.even);
    acc.odd = _mm512_fmadd_ps(_mm512_loadu_ps(x + i + 16), shared ? f_odd : _mm512_loadu_ps(h + i + 16), acc.odd);
}

// The two accumulators added, and the halves of the sum.
__attribute__((target("avx512f,avx2,fma"), always_inline)) inline __m256 fold(const Acc2& a) {
    const __m512 v = _mm512_add_ps(a.even, a.odd);
    return _mm256_add_ps(_mm512_castps512_ps256(v), _mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(v), 1)));
}

// Six outputs × two accumulators: twelve FMA chains in 32 registers.
template <bool shared>
__attribute__((target("avx512f,avx2,fma"))) void dot6_avx512(const float* const* x, const float* const* h,
                                                             std::size_t n, float* out) {
    Acc2 a0{_mm512_setzero_ps(), _mm512_setzero_ps()};
    Acc2 a1 = a0;
    Acc2 a2 = a0;
    Acc2 a3 = a0;
    Acc2 a4 = a0;
    Acc2 a5 = a0;
    const float* h1 = shared ? h[0] : h[1];
    const float* h2 = shared ? h[0] : h[2];
    const float* h3 = shared ? h[0] : h[3];
    const float* h4 = shared ? h[0] : h[4];
    const float* h5 = shared ? h[0] : h[5];
    for (std::size_t i = 0; i < n; i += DOT_STEP) {
        const __m512 f_even = shared ? _mm512_loadu_ps(h[0] + i) : _mm512_setzero_ps();
        const __m512 f_odd = shared ? _mm512_loadu_ps(h[0] + i + 16) : _mm512_setzero_ps();
        step512<shared>(x[0], h[0], f_even, f_odd, i, a0);
        step512<shared>(x[1], h1, f_even, f_odd, i, a1);
        step512<shared>(x[2], h2, f_even, f_odd, i, a2);
        step512<shared>(x[3], h3, f_even, f_odd, i, a3);
        step512<shared>(x[4], h4, f_even, f_odd, i, a4);
        step512<shared>(x[5], h5, f_even, f_odd, i, a5);
    }
    alignas(16) std::array<float, 8> sums;
    store_sums(fold(a0), fold(a1), fold(a2), fold(a3), sums.data());
    store_sums(fold(a4), fold(a5), _mm256_setzero_ps(), _mm256_setzero_ps(), sums.data() + 4);
    std::copy_n(sums.begin(), 6, out);
}

#pragma GCC diagnostic pop

bool cpu_has_avx2_fma() { return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma"); }
bool cpu_has_avx512() { return cpu_has_avx2_fma() && __builtin_cpu_supports("avx512f"); }
#endif

struct DotKernels {
    DotBatch separate;  // a filter per output
    DotBatch shared;    // h[0] for all
    std::size_t group;  // outputs the kernels take at once
};

// Chosen once for the process: the same machine always gives the same samples.
const DotKernels& dot_kernels() {
    static const DotKernels kernels = [] {
#if defined(__x86_64__)
        if (cpu_has_avx512()) {
            return DotKernels{.separate = in_groups<6, false, dot6_avx512<false>>,
                              .shared = in_groups<6, true, dot6_avx512<true>>,
                              .group = 6};
        }
        if (cpu_has_avx2_fma()) {
            return DotKernels{.separate = in_groups<3, false, dot3_avx2<false>>,
                              .shared = in_groups<3, true, dot3_avx2<true>>,
                              .group = 3};
        }
#endif
        return DotKernels{.separate = in_groups<1, false, dot_portable<false>>,
                          .shared = in_groups<1, true, dot_portable<true>>,
                          .group = 1};
    }();
    return kernels;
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
        const double c2 = 2.0 * c * c - 1.0;        // cos 2θ
        const double c3 = (4.0 * c * c - 3.0) * c;  // cos 3θ
        const double w = a0 - a1 * c + a2 * c2 - a3 * c3;
        const double t = (static_cast<double>(x) - static_cast<double>(points / 2)) * cutoff /
                         static_cast<double>(factor);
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

// An output position in phase-table form: the position, and kept alongside it to avoid a
// division per output, the frame its filter starts at and its phase.
struct Cursor {
    Cursor(std::int64_t start, std::int64_t step_size, std::int64_t phase_count)
        : position(start),
          index(floor_div(start, phase_count)),
          phase(start - index * phase_count),
          step(step_size),
          step_whole(step_size / phase_count),
          step_part(step_size % phase_count),
          phases(phase_count) {}

    void advance() {
        position += step;
        index += step_whole;
        phase += step_part;
        if (phase >= phases) {
            phase -= phases;
            ++index;
        }
    }

    std::int64_t position;
    std::int64_t index;
    std::int64_t phase;
    std::int64_t step;
    std::int64_t step_whole;
    std::int64_t step_part;
    std::int64_t phases;
};

// The folded filters: for each phase the two tabulated filters mixed by its fraction, as one.
// Trailing taps that are zero in every phase are dropped from all of them.
void fold_phase_filters(SincTables& tables, std::int64_t phases) {
    constexpr std::size_t len = SincConverter::SINC_LEN;
    std::vector<float> folded(static_cast<std::size_t>(phases) * MAX_FOLDED_TAPS, 0.0F);
    std::size_t used = 0;
    for (std::int64_t r = 0; r < phases; ++r) {
        const Taps t = taps_at(r, phases);
        float* h = folded.data() + static_cast<std::size_t>(r) * MAX_FOLDED_TAPS;
        const float* first = tables.sincs.data() + t.row * len;
        const float* second = tables.sincs.data() + t.next_row * len;
        const auto shift = static_cast<std::size_t>(t.shift);
        for (std::size_t k = 0; k < len + 1; ++k) {
            const double a = k < len ? first[k] : 0.0;
            const double b = (k >= shift && k - shift < len) ? second[k - shift] : 0.0;
            h[k] = static_cast<float>(a + t.frac * (b - a));
            if (h[k] != 0.0F) {
                used = std::max(used, k + 1);
            }
        }
    }
    tables.taps = (used + DOT_STEP - 1) / DOT_STEP * DOT_STEP;
    constexpr std::size_t line = 64 / sizeof(float);
    tables.phase_filters.assign(static_cast<std::size_t>(phases) * tables.taps + line, 0.0F);
    float* base = tables.phase_filters.data();
    const std::size_t misaligned = (reinterpret_cast<std::uintptr_t>(base) / sizeof(float)) % line;
    float* filters = base + (misaligned == 0 ? 0 : line - misaligned);
    for (std::size_t r = 0; r < static_cast<std::size_t>(phases); ++r) {
        std::copy_n(folded.begin() + static_cast<std::ptrdiff_t>(r * MAX_FOLDED_TAPS), tables.taps,
                    filters + r * tables.taps);
    }
    tables.filters = filters;
}

// The tables for a pair of rates, built on first use and kept. A handful of rate pairs ever
// occur (the microphones' rates); past MAX_KEPT the oldest is let go, converters holding it keep
// their share.
std::shared_ptr<const SincTables> tables_for(std::uint32_t input_rate, std::uint32_t output_rate, bool folded) {
    struct Kept {
        std::uint32_t input_rate;
        std::uint32_t output_rate;
        bool folded;
        std::shared_ptr<const SincTables> tables;
    };
    constexpr std::size_t MAX_KEPT = 8;
    static std::mutex mutex;
    static std::vector<Kept> kept;

    const std::lock_guard lock(mutex);
    for (const Kept& k : kept) {
        if (k.input_rate == input_rate && k.output_rate == output_rate && k.folded == folded) {
            return k.tables;
        }
    }
    const double ratio = static_cast<double>(output_rate) / static_cast<double>(input_rate);
    auto tables = std::make_shared<SincTables>();
    tables->sincs = make_sincs(ratio >= 1.0 ? SincConverter::CUTOFF : SincConverter::CUTOFF * ratio);
    if (folded) {
        fold_phase_filters(*tables, static_cast<std::int64_t>(output_rate / std::gcd(input_rate, output_rate)));
        // The direct form's table is not needed any more.
        tables->sincs.clear();
        tables->sincs.shrink_to_fit();
    }
    if (kept.size() == MAX_KEPT) {
        kept.erase(kept.begin());
    }
    kept.push_back(Kept{.input_rate = input_rate, .output_rate = output_rate, .folded = folded, .tables = tables});
    return tables;
}

}  // namespace

CoreResult<SincConverter> SincConverter::create(std::uint32_t input_rate, std::uint32_t output_rate, Kernel kernel) {
    if (input_rate == 0 || output_rate == 0) {
        return std::unexpected(CoreError::audio(
            fmt::format("la razón de conversión no es positiva ({} Hz → {} Hz)", input_rate, output_rate)));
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

    conv.tables_ = tables_for(input_rate, output_rate,
                              kernel == Kernel::Automatic && conv.phase_count_ <= MAX_PHASE_TABLES);
    conv.buffer_.assign(BUFFER_FRAMES, 0.0F);

    // Several chunks at once pay off where many phases share the outputs (as from 44.1 kHz), and
    // are safe where no filter reads past its chunk (256 taps: a chunk's outputs never see the
    // next chunk's frames, which in a block lie where the padding of silence would be).
    const auto per_chunk = static_cast<std::size_t>(
        (static_cast<std::int64_t>(CHUNK_FRAMES) * phases + conv.step_ - 1) / conv.step_ + 1);
    if (conv.uses_phase_tables() && phases > 1 && conv.tables_->taps == SINC_LEN) {
        conv.block_chunks_ = std::clamp<std::size_t>(MAX_BLOCK_OUTPUTS / per_chunk, 1, BUFFER_CHUNKS);
    }
    if (conv.block_chunks_ > 1) {
        const std::size_t most = conv.block_chunks_ * per_chunk;
        conv.block_frames_.resize(most);
        conv.block_phases_.resize(most);
        conv.block_x_.resize(2 * most);
        conv.block_h_.resize(2 * most);
        conv.block_at_.resize(2 * most);
        conv.block_sums_.resize(2 * most);
    }
    return conv;
}

bool SincConverter::uses_phase_tables() const { return !tables_->phase_filters.empty(); }

CoreResult<void> SincConverter::process_chunk(std::span<const float> frames, std::vector<float>& out) {
    if (frames.size() != CHUNK_FRAMES) {
        return std::unexpected(
            CoreError::audio(fmt::format("se esperaban {} muestras y llegaron {}", CHUNK_FRAMES, frames.size())));
    }
    float* chunk = next_chunks(1);
    std::copy(frames.begin(), frames.end(), chunk);
    run_chunk(out);
    return {};
}

CoreResult<void> SincConverter::process_chunks(std::span<const float> frames, std::vector<float>& out) {
    if (frames.size() % CHUNK_FRAMES != 0) {
        return std::unexpected(CoreError::audio(
            fmt::format("se esperaban bloques de {} muestras y llegaron {}", CHUNK_FRAMES, frames.size())));
    }
    while (!frames.empty()) {
        const std::size_t count = std::min(block_chunks_, frames.size() / CHUNK_FRAMES);
        float* chunks = next_chunks(count);
        std::copy_n(frames.begin(), count * CHUNK_FRAMES, chunks);
        if (count == 1) {
            run_chunk(out);
        } else {
            run_block(out, count);
        }
        frames = frames.subspan(count * CHUNK_FRAMES);
    }
    return {};
}

CoreResult<void> SincConverter::process_partial(std::span<const float> frames, std::vector<float>& out) {
    if (frames.size() >= CHUNK_FRAMES) {
        return std::unexpected(CoreError::audio(
            fmt::format("un bloque parcial tiene menos de {} muestras, llegaron {}", CHUNK_FRAMES, frames.size())));
    }
    float* chunk = next_chunks(1);
    std::fill(std::copy(frames.begin(), frames.end(), chunk), chunk + CHUNK_FRAMES, 0.0F);
    run_chunk(out);
    return {};
}

float* SincConverter::next_chunks(std::size_t count) {
    // The first chunk goes right after a silent history.
    std::size_t start = chunk_start_ == 0 ? HISTORY : chunk_start_ + CHUNK_FRAMES;
    if (start + count * CHUNK_FRAMES + PADDING > buffer_.size()) {
        // The history of the next chunk goes back to the front.
        std::copy_n(buffer_.begin() + static_cast<std::ptrdiff_t>(start - HISTORY), HISTORY, buffer_.begin());
        start = HISTORY;
    }
    // What the longest filter reads past the last chunk is silence, as for the last chunk of all.
    std::fill_n(buffer_.begin() + static_cast<std::ptrdiff_t>(start + count * CHUNK_FRAMES), PADDING, 0.0F);
    chunk_start_ = start + (count - 1) * CHUNK_FRAMES;
    return buffer_.data() + start;
}

void SincConverter::run_block(std::vector<float>& out, std::size_t count) {
    const auto phases = static_cast<std::int64_t>(phase_count_);
    const std::int64_t limit = end_index_ * phases;
    const SincTables& tables = *tables_;
    const DotKernels& kernels = dot_kernels();

    // Every output of the block: its first frame and its phase, chunk after chunk.
    std::size_t n = 0;
    Cursor cursor(position_, step_, phases);
    const float* frames = buffer_.data() + chunk_start_ - (count - 1) * CHUNK_FRAMES;
    for (std::size_t c = 0; c < count; ++c, frames += CHUNK_FRAMES) {
        while (cursor.position < limit) {
            cursor.advance();
            block_frames_[n] = frames + cursor.index;
            block_phases_[n] = static_cast<std::uint32_t>(cursor.phase);
            ++n;
        }
        // On to the next chunk: positions count from its first frame.
        cursor.position -= static_cast<std::int64_t>(CHUNK_FRAMES) * phases;
        cursor.index -= static_cast<std::int64_t>(CHUNK_FRAMES);
    }
    position_ = cursor.position;

    // Outputs a whole phase cycle apart share their filter. Each phase's outputs go through the
    // shared kernel in whole groups, the filter fetched once for the group; what is left of each
    // phase goes through the other kernel at the end, all phases mixed.
    const auto per_phase = static_cast<std::size_t>(phases);
    const std::size_t group = kernels.group;
    std::size_t shared_end = 0;
    std::size_t left_end = n;  // leftovers are kept from index n on
    for (std::size_t o = 0; o < per_phase && o < n; ++o) {
        const std::size_t members = (n - o + per_phase - 1) / per_phase;
        const std::size_t in_groups = members / group * group;
        const std::size_t begin = shared_end;
        std::size_t j = o;
        for (std::size_t m = 0; m < members; ++m, j += per_phase) {
            const bool grouped = m < in_groups;
            const std::size_t k = grouped ? shared_end++ : left_end++;
            block_x_[k] = block_frames_[j];
            block_h_[k] = tables.filters + static_cast<std::size_t>(block_phases_[j]) * tables.taps;
            block_at_[k] = static_cast<std::uint32_t>(j);
        }
        if (in_groups > 0) {
            kernels.shared(block_x_.data() + begin, block_h_.data() + begin, in_groups, tables.taps,
                           block_sums_.data() + begin);
        }
    }
    if (left_end > n) {
        kernels.separate(block_x_.data() + n, block_h_.data() + n, left_end - n, tables.taps, block_sums_.data() + n);
    }

    const std::size_t first = out.size();
    out.resize(first + n);
    float* dest = out.data() + first;
    for (std::size_t k = 0; k < shared_end; ++k) {
        dest[block_at_[k]] = block_sums_[k];
    }
    for (std::size_t k = n; k < left_end; ++k) {
        dest[block_at_[k]] = block_sums_[k];
    }
}

void SincConverter::run_chunk(std::vector<float>& out) {
    const auto phases = static_cast<std::int64_t>(phase_count_);
    const std::int64_t limit = end_index_ * phases;
    // At most this many outputs: the positions from position_ to limit, one step apart.
    const std::size_t most = limit > position_ ? static_cast<std::size_t>((limit - position_) / step_ + 1) : 0;
    const std::size_t first = out.size();
    out.resize(first + most);
    float* dest = out.data() + first;
    const float* frames = buffer_.data() + chunk_start_;  // frame 0 of the chunk; history lies before it
    const DotKernels& kernels = dot_kernels();
    const SincTables& tables = *tables_;
    std::array<const float*, BATCH> x{};
    std::array<const float*, BATCH> h{};
    std::array<const float*, BATCH> xs{};  // x and h in another order, and where each output goes
    std::array<const float*, BATCH> hs{};
    std::array<std::size_t, BATCH> at{};
    std::array<float, BATCH> sums{};

    std::size_t produced = 0;
    std::int64_t position = position_;
    if (uses_phase_tables()) {
        Cursor cursor(position, step_, phases);
        const DotBatch dot = phases == 1 ? kernels.shared : kernels.separate;
        while (cursor.position < limit) {
            std::size_t count = 0;
            for (; count < BATCH && cursor.position < limit; ++count) {
                cursor.advance();
                x[count] = frames + cursor.index;
                h[count] = tables.filters + static_cast<std::size_t>(cursor.phase) * tables.taps;
            }
            const auto per_phase = static_cast<std::size_t>(phases);
            if (per_phase == 1 || count <= per_phase) {
                dot(x.data(), h.data(), count, tables.taps, dest + produced);
            } else {
                // Outputs a whole phase cycle apart share their filter: computed side by side, the
                // filter comes into the first-level cache once for all of them instead of once
                // for each (the tables of many phases do not fit that cache).
                std::size_t k = 0;
                for (std::size_t o = 0; o < per_phase; ++o) {
                    for (std::size_t j = o; j < count; j += per_phase) {
                        xs[k] = x[j];
                        hs[k] = h[j];
                        at[k] = j;
                        ++k;
                    }
                }
                dot(xs.data(), hs.data(), count, tables.taps, sums.data());
                for (k = 0; k < count; ++k) {
                    dest[produced + at[k]] = sums[k];
                }
            }
            produced += count;
        }
        position = cursor.position;
    } else {
        // Each output is the mix of two tabulated filters' dot products, taken side by side.
        constexpr std::size_t per_batch = BATCH / 2;
        std::array<double, per_batch> fracs{};
        while (position < limit) {
            std::size_t count = 0;
            for (; count < per_batch && position < limit; ++count) {
                position += step_;
                const Taps t = taps_at(position, phases);
                x[2 * count] = frames + t.index;
                h[2 * count] = tables.sincs.data() + t.row * SINC_LEN;
                x[2 * count + 1] = frames + t.index + t.shift;
                h[2 * count + 1] = tables.sincs.data() + t.next_row * SINC_LEN;
                fracs[count] = t.frac;
            }
            kernels.separate(x.data(), h.data(), 2 * count, SINC_LEN, sums.data());
            for (std::size_t j = 0; j < count; ++j) {
                const float y0 = sums[2 * j];
                const float y1 = sums[2 * j + 1];
                dest[produced++] = y0 + static_cast<float>(fracs[j]) * (y1 - y0);
            }
        }
    }
    out.resize(first + produced);
    position_ = position - static_cast<std::int64_t>(CHUNK_FRAMES) * phases;
}

}  // namespace sonvar
