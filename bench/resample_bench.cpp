// The 16 kHz converter beside the references named for it, each used the way a real caller uses
// it: libsoxr at "high" and "very high" quality and libsamplerate's fastest, medium and best sinc
// converters, all fed 1,024 input frames per call from a fresh converter, on the longest capture
// there can be (330 s), from 48 kHz stereo and from 44.1 kHz mono.
//
// Conversion only, in memory, fed as the capture feeds it: the recording is mixed down to mono
// 4,096 frames at a time into one small array (the capture callback's array and arithmetic; for
// mono input a copy), and each slice goes to the converter at once: ours takes the slice in one
// call (as the capture does, four chunks a call), the others 1,024 frames per call. A line for
// ours fed one chunk per call shows what converting every chunk as it completes would cost.
// Every converter writes into an output buffer that is reused from run to run; ours takes its
// filter tables from the process's cache, as every dictation after the first does. The runs are
// interleaved (one of each converter per round), and the table gives each converter's minimum
// and median over the rounds with ours/peer for both.
//
// Then each converter's frequency response: the highest tone kept within 0.1 dB and within 1 dB
// (pass band), and the weakest attenuation of tones from 8 kHz (the new Nyquist frequency) up to
// the input's, and from 9 kHz up (past our filter's transition band).
//
//   build/release/bench/resample_bench [rounds] [speed]   (default 9 rounds; "speed": no
//                                                         frequency response)
#include <samplerate.h>
#include <soxr.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <numbers>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/audio/sinc_converter.h"

namespace {

using sonvar::SincConverter;
constexpr std::uint32_t OUT_RATE = 16000;
constexpr std::size_t CHUNK = 1024;

constexpr std::size_t SLICE = 4096;

// The capture's mix of `count` frames from frame `first`: each frame's samples added in order,
// divided by the channel count.
void mix_slice(std::span<const float> in, std::size_t channels, std::size_t first, std::size_t count, float* mono) {
    const float divisor = static_cast<float>(channels);
    if (channels == 1) {
        for (std::size_t i = 0; i < count; ++i) {
            mono[i] = in[first + i] / divisor;
        }
        return;
    }
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t at = 2 * (first + i);
        mono[i] = (in[at] + in[at + 1]) / divisor;
    }
}

// Hands `in` (interleaved, one or two channels) to `take` as the capture would: mono slices of
// up to SLICE frames, mixed into one small array.
template <typename Take>
void feed(std::span<const float> in, std::size_t channels, Take&& take) {
    static std::array<float, SLICE> mono{};
    const std::size_t frames = in.size() / channels;
    for (std::size_t first = 0; first < frames; first += SLICE) {
        const std::size_t count = std::min(SLICE, frames - first);
        mix_slice(in, channels, first, count, mono.data());
        take(std::span<const float>(mono.data(), count));
    }
}

// Converts interleaved `in` at `rate` to 16 kHz mono into `out` (its room kept).
using Convert =
    std::function<void(std::span<const float> in, std::size_t channels, std::uint32_t rate, std::vector<float>& out)>;

// Pieces of any size, as StreamingResampler takes them: whole chunks `per_call` at a time, the
// rest kept for the next piece; at the end the zero-filled last chunk and the flush.
void ours(std::span<const float> in, std::size_t channels, std::uint32_t rate, std::vector<float>& out,
          SincConverter::Kernel kernel, std::size_t per_call) {
    out.clear();
    auto conv = SincConverter::create(rate, OUT_RATE, kernel);
    std::array<float, CHUNK> pending{};
    std::size_t held = 0;
    feed(in, channels, [&](std::span<const float> piece) {
        while (!piece.empty()) {
            if (held > 0 || piece.size() < CHUNK) {
                const std::size_t take = std::min(CHUNK - held, piece.size());
                std::copy_n(piece.begin(), take, pending.begin() + static_cast<std::ptrdiff_t>(held));
                held += take;
                piece = piece.subspan(take);
                if (held == CHUNK) {
                    (void)conv->process_chunk(pending, out);
                    held = 0;
                }
                continue;
            }
            const std::size_t whole = std::min(piece.size() / CHUNK, per_call) * CHUNK;
            (void)conv->process_chunks(piece.first(whole), out);
            piece = piece.subspan(whole);
        }
    });
    if (held > 0) {
        (void)conv->process_partial(std::span<const float>(pending).first(held), out);
    }
    (void)conv->process_partial({}, out);
}

