#include "core/audio/resample.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>
#include <ostream>
#include <span>
#include <vector>

#include "core/audio/sinc_converter.h"

namespace sonvar {
namespace {

std::vector<float> tone(double hz, std::uint32_t rate, std::size_t n, double amplitude = 0.5) {
    std::vector<float> out(n);
    for (std::size_t i = 0; i < n; ++i) {
        out[i] = static_cast<float>(amplitude * std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(i) / rate));
    }
    return out;
}

double rms(std::span<const float> v) {
    double sum = 0.0;
    for (float x : v) {
        sum += static_cast<double>(x) * x;
    }
    return v.empty() ? 0.0 : std::sqrt(sum / static_cast<double>(v.size()));
}

// A capture that has stopped recording and holds `samples` at `rate`.
CaptureHandle stopped_capture(std::vector<float> samples, std::uint32_t rate) {
    auto shared = std::make_shared<CaptureShared>(0);
    shared->samples = std::move(samples);
    return CaptureHandle(std::move(shared), nullptr, rate, 1);
}

struct SizeCase {
    std::size_t input;
    std::size_t output;    // everything the converter yields, the converted silence of the
                           // zero-filled last chunk and the flush included
    std::size_t reserved;  // ⌊n × 16000 / 48000⌋ + 1024
};

void PrintTo(const SizeCase& c, std::ostream* os) { *os << c.input << " samples"; }

class ResampleSizes : public ::testing::TestWithParam<SizeCase> {};

// At 48 kHz every chunk of 1024 frames yields 341 or 342 outputs; the first chunk 128 frames'
// worth fewer, as the filter's delay is taken out. 48,000 samples: 46 whole chunks, one of 896
// zero-filled, and the flush (48 calls), so about 16,384 less 43.
TEST_P(ResampleSizes, At48kHz) {
    const SizeCase& c = GetParam();
    auto clip = stop_and_resample(stopped_capture(std::vector<float>(c.input, 0.25F), 48000));
    ASSERT_TRUE(clip.has_value());
    EXPECT_EQ(clip->sample_rate, 16000U);
    EXPECT_EQ(clip->samples.size(), c.output);
    EXPECT_EQ(clip->samples.capacity(), c.reserved);
}

INSTANTIATE_TEST_SUITE_P(Examples, ResampleSizes,
                         ::testing::Values(SizeCase{48000, 16340, 17024},  // 1 s → 1.021 s
                                           SizeCase{4800, 2004, 2624},     // 0.1 s → 0.125 s
                                           SizeCase{17760, 6442, 6944},    // 0.37 s → 0.403 s
                                           SizeCase{2048, 980, 1706},      // two whole chunks, then the flush
                                           SizeCase{1, 639, 1024}));       // a zero-filled chunk and the flush

TEST(Resample, ShortSpeechPassesTheMinimumDuration) {
    auto clip = resample_to_16k(std::vector<float>(17760, 0.1F), 48000);
    ASSERT_TRUE(clip.has_value());
    EXPECT_GE(clip->seconds(), 0.4F);
}

TEST(Resample, SixteenKilohertzPassesThroughUnchanged) {
    std::vector<float> samples = tone(440.0, 16000, 5000);
    const std::vector<float> expected = samples;
    const float* data = samples.data();
    auto clip = stop_and_resample(stopped_capture(std::move(samples), 16000));
    ASSERT_TRUE(clip.has_value());
    EXPECT_EQ(clip->sample_rate, 16000U);
    EXPECT_EQ(clip->samples, expected);
    EXPECT_EQ(clip->samples.data(), data);  // moved, not copied
}

TEST(Resample, NoSamplesGiveAnEmptyClip) {
    for (std::uint32_t rate : {48000U, 16000U, 0U}) {
        auto clip = stop_and_resample(stopped_capture({}, rate));
        ASSERT_TRUE(clip.has_value());
        EXPECT_TRUE(clip->samples.empty());
        EXPECT_EQ(clip->sample_rate, 16000U);
    }
}

TEST(Resample, ConverterRefusesARatioThatIsNotPositive) {
    auto clip = resample_to_16k(std::vector<float>(100, 0.1F), 0);
    ASSERT_FALSE(clip.has_value());
    EXPECT_EQ(clip.error().kind(), CoreErrorKind::Audio);
    EXPECT_TRUE(clip.error().message().starts_with("no se pudo crear el resampler: ")) << clip.error().message();
}

// Far enough down, the filter would reach before the converter's buffer.
TEST(SincConverter, RefusesInputRatesTheFilterCannotReach) {
    constexpr std::uint32_t top = SincConverter::MAX_DOWN_RATIO * 16000;
    const auto refused = SincConverter::create(top, 16000);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(), "la razón de conversión no es admitida (1024000 Hz → 16000 Hz)");
    ASSERT_FALSE(SincConverter::create(std::numeric_limits<std::uint32_t>::max(), 16000).has_value());

