// transcribe_local beside whisper.cpp's own command-line tool, built from the same source: the
// same model file, the same clip (as 32-bit float samples, so both see identical input), the same
// thread count and the same decoding settings (greedy, one candidate, no flash attention), in
// alternating runs of one invocation. The goal is ours <= 1.02x whisper-cli's transcription time.
//
//   local_stt_bench [--model <ggml model>] [--runs <n>] [--language <code>]
//
// Without --model it uses the tiny random-weight test model (garbage text, but the full pipeline).
// whisper-cli reports its load time and its total time from the start of loading; its
// transcription time is the difference, which like ours includes creating the decoding state.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "core/stt/local.h"
#include "core/utf8.h"
#include "tests/fixtures/run_process.h"
#include "tests/fixtures/speech.h"
#include "tests/fixtures/temp_dir.h"
#include "tests/fixtures/tiny_whisper_model.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Timing {
    double load_ms = 0;
    double transcribe_ms = 0;
};

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    std::string out(static_cast<std::size_t>(std::max<std::streamoff>(in.tellg(), 0)), '\0');
    in.seekg(0);
    in.read(out.data(), static_cast<std::streamsize>(out.size()));
    return out;
}

// "whisper_print_timings:     load time =    71.49 ms"
std::optional<double> reported_ms(const std::string& log, const std::string& label) {
    const auto at = log.find(label + " =");
    if (at == std::string::npos) {
        return std::nullopt;
    }
    return std::strtod(log.c_str() + at + label.size() + 2, nullptr);
}

// Segments joined, line breaks dropped (the tool writes one segment per line), trimmed.
std::string comparable(std::string text) {
    std::erase(text, '\n');
    return std::string(sonvar::trim_unicode(sonvar::utf8_lossy(text)));
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    std::string model;
    std::string language = "es";
    int runs = 7;
    for (int i = 1; i < argc; i += 2) {
        const std::string flag = i + 1 < argc ? argv[i] : "";  // every flag takes a value
        if (flag == "--model") {
            model = argv[i + 1];
        } else if (flag == "--runs") {
            runs = std::max(1, std::atoi(argv[i + 1]));
        } else if (flag == "--language") {
            language = argv[i + 1];
        } else {
            std::fprintf(stderr, "usage: %s [--model <path>] [--runs <n>] [--language <code>]\n", argv[0]);
            return 2;
        }
    }

    const sonvar::test::TempDir temp;
    const fs::path& dir = temp.path();
    if (model.empty()) {
        model = (dir / "ggml-tiny-test.bin").string();
        if (const auto written = sonvar::test::write_tiny_whisper_model(model); !written) {
            std::fprintf(stderr, "%s\n", written.error().c_str());
            return 1;
        }
    }
    const auto speech = sonvar::test::speak(
        "Buenos días. Esta es una prueba de dictado por voz para comparar la velocidad de la transcripción local.",
        "es", dir, "clip");
    if (!speech) {
        std::fprintf(stderr, "%s\n", speech.error().c_str());
        return 1;
    }
    const int threads = sonvar::whisper_thread_count();

    std::vector<double> ours_load;
    std::vector<double> ours_transcribe;
    std::vector<double> cli_load;
    std::vector<double> cli_transcribe;
    std::string ours_text;
    std::string cli_text;
    for (int run = 0; run < runs; ++run) {
        auto start = Clock::now();
        const auto engine = sonvar::load_whisper_model(model, "bench");
        if (!engine) {
            std::fprintf(stderr, "load: %s\n", sonvar::core_error_display(engine.error()).c_str());
            return 1;
        }
        ours_load.push_back(ms_since(start));
        start = Clock::now();
        const auto transcript = sonvar::transcribe_local(*engine, speech->clip, language);
        ours_transcribe.push_back(ms_since(start));
        if (!transcript) {
            std::fprintf(stderr, "transcribe: %s\n", sonvar::core_error_display(transcript.error()).c_str());
            return 1;
        }
        ours_text = transcript->text;

        const auto cli = sonvar::test::run_process(
            {SONVAR_WHISPER_CLI, "-m", model, "-f", speech->wav.string(), "-t", std::to_string(threads), "-l", language,
             "-bo", "1", "-bs", "1", "-nfa", "-otxt", "-of", (dir / "cli").string()});
        const auto load = reported_ms(cli.err, "load time");
        const auto total = reported_ms(cli.err, "total time");
        if (cli.exit_code != 0 || !load || !total) {
            std::fprintf(stderr, "whisper-cli failed (%d):\n%s\n", cli.exit_code, cli.err.c_str());
            return 1;
        }
        cli_load.push_back(*load);
        cli_transcribe.push_back(*total - *load);
        cli_text = read_file(dir / "cli.txt");
    }

    const double ratio = median(ours_transcribe) / median(cli_transcribe);
    std::printf("model %s, clip %.2f s, %d threads, language %s, median of %d runs each\n", model.c_str(),
                static_cast<double>(speech->clip.seconds()), threads, language.c_str(), runs);
    std::printf("%-16s %12s %12s %8s\n", "", "ours", "whisper-cli", "ratio");
    std::printf("%-16s %9.1f ms %9.1f ms %8.3f\n", "load", median(ours_load), median(cli_load),
                median(ours_load) / median(cli_load));
    std::printf("%-16s %9.1f ms %9.1f ms %8.3f  (goal <= 1.02: %s)\n", "transcription", median(ours_transcribe),
                median(cli_transcribe), ratio, ratio <= 1.02 ? "met" : "NOT met");
    std::printf("fastest run      %9.1f ms %9.1f ms %8.3f\n", *std::min_element(ours_transcribe.begin(), ours_transcribe.end()),
                *std::min_element(cli_transcribe.begin(), cli_transcribe.end()),
                *std::min_element(ours_transcribe.begin(), ours_transcribe.end()) /
                    *std::min_element(cli_transcribe.begin(), cli_transcribe.end()));
    std::printf("same text: %s\n", comparable(ours_text) == comparable(cli_text) ? "yes" : "no");
    return 0;
}
