// The 16 kHz converter beside the references named for it: libsoxr at its "high quality"
// setting and libsamplerate's medium and best sinc converters, on the longest capture there can
// be (330 s of 48 kHz mono), in one run. Prints each one's time, its ratio to ours and its
// measured stop-band attenuation; then times the capture input callback on a 512-frame stereo
// buffer (Google Benchmark).
//
//   build/release/bench/resample_bench
#include <benchmark/benchmark.h>
#include <samplerate.h>
#include <soxr.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <numbers>
#include <span>
#include <string>
#include <vector>

#include "core/audio/capture.h"
#include "core/audio/resample.h"
#include "core/audio/sinc_converter.h"

namespace {

using sonvar::SincConverter;
using Convert = std::function<std::vector<float>(const std::vector<float>&)>;
constexpr std::uint32_t RATE = 48000;

std::vector<float> ours(const std::vector<float>& in, SincConverter::Kernel kernel) {
    auto conv = SincConverter::create(RATE, 16000, kernel);
    std::vector<float> out;
    out.reserve(in.size() / 3 + 2 * SincConverter::CHUNK_FRAMES);
    const std::span<const float> input(in);
    std::size_t done = 0;
    for (; in.size() - done >= SincConverter::CHUNK_FRAMES; done += SincConverter::CHUNK_FRAMES) {
        (void)conv->process_chunk(input.subspan(done, SincConverter::CHUNK_FRAMES), out);
    }
    if (done < in.size()) {
        (void)conv->process_partial(input.subspan(done), out);
    }
    (void)conv->process_partial({}, out);
    return out;
}

std::vector<float> soxr_hq(const std::vector<float>& in) {
    std::vector<float> out(in.size() / 3 + 1024);
    std::size_t written = 0;
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
    const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
    soxr_oneshot(RATE, 16000, 1, in.data(), in.size(), nullptr, out.data(), out.size(), &written, &io, &quality,
                 &runtime);
    out.resize(written);
    return out;
}

std::vector<float> libsamplerate(const std::vector<float>& in, int converter) {
    std::vector<float> out(in.size() / 3 + 1024);
    SRC_DATA data{};
    data.data_in = in.data();
    data.input_frames = static_cast<long>(in.size());
    data.data_out = out.data();
    data.output_frames = static_cast<long>(out.size());
    data.src_ratio = 16000.0 / RATE;
    src_simple(&data, converter, 1);
    out.resize(static_cast<std::size_t>(data.output_frames_gen));
    return out;
}

std::vector<float> tone(double hz, std::size_t n) {
    std::vector<float> out(n);
    for (std::size_t i = 0; i < n; ++i) {
        out[i] = static_cast<float>(0.5 * std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(i) / RATE));
    }
    return out;
}

double rms(std::span<const float> v) {
    double sum = 0.0;
    for (float x : v) {
        sum += static_cast<double>(x) * x;
    }
    return std::sqrt(sum / static_cast<double>(v.size()));
}

// The weakest attenuation over tones from 9 kHz to 23 kHz (1 kHz apart), each 2 s long,
// measured on the middle second of the output.
double stop_band_db(const Convert& convert) {
    double weakest = 1e9;
    for (double hz = 9000.0; hz <= 23000.0; hz += 1000.0) {
        const auto in = tone(hz, 2 * RATE);
        const auto out = convert(in);
        const double gain = rms(std::span<const float>(out).subspan(8000, 16000)) / rms(in);
        weakest = std::min(weakest, -20.0 * std::log10(std::max(gain, 1e-12)));
    }
    return weakest;
}

double seconds_for(const Convert& convert, const std::vector<float>& in, std::size_t& produced) {
    double best = 1e9;
    for (int run = 0; run < 3; ++run) {
        const auto began = std::chrono::steady_clock::now();
        const auto out = convert(in);
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
        produced = out.size();
    }
    return best;
}

void compare_converters() {
    // 330 s of something speech-like in level: two tones and a little noise.
    std::vector<float> in(330 * RATE);
    std::uint32_t seed = 12345;
    for (std::size_t i = 0; i < in.size(); ++i) {
        seed = seed * 1664525U + 1013904223U;
        const double t = static_cast<double>(i) / RATE;
        in[i] = static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * 220 * t) + 0.2 * std::sin(2 * std::numbers::pi * 1700 * t) +
                                   0.01 * (static_cast<double>(seed >> 8) / 16777216.0 - 0.5));
    }
    struct Entry {
        const char* name;
        Convert convert;
    };
    const std::vector<Entry> entries = {
        {"ours (phase filters)", [](const auto& v) { return ours(v, SincConverter::Kernel::Automatic); }},
        {"ours (direct form)", [](const auto& v) { return ours(v, SincConverter::Kernel::Direct); }},
        {"libsoxr HQ", soxr_hq},
        {"libsamplerate sinc medium", [](const auto& v) { return libsamplerate(v, SRC_SINC_MEDIUM_QUALITY); }},
        {"libsamplerate sinc best", [](const auto& v) { return libsamplerate(v, SRC_SINC_BEST_QUALITY); }},
    };
    std::printf("330 s of 48 kHz mono to 16 kHz (best of 3 runs)\n");
    std::printf("%-28s %10s %12s %10s %16s\n", "converter", "seconds", "x ours", "outputs", "stop band (dB)");
    double ours_seconds = 0.0;
    for (const auto& e : entries) {
        std::size_t produced = 0;
        const double s = seconds_for(e.convert, in, produced);
        if (ours_seconds == 0.0) {
            ours_seconds = s;
        }
        std::printf("%-28s %10.3f %12.2f %10zu %16.1f\n", e.name, s, s / ours_seconds, produced, stop_band_db(e.convert));
    }
    std::printf("(x ours: the converter's time over ours; stop band: the weakest attenuation of tones from 9 to 23 kHz)\n\n");
}

void BM_CaptureInputCallback512StereoFrames(benchmark::State& state) {
    auto shared = std::make_shared<sonvar::CaptureShared>(48000 * 30);
    sonvar::CaptureCallbackState cb{.shared = shared, .channels = 2, .max_samples = 48000ULL * 330, .level_only = false, .mono = {}};
    std::vector<float> buffer(1024);
    for (std::size_t i = 0; i < buffer.size(); ++i) {
        buffer[i] = static_cast<float>(std::sin(static_cast<double>(i) * 0.05));
    }
    for (auto _ : state) {
        sonvar::capture_input_callback(cb, buffer);
        if (shared->samples.size() > 48000 * 29) {
            shared->samples.clear();  // keeps the 30 s of room, as a running capture has
        }
    }
    state.SetItemsProcessed(state.iterations() * 512);
}
BENCHMARK(BM_CaptureInputCallback512StereoFrames);

}  // namespace

int main(int argc, char** argv) {
    compare_converters();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