void soxr_chunked(std::span<const float> in, std::size_t channels, std::uint32_t rate, std::vector<float>& out,
                  unsigned long quality) {
    out.resize(static_cast<std::size_t>(static_cast<double>(in.size() / channels) * OUT_RATE / rate) + 4 * CHUNK);
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const soxr_quality_spec_t q = soxr_quality_spec(quality, 0);
    const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
    soxr_error_t error = nullptr;
    soxr_t soxr = soxr_create(rate, OUT_RATE, 1, &error, &io, &q, &runtime);
    std::size_t written = 0;
    feed(in, channels, [&](std::span<const float> piece) {
        for (std::size_t done = 0; done < piece.size(); done += CHUNK) {
            const std::size_t len = std::min(CHUNK, piece.size() - done);
            std::size_t used = 0;
            std::size_t made = 0;
            soxr_process(soxr, piece.data() + done, len, &used, out.data() + written, out.size() - written, &made);
            written += made;
        }
    });
    for (std::size_t made = 1; made > 0;) {  // end of input: what the filter holds
        soxr_process(soxr, nullptr, 0, nullptr, out.data() + written, out.size() - written, &made);
        written += made;
    }
    soxr_delete(soxr);
    out.resize(written);
}

// The whole recording mixed down first, then one call.
void soxr_whole(std::span<const float> in, std::size_t channels, std::uint32_t rate, std::vector<float>& out) {
    static std::vector<float> mono;
    mono.resize(in.size() / channels);
    std::size_t at = 0;
    feed(in, channels, [&](std::span<const float> piece) {
        std::copy(piece.begin(), piece.end(), mono.begin() + static_cast<std::ptrdiff_t>(at));
        at += piece.size();
    });
    out.resize(static_cast<std::size_t>(static_cast<double>(mono.size()) * OUT_RATE / rate) + 4 * CHUNK);
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const soxr_quality_spec_t q = soxr_quality_spec(SOXR_HQ, 0);
    const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
    std::size_t written = 0;
    soxr_oneshot(rate, OUT_RATE, 1, mono.data(), mono.size(), nullptr, out.data(), out.size(), &written, &io, &q,
                 &runtime);
    out.resize(written);
}

void libsamplerate_chunked(std::span<const float> in, std::size_t channels, std::uint32_t rate, std::vector<float>& out,
                           int converter) {
    out.resize(static_cast<std::size_t>(static_cast<double>(in.size() / channels) * OUT_RATE / rate) + 4 * CHUNK);
    int error = 0;
    SRC_STATE* state = src_new(converter, 1, &error);
    SRC_DATA data{};
    data.src_ratio = static_cast<double>(OUT_RATE) / rate;
    std::size_t written = 0;
    static const float nothing = 0.0F;  // the end is marked with no frames, but not with no pointer
    const auto process = [&](std::span<const float> piece, bool end) {
        data.data_in = piece.empty() ? &nothing : piece.data();
        data.input_frames = static_cast<long>(piece.size());
        data.end_of_input = end ? 1 : 0;
        data.data_out = out.data() + written;
        data.output_frames = static_cast<long>(out.size() - written);
        src_process(state, &data);
        written += static_cast<std::size_t>(data.output_frames_gen);
        return static_cast<std::size_t>(data.input_frames_used);
    };
    feed(in, channels, [&](std::span<const float> piece) {
        while (!piece.empty()) {
            piece = piece.subspan(process(piece.first(std::min(CHUNK, piece.size())), false));
        }
    });
    do {
        process({}, true);
    } while (data.output_frames_gen > 0);
    src_delete(state);
    out.resize(written);
}

struct Entry {
    const char* name;
    Convert convert;
};