    // The highest rate taken still converts: a second in, a second out (and the flush).
    const auto clip = resample_to_16k(std::vector<float>(top - 1, 0.25F), top - 1);
    ASSERT_TRUE(clip.has_value()) << clip.error().message();
    ASSERT_GE(clip->samples.size(), 16000U);
    EXPECT_NEAR(clip->samples[8000], 0.25F, 1e-3F);
}

TEST(SincConverter, RatioAndPhasesFollowTheRates) {
    auto c441 = SincConverter::create(44100, 16000);
    ASSERT_TRUE(c441.has_value());
    EXPECT_NEAR(c441->ratio(), 0.3628, 1e-4);
    EXPECT_EQ(c441->phase_count(), 160U);
    EXPECT_TRUE(c441->uses_phase_tables());

    auto c48 = SincConverter::create(48000, 16000);
    ASSERT_TRUE(c48.has_value());
    EXPECT_EQ(c48->phase_count(), 1U);

    // An odd rate has too many phases for tables and uses the direct form.
    auto odd = SincConverter::create(44101, 16000);
    ASSERT_TRUE(odd.has_value());
    EXPECT_EQ(odd->phase_count(), 16000U);
    EXPECT_FALSE(odd->uses_phase_tables());
}

TEST(SincConverter, ChunksMustHaveTheirSize) {
    auto conv = SincConverter::create(48000, 16000);
    ASSERT_TRUE(conv.has_value());
    std::vector<float> out;
    EXPECT_FALSE(conv->process_chunk(std::vector<float>(1023, 0.0F), out).has_value());
    EXPECT_FALSE(conv->process_partial(std::vector<float>(1024, 0.0F), out).has_value());
    EXPECT_TRUE(conv->process_chunk(std::vector<float>(1024, 0.0F), out).has_value());
    EXPECT_TRUE(conv->process_partial({}, out).has_value());
}

class ResampleQuality : public ::testing::TestWithParam<std::uint32_t> {};

// The pass band keeps tones as they are: a 1 kHz tone comes out at 1 kHz (its zero crossings)
// and at its level.
TEST_P(ResampleQuality, ToneKeepsItsFrequencyAndLevel) {
    const std::uint32_t rate = GetParam();
    auto clip = resample_to_16k(tone(1000.0, rate, rate * 2), rate);
    ASSERT_TRUE(clip.has_value());
    // One second from the middle, away from the edges.
    const std::span<const float> middle = std::span<const float>(clip->samples).subspan(8000, 16000);
    int crossings = 0;
    for (std::size_t i = 1; i < middle.size(); ++i) {
        crossings += (middle[i - 1] < 0.0F) != (middle[i] < 0.0F) ? 1 : 0;
    }
    EXPECT_NEAR(crossings, 2000, 2);
    EXPECT_NEAR(20.0 * std::log10(rms(middle) / (0.5 / std::sqrt(2.0))), 0.0, 0.05);

    // The filter's delay is taken out: the tone keeps its place in time to within one output
    // sample (its phase against an ideal 1 kHz sine at 16 kHz).
    double in_phase = 0.0;
    double quadrature = 0.0;
    for (std::size_t i = 8000; i < 24000; ++i) {
        const double t = 2.0 * std::numbers::pi * 1000.0 * static_cast<double>(i) / 16000.0;
        in_phase += clip->samples[i] * std::sin(t);
        quadrature += clip->samples[i] * std::cos(t);
    }
    const double shift_seconds = std::atan2(quadrature, in_phase) / (2.0 * std::numbers::pi * 1000.0);
    EXPECT_LT(std::abs(shift_seconds), 1.0 / 16000.0) << shift_seconds;
}

INSTANTIATE_TEST_SUITE_P(Rates, ResampleQuality, ::testing::Values(48000U, 44100U, 22050U, 96000U, 44101U, 8000U));

struct StopBandCase {
    std::uint32_t rate;
    double from_hz;  // where the transition band has ended
};

