// Download + verify of a large model file from a loopback server, ours beside the streaming
// pipelines a shell user would write:
//
//   ours     download_model_file in a process of its own (this program, re-run with --fetch)
//   peer 1   curl -s URL | tee file | sha256sum
//   peer 2   curl -s URL | tee file | openssl dgst -sha256
//   floor    openssl dgst -sha256 FILE, the source file (in the page cache): SHA-256 alone
//
// SHA-256 cannot be split over cores, so no download that verifies as it goes can finish in less
// time than the floor; its ratio to peer 2 is the best ratio this machine allows. It is timed in
// the same rounds as the others because a busy machine slows the hash (fewer spare cores, lower
// clock) as much as anything else.
//
// The server runs in another process (forked before anything else starts), serving the file
// with sendfile. Every command is a fresh process timed from its start to its exit, runs are
// interleaved (the order rotates each round), and the peak resident memory of each process is
// sampled while it runs (for a pipeline, the largest of its processes). Prints min and median
// wall time, the CPU time of all the command's processes, the ratio ours/peer (median of the
// per-round ratios) and, to show that memory stays flat, our peak for a small file beside the
// one for the large file.
//
// Every command writes a file that does not exist yet, as a first download does. Neither side
// syncs to disk. A pipeline that overwrites its previous copy instead (tee truncates it) is much
// slower, as ext4 then starts writing the file back when it is closed: 512 MiB on this machine
// took 1.47 s instead of 0.89 s.
//
//   model_download_bench [--runs N] [--mib M]       (default 9 runs of 512 MiB)
//   model_download_bench --serve [--mib M]           server only, for timing commands from outside:
//                                                    prints them, serves until SIGINT or SIGTERM
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "core/download/model_download.h"
#include "tests/fixtures/http_test_server.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kLargeName = "ggml-bench.bin";
constexpr std::string_view kSmallName = "ggml-small-bench.bin";
constexpr std::uint64_t kSmallSize = 16ull << 20;

// Writes `size` pseudo-random bytes and returns their SHA-256 as lower-case hex.
std::string write_source_file(const fs::path& path, std::uint64_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    std::mt19937_64 engine(size);
    std::vector<std::uint64_t> chunk((1u << 20) / sizeof(std::uint64_t));
    for (std::uint64_t written = 0; written < size; written += chunk.size() * sizeof(std::uint64_t)) {
        for (auto& word : chunk) word = engine();
        const auto bytes = static_cast<std::streamsize>(chunk.size() * sizeof(std::uint64_t));
        out.write(reinterpret_cast<const char*>(chunk.data()), bytes);
        EVP_DigestUpdate(ctx, chunk.data(), static_cast<std::size_t>(bytes));
    }
    std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
    unsigned int length = 0;
    EVP_DigestFinal_ex(ctx, md.data(), &length);
    EVP_MD_CTX_free(ctx);
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) hex += fmt::format("{:02x}", md.at(i));
    return hex;
}

long status_field_kib(const std::string& status_path, std::string_view field) {
    std::ifstream status(status_path);
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with(field)) return std::strtol(line.c_str() + field.size(), nullptr, 10);
    }
    return -1;
}

struct Run {
    double seconds = 0;
    double cpu_seconds = 0;  // user + system, all processes of the pipeline
    long peak_rss_kib = 0;   // the largest process of the pipeline
    bool ok = true;          // every process exited with 0
    std::string output;      // standard output of the last process
};

// Runs `stages` as a pipeline (each one's standard output feeds the next one's input), searched
// on PATH, and waits for all of them. rusage would charge each child the high-water mark of the
// address space it was spawned from, so each child's own VmHWM is sampled while it runs instead
// (it only grows: the last sample is its peak but for the last 2 ms).
Run run_pipeline(const std::vector<std::vector<std::string>>& stages) {
    Run run;
    std::vector<pid_t> pids;
    int next_stdin = -1;
    std::array<int, 2> out{};
    const auto start = Clock::now();
    for (std::size_t i = 0; i < stages.size(); ++i) {
        std::array<int, 2> fds{};
        if (::pipe2(fds.data(), O_CLOEXEC) != 0) std::abort();
        if (i + 1 == stages.size()) out = fds;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        if (next_stdin >= 0) posix_spawn_file_actions_adddup2(&actions, next_stdin, STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        std::vector<char*> argv;
        for (const auto& a : stages[i]) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        pid_t pid = 0;
        if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) {
            pids.push_back(pid);
        } else {
            run.ok = false;
        }
        posix_spawn_file_actions_destroy(&actions);
        if (next_stdin >= 0) ::close(next_stdin);
        ::close(fds[1]);
        next_stdin = i + 1 == stages.size() ? -1 : fds[0];
    }
    std::vector<bool> reaped(pids.size(), false);
    std::size_t running = pids.size();
    while (running > 0) {
        for (std::size_t i = 0; i < pids.size(); ++i) {
            if (reaped[i]) continue;
            const long hwm = status_field_kib(fmt::format("/proc/{}/status", pids[i]), "VmHWM:");
            run.peak_rss_kib = std::max(run.peak_rss_kib, hwm);
            int status = 0;
            rusage usage{};
            if (::wait4(pids[i], &status, WNOHANG, &usage) == pids[i]) {
                reaped[i] = true;
                const auto secs = [](const timeval& t) {
                    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
                };
                run.cpu_seconds += secs(usage.ru_utime) + secs(usage.ru_stime);
                --running;
                run.ok = run.ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
            }
        }
        if (running > 0) ::usleep(2000);
    }
    run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::array<char, 4096> buf{};
    for (ssize_t n; (n = ::read(out[0], buf.data(), buf.size())) > 0;)
        run.output.append(buf.data(), static_cast<std::size_t>(n));
    ::close(out[0]);
    return run;
}