const std::vector<Entry>& entries() {
    using K = SincConverter::Kernel;
    static const std::vector<Entry> list = {
        {"ours", [](auto in, auto ch, auto rate, auto& out) { ours(in, ch, rate, out, K::Automatic, SLICE / CHUNK); }},
        {"ours, a chunk per call",
         [](auto in, auto ch, auto rate, auto& out) { ours(in, ch, rate, out, K::Automatic, 1); }},
        {"ours, AVX2", [](auto in, auto ch, auto rate, auto& out) { ours(in, ch, rate, out, K::Avx2, SLICE / CHUNK); }},
        {"ours, direct form",
         [](auto in, auto ch, auto rate, auto& out) { ours(in, ch, rate, out, K::Direct, SLICE / CHUNK); }},
        {"libsoxr HQ, 1024 per call",
         [](auto in, auto ch, auto rate, auto& out) { soxr_chunked(in, ch, rate, out, SOXR_HQ); }},
        {"libsoxr VHQ, 1024 per call",
         [](auto in, auto ch, auto rate, auto& out) { soxr_chunked(in, ch, rate, out, SOXR_VHQ); }},
        {"libsoxr HQ, one whole call", soxr_whole},
        {"libsamplerate fastest",
         [](auto in, auto ch, auto rate, auto& out) { libsamplerate_chunked(in, ch, rate, out, SRC_SINC_FASTEST); }},
        {"libsamplerate medium", [](auto in, auto ch, auto rate,
                                    auto& out) { libsamplerate_chunked(in, ch, rate, out, SRC_SINC_MEDIUM_QUALITY); }},
        {"libsamplerate best", [](auto in, auto ch, auto rate,
                                  auto& out) { libsamplerate_chunked(in, ch, rate, out, SRC_SINC_BEST_QUALITY); }},
        // What every line above spends before converting; subtract it for the conversion alone.
        {"(mix down alone)",
         [](auto in, auto ch, auto, auto& out) {
             out.clear();
             feed(in, ch, [&](std::span<const float> piece) { out.push_back(piece.back()); });
             out.clear();
         }},
    };
    return list;
}

// 330 s of something speech-like in level: two tones and a little noise, different per channel.
std::vector<float> recording(std::uint32_t rate, std::size_t channels) {
    std::vector<float> in(static_cast<std::size_t>(330) * rate * channels);
    std::uint32_t seed = 12345;
    for (std::size_t i = 0; i < in.size(); ++i) {
        seed = seed * 1664525U + 1013904223U;
        const double t = static_cast<double>(i / channels) / rate;
        const double second = 1700.0 + 600.0 * static_cast<double>(i % channels);
        in[i] = static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * 220 * t) +
                                   0.2 * std::sin(2 * std::numbers::pi * second * t) +
                                   0.01 * (static_cast<double>(seed >> 8) / 16777216.0 - 0.5));
    }
    return in;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2.0;
}

void compare_speed(std::uint32_t rate, std::size_t channels, int rounds) {
    const std::vector<float> in = recording(rate, channels);
    const auto& list = entries();
    std::vector<std::vector<float>> outs(list.size());
    std::vector<std::vector<double>> ms(list.size());
    for (auto& out : outs) {  // touched once, so no run pays for first-touch page faults
        out.assign(static_cast<std::size_t>(static_cast<double>(in.size() / channels) * OUT_RATE / rate) + 4 * CHUNK,
                   0.0F);
    }
    for (int round = 0; round < rounds; ++round) {
        for (std::size_t e = 0; e < list.size(); ++e) {
            const auto began = std::chrono::steady_clock::now();
            list[e].convert(in, channels, rate, outs[e]);
            ms[e].push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count());
        }
    }
    const double ours_min = *std::min_element(ms[0].begin(), ms[0].end());
    const double ours_median = median(ms[0]);
    std::printf("330 s of %.1f kHz %s to 16 kHz mono, conversion only, %d interleaved rounds\n", rate / 1000.0,
                channels == 1 ? "mono" : "stereo", rounds);
    std::printf("%-28s %9s %9s %12s %12s %9s\n", "converter", "min ms", "median ms", "ours/peer min", "ours/peer med",
                "outputs");
    for (std::size_t e = 0; e < list.size(); ++e) {
        const double lo = *std::min_element(ms[e].begin(), ms[e].end());
        const double mid = median(ms[e]);
        std::printf("%-28s %9.1f %9.1f %12.2f %12.2f %9zu\n", list[e].name, lo, mid, ours_min / lo, ours_median / mid,
                    outs[e].size());
    }
    // libsoxr fed in chunks is not a lesser libsoxr: it gives exactly its whole-buffer output.
    const auto output_of = [&](std::string_view name) -> const std::vector<float>& {
        return outs[static_cast<std::size_t>(
            std::find_if(list.begin(), list.end(), [&](const Entry& e) { return e.name == name; }) - list.begin())];
    };
    std::printf("ours in slices %s ours a chunk per call, sample for sample\n",
                output_of("ours") == output_of("ours, a chunk per call") ? "equals" : "DIFFERS FROM");
    std::printf(
        "libsoxr HQ 1024 per call %s its one whole call, sample for sample\n\n",
        output_of("libsoxr HQ, 1024 per call") == output_of("libsoxr HQ, one whole call") ? "equals" : "DIFFERS FROM");
}

