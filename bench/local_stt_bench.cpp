// transcribe_local beside whisper.cpp's own command-line tool, built from the same source, on
// the same footing: the same model file, the same clip (as 32-bit float samples, so both see
// identical input), the same thread count and the same decoding settings (greedy, one
// candidate, no flash attention), both in fresh processes, in interleaved rounds.
//
//   cold   the first transcription of a process, right after loading the model: ours in a child
//          process (this program re-run with --child) beside whisper-cli with the file once.
//   warm   the same process goes on with a second transcription on the model it has loaded (the
//          app keeps its engine between dictations): ours is the child's first and second call
//          together, whisper-cli's a run with the file given twice. The child's second call alone
//          is printed too.
//
//   local_stt_bench [--model <ggml model>] [--runs <n>] [--language <code>]
//
// Without --model it uses the tiny random-weight test model (garbage text, but the full pipeline).
// Both sides take their thread count from this process's processors, so on a shared machine run
// it under `taskset -c 0-3` (for example): whisper.cpp's threads spin while they wait for each
// other, and on oversubscribed processors both sides' times swing by orders of magnitude.
// whisper-cli reports its load time and its total time from the start of loading; its
// transcription time is the difference, which like ours includes creating the decoding state.
// The goal is ours <= 1.02x whisper-cli's transcription time.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

double minimum(const std::vector<double>& v) { return v.empty() ? 0 : *std::min_element(v.begin(), v.end()); }

// The child: loads the model, transcribes the clip twice and prints
// "<load ms> <first ms> <second ms>" and then the text on a line of its own.
int child(const std::string& model, const fs::path& raw_clip, const std::string& language) {
    const std::string bytes = read_file(raw_clip);
    sonvar::AudioClip clip;
    clip.sample_rate = 16000;
    clip.samples.resize(bytes.size() / sizeof(float));
    std::memcpy(clip.samples.data(), bytes.data(), clip.samples.size() * sizeof(float));
    auto start = Clock::now();
    const auto engine = sonvar::load_whisper_model(model, "bench");
    if (!engine) {
        std::fprintf(stderr, "load: %s\n", sonvar::core_error_display(engine.error()).c_str());
        return 1;
    }
    const double load_ms = ms_since(start);
    double transcribe_ms[2] = {};
    std::string text;
    for (double& elapsed : transcribe_ms) {
        start = Clock::now();
        const auto transcript = sonvar::transcribe_local(*engine, clip, language);
        elapsed = ms_since(start);
        if (!transcript) {
            std::fprintf(stderr, "transcribe: %s\n", sonvar::core_error_display(transcript.error()).c_str());
            return 1;
        }
        text = transcript->text;
    }
    std::printf("%.3f %.3f %.3f\n%s\n", load_ms, transcribe_ms[0], transcribe_ms[1], text.c_str());
    return 0;
}

struct CliRun {
    double load_ms = 0;
    double transcribe_ms = 0;  // total - load
};

}  // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::string_view(argv[1]) == "--child") {
        return child(argv[2], argv[3], argv[4]);
    }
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
    const fs::path raw_clip = dir / "clip.f32";
    {
        std::ofstream out(raw_clip, std::ios::binary);
        out.write(reinterpret_cast<const char*>(speech->clip.samples.data()),
                  static_cast<std::streamsize>(speech->clip.samples.size() * sizeof(float)));
    }
    const int threads = sonvar::whisper_thread_count();
    const std::string self = fs::read_symlink("/proc/self/exe").string();

    const auto run_cli = [&](int copies) -> std::optional<CliRun> {
        std::vector<std::string> args = {SONVAR_WHISPER_CLI, "-m", model};
        for (int i = 0; i < copies; ++i) {
            args.insert(args.end(), {"-f", speech->wav.string()});
        }
        args.insert(args.end(), {"-t", std::to_string(threads), "-l", language, "-bo", "1", "-bs", "1", "-nfa", "-otxt",
                                 "-of", (dir / "cli").string()});
        const auto cli = sonvar::test::run_process(args);
        const auto load = reported_ms(cli.err, "load time");
        const auto total = reported_ms(cli.err, "total time");
        if (cli.exit_code != 0 || !load || !total) {
            std::fprintf(stderr, "whisper-cli failed (%d):\n%s\n", cli.exit_code, cli.err.c_str());
            return std::nullopt;
        }
        return CliRun{.load_ms = *load, .transcribe_ms = *total - *load};
    };

    std::vector<double> ours_load, ours_cold, ours_warm, cli_load, cli_cold, cli_warm;
    std::string ours_text;
    for (int round = 0; round < runs; ++round) {
        // The order rotates, so that neither side always runs right after the other.
        for (int k = 0; k < 3; ++k) {
            switch ((k + round) % 3) {
                case 0: {
                    const auto ours = sonvar::test::run_process({self, "--child", model, raw_clip.string(), language});
                    double load = 0, cold = 0, warm = 0;
                    if (ours.exit_code != 0 || std::sscanf(ours.out.c_str(), "%lf %lf %lf", &load, &cold, &warm) != 3) {
                        std::fprintf(stderr, "our child failed (%d):\n%s\n", ours.exit_code, ours.err.c_str());
                        return 1;
                    }
                    ours_load.push_back(load);
                    ours_cold.push_back(cold);
                    ours_warm.push_back(warm);
                    ours_text = ours.out.substr(ours.out.find('\n') + 1);
                    break;
                }
                case 1: {
                    const auto once = run_cli(1);
                    if (!once) return 1;
                    cli_load.push_back(once->load_ms);
                    cli_cold.push_back(once->transcribe_ms);
                    break;
                }
                default: {
                    const auto twice = run_cli(2);
                    if (!twice) return 1;
                    cli_warm.push_back(twice->transcribe_ms);
                    break;
                }
            }
        }
    }
    std::vector<double> ours_both;
    for (std::size_t i = 0; i < ours_cold.size(); ++i) {
        ours_both.push_back(ours_cold[i] + ours_warm[i]);
    }
    const std::string cli_text = read_file(dir / "cli.txt");

    std::printf("model %s, clip %.2f s, %d threads, language %s, %d interleaved rounds, fresh processes\n",
                model.c_str(), static_cast<double>(speech->clip.seconds()), threads, language.c_str(), runs);
    std::printf("%-30s %12s %12s %12s %12s %8s\n", "", "ours min", "ours median", "cli min", "cli median", "ratio");
    const auto row = [](const char* name, const std::vector<double>& ours, const std::vector<double>& cli) {
        std::printf("%-30s %9.1f ms %9.1f ms %9.1f ms %9.1f ms %8.3f\n", name, minimum(ours), median(ours),
                    minimum(cli), median(cli), median(ours) / median(cli));
    };
    row("load", ours_load, cli_load);
    row("transcription, cold", ours_cold, cli_cold);
    row("cold + warm, one process", ours_both, cli_warm);
    std::printf("%-30s %9.1f ms %9.1f ms\n", "(ours: the warm one alone)", minimum(ours_warm), median(ours_warm));
    const double cold_ratio = median(ours_cold) / median(cli_cold);
    const double both_ratio = median(ours_both) / median(cli_warm);
    std::printf("goal: ours <= 1.02 x whisper-cli: cold %s, cold + warm %s\n", cold_ratio <= 1.02 ? "met" : "NOT met",
                both_ratio <= 1.02 ? "met" : "NOT met");
    std::printf("same text: %s\n", comparable(ours_text) == comparable(cli_text) ? "yes" : "no");
    return 0;
}
