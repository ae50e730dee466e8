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

    // Aligned form. Output n belongs to group n / group_outputs and has position n % group_outputs
    // in it; group g's frames start at frame origin + g × group_frames of the input (a multiple
    // of 16), and the output at position v reads WINDOW frames from offsets[v] on (a multiple of
    // 16) with row v of `rows`: leads[v] zeros, its phase's folded filter of `taps` taps, zeros.
    std::vector<float> row_storage;
    const float* rows = nullptr;  // group_outputs rows of WINDOW, 64-byte aligned
    std::vector<std::uint32_t> offsets;
    std::vector<std::uint8_t> leads;
    std::size_t taps = 0;  // 256, or 257 where a phase's second filter is a frame later
    std::size_t group_outputs = 0;
    std::int64_t group_frames = 0;
    std::int64_t origin = 0;
    // Whether groups start on a 64-byte boundary where they lie; otherwise each is copied to one,
    // `group_stride` floats apart.
    bool in_place = false;
    std::size_t group_stride = 0;
};

namespace {

// Floats in a 64-byte cache line.
constexpr std::size_t LINE = 16;
// Frames an aligned output reads: the longest folded filter behind up to LINE - 1 frames of
// alignment, in whole lines.
constexpr std::size_t WINDOW = (SincConverter::SINC_LEN + 1 + LINE - 1 + LINE - 1) / LINE * LINE;
constexpr std::size_t WINDOW_LINES = WINDOW / LINE;
static_assert(WINDOW == 272);

// Frames of history kept in front of each chunk: the filter reaches this far back. Behind the
// chunk, PADDING frames of silence, which an aligned window reaches into (outside its taps).
// Chunks are laid one after another in a buffer of BUFFER_CHUNKS, so the history is moved back
// to the front only when the buffer is full, not for every chunk.
constexpr std::size_t HISTORY = 2 * SincConverter::SINC_LEN;
constexpr std::size_t PADDING = 2 * LINE;
constexpr std::size_t BUFFER_CHUNKS = 8;
constexpr std::size_t BUFFER_FRAMES = HISTORY + BUFFER_CHUNKS * SincConverter::CHUNK_FRAMES + PADDING;
static_assert(HISTORY % LINE == 0 && SincConverter::CHUNK_FRAMES % LINE == 0);

// Groups longer than this are copied rather than read where they lie: with more frames to a
// group there are fewer groups to a block, so fewer outputs to share each row.
constexpr std::int64_t MAX_IN_PLACE_GROUP = 256;

// The direct form's dot products are taken a batch at a time: the pointers of up to BATCH
// outputs are gathered, then one call computes them all.
constexpr std::size_t BATCH = 384;

// The direct form's dot products take DOT_STEP taps per step, spread over 32 accumulator lanes
// (four vectors of eight with AVX2, two of sixteen with AVX-512), so every lane sums only eight
// products of a 256-tap filter and float rounding stays well below the filter's stop band.
constexpr std::size_t DOT_STEP = 32;
static_assert(SincConverter::SINC_LEN % DOT_STEP == 0);

// out[j] = Σ_k x[j][k] × h[j][k] for j < count, n taps each (n a multiple of DOT_STEP). Each
// output is summed in one fixed order of its own, so its value does not depend on the other
// outputs of its group or batch.
using DotBatch = void (*)(const float* const* x, const float* const* h, std::size_t count, std::size_t n, float* out);

// G outputs' dot products at once.
using DotGroup = void (*)(const float* const* x, const float* const* h, std::size_t n, float* out);

// A batch as groups of G; a short last group repeats its last output, which is left out.
template <std::size_t G, DotGroup group>
void in_groups(const float* const* x, const float* const* h, std::size_t count, std::size_t n, float* out) {
    std::size_t j = 0;
    for (; j + G <= count; j += G) {
        group(x + j, h + j, n, out + j);
    }
    if (j < count) {
        std::array<const float*, G> xs{};
        std::array<const float*, G> hs{};
        std::array<float, G> sums{};
        for (std::size_t k = 0; k < G; ++k) {
            const std::size_t from = std::min(j + k, count - 1);
            xs[k] = x[from];
            hs[k] = h[from];
        }
        group(xs.data(), hs.data(), n, sums.data());
        std::copy_n(sums.begin(), count - j, out + j);
    }
}

// The aligned form: `count` outputs that share one row `h` (WINDOW taps, 64-byte aligned) of
// which only [lead, lead + taps) count, reading WINDOW frames each from x, x + x_stride, ...
// (each 64-byte aligned), written to out, out + out_stride, ...
using AlignedRun = void (*)(const float* h, std::size_t lead, std::size_t taps, const float* x, std::ptrdiff_t x_stride,
                            std::size_t count, float* out, std::ptrdiff_t out_stride);

// Any CPU: each output's taps summed in eight interleaved partial sums, then those in pairs.
void aligned_portable(const float* h, std::size_t lead, std::size_t taps, const float* x, std::ptrdiff_t x_stride,
                      std::size_t count, float* out, std::ptrdiff_t out_stride) {
    for (std::size_t j = 0; j < count; ++j, x += x_stride, out += out_stride) {
        std::array<float, 8> acc{};
        for (std::size_t k = lead; k < lead + taps; ++k) {
            acc[k % 8] += x[k] * h[k];
        }
        *out = ((acc[0] + acc[4]) + (acc[2] + acc[6])) + ((acc[1] + acc[5]) + (acc[3] + acc[7]));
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
__attribute__((target("avx2,fma"), always_inline)) inline void step(const float* x0, const float* x1, const float* x2,
                                                                    const float* h0, const float* h1, const float* h2,
                                                                    std::size_t i, __m256& a, __m256& b, __m256& c) {
    const __m256 f0 = _mm256_loadu_ps(h0 + i);
    a = _mm256_fmadd_ps(_mm256_loadu_ps(x0 + i), f0, a);
    b = _mm256_fmadd_ps(_mm256_loadu_ps(x1 + i), _mm256_loadu_ps(h1 + i), b);
    c = _mm256_fmadd_ps(_mm256_loadu_ps(x2 + i), _mm256_loadu_ps(h2 + i), c);
}

// Three outputs × four accumulators: twelve independent FMA chains keep both FMA units busy.
__attribute__((target("avx2,fma"))) void dot3_avx2(const float* const* x, const float* const* h, std::size_t n,
                                                   float* out) {
    const float* x0 = x[0];
    const float* x1 = x[1];
    const float* x2 = x[2];
    const float* h0 = h[0];
    const float* h1 = h[1];
    const float* h2 = h[2];
    Acc4 a{_mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps()};
    Acc4 b = a;
    Acc4 c = a;
    for (std::size_t i = 0; i < n; i += DOT_STEP) {
        step(x0, x1, x2, h0, h1, h2, i, a.v0, b.v0, c.v0);
        step(x0, x1, x2, h0, h1, h2, i + 8, a.v1, b.v1, c.v1);
        step(x0, x1, x2, h0, h1, h2, i + 16, a.v2, b.v2, c.v2);
        step(x0, x1, x2, h0, h1, h2, i + 24, a.v3, b.v3, c.v3);
    }
    alignas(16) std::array<float, 4> sums;
    store_sums(total(a), total(b), total(c), _mm256_setzero_ps(), sums.data());
    std::copy_n(sums.begin(), 3, out);
}

// AVX2: a row is 34 vectors; each output has four accumulators (every lane sums eight or nine
// products), and three outputs share each row vector that is loaded. The first two and last two
// vectors are masked to the output's taps.
struct AvxMasks {
    __m256 first0;
    __m256 first1;
    __m256 last0;
    __m256 last1;
};

__attribute__((target("avx2,fma"), always_inline)) inline __m256 lanes_from(int from) {
    const __m256i index = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    return _mm256_castsi256_ps(_mm256_cmpgt_epi32(index, _mm256_set1_epi32(from - 1)));
}

__attribute__((target("avx2,fma"), always_inline)) inline __m256 lanes_below(int end) {
    const __m256i index = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    return _mm256_castsi256_ps(_mm256_cmpgt_epi32(_mm256_set1_epi32(end), index));
}

template <std::size_t G>
__attribute__((target("avx2,fma"), always_inline)) inline void aligned_group_avx2(const float* h, const AvxMasks& m,
                                                                                  const float* x,
                                                                                  std::ptrdiff_t x_stride, float* out,
                                                                                  std::ptrdiff_t out_stride) {
    constexpr std::size_t vectors = WINDOW / 8;
    __m256 acc[G][4];
    const __m256 h0 = _mm256_load_ps(h);
    const __m256 h1 = _mm256_load_ps(h + 8);
#pragma GCC unroll 4
    for (std::size_t j = 0; j < G; ++j) {
        const float* xj = x + static_cast<std::ptrdiff_t>(j) * x_stride;
        acc[j][0] = _mm256_mul_ps(_mm256_and_ps(_mm256_load_ps(xj), m.first0), h0);
        acc[j][1] = _mm256_mul_ps(_mm256_and_ps(_mm256_load_ps(xj + 8), m.first1), h1);
    }
#pragma GCC unroll 16
    for (std::size_t k = 2; k < vectors - 2; k += 2) {
        const __m256 ha = _mm256_load_ps(h + 8 * k);
        const __m256 hb = _mm256_load_ps(h + 8 * k + 8);
        const std::size_t a = k % 4;
#pragma GCC unroll 4
        for (std::size_t j = 0; j < G; ++j) {
            const float* xj = x + static_cast<std::ptrdiff_t>(j) * x_stride;
            if (k == 2) {
                acc[j][2] = _mm256_mul_ps(_mm256_load_ps(xj + 8 * k), ha);
                acc[j][3] = _mm256_mul_ps(_mm256_load_ps(xj + 8 * k + 8), hb);
            } else {
                acc[j][a] = _mm256_fmadd_ps(_mm256_load_ps(xj + 8 * k), ha, acc[j][a]);
                acc[j][a + 1] = _mm256_fmadd_ps(_mm256_load_ps(xj + 8 * k + 8), hb, acc[j][a + 1]);
            }
        }
    }
    constexpr std::size_t k = vectors - 2;
    const __m256 ha = _mm256_load_ps(h + 8 * k);
    const __m256 hb = _mm256_load_ps(h + 8 * k + 8);
#pragma GCC unroll 4
    for (std::size_t j = 0; j < G; ++j) {
        const float* xj = x + static_cast<std::ptrdiff_t>(j) * x_stride;
        acc[j][k % 4] = _mm256_fmadd_ps(_mm256_and_ps(_mm256_load_ps(xj + 8 * k), m.last0), ha, acc[j][k % 4]);
        acc[j][k % 4 + 1] = _mm256_fmadd_ps(_mm256_and_ps(_mm256_load_ps(xj + 8 * k + 8), m.last1), hb,
                                            acc[j][k % 4 + 1]);
        const __m256 s = _mm256_add_ps(_mm256_add_ps(acc[j][0], acc[j][2]), _mm256_add_ps(acc[j][1], acc[j][3]));
        const __m128 q = _mm_add_ps(_mm256_castps256_ps128(s), _mm256_extractf128_ps(s, 1));
        const __m128 d = _mm_add_ps(q, _mm_movehl_ps(q, q));
        out[static_cast<std::ptrdiff_t>(j) * out_stride] = _mm_cvtss_f32(_mm_add_ss(d, _mm_movehdup_ps(d)));
    }
}

__attribute__((target("avx2,fma"))) void aligned_avx2(const float* h, std::size_t lead, std::size_t taps,
                                                      const float* x, std::ptrdiff_t x_stride, std::size_t count,
                                                      float* out, std::ptrdiff_t out_stride) {
    const int end = static_cast<int>(lead + taps) - static_cast<int>(WINDOW - LINE);
    const AvxMasks m{
        .first0 = lanes_from(static_cast<int>(lead)),
        .first1 = lanes_from(static_cast<int>(lead) - 8),
        .last0 = lanes_below(end),
        .last1 = lanes_below(end - 8),
    };
    constexpr std::size_t G = 3;
    std::size_t j = 0;
    for (; j + G <= count; j += G) {
        aligned_group_avx2<G>(h, m, x + static_cast<std::ptrdiff_t>(j) * x_stride, x_stride,
                              out + static_cast<std::ptrdiff_t>(j) * out_stride, out_stride);
    }
    for (; j < count; ++j) {
        aligned_group_avx2<1>(h, m, x + static_cast<std::ptrdiff_t>(j) * x_stride, x_stride,
                              out + static_cast<std::ptrdiff_t>(j) * out_stride, out_stride);
    }
}

// GCC 12's AVX-512 headers trip -Wuninitialized on their own placeholder operands.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#ifndef __clang__  // a g++-only warning; clang refuses to silence what it does not know
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

// AVX-512: one output's two accumulators, of sixteen lanes each (eight products a lane, as
// with AVX2).
struct Acc2 {
    __m512 even;
    __m512 odd;
};

__attribute__((target("avx512f,avx2,fma"), always_inline)) inline void step512(const float* x, const float* h,
                                                                               std::size_t i, Acc2& acc) {
    acc.even = _mm512_fmadd_ps(_mm512_loadu_ps(x + i), _mm512_loadu_ps(h + i), acc.even);
    acc.odd = _mm512_fmadd_ps(_mm512_loadu_ps(x + i + 16), _mm512_loadu_ps(h + i + 16), acc.odd);
}

// The two accumulators added, and the halves of the sum.
__attribute__((target("avx512f,avx2,fma"), always_inline)) inline __m256 fold(const Acc2& a) {
    const __m512 v = _mm512_add_ps(a.even, a.odd);
    return _mm256_add_ps(_mm512_castps512_ps256(v), _mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(v), 1)));
}

// Six outputs × two accumulators: twelve FMA chains in 32 registers.
__attribute__((target("avx512f,avx2,fma"))) void dot6_avx512(const float* const* x, const float* const* h,
                                                             std::size_t n, float* out) {
    Acc2 a0{_mm512_setzero_ps(), _mm512_setzero_ps()};
    Acc2 a1 = a0;
    Acc2 a2 = a0;
    Acc2 a3 = a0;
    Acc2 a4 = a0;
    Acc2 a5 = a0;
    for (std::size_t i = 0; i < n; i += DOT_STEP) {
        step512(x[0], h[0], i, a0);
        step512(x[1], h[1], i, a1);
        step512(x[2], h[2], i, a2);
        step512(x[3], h[3], i, a3);
        step512(x[4], h[4], i, a4);
        step512(x[5], h[5], i, a5);
    }
    alignas(16) std::array<float, 8> sums;
    store_sums(fold(a0), fold(a1), fold(a2), fold(a3), sums.data());
    store_sums(fold(a4), fold(a5), _mm256_setzero_ps(), _mm256_setzero_ps(), sums.data() + 4);
    std::copy_n(sums.begin(), 6, out);
}

// AVX-512: the row's 17 vectors stay in registers for all the outputs; each output has two
// accumulators (every lane sums eight or nine products) and G outputs run side by side. Each
// output's two accumulators are added into totals[j].
template <std::size_t G>
__attribute__((target("avx512f,avx2,fma"), always_inline)) inline void aligned_group_avx512(
    const __m512 (&row)[WINDOW_LINES], __mmask16 first, __mmask16 last, const float* x, std::ptrdiff_t x_stride,
    __m512* totals) {
    __m512 even[G];
    __m512 odd[G];
#pragma GCC unroll 8
    for (std::size_t j = 0; j < G; ++j) {
        const float* xj = x + static_cast<std::ptrdiff_t>(j) * x_stride;
        even[j] = _mm512_maskz_mul_ps(first, _mm512_load_ps(xj), row[0]);
        odd[j] = _mm512_mul_ps(_mm512_load_ps(xj + LINE), row[1]);
    }
#pragma GCC unroll 16
    for (std::size_t k = 2; k < WINDOW_LINES - 1; ++k) {
#pragma GCC unroll 8
        for (std::size_t j = 0; j < G; ++j) {
            const float* xj = x + static_cast<std::ptrdiff_t>(j) * x_stride;
            if (k % 2 == 0) {
                even[j] = _mm512_fmadd_ps(_mm512_load_ps(xj + LINE * k), row[k], even[j]);
            } else {
                odd[j] = _mm512_fmadd_ps(_mm512_load_ps(xj + LINE * k), row[k], odd[j]);
            }
        }
    }
    constexpr std::size_t k = WINDOW_LINES - 1;
    static_assert(k % 2 == 0);
#pragma GCC unroll 8
    for (std::size_t j = 0; j < G; ++j) {
        const float* xj = x + static_cast<std::ptrdiff_t>(j) * x_stride;
        even[j] = _mm512_mask3_fmadd_ps(_mm512_load_ps(xj + LINE * k), row[k], even[j], last);
        totals[j] = _mm512_add_ps(even[j], odd[j]);
    }
}

// Four outputs side by side: eight FMA chains, enough to keep the FMA unit busy.
__attribute__((target("avx512f,avx2,fma"))) void aligned_avx512(const float* h, std::size_t lead, std::size_t taps,
                                                                const float* x, std::ptrdiff_t x_stride,
                                                                std::size_t count, float* out, std::ptrdiff_t out_stride) {
    __m512 row[WINDOW_LINES];
#pragma GCC unroll 17
    for (std::size_t k = 0; k < WINDOW_LINES; ++k) {
        row[k] = _mm512_load_ps(h + LINE * k);
    }
    const auto first = static_cast<__mmask16>(0xFFFFU << lead);
    const auto last = static_cast<__mmask16>((1U << (lead + taps - (WINDOW - LINE))) - 1U);
    constexpr std::size_t G = 4;
    __m512 totals[G];
    std::size_t j = 0;
    for (; j + G <= count; j += G) {
        aligned_group_avx512<G>(row, first, last, x + static_cast<std::ptrdiff_t>(j) * x_stride, x_stride, totals);
#pragma GCC unroll 4
        for (std::size_t i = 0; i < G; ++i) {
            out[static_cast<std::ptrdiff_t>(j + i) * out_stride] = _mm512_reduce_add_ps(totals[i]);
        }
    }
    // What is left side by side too (each output still summed the same way).
    const std::size_t left = count - j;
    x += static_cast<std::ptrdiff_t>(j) * x_stride;
    out += static_cast<std::ptrdiff_t>(j) * out_stride;
    if (left == 3) {
        aligned_group_avx512<3>(row, first, last, x, x_stride, totals);
    } else if (left == 2) {
        aligned_group_avx512<2>(row, first, last, x, x_stride, totals);
    } else if (left == 1) {
        aligned_group_avx512<1>(row, first, last, x, x_stride, totals);
    }
    for (std::size_t i = 0; i < left; ++i) {
        out[static_cast<std::ptrdiff_t>(i) * out_stride] = _mm512_reduce_add_ps(totals[i]);
    }
}

#pragma GCC diagnostic pop

bool cpu_has_avx2_fma() { return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma"); }
bool cpu_has_avx512() { return cpu_has_avx2_fma() && __builtin_cpu_supports("avx512f"); }
#endif

struct Kernels {
    DotBatch direct;  // a filter per output
    AlignedRun aligned;
};

enum class Width { Widest, Avx2, Portable };

// Chosen once for the process: the same machine always gives the same samples.
const Kernels& kernels(Width width = Width::Widest) {
    static const std::array<Kernels, 3> chosen = [] {
        const Kernels portable{.direct = in_groups<1, dot_portable>, .aligned = aligned_portable};
        std::array<Kernels, 3> k{portable, portable, portable};
#if defined(__x86_64__)
        if (cpu_has_avx2_fma()) {
            k[0] = k[1] = Kernels{.direct = in_groups<3, dot3_avx2>, .aligned = aligned_avx2};
        }
        if (cpu_has_avx512()) {
            k[0] = Kernels{.direct = in_groups<6, dot6_avx512>, .aligned = aligned_avx512};
        }
#endif
        return k;
    }();
    return chosen[static_cast<std::size_t>(width)];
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

// A float array whose part from the returned offset on is 64-byte aligned and `count` long.
std::size_t assign_aligned(std::vector<float>& v, std::size_t count) {
    v.assign(count + LINE, 0.0F);
    const std::size_t misaligned = (reinterpret_cast<std::uintptr_t>(v.data()) / sizeof(float)) % LINE;
    return misaligned == 0 ? 0 : LINE - misaligned;
}

std::int64_t floor_to_line(std::int64_t frame) {
    return floor_div(frame, static_cast<std::int64_t>(LINE)) * static_cast<std::int64_t>(LINE);
}

// The phase's two tabulated filters mixed by its fraction, as one of SINC_LEN + 1 taps.
std::array<float, SincConverter::SINC_LEN + 1> folded_filter(const std::vector<float>& sincs, std::int64_t phase,
                                                             std::int64_t phases) {
    constexpr std::size_t len = SincConverter::SINC_LEN;
    const Taps t = taps_at(phase, phases);
    const float* first = sincs.data() + t.row * len;
    const float* second = sincs.data() + t.next_row * len;
    const auto shift = static_cast<std::size_t>(t.shift);
    std::array<float, len + 1> h{};
    for (std::size_t k = 0; k < len + 1; ++k) {
        const double a = k < len ? first[k] : 0.0;
        const double b = (k >= shift && k - shift < len) ? second[k - shift] : 0.0;
        h[k] = static_cast<float>(a + t.frac * (b - a));
    }
    return h;
}

// The aligned form's rows for `phases` phases, outputs `step` / `phases` frames apart, the first
// at `first_position` / `phases`.
void build_aligned_rows(SincTables& tables, std::int64_t phases, std::int64_t step, std::int64_t first_position) {
    std::vector<std::array<float, SincConverter::SINC_LEN + 1>> folded;
    folded.reserve(static_cast<std::size_t>(phases));
    bool last_tap_used = false;
    for (std::int64_t r = 0; r < phases; ++r) {
        folded.push_back(folded_filter(tables.sincs, r, phases));
        last_tap_used = last_tap_used || folded.back()[SincConverter::SINC_LEN] != 0.0F;
    }
    tables.taps = SincConverter::SINC_LEN + (last_tap_used ? 1 : 0);

    // Outputs `group` apart have the same phase and alignment when group × step frames are a
    // whole number of lines; where that makes too many rows or too long a group, every group of
    // one phase cycle is copied to an aligned place instead.
    const auto line = static_cast<std::int64_t>(LINE);
    const std::int64_t group = line / std::gcd(step, line);
    tables.in_place = group * phases <= static_cast<std::int64_t>(SincConverter::MAX_PHASE_TABLES) &&
                      group * step <= MAX_IN_PLACE_GROUP;
    const std::int64_t outputs = tables.in_place ? group * phases : phases;
    tables.group_outputs = static_cast<std::size_t>(outputs);
    tables.group_frames = outputs * step / phases;
    tables.origin = floor_to_line(floor_div(first_position, phases));

    const std::size_t lead = assign_aligned(tables.row_storage, tables.group_outputs * WINDOW);
    float* rows = tables.row_storage.data() + lead;
    tables.offsets.resize(tables.group_outputs);
    tables.leads.resize(tables.group_outputs);
    for (std::int64_t v = 0; v < outputs; ++v) {
        const std::int64_t position = first_position + v * step;
        const std::int64_t index = floor_div(position, phases);
        const std::int64_t phase = position - index * phases;
        const std::int64_t from_origin = index - tables.origin;
        const auto u = static_cast<std::size_t>(v);
        tables.offsets[u] = static_cast<std::uint32_t>(floor_to_line(from_origin));
        tables.leads[u] = static_cast<std::uint8_t>(from_origin - floor_to_line(from_origin));
        std::copy_n(folded[static_cast<std::size_t>(phase)].begin(), tables.taps, rows + u * WINDOW + tables.leads[u]);
    }
    tables.rows = rows;
    const std::size_t reach = tables.offsets.back() + WINDOW;
    tables.group_stride = (reach + LINE - 1) / LINE * LINE;
}

// The tables for a pair of rates, built on first use and kept. A handful of rate pairs ever
// occur (the microphones' rates); past MAX_KEPT the oldest is let go, converters holding it keep
// their share.
std::shared_ptr<const SincTables> tables_for(std::uint32_t input_rate, std::uint32_t output_rate, bool aligned) {
    struct Kept {
        std::uint32_t input_rate;
        std::uint32_t output_rate;
        bool aligned;
        std::shared_ptr<const SincTables> tables;
    };
    constexpr std::size_t MAX_KEPT = 8;
    static std::mutex mutex;
    static std::vector<Kept> kept;

    const std::lock_guard lock(mutex);
    for (const Kept& k : kept) {
        if (k.input_rate == input_rate && k.output_rate == output_rate && k.aligned == aligned) {
            return k.tables;
        }
    }
    const double ratio = static_cast<double>(output_rate) / static_cast<double>(input_rate);
    auto tables = std::make_shared<SincTables>();
    tables->sincs = make_sincs(ratio >= 1.0 ? SincConverter::CUTOFF : SincConverter::CUTOFF * ratio);
    if (aligned) {
        const std::uint32_t common = std::gcd(input_rate, output_rate);
        const auto phases = static_cast<std::int64_t>(output_rate / common);
        const auto step = static_cast<std::int64_t>(input_rate / common);
        // The first output lies half a filter before the first frame, then one step on.
        build_aligned_rows(*tables, phases, step,
                           -static_cast<std::int64_t>(SincConverter::SINC_LEN / 2) * phases + step);
        // The direct form's table is not needed any more.
        tables->sincs.clear();
        tables->sincs.shrink_to_fit();
    }
    if (kept.size() == MAX_KEPT) {
        kept.erase(kept.begin());
    }
    kept.push_back(Kept{.input_rate = input_rate, .output_rate = output_rate, .aligned = aligned, .tables = tables});
    return tables;
}

}  // namespace

CoreResult<SincConverter> SincConverter::create(std::uint32_t input_rate, std::uint32_t output_rate, Kernel kernel) {
    if (input_rate == 0 || output_rate == 0) {
        return std::unexpected(CoreError::audio(
            fmt::format("la razón de conversión no es positiva ({} Hz → {} Hz)", input_rate, output_rate)));
    }
    // Further down, a chunk would hold too few frames for the filter's reach, and outputs would
    // read before the start of the buffer. No sound device comes near.
    if (input_rate / output_rate >= MAX_DOWN_RATIO) {
        return std::unexpected(CoreError::audio(
            fmt::format("la razón de conversión no es admitida ({} Hz → {} Hz)", input_rate, output_rate)));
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

    conv.kernel_ = kernel;
    conv.tables_ = tables_for(input_rate, output_rate, kernel != Kernel::Direct && conv.phase_count_ <= MAX_PHASE_TABLES);
    conv.buffer_lead_ = assign_aligned(conv.buffer_, BUFFER_FRAMES);

    if (conv.uses_phase_tables()) {
        // A block of chunks shares each row between the outputs of all its chunks.
        conv.block_chunks_ = BUFFER_CHUNKS;
        const SincTables& tables = *conv.tables_;
        if (!tables.in_place) {
            const auto per_chunk = static_cast<std::size_t>(
                (static_cast<std::int64_t>(CHUNK_FRAMES) * phases + conv.step_ - 1) / conv.step_ + 1);
            const std::size_t groups = conv.block_chunks_ * per_chunk / tables.group_outputs + 2;
            conv.groups_lead_ = assign_aligned(conv.groups_, groups * tables.group_stride);
        }
    }
    return conv;
}

bool SincConverter::uses_phase_tables() const { return !tables_->row_storage.empty(); }

CoreResult<void> SincConverter::process_chunk(std::span<const float> frames, std::vector<float>& out) {
    if (frames.size() != CHUNK_FRAMES) {
        return std::unexpected(
            CoreError::audio(fmt::format("se esperaban {} muestras y llegaron {}", CHUNK_FRAMES, frames.size())));
    }
    float* chunk = next_chunks(1);
    std::copy(frames.begin(), frames.end(), chunk);
    run(out, 1);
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
        run(out, count);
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
    run(out, 1);
    return {};
}

float* SincConverter::next_chunks(std::size_t count) {
    float* frames = buffer();
    // The first chunk goes right after a silent history.
    std::size_t start = chunk_start_ == 0 ? HISTORY : chunk_start_ + CHUNK_FRAMES;
    if (start + count * CHUNK_FRAMES + PADDING > BUFFER_FRAMES) {
        // The history of the next chunk goes back to the front.
        std::copy_n(frames + (start - HISTORY), HISTORY, frames);
        start = HISTORY;
    }
    // What a window reads past the last chunk is silence, as for the last chunk of all.
    std::fill_n(frames + start + count * CHUNK_FRAMES, PADDING, 0.0F);
    chunk_start_ = start + (count - 1) * CHUNK_FRAMES;
    return frames + start;
}

void SincConverter::run(std::vector<float>& out, std::size_t count) {
    if (uses_phase_tables()) {
        run_aligned(out, count);
    } else {
        run_direct(out);  // one chunk at a time (block_chunks_ is 1)
    }
    chunks_ += count;
}

void SincConverter::run_aligned(std::vector<float>& out, std::size_t count) {
    const SincTables& tables = *tables_;
    const auto phases = static_cast<std::int64_t>(phase_count_);
    const std::int64_t limit = end_index_ * phases;
    // The outputs each chunk completes: those whose position, before its step, is below the limit.
    std::uint64_t made = 0;
    for (std::size_t c = 0; c < count; ++c) {
        if (position_ < limit) {
            const std::int64_t n = (limit - position_ + step_ - 1) / step_;
            position_ += n * step_;
            made += static_cast<std::uint64_t>(n);
        }
        position_ -= static_cast<std::int64_t>(CHUNK_FRAMES) * phases;
    }
    const std::size_t first = out.size();
    out.resize(first + made);
    if (made == 0) {
        return;
    }
    float* dest = out.data() + first;
    const std::uint64_t n0 = produced_;
    const std::uint64_t n1 = produced_ + made;
    produced_ = n1;

    // Input frame f lies at frames[f - frame_zero].
    const float* frames = buffer();
    const auto block_start = static_cast<std::int64_t>(chunk_start_ - (count - 1) * CHUNK_FRAMES);
    const std::int64_t frame_zero = static_cast<std::int64_t>(chunks_ * CHUNK_FRAMES) - block_start;
    const std::uint64_t per_group = tables.group_outputs;
    const std::uint64_t group_first = n0 / per_group;
    const std::uint64_t group_last = (n1 - 1) / per_group;
    const auto group_at = [&](std::uint64_t g) {
        return tables.origin + static_cast<std::int64_t>(g) * tables.group_frames - frame_zero;
    };

    // Groups that are not aligned where they lie: the frames this call's outputs read, each
    // group to an aligned place.
    float* copies = groups_.data() + groups_lead_;
    if (!tables.in_place) {
        for (std::uint64_t g = group_first; g <= group_last; ++g) {
            const std::uint32_t from = tables.offsets[g == group_first ? n0 % per_group : 0];
            const std::uint32_t to = tables.offsets[g == group_last ? (n1 - 1) % per_group : per_group - 1] + WINDOW;
            std::copy_n(frames + group_at(g) + from, to - from, copies + (g - group_first) * tables.group_stride + from);
        }
    }

    const AlignedRun aligned = kernels(kernel_ == Kernel::Avx2       ? Width::Avx2
                                       : kernel_ == Kernel::Portable ? Width::Portable
                                                                     : Width::Widest)
                                   .aligned;
    for (std::uint64_t v = 0; v < per_group; ++v) {
        // This position's outputs in [n0, n1): those of groups lo .. hi-1.
        const std::uint64_t lo = n0 > v ? (n0 - v + per_group - 1) / per_group : 0;
        const std::uint64_t hi = n1 > v ? (n1 - v + per_group - 1) / per_group : 0;
        if (hi <= lo) {
            continue;
        }
        const float* x = tables.in_place ? frames + group_at(lo) + tables.offsets[v]
                                         : copies + (lo - group_first) * tables.group_stride + tables.offsets[v];
        const std::ptrdiff_t x_stride = tables.in_place ? tables.group_frames
                                                        : static_cast<std::ptrdiff_t>(tables.group_stride);
        aligned(tables.rows + v * WINDOW, tables.leads[v], tables.taps, x, x_stride, hi - lo,
                dest + (lo * per_group + v - n0), static_cast<std::ptrdiff_t>(per_group));
    }
}

void SincConverter::run_direct(std::vector<float>& out) {
    const auto phases = static_cast<std::int64_t>(phase_count_);
    const std::int64_t limit = end_index_ * phases;
    // At most this many outputs: the positions from position_ to limit, one step apart.
    const std::size_t most = limit > position_ ? static_cast<std::size_t>((limit - position_) / step_ + 1) : 0;
    const std::size_t first = out.size();
    out.resize(first + most);
    float* dest = out.data() + first;
    const float* frames = buffer() + chunk_start_;  // frame 0 of the chunk; history lies before it
    const SincTables& tables = *tables_;
    std::array<const float*, BATCH> x{};
    std::array<const float*, BATCH> h{};
    std::array<float, BATCH> sums{};

    // Each output is the mix of two tabulated filters' dot products, taken side by side.
    std::size_t produced = 0;
    std::int64_t position = position_;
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
        kernels().direct(x.data(), h.data(), 2 * count, SINC_LEN, sums.data());
        for (std::size_t j = 0; j < count; ++j) {
            const float y0 = sums[2 * j];
            const float y1 = sums[2 * j + 1];
            dest[produced++] = y0 + static_cast<float>(fracs[j]) * (y1 - y0);
        }
    }
    out.resize(first + produced);
    position_ = position - static_cast<std::int64_t>(CHUNK_FRAMES) * phases;
}

}  // namespace sonvar