std::vector<float> tone(double hz, std::uint32_t rate, std::size_t n) {
    std::vector<float> out(n);
    for (std::size_t i = 0; i < n; ++i) {
        out[i] = static_cast<float>(0.5 * std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(i) / rate));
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

// The gain in dB of a 1 s tone, measured on the middle half of the output.
double gain_db(const Convert& convert, double hz, std::uint32_t rate) {
    const auto in = tone(hz, rate, rate);
    std::vector<float> out;
    convert(in, 1, rate, out);
    const double gain = rms(std::span<const float>(out).subspan(OUT_RATE / 4, OUT_RATE / 2)) / (0.5 / std::sqrt(2.0));
    return 20.0 * std::log10(std::max(gain, 1e-12));
}

// The highest frequency below which every tone stays within `drop` dB: 50 Hz steps up from
// 2 kHz to the first tone below, then halving the step to 1 Hz.
double pass_band_edge(const Convert& convert, std::uint32_t rate, double drop) {
    double good = 2000.0;
    double bad = 8000.0;
    for (double hz = good; hz <= 8000.0; hz += 50.0) {
        if (gain_db(convert, hz, rate) < -drop) {
            bad = hz;
            break;
        }
        good = hz;
    }
    while (bad - good > 1.0) {
        const double mid = (good + bad) / 2.0;
        (gain_db(convert, mid, rate) < -drop ? bad : good) = mid;
    }
    return good;
}

// The weakest attenuation, in dB, of tones from `from` Hz up to just below the input's Nyquist
// frequency, 250 Hz apart.
double stop_band_db(const Convert& convert, std::uint32_t rate, double from) {
    double weakest = 1e9;
    for (double hz = from; hz < rate / 2.0 - 100.0; hz += 250.0) {
        weakest = std::min(weakest, -gain_db(convert, hz, rate));
    }
    return weakest;
}

void compare_quality(std::uint32_t rate) {
    std::printf("Frequency response from %.1f kHz\n", rate / 1000.0);
    std::printf("%-28s %12s %12s %16s %16s\n", "converter", "-0.1 dB (Hz)", "-1 dB (Hz)", "stop >= 8 kHz",
                "stop >= 9 kHz");
    for (const auto& e : entries()) {
        const std::string name = e.name;
        if (name.find("one whole call") != std::string::npos || name.find("chunk per call") != std::string::npos ||
            name.find("AVX2") != std::string::npos || name[0] == '(') {
            continue;  // the same filter as another line; no conversion
        }
        std::printf("%-28s %12.0f %12.0f %13.1f dB %13.1f dB\n", e.name, pass_band_edge(e.convert, rate, 0.1),
                    pass_band_edge(e.convert, rate, 1.0), stop_band_db(e.convert, rate, 8000.0),
                    stop_band_db(e.convert, rate, 9000.0));
    }
    std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
    // The tables are built once per rate pair and kept: the first conversion pays for them.
    const auto warm_up = [](std::uint32_t rate) {
        std::vector<float> out;
        for (const auto kernel :
             {SincConverter::Kernel::Automatic, SincConverter::Kernel::Avx2, SincConverter::Kernel::Direct}) {
            ours(std::vector<float>(CHUNK, 0.0F), 1, rate, out, kernel, 1);
        }
    };
    for (const std::uint32_t rate : {48000U, 44100U}) {
        const auto began = std::chrono::steady_clock::now();
        warm_up(rate);
        std::printf("filter tables for %u Hz built in %.1f ms (once per process)\n", rate,
                    std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count());
    }
    std::printf("\n");
    compare_speed(48000, 2, rounds);
    compare_speed(44100, 1, rounds);
    if (argc > 2 && std::string(argv[2]) == "speed") {
        return 0;
    }
    compare_quality(48000);
    compare_quality(44100);
    return 0;
}
