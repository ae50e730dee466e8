// A model download must keep up with a fast link and keep memory flat however large the file.
// One run: download + verify a 512 MiB file from a loopback server with download_model_file,
// then the same file with `curl -o` followed by `sha256sum`. Prints wall time, throughput and
// peak memory of each. Goal: at least 400 MB/s for download + verify, peak memory independent of
// the file size.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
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

constexpr std::uint64_t kFileSize = 512ull << 20;
constexpr std::string_view kFileName = "ggml-bench.bin";

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Writes kFileSize pseudo-random bytes and returns their SHA-256 as lower-case hex.
std::string write_source_file(const fs::path& path) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    std::mt19937_64 engine(42);
    std::vector<std::uint64_t> chunk((1u << 20) / sizeof(std::uint64_t));
    for (std::uint64_t written = 0; written < kFileSize; written += chunk.size() * sizeof(std::uint64_t)) {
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

// Lets VmHWM measure from here on.
void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

struct ChildRun {
    double seconds = 0;
    long peak_rss_kib = 0;
    int exit_status = -1;
    std::string output;
};

long status_field_kib(const std::string& status_path, std::string_view field) {
    std::ifstream status(status_path);
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with(field)) return std::strtol(line.c_str() + field.size(), nullptr, 10);
    }
    return -1;
}

// Runs a program (searched on PATH) to its end; its standard output (small) is captured. The
// child's rusage peak would include this process's memory (the exec'd image inherits the high-water
// mark of the address space it replaced), so the child's own VmHWM is sampled while it runs; the
// high-water mark only grows, so the last sample is its peak but for the last 2 ms.
ChildRun run_child(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::array<int, 2> pipe_fds{};
    if (::pipe2(pipe_fds.data(), O_CLOEXEC) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);

    ChildRun run;
    const auto start = Clock::now();
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    if (spawned != 0) {
        ::close(pipe_fds[0]);
        return run;
    }
    const std::string status_path = fmt::format("/proc/{}/status", pid);
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (const long hwm = status_field_kib(status_path, "VmHWM:"); hwm > 0) run.peak_rss_kib = hwm;
        ::usleep(2000);
    }
    run.seconds = seconds_since(start);
    run.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::array<char, 4096> buf{};
    for (ssize_t n; (n = ::read(pipe_fds[0], buf.data(), buf.size())) > 0;) {
        run.output.append(buf.data(), static_cast<std::size_t>(n));
    }
    ::close(pipe_fds[0]);
    return run;
}

double mb_per_s(double seconds) { return static_cast<double>(kFileSize) / 1e6 / seconds; }

void print_row(std::string_view what, double seconds, std::optional<long> peak_kib) {
    fmt::print("{:<32} {:>8.3f} s {:>9.1f} MB/s", what, seconds, mb_per_s(seconds));
    if (peak_kib) fmt::print(" {:>10.1f} MiB", static_cast<double>(*peak_kib) / 1024.0);
    fmt::print("\n");
}

}  // namespace

int main() {
    std::string tmpl = (fs::temp_directory_path() / "sonvar-download-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    const fs::path root = tmpl;
    const fs::path source = root / "served.bin";
    const fs::path models = root / "models";
    int exit_code = 0;
    {
        fmt::print("writing {} MiB of test data in {}\n", kFileSize >> 20, root.string());
        const std::string digest = write_source_file(source);
        sonvar::testing::TestHttpServer server([&](const sonvar::testing::TestHttpServer::Request& r) {
            return sonvar::testing::TestHttpServer::serve_file_range(r, source.string());
        });
        ::setenv(sonvar::MODEL_BASE_URL_ENV, server.url("/m/").c_str(), 1);

        // Ours: download, then verify (the last progress call marks the end of the body).
        const long rss_before = status_field_kib("/proc/self/status", "VmRSS:");
        reset_peak_rss();
        const auto start = Clock::now();
        Clock::time_point body_done{};
        const auto installed = sonvar::download_model_file(
            models, kFileName, digest, static_cast<std::uint32_t>(kFileSize >> 20),
            [&](std::uint64_t downloaded, std::uint64_t total) {
                if (downloaded == total) body_done = Clock::now();
            });
        const double total_s = seconds_since(start);
        const long peak = status_field_kib("/proc/self/status", "VmHWM:");
        if (!installed) {
            fmt::print(stderr, "download failed: {}\n", sonvar::core_error_display(installed.error()));
            exit_code = 1;
        } else {
            const double download_s = std::chrono::duration<double>(body_done - start).count();
            fmt::print("\n{:<32} {:>10} {:>14} {:>14}\n", "", "wall", "throughput", "peak RSS");
            print_row("download_model_file: body", download_s, std::nullopt);
            print_row("download_model_file: verify", total_s - download_s, std::nullopt);
            print_row("download_model_file: total", total_s, peak);
            fmt::print("{:<32} RSS before {:.1f} MiB, growth during the run {:.1f} MiB\n", "",
                       static_cast<double>(rss_before) / 1024.0, static_cast<double>(peak - rss_before) / 1024.0);
        }
        fs::remove_all(models);

        // Reference: the same file with curl, then its digest with sha256sum.
        const fs::path reference = root / "curl.bin";
        const auto curl = run_child({"curl", "-s", "-o", reference.string(), server.url("/m/ggml-bench.bin")});
        const auto sha = run_child({"sha256sum", reference.string()});
        if (curl.exit_status != 0 || sha.exit_status != 0 || !sha.output.starts_with(digest)) {
            fmt::print(stderr, "reference failed: curl {} sha256sum {} {}\n", curl.exit_status, sha.exit_status,
                       sha.output);
            exit_code = 1;
        } else {
            print_row("curl -o", curl.seconds, curl.peak_rss_kib);
            print_row("sha256sum", sha.seconds, sha.peak_rss_kib);
            print_row("curl -o + sha256sum", curl.seconds + sha.seconds,
                      std::max(curl.peak_rss_kib, sha.peak_rss_kib));
        }
        fmt::print("\ngoal: download + verify >= 400 MB/s, peak memory flat (independent of file size)\n");
    }
    std::error_code ec;
    fs::remove_all(root, ec);
    return exit_code;
}
