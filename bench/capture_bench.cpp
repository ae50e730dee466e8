// What the user waits for around a capture, through the public capture interface only
// (start_capture, the input callback as the sound server calls it, stop_and_resample):
//
// 1. The input callback's time, buffer by buffer, over a whole 330 s recording in 10 ms buffers,
//    as the audio thread sees it: growth of the stored samples and first-touch page faults
//    included (a fresh capture each round, nothing touched in advance). Both the thread's own
//    CPU time (page faults are counted in it) and the wall-clock time, which on a busy machine
//    also holds the time the scheduler gave to other processes.
// 2. Release → clip ready: stop_and_resample after a 10 s and after a 300 s recording.
//
// 48 kHz stereo and 44.1 kHz mono; rounds interleaved, min and median over the rounds.
//
//   build/release/bench/capture_bench [rounds]     (default 9)
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <numbers>
#include <string>
#include <vector>

#include "core/audio/capture.h"
#include "core/audio/resample.h"
#include "tests/fakes/fake_audio_input.h"

namespace {

using Clock = std::chrono::steady_clock;

// Page faults this thread has taken so far.
long thread_faults() {
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_minflt + usage.ru_majflt;
}

// This thread's CPU time, in microseconds.
double thread_cpu_us() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

struct Format {
    const char* name;
    std::uint32_t rate;
    std::uint16_t channels;
};

constexpr Format FORMATS[] = {{"48 kHz stereo", 48000, 2}, {"44.1 kHz mono", 44100, 1}};

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2.0;
}

// One 10 ms buffer of a tone and noise, the same every time (the values do not change the cost).
std::vector<float> buffer_for(const Format& f) {
    std::vector<float> buffer(static_cast<std::size_t>(f.rate / 100) * f.channels);
    std::uint32_t seed = 99;
    for (std::size_t i = 0; i < buffer.size(); ++i) {
        seed = seed * 1664525U + 1013904223U;
        buffer[i] = static_cast<float>(0.3 * std::sin(0.07 * static_cast<double>(i)) +
                                       0.05 * (static_cast<double>(seed >> 8) / 16777216.0 - 0.5));
    }
    return buffer;
}

std::size_t clip_samples = 0;  // of the last clip, so the conversion cannot be left out

struct Recorded {
    sonvar::CaptureHandle handle;
    std::vector<double> callback_us;      // wall clock, one per buffer
    std::vector<double> callback_cpu_us;  // the thread's CPU time, one per buffer
    std::vector<long> faults;             // page faults, one per buffer
};

// A fresh capture fed `seconds` of 10 ms buffers, each callback timed.
Recorded record(sonvar::test::FakeAudioInput& input, const Format& f, std::size_t seconds, bool level_only = false) {
    input.devices = {
        {.id = "mic", .name = "Mic", .format = {.sample_rate = static_cast<double>(f.rate), .channels = f.channels}}};
    input.default_device = "mic";
    auto handle = sonvar::start_capture(input, std::nullopt, level_only);
    if (!handle) {
        std::fprintf(stderr, "start_capture: %s\n", handle.error().message().c_str());
        std::exit(1);
    }
    const std::vector<float> buffer = buffer_for(f);
    std::vector<double> times(seconds * 100);
    std::vector<double> cpu(seconds * 100);
    std::vector<long> faults(seconds * 100);
    for (std::size_t i = 0; i < times.size(); ++i) {
        const long faults_before = thread_faults();
        const double cpu_began = thread_cpu_us();
        const auto began = Clock::now();
        input.push(buffer);
        times[i] = std::chrono::duration<double, std::micro>(Clock::now() - began).count();
        cpu[i] = thread_cpu_us() - cpu_began;
        faults[i] = thread_faults() - faults_before;
    }
    return Recorded{.handle = std::move(*handle),
                    .callback_us = std::move(times),
                    .callback_cpu_us = std::move(cpu),
                    .faults = std::move(faults)};
}