void PrintTo(const StopBandCase& c, std::ostream* os) { *os << c.rate << " Hz"; }

class ResampleStopBand : public ::testing::TestWithParam<StopBandCase> {};

// Above the new Nyquist frequency (8 kHz) the 256-tap filter's transition band is about a 48th
// of the input rate wide: it ends near 9 kHz for 48 kHz input and near 10.5 kHz for 96 kHz.
// From there on every tone is attenuated by at least 140 dB (measured: 144 to 157 dB).
TEST_P(ResampleStopBand, IsAttenuatedBy140dB) {
    const StopBandCase& c = GetParam();
    for (double hz = c.from_hz; hz < c.rate / 2.0; hz += 1500.0) {
        auto in = tone(hz, c.rate, c.rate * 2);
        auto clip = resample_to_16k(in, c.rate);
        ASSERT_TRUE(clip.has_value());
        const double gain = rms(std::span<const float>(clip->samples).subspan(2000, 28000)) / rms(in);
        EXPECT_LT(20.0 * std::log10(gain), -140.0) << hz << " Hz at " << c.rate << " Hz";
    }
}

INSTANTIATE_TEST_SUITE_P(Rates, ResampleStopBand,
                         ::testing::Values(StopBandCase{48000, 9000.0}, StopBandCase{44100, 9000.0},
                                           StopBandCase{22050, 9000.0}, StopBandCase{32000, 8500.0},
                                           StopBandCase{96000, 10500.0}, StopBandCase{44101, 9000.0}));

constexpr std::array<SincConverter::Kernel, 3> FOLDED_KERNELS = {
    SincConverter::Kernel::Automatic, SincConverter::Kernel::Avx2, SincConverter::Kernel::Portable};

const char* kernel_name(SincConverter::Kernel kernel) {
    switch (kernel) {
        case SincConverter::Kernel::Automatic: return "widest vectors";
        case SincConverter::Kernel::Direct: return "direct form";
        case SincConverter::Kernel::Avx2: return "AVX2";
        case SincConverter::Kernel::Portable: return "portable";
    }
    return "?";
}

// Converts `in` chunk by chunk (a short last one zero-filled), then flushes.
std::vector<float> convert_chunk_by_chunk(SincConverter& conv, std::span<const float> in) {
    std::vector<float> out;
    std::size_t done = 0;
    for (; done + SincConverter::CHUNK_FRAMES <= in.size(); done += SincConverter::CHUNK_FRAMES) {
        EXPECT_TRUE(conv.process_chunk(in.subspan(done, SincConverter::CHUNK_FRAMES), out).has_value());
    }
    if (done < in.size()) {
        EXPECT_TRUE(conv.process_partial(in.subspan(done), out).has_value());
    }
    EXPECT_TRUE(conv.process_partial({}, out).has_value());
    return out;
}

// The per-phase folded filters are an exact rearrangement of the direct form (two tabulated
// filters, mixed), on vectors of every width: only float rounding may differ.
class PhaseTables : public ::testing::TestWithParam<std::uint32_t> {};

TEST_P(PhaseTables, MatchTheDirectForm) {
    const std::uint32_t rate = GetParam();
    std::vector<float> in = tone(440.0, rate, rate * 2 + 333);
    for (std::size_t i = 0; i < in.size(); ++i) {
        in[i] += 0.4F * static_cast<float>(std::sin(0.37 * static_cast<double>(i) + 0.001 * static_cast<double>(i % 97)));
    }
    auto direct = SincConverter::create(rate, 16000, SincConverter::Kernel::Direct);
    ASSERT_TRUE(direct.has_value());
    ASSERT_FALSE(direct->uses_phase_tables());
    const std::vector<float> b = convert_chunk_by_chunk(*direct, in);

    for (const SincConverter::Kernel kernel : FOLDED_KERNELS) {
        SCOPED_TRACE(kernel_name(kernel));
        auto fast = SincConverter::create(rate, 16000, kernel);
        ASSERT_TRUE(fast.has_value());
        ASSERT_TRUE(fast->uses_phase_tables());
        const std::vector<float> a = convert_chunk_by_chunk(*fast, in);
        ASSERT_EQ(a.size(), b.size());
        double worst = 0.0;
        for (std::size_t i = 0; i < a.size(); ++i) {
            worst = std::max(worst, std::abs(static_cast<double>(a[i]) - b[i]));
        }
        EXPECT_LT(worst, 1e-6);
    }
}