// The server, in a child process forked while this one has no threads: answers ranges of the
// two source files until this process closes the stop pipe (by ending) or kills it. Gives the
// child's pid and its port.
std::pair<pid_t, std::uint16_t> start_server_process(const fs::path& root) {
    std::array<int, 2> port_pipe{};
    std::array<int, 2> stop_pipe{};
    if (::pipe2(port_pipe.data(), O_CLOEXEC) != 0 || ::pipe2(stop_pipe.data(), O_CLOEXEC) != 0) std::abort();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(port_pipe[0]);
        ::close(stop_pipe[1]);
        {
            sonvar::testing::TestHttpServer server([&](const sonvar::testing::TestHttpServer::Request& r) {
                const bool small = r.target.ends_with(kSmallName);
                return sonvar::testing::TestHttpServer::serve_file_range(
                    r, (root / (small ? "small.bin" : "large.bin")).string());
            });
            const std::uint16_t port = server.port();
            (void)!::write(port_pipe[1], &port, sizeof port);
            char byte = 0;
            while (::read(stop_pipe[0], &byte, 1) > 0) {}
        }
        ::_exit(0);
    }
    ::close(port_pipe[1]);
    ::close(stop_pipe[0]);
    std::uint16_t port = 0;
    if (::read(port_pipe[0], &port, sizeof port) != sizeof port) std::abort();
    ::close(port_pipe[0]);
    return {pid, port};
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// The child mode: one download_model_file into `models`, nothing printed unless it fails. What an
// earlier run left is deleted first (as tee truncates its file), so each run downloads it all.
int fetch_once(const fs::path& models, std::string_view file_name, std::string_view digest, std::uint32_t size_mb) {
    std::error_code ec;
    fs::remove(models / file_name, ec);
    fs::remove(models / (std::string(file_name) + ".part"), ec);
    const auto installed = sonvar::download_model_file(models, file_name, digest, size_mb, {});
    if (!installed) {
        std::fprintf(stderr, "%s\n", sonvar::core_error_display(installed.error()).c_str());
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 6 && std::string_view(argv[1]) == "--fetch") {
        return fetch_once(argv[2], argv[3], argv[4], static_cast<std::uint32_t>(std::atoi(argv[5])));
    }
    int runs = 9;
    std::uint64_t mib = 512;
    const bool serve_only = argc > 1 && std::string_view(argv[1]) == "--serve";
    for (int i = serve_only ? 2 : 1; i + 1 < argc; i += 2) {
        if (std::string_view(argv[i]) == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));
        if (std::string_view(argv[i]) == "--mib") mib = static_cast<std::uint64_t>(std::max(1, std::atoi(argv[i + 1])));
    }
    const std::uint64_t size = mib << 20;

    std::string tmpl = (fs::temp_directory_path() / "sonvar-download-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    const fs::path root = tmpl;
    std::fprintf(stderr, "writing %llu MiB of test data in %s\n", static_cast<unsigned long long>(mib), root.c_str());
    const std::string digest = write_source_file(root / "large.bin", size);
    const std::string small_digest = write_source_file(root / "small.bin", kSmallSize);
    const auto [server_pid, port] = start_server_process(root);
    const std::string base = fmt::format("http://127.0.0.1:{}/m/", port);
    ::setenv(sonvar::MODEL_BASE_URL_ENV, base.c_str(), 1);
    const std::string url = base + std::string(kLargeName);
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    const fs::path models = root / "models";
    const std::string copy = (root / "tee.bin").string();

    if (serve_only) {
        fmt::print("ours:   {}={} {} --fetch {} {} {} {}\n", sonvar::MODEL_BASE_URL_ENV, base, self, models.string(),
                   kLargeName, digest, mib);
        // Each deletes what its previous run left, within its own time.
        fmt::print("peer 2: sh -c 'rm -f {1}; curl -s {0} | tee {1} | openssl dgst -sha256'\n", url, copy);
        fmt::print("floor:  openssl dgst -sha256 {}\n", (root / "large.bin").string());
        std::fflush(stdout);
        sigset_t stop{};
        sigemptyset(&stop);
        sigaddset(&stop, SIGINT);
        sigaddset(&stop, SIGTERM);
        ::sigprocmask(SIG_BLOCK, &stop, nullptr);
        int received = 0;
        ::sigwait(&stop, &received);
        ::kill(server_pid, SIGTERM);
        ::waitpid(server_pid, nullptr, 0);
        std::error_code ec;
        fs::remove_all(root, ec);
        return 0;
    }

    struct Contender {
        std::string name;
        std::vector<std::vector<std::string>> stages;
        std::string expected_output;  // a part of the last stage's output
        std::vector<double> seconds;
        std::vector<double> cpu_seconds;
        long peak_kib = 0;
        int failures = 0;
    };
    std::vector<Contender> contenders = {
        {"ours", {{self, "--fetch", models.string(), std::string(kLargeName), digest, std::to_string(mib)}}, "", {}},
        {"peer 1: curl | tee | sha256sum", {{"curl", "-s", url}, {"tee", copy}, {"sha256sum"}}, digest, {}},
        {"peer 2: curl | tee | openssl dgst",
         {{"curl", "-s", url}, {"tee", copy}, {"openssl", "dgst", "-sha256"}},
         digest,
         {}},
        {"floor: openssl dgst FILE (cached)", {{"openssl", "dgst", "-sha256", (root / "large.bin").string()}}, digest, {}},
    };
    const std::size_t kFloor = contenders.size() - 1;
    const auto clean = [&] {
        std::error_code ec;
        fs::remove_all(models, ec);
        fs::remove(copy, ec);
    };

    for (int round = 0; round < runs; ++round) {
        for (std::size_t k = 0; k < contenders.size(); ++k) {
            Contender& c = contenders[(k + static_cast<std::size_t>(round)) % contenders.size()];
            clean();
            const Run r = run_pipeline(c.stages);
            const bool installed = !c.expected_output.empty() || fs::exists(models / kLargeName);
            if (!r.ok || r.output.find(c.expected_output) == std::string::npos || !installed) {
                ++c.failures;
                std::fprintf(stderr, "%s failed: %s\n", c.name.c_str(), r.output.c_str());
                continue;
            }
            c.seconds.push_back(r.seconds);
            c.cpu_seconds.push_back(r.cpu_seconds);
            c.peak_kib = std::max(c.peak_kib, r.peak_rss_kib);
        }
    }
    clean();
    const Run small = run_pipeline(
        {{self, "--fetch", models.string(), std::string(kSmallName), small_digest, std::to_string(kSmallSize >> 20)}});
    clean();
    ::kill(server_pid, SIGTERM);
    ::waitpid(server_pid, nullptr, 0);
    std::error_code ec;
    fs::remove_all(root, ec);

    fmt::print("download + verify of {} MiB on loopback, server in another process, {} interleaved runs\n", mib, runs);
    fmt::print("{:<36} {:>9} {:>9} {:>10} {:>11} {:>11} {:>7}\n", "", "min s", "median s", "MB/s", "cpu s (med)",
               "peak MiB", "failed");
    for (const Contender& c : contenders) {
        if (c.seconds.empty()) continue;
        const double med = median(c.seconds);
        fmt::print("{:<36} {:>9.3f} {:>9.3f} {:>10.0f} {:>11.3f} {:>11.1f} {:>7}\n", c.name,
                   *std::min_element(c.seconds.begin(), c.seconds.end()), med, static_cast<double>(size) / 1e6 / med,
                   median(c.cpu_seconds), static_cast<double>(c.peak_kib) / 1024.0, c.failures);
    }
    const Contender& ours = contenders[0];
    // Per-round ratios: both were timed in the same round, under the same load.
    const auto print_ratio = [](const Contender& a, const Contender& b) {
        if (a.seconds.empty() || b.seconds.empty()) return;
        const auto label = [](const Contender& c) { return std::string_view(c.name).substr(0, c.name.find(':')); };
        std::vector<double> ratios;
        for (std::size_t i = 0; i < std::min(a.seconds.size(), b.seconds.size()); ++i) {
            ratios.push_back(a.seconds[i] / b.seconds[i]);
        }
        fmt::print("ratio {} / {}: median {:.3f}, min {:.3f}\n", label(a), label(b), median(ratios),
                   *std::min_element(ratios.begin(), ratios.end()));
    };
    for (std::size_t p = 1; p <= kFloor; ++p) {
        print_ratio(ours, contenders[p]);
    }
    // The best ratio to peer 2 that any download verifying as it goes could reach here.
    print_ratio(contenders[kFloor], contenders[2]);
    fmt::print("ours, peak memory: {:.1f} MiB for {} MiB, {:.1f} MiB for {} MiB{}\n",
               static_cast<double>(ours.peak_kib) / 1024.0, mib, static_cast<double>(small.peak_rss_kib) / 1024.0,
               kSmallSize >> 20, small.ok ? "" : " (the small download failed)");
    fmt::print("goal: ours <= 0.35 x peer 2, memory flat\n");
    return ours.failures == 0 && small.ok ? 0 : 1;
}