double release_ms(Recorded& r) {
    const auto began = Clock::now();
    auto clip = sonvar::stop_and_resample(std::move(r.handle));
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - began).count();
    clip_samples = clip ? clip->samples.size() : 0;
    if (!clip || clip->samples.empty()) {
        std::fprintf(stderr, "stop_and_resample gave no clip\n");
        std::exit(1);
    }
    return ms;
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
    sonvar::test::FakeAudioInput input;

    // Maximum, 99.9th percentile and median of the callback per 330 s recording; release → clip
    // ready after 10 s and 300 s.
    struct Figures {
        std::vector<double> max_us, p999_us, median_us, over_50, cpu_max_us, cpu_over_50, faulting, cpu_max_faulting_us,
            cpu_max_faultless_us, floor_cpu_max_us, floor_cpu_over_50, release_10, release_300;
    };
    struct Row {
        const char* what;
        std::vector<double> Figures::*field;
        const char* unit;
    };
    const Row ROWS[] = {
        {"callback max, thread CPU time", &Figures::cpu_max_us, "us"},
        {"callbacks over 50 us CPU (of 33000)", &Figures::cpu_over_50, ""},
        {"callbacks with a page fault", &Figures::faulting, ""},
        {"  their max, thread CPU time", &Figures::cpu_max_faulting_us, "us"},
        {"  max of the others, thread CPU", &Figures::cpu_max_faultless_us, "us"},
        {"metering-only callback max, CPU", &Figures::floor_cpu_max_us, "us"},
        {"  of those over 50 us CPU", &Figures::floor_cpu_over_50, ""},
        {"callback max, wall clock", &Figures::max_us, "us"},
        {"callback 99.9th pct, wall clock", &Figures::p999_us, "us"},
        {"callback median, wall clock", &Figures::median_us, "us"},
        {"callbacks over 50 us wall (of 33000)", &Figures::over_50, ""},
        {"release -> clip ready, 10 s", &Figures::release_10, "ms"},
        {"release -> clip ready, 300 s", &Figures::release_300, "ms"},
    };
    std::vector<Figures> figures(std::size(FORMATS));
    for (int round = 0; round < rounds; ++round) {
        for (std::size_t k = 0; k < std::size(FORMATS); ++k) {
            const Format& f = FORMATS[k];
            Recorded whole = record(input, f, 330);
            std::vector<double> sorted = whole.callback_us;
            std::sort(sorted.begin(), sorted.end());
            figures[k].max_us.push_back(sorted.back());
            figures[k].p999_us.push_back(sorted[sorted.size() * 999 / 1000]);
            figures[k].median_us.push_back(sorted[sorted.size() / 2]);
            const auto over_50 = [](const std::vector<double>& v) {
                return static_cast<double>(std::count_if(v.begin(), v.end(), [](double t) { return t > 50.0; }));
            };
            figures[k].over_50.push_back(over_50(sorted));
            figures[k].cpu_max_us.push_back(*std::max_element(whole.callback_cpu_us.begin(), whole.callback_cpu_us.end()));
            figures[k].cpu_over_50.push_back(over_50(whole.callback_cpu_us));
            long faulting = 0;
            double worst_faultless = 0.0;
            double worst_faulting = 0.0;
            for (std::size_t i = 0; i < whole.faults.size(); ++i) {
                if (whole.faults[i] > 0) {
                    ++faulting;
                    worst_faulting = std::max(worst_faulting, whole.callback_cpu_us[i]);
                } else {
                    worst_faultless = std::max(worst_faultless, whole.callback_cpu_us[i]);
                }
            }
            figures[k].faulting.push_back(static_cast<double>(faulting));
            figures[k].cpu_max_faulting_us.push_back(worst_faulting);
            figures[k].cpu_max_faultless_us.push_back(worst_faultless);
            (void)release_ms(whole);

            // The same buffers into a capture that only meters (mixes, stores nothing): what
            // this machine's scheduling alone puts on top of a callback of about a microsecond.
            Recorded floor = record(input, f, 330, true);
            figures[k].floor_cpu_max_us.push_back(
                *std::max_element(floor.callback_cpu_us.begin(), floor.callback_cpu_us.end()));
            figures[k].floor_cpu_over_50.push_back(over_50(floor.callback_cpu_us));

            Recorded short_one = record(input, f, 10);
            figures[k].release_10.push_back(release_ms(short_one));
            Recorded long_one = record(input, f, 300);
            figures[k].release_300.push_back(release_ms(long_one));
        }
    }

    std::printf("Capture input callback over a 330 s recording in 10 ms buffers, and release → clip ready\n");
    std::printf("(%d interleaved rounds; min / median over the rounds)\n\n", rounds);
    std::printf("%-16s %-36s %12s %12s\n", "format", "figure", "min", "median");
    for (std::size_t k = 0; k < std::size(FORMATS); ++k) {
        const Figures& g = figures[k];
        const auto line = [&](const char* what, const std::vector<double>& v, const char* unit) {
            std::printf("%-16s %-36s %9.3f %-2s %9.3f %-2s\n", FORMATS[k].name, what,
                        *std::min_element(v.begin(), v.end()), unit, median(v), unit);
        };
        for (const auto& [what, field, unit] : ROWS) {
            line(what, g.*field, unit);
        }
    }
    return 0;
}