INSTANTIATE_TEST_SUITE_P(Rates, PhaseTables, ::testing::Values(48000U, 44100U, 22050U, 11025U, 8000U, 96000U));

// Chunks converted several at a time (filter by filter across them) give exactly what they give
// one at a time, for any number of chunks in a call.
class ChunksTogether : public ::testing::TestWithParam<std::uint32_t> {};

TEST_P(ChunksTogether, EqualChunksOneByOne) {
    const std::uint32_t rate = GetParam();
    constexpr std::size_t chunk = SincConverter::CHUNK_FRAMES;
    std::vector<float> in = tone(440.0, rate, 37 * chunk);
    for (std::size_t i = 0; i < in.size(); ++i) {
        in[i] += 0.3F * static_cast<float>(std::sin(0.91 * static_cast<double>(i)));
    }
    for (const SincConverter::Kernel kernel : FOLDED_KERNELS) {
        SCOPED_TRACE(kernel_name(kernel));
        auto one_by_one = SincConverter::create(rate, 16000, kernel);
        auto together = SincConverter::create(rate, 16000, kernel);
        ASSERT_TRUE(one_by_one.has_value() && together.has_value());
        std::vector<float> a;
        std::vector<float> b;
        const std::span<const float> input(in);
        for (std::size_t done = 0; done < in.size(); done += chunk) {
            ASSERT_TRUE(one_by_one->process_chunk(input.subspan(done, chunk), a).has_value());
        }
        // Calls of 1, 2, ... chunks: blocks of every size, and the buffer wrapping around between them.
        std::size_t done = 0;
        for (std::size_t count = 1; done < in.size(); ++count) {
            const std::size_t take = std::min(count * chunk, in.size() - done);
            ASSERT_TRUE(together->process_chunks(input.subspan(done, take), b).has_value());
            done += take;
        }
        ASSERT_TRUE(one_by_one->process_partial({}, a).has_value());
        ASSERT_TRUE(together->process_partial({}, b).has_value());
        ASSERT_EQ(a.size(), b.size());
        EXPECT_TRUE(a == b);

        EXPECT_FALSE(together->process_chunks(input.first(chunk + 1), b).has_value());
    }
}

// A frame only ever enters the outputs whose filter covers it, even where an output reads a
// little past its taps to stay aligned and that lies in the next chunk: an infinite sample just
// after a chunk boundary spoils one run of outputs, the filter's length long, the same whether
// the chunks come one at a time or together.
TEST_P(ChunksTogether, AFrameReachesOnlyTheOutputsItsFilterCovers) {
    const std::uint32_t rate = GetParam();
    constexpr std::size_t chunk = SincConverter::CHUNK_FRAMES;
    const std::size_t reach = (257 * 16000 + rate - 1) / rate + 1;
    for (const std::size_t at : {5 * chunk, 5 * chunk + 3, 5 * chunk + 14, 6 * chunk - 1}) {
        std::vector<float> in = tone(440.0, rate, 12 * chunk);
        in[at] = std::numeric_limits<float>::infinity();
        for (const SincConverter::Kernel kernel : FOLDED_KERNELS) {
            SCOPED_TRACE(::testing::Message() << kernel_name(kernel) << ", frame " << at);
            auto one_by_one = SincConverter::create(rate, 16000, kernel);
            auto together = SincConverter::create(rate, 16000, kernel);
            ASSERT_TRUE(one_by_one.has_value() && together.has_value());
            const std::vector<float> a = convert_chunk_by_chunk(*one_by_one, in);
            std::vector<float> b;
            ASSERT_TRUE(together->process_chunks(in, b).has_value());
            ASSERT_TRUE(together->process_partial({}, b).has_value());
            ASSERT_EQ(a.size(), b.size());
            EXPECT_EQ(std::memcmp(a.data(), b.data(), a.size() * sizeof(float)), 0);

            const auto spoiled = [](float v) { return !std::isfinite(v); };
            const auto first = std::find_if(a.begin(), a.end(), spoiled);
            const auto last = std::find_if(a.rbegin(), a.rend(), spoiled).base();
            ASSERT_NE(first, a.end());
            EXPECT_TRUE(std::all_of(first, last, spoiled));
            EXPECT_LE(static_cast<std::size_t>(last - first), reach);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Rates, ChunksTogether, ::testing::Values(44100U, 48000U, 22050U, 11025U, 88200U, 44101U));

}  // namespace
}  // namespace sonvar
