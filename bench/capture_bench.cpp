// The capture's input callback, buffer by buffer, over whole 330 s recordings, as the audio
// thread sees it; and release → clip ready. Through the public capture interface only
// (start_capture, the input callback as the sound server calls it, stop_and_resample), with
// the capture's collector thread running beside it as in the app.
//
// This thread plays the audio thread: 33,000 buffers of 10 ms (480 frames of 48 kHz stereo, or
// 441 of 44.1 kHz mono), each handed over at its due time, SPEED times faster than real time
// (1 = real time: a recording takes 330 s). A fresh capture every round, nothing touched in
// advance, so first-touch page faults and every bit of growth show. For every callback:
//
//   wall     the wall-clock time. On a shared machine it also holds whatever the scheduler gave
//            to other threads and processes in between.
//   cpu      this thread's CPU time (CLOCK_THREAD_CPUTIME_ID): the callback's own work, its page
//            faults and system calls included, time spent off the CPU excluded. On a virtual
//            machine interrupts and time the hypervisor stole from the vCPU still land in it;
//            the metering-only capture below shows how much that is.
//   faults   page faults this thread took during the callback (getrusage RUSAGE_THREAD).
//   switches involuntary context switches during the callback: a preemption.
//
// The figure that answers "how long can our callback take" is "own cost": per buffer position,
// the least CPU time over the rounds, then the largest of those. Each round feeds the same data
// into a fresh capture, so the callback does the same work at the same position every round
// (the same chunk boundaries, the same first touches), while interrupts, steal and preemption
// fall at random places: the minimum over rounds removes them, and the maximum over positions
// keeps the worst the callback itself does. It needs 3 rounds or more.
//
//   build/release/bench/capture_bench [rounds [speed]]     (default 5 rounds at 20× real time)
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/audio/capture.h"
#include "core/audio/resample.h"
#include "tests/fakes/fake_audio_input.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Usage {
    long faults;
    long switches;
};

Usage thread_usage() {
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return {.faults = usage.ru_minflt + usage.ru_majflt, .switches = usage.ru_nivcsw};
}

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
constexpr std::size_t BUFFERS_PER_SECOND = 100;

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2.0;
}

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(static_cast<double>(v.size()) * p))];
}

// One 10 ms buffer of a tone and noise, the same every time (the values do not change the cost).
std::vector<float> buffer_for(const Format& f) {
    std::vector<float> buffer(static_cast<std::size_t>(f.rate / BUFFERS_PER_SECOND) * f.channels);
    std::uint32_t seed = 99;
    for (std::size_t i = 0; i < buffer.size(); ++i) {
        seed = seed * 1664525U + 1013904223U;
        buffer[i] = static_cast<float>(0.3 * std::sin(0.07 * static_cast<double>(i)) +
                                       0.05 * (static_cast<double>(seed >> 8) / 16777216.0 - 0.5));
    }
    return buffer;
}

struct Recorded {
    sonvar::CaptureHandle handle;
    std::vector<double> wall_us;
    std::vector<double> cpu_us;
    std::vector<long> faults;
    std::vector<long> switches;
    std::uint64_t ring_overflows = 0;
};

// A fresh capture fed `seconds` of 10 ms buffers at `speed` times real time, each callback
// measured.
Recorded record(sonvar::test::FakeAudioInput& input, const Format& f, std::size_t seconds, double speed,
                bool level_only = false) {
    input.devices = {
        {.id = "mic", .name = "Mic", .format = {.sample_rate = static_cast<double>(f.rate), .channels = f.channels}}};
    input.default_device = "mic";
    auto handle = sonvar::start_capture(input, std::nullopt, level_only);
    if (!handle) {
        std::fprintf(stderr, "start_capture: %s\n", handle.error().message().c_str());
        std::exit(1);
    }
    const std::vector<float> buffer = buffer_for(f);
    const std::size_t n = seconds * BUFFERS_PER_SECOND;
    Recorded r{.handle = std::move(*handle),
               .wall_us = std::vector<double>(n),
               .cpu_us = std::vector<double>(n),
               .faults = std::vector<long>(n),
               .switches = std::vector<long>(n)};
    const auto period = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(1.0 / static_cast<double>(BUFFERS_PER_SECOND) / speed));
    const Clock::time_point start = Clock::now();
    for (std::size_t i = 0; i < n; ++i) {
        // Due when the sound server would deliver it.
        const auto due = std::chrono::duration_cast<std::chrono::nanoseconds>(
            (start + period * static_cast<Clock::rep>(i)).time_since_epoch());
        const timespec at{.tv_sec = static_cast<time_t>(due.count() / 1'000'000'000),
                          .tv_nsec = static_cast<long>(due.count() % 1'000'000'000)};
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) != 0) {}
        const Usage before = thread_usage();
        const double cpu_began = thread_cpu_us();
        const auto began = Clock::now();
        input.push(buffer);
        const auto ended = Clock::now();
        const double cpu_ended = thread_cpu_us();
        const Usage after = thread_usage();
        r.wall_us[i] = std::chrono::duration<double, std::micro>(ended - began).count();
        r.cpu_us[i] = cpu_ended - cpu_began;
        r.faults[i] = after.faults - before.faults;
        r.switches[i] = after.switches - before.switches;
    }
    r.ring_overflows = r.handle.shared->ring_overflows.load();
    return r;
}

double release_ms(Recorded& r) {
    const auto began = Clock::now();
    auto clip = sonvar::stop_and_resample(std::move(r.handle));
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - began).count();
    if (!clip || clip->samples.empty()) {
        std::fprintf(stderr, "stop_and_resample gave no clip\n");
        std::exit(1);
    }
    return ms;
}

double count_if(const std::vector<long>& v) {
    return static_cast<double>(std::count_if(v.begin(), v.end(), [](long x) { return x > 0; }));
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    const double speed = argc > 2 ? std::max(1.0, std::atof(argv[2])) : 20.0;
    constexpr std::size_t SECONDS = sonvar::CAPTURE_MAX_SECONDS;
    sonvar::test::FakeAudioInput input;

    // One value per round of each figure.
    struct Figures {
        std::vector<double> wall_max, wall_p999, wall_median, wall_max_unswitched, cpu_max, cpu_p999, cpu_median,
            faulting, faults, switched, overflows, floor_cpu_max, floor_cpu_p999, floor_switched, release_10,
            release_330;
        std::vector<double> own_wall, own_cpu;  // per position, the least time so far over the rounds
    };
    struct Row {
        const char* what;
        std::vector<double> Figures::*field;
        const char* unit;
    };
    const Row ROWS[] = {
        {"wall clock: max", &Figures::wall_max, "us"},
        {"wall clock: 99.9th percentile", &Figures::wall_p999, "us"},
        {"wall clock: median", &Figures::wall_median, "us"},
        {"wall clock: max, not preempted", &Figures::wall_max_unswitched, "us"},
        {"thread CPU: max", &Figures::cpu_max, "us"},
        {"thread CPU: 99.9th percentile", &Figures::cpu_p999, "us"},
        {"thread CPU: median", &Figures::cpu_median, "us"},
        {"callbacks with a page fault", &Figures::faulting, ""},
        {"page faults in all callbacks", &Figures::faults, ""},
        {"callbacks preempted", &Figures::switched, ""},
        {"buffers stored by the callback", &Figures::overflows, ""},
        {"metering only: thread CPU max", &Figures::floor_cpu_max, "us"},
        {"metering only: CPU 99.9th pct", &Figures::floor_cpu_p999, "us"},
        {"metering only: preempted", &Figures::floor_switched, ""},
        {"release -> clip ready, 10 s", &Figures::release_10, "ms"},
        {"release -> clip ready, 330 s", &Figures::release_330, "ms"},
    };
    std::vector<Figures> figures(std::size(FORMATS));
    std::vector<std::optional<Recorded>> slowest(std::size(FORMATS));  // the last round's recording
    for (int round = 0; round < rounds; ++round) {
        for (std::size_t k = 0; k < std::size(FORMATS); ++k) {
            const Format& f = FORMATS[k];
            Figures& g = figures[k];
            Recorded whole = record(input, f, SECONDS, speed);
            g.wall_max.push_back(*std::max_element(whole.wall_us.begin(), whole.wall_us.end()));
            g.wall_p999.push_back(percentile(whole.wall_us, 0.999));
            g.wall_median.push_back(median(whole.wall_us));
            double unswitched = 0.0;
            for (std::size_t i = 0; i < whole.wall_us.size(); ++i) {
                if (whole.switches[i] == 0) {
                    unswitched = std::max(unswitched, whole.wall_us[i]);
                }
            }
            g.wall_max_unswitched.push_back(unswitched);
            g.cpu_max.push_back(*std::max_element(whole.cpu_us.begin(), whole.cpu_us.end()));
            g.cpu_p999.push_back(percentile(whole.cpu_us, 0.999));
            g.cpu_median.push_back(median(whole.cpu_us));
            g.faulting.push_back(count_if(whole.faults));
            long faults = 0;
            for (long x : whole.faults) {
                faults += x;
            }
            g.faults.push_back(static_cast<double>(faults));
            g.switched.push_back(count_if(whole.switches));
            g.overflows.push_back(static_cast<double>(whole.ring_overflows));
            if (g.own_cpu.empty()) {
                g.own_wall = whole.wall_us;
                g.own_cpu = whole.cpu_us;
            } else {
                for (std::size_t i = 0; i < g.own_cpu.size(); ++i) {
                    g.own_wall[i] = std::min(g.own_wall[i], whole.wall_us[i]);
                    g.own_cpu[i] = std::min(g.own_cpu[i], whole.cpu_us[i]);
                }
            }
            g.release_330.push_back(release_ms(whole));
            if (round == rounds - 1) {
                slowest[k] = std::move(whole);
            }

            // The same buffers into a capture that only meters (mixes, hands nothing over): what
            // this machine alone puts on top of a callback of well under a microsecond.
            Recorded floor = record(input, f, SECONDS, speed, true);
            g.floor_cpu_max.push_back(*std::max_element(floor.cpu_us.begin(), floor.cpu_us.end()));
            g.floor_cpu_p999.push_back(percentile(floor.cpu_us, 0.999));
            g.floor_switched.push_back(count_if(floor.switches));

            Recorded short_one = record(input, f, 10, speed);
            g.release_10.push_back(release_ms(short_one));
        }
    }

    std::printf("Capture input callback over a %zu s recording in 10 ms buffers (%zu callbacks), fed at %.0fx real\n",
                SECONDS, SECONDS * BUFFERS_PER_SECOND, speed);
    std::printf("time with the collector thread running; and release -> clip ready. %d rounds, min / median / max\n",
                rounds);
    std::printf("over the rounds.\n\n");
    std::printf("%-16s %-34s %11s %11s %11s\n", "format", "figure", "min", "median", "max");
    for (std::size_t k = 0; k < std::size(FORMATS); ++k) {
        const Figures& g = figures[k];
        for (const auto& [what, field, unit] : ROWS) {
            const std::vector<double>& v = g.*field;
            std::printf("%-16s %-34s %8.3f %-2s %8.3f %-2s %8.3f %-2s\n", FORMATS[k].name, what,
                        *std::min_element(v.begin(), v.end()), unit, median(v), unit,
                        *std::max_element(v.begin(), v.end()), unit);
        }
    }
    std::printf("\nThe five slowest callbacks (wall clock) of the last round, and the least time at their position\n");
    std::printf("over all rounds: what a slow callback is made of.\n\n");
    std::printf("%-16s %7s %11s %11s %7s %9s %14s\n", "format", "buffer", "wall", "cpu", "faults", "preempted",
                "least wall");
    for (std::size_t k = 0; k < std::size(FORMATS); ++k) {
        const Recorded& r = *slowest[k];
        std::vector<std::size_t> order(r.wall_us.size());
        for (std::size_t i = 0; i < order.size(); ++i) {
            order[i] = i;
        }
        std::partial_sort(order.begin(), order.begin() + 5, order.end(),
                          [&](std::size_t a, std::size_t b) { return r.wall_us[a] > r.wall_us[b]; });
        for (std::size_t j = 0; j < 5; ++j) {
            const std::size_t i = order[j];
            std::printf("%-16s %7zu %8.3f us %8.3f us %7ld %9s %11.3f us\n", FORMATS[k].name, i, r.wall_us[i],
                        r.cpu_us[i], r.faults[i], r.switches[i] > 0 ? "yes" : "no", figures[k].own_wall[i]);
        }
    }

    std::printf("\nThe callback's own cost: per buffer position the least time over the rounds, then the largest of\n");
    std::printf(
        "those. Preemption, interrupts and steal fall at random positions and are removed; what the callback\n");
    std::printf("does itself at a position (a first touch, a chunk boundary) happens every round and stays.\n\n");
    for (std::size_t k = 0; k < std::size(FORMATS); ++k) {
        if (rounds < 3) {
            std::printf("%-16s own cost: n/a (needs 3 rounds or more)\n", FORMATS[k].name);
            continue;
        }
        for (const auto& [clock, own] :
             {std::pair{"wall clock", &figures[k].own_wall}, std::pair{"thread CPU", &figures[k].own_cpu}}) {
            const auto worst = std::max_element(own->begin(), own->end());
            std::printf("%-16s own cost, %s: max %8.3f us (buffer %zu), 99.9th pct %7.3f us, median %6.3f us\n",
                        FORMATS[k].name, clock, *worst, static_cast<std::size_t>(worst - own->begin()),
                        percentile(*own, 0.999), median(*own));
        }
    }
    return 0;
}
