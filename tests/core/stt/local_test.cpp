#include "core/stt/local.h"

#include <sched.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/log.h"
#include "core/utf8.h"
#include "tests/fixtures/speech.h"
#include "tests/fixtures/temp_dir.h"
#include "tests/fixtures/tiny_whisper_model.h"

namespace sonvar {
namespace {

namespace fs = std::filesystem;

constexpr const char* kModelId = "tiny-test";
const CoreError kLoadFailed = CoreError::model("no se pudo cargar el modelo: Failed to create a new whisper context.");

AudioClip silence(std::size_t samples, std::uint32_t rate = 16000) {
    return AudioClip{std::vector<float>(samples), rate};
}

// ggml's worker threads spin while they wait for each other. With ctest running many test
// binaries at once, several groups of spinning threads sharing the cores slow each other down a
// hundredfold, so each process here keeps to one processor (spread by process id), which makes
// whisper.cpp run on one thread.
void keep_to_one_processor() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) {
        return;
    }
    std::vector<std::size_t> cpus;
    for (std::size_t cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &set)) {
            cpus.push_back(cpu);
        }
    }
    if (cpus.empty()) {
        return;
    }
    CPU_ZERO(&set);
    CPU_SET(cpus[static_cast<std::size_t>(getpid()) % cpus.size()], &set);
    sched_setaffinity(0, sizeof set, &set);
}

class LocalTranscription : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        keep_to_one_processor();
        dir_ = std::make_unique<test::TempDir>();
        model_ = (dir_->path() / "ggml-tiny-test.bin").string();
        auto written = test::write_tiny_whisper_model(model_);
        ASSERT_TRUE(written) << written.error();
        layout_ = *written;
    }
    static void TearDownTestSuite() { dir_.reset(); }

    static fs::path dir() { return dir_->path(); }

    static WhisperEngine load() {
        auto engine = load_whisper_model(model_, kModelId);
        EXPECT_TRUE(engine) << core_error_debug(engine.error());
        return engine ? *engine : WhisperEngine{};
    }

    static inline std::unique_ptr<test::TempDir> dir_;
    static inline std::string model_;
    static inline test::TinyWhisperModelLayout layout_;
};

TEST_F(LocalTranscription, TranscribesSilenceAndSpeechWithTheGeneratedModel) {
    const WhisperEngine engine = load();
    ASSERT_NE(engine.context, nullptr);
    EXPECT_EQ(engine.model_id, kModelId);

    const auto speech = test::speak("Hola, esto es una prueba de dictado por voz.", "es", dir(), "hola");
    ASSERT_TRUE(speech) << speech.error();
    const AudioClip quiet = silence(16000);

    struct Case {
        const char* name;
        const AudioClip& clip;
    };
    // The same speech twice, with silence between: every call starts from a fresh state with no
    // carried-over context, so the second time gives the same text as the first.
    const Case cases[] = {
        {"speech", speech->clip},
        {"one second of silence", quiet},
        {"the same speech again", speech->clip},
    };
    std::vector<std::string> texts;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto before = std::chrono::steady_clock::now();
        const auto transcript = transcribe_local(engine, c.clip, "es");
        const auto wall = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - before);
        ASSERT_TRUE(transcript) << core_error_debug(transcript.error());
        // The weights are random, so the words are garbage; everything around them is not.
        EXPECT_EQ(transcript->engine, "whisper-local/tiny-test");
        EXPECT_EQ(transcript->audio_secs, static_cast<float>(c.clip.samples.size()) / 16000.0F);
        EXPECT_LE(transcript->elapsed_ms, static_cast<std::uint64_t>(wall.count()));
        EXPECT_TRUE(is_valid_utf8(transcript->text));
        EXPECT_EQ(transcript->text, trim_unicode(transcript->text));
        texts.push_back(transcript->text);
        if (&c.clip == &quiet) {
            EXPECT_EQ(transcript->audio_secs, 1.0F);
        }
    }
    EXPECT_EQ(texts[2], texts[0]);
}

std::string read_all(std::FILE* f) {
    std::fflush(f);
    std::rewind(f);
    std::string out;
    char buf[4096];
    while (const auto n = std::fread(buf, 1, sizeof buf, f)) {
        out.append(buf, n);
    }
    return out;
}

std::size_t count(const std::string& text, std::string_view what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

// whisper.cpp says in its log when it detects the language: it must for "auto" and for no
// language, and must not when one is given.
TEST_F(LocalTranscription, AutoOrNoLanguageMakesWhisperDetectIt) {
    const WhisperEngine engine = load();
    ASSERT_NE(engine.context, nullptr);
    std::FILE* log = std::tmpfile();
    ASSERT_NE(log, nullptr);
    log_install(*LogFilter::parse("whisper_cpp=debug"), false, log);

    const std::pair<std::optional<std::string_view>, std::size_t> cases[] = {
        {"auto", 1}, {std::nullopt, 2}, {"es", 2}, {"", 3}};
    for (const auto& [language, detections] : cases) {
        SCOPED_TRACE(language.value_or("(none)"));
        const auto transcript = transcribe_local(engine, silence(16000), language);
        ASSERT_TRUE(transcript) << core_error_debug(transcript.error());
        EXPECT_EQ(count(read_all(log), "auto-detected language: "), detections);
    }
    log_install(LogFilter::fallback(), false, stdout);
    std::fclose(log);
}

TEST_F(LocalTranscription, RefusesClipsItCannotTranscribeAndStaysUsable) {
    const WhisperEngine engine = load();
    ASSERT_NE(engine.context, nullptr);

    struct Case {
        const char* name;
        AudioClip clip;
        std::optional<std::string_view> language;
        CoreError error;
    };
    using namespace std::string_view_literals;
    const Case cases[] = {
        {"44.1 kHz", silence(44100, 44100), "es", CoreError::stt("whisper requiere 16 kHz, llegó 44100 Hz")},
        {"8 kHz", silence(8000, 8000), "es", CoreError::stt("whisper requiere 16 kHz, llegó 8000 Hz")},
        {"no rate, no samples", silence(0, 0), "es", CoreError::stt("whisper requiere 16 kHz, llegó 0 Hz")},
        {"empty", silence(0), "es", CoreError::stt("falló la transcripción: Input sample buffer was empty.")},
        {"empty, no language", silence(0), std::nullopt,
         CoreError::stt("falló la transcripción: Input sample buffer was empty.")},
        {"NUL in the language", silence(16000), "e\0s"sv,
         CoreError::stt("falló la transcripción: A null byte was detected in a user-provided string. Index: 1")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto transcript = transcribe_local(engine, c.clip, c.language);
        ASSERT_FALSE(transcript);
        EXPECT_EQ(transcript.error(), c.error) << core_error_debug(transcript.error());
    }

    EXPECT_FALSE(transcribe_local(WhisperEngine{}, silence(16000), "es"));
    const auto after = transcribe_local(engine, silence(16000), "es");
    EXPECT_TRUE(after) << core_error_debug(after.error());
}

// A copy of the generated model, changed by `damage`.
std::string damaged_copy(const std::string& model, const fs::path& path, auto damage) {
    fs::copy_file(model, path, fs::copy_options::overwrite_existing);
    damage(path);
    return path.string();
}

auto cut_at(std::uint64_t size) {
    return [size](const fs::path& path) { fs::resize_file(path, size); };
}

auto write_at(std::uint64_t offset, std::string bytes) {
    return [offset, bytes](const fs::path& path) {
        std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(static_cast<std::streamoff>(offset));
        f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    };
}

std::string int32_bytes(std::int32_t v) {
    std::string out(4, '\0');
    for (std::size_t i = 0; i < 4; ++i) {
        out[i] = static_cast<char>(static_cast<std::uint32_t>(v) >> (8 * i));
    }
    return out;
}

// whisper.cpp on its own aborts, or loads and then aborts or transcribes with missing weights, on
// most of these; all of them must fail as a plain load error, one after the other in one process.
TEST_F(LocalTranscription, BadModelFilesFailCleanlyInOneProcess) {
    const auto& l = layout_;
    const auto& first = l.tensors.front();
    const auto& last = l.tensors.back();
    const fs::path work = dir() / "damaged.bin";
    const auto hparam = [&](int index) { return l.hparams_offset + 4 * static_cast<std::uint64_t>(index); };
    // Token 220 is " ": after the count, each of the first 256 tokens is a length and one byte.
    const std::uint64_t space_token = l.vocab_offset + 4 + 220 * 5 + 4;

    std::string garbage(64 * 1024, '\0');
    for (std::size_t i = 0; i < garbage.size(); ++i) {
        garbage[i] = static_cast<char>((i * 2654435761U) >> 13U);
    }
    {
        std::ofstream(dir() / "garbage.bin", std::ios::binary) << garbage;
        std::ofstream(dir() / "empty.bin", std::ios::binary).flush();
    }

    struct Case {
        std::string name;
        std::string path;
        CoreError error = kLoadFailed;
    };
    const std::string nul_path = dir().string() + std::string("/ggml\0tiny.bin", 14);
    const std::vector<Case> cases = {
        {"missing file", (dir() / "absent.bin").string()},
        {"a directory", dir().string()},
        {"empty file", (dir() / "empty.bin").string()},
        {"garbage", (dir() / "garbage.bin").string()},
        {"path not UTF-8", dir().string() + "/ggml-\xff.bin", CoreError::model("ruta de modelo inválida")},
        {"NUL in the path", nul_path,
         CoreError::model(fmt::format("no se pudo cargar el modelo: A null byte was detected in a user-provided "
                                      "string. Index: {}",
                                      dir().string().size() + 5))},
        {"cut in the header", damaged_copy(model_, work.string() + "1", cut_at(20))},
        {"cut in the mel filters", damaged_copy(model_, work.string() + "2", cut_at(l.filters_offset + 100))},
        {"cut in the token table", damaged_copy(model_, work.string() + "3", cut_at(l.vocab_offset + 1000))},
        {"cut before the first tensor", damaged_copy(model_, work.string() + "4", cut_at(first.record_offset))},
        {"cut inside the last tensor", damaged_copy(model_, work.string() + "5", cut_at(last.data_offset + 10))},
        {"last byte missing", damaged_copy(model_, work.string() + "6", cut_at(l.size - 1))},
        {"a byte too many", damaged_copy(model_, work.string() + "7", cut_at(l.size + 1))},
        {"unknown file type", damaged_copy(model_, work.string() + "8", write_at(hparam(10), int32_bytes(5)))},
        {"all-f32 file type", damaged_copy(model_, work.string() + "9", write_at(hparam(10), int32_bytes(0)))},
        {"heads do not divide the state", damaged_copy(model_, work.string() + "10", write_at(hparam(3), int32_bytes(3)))},
        {"audio context unlike its tensor",
         damaged_copy(model_, work.string() + "11", write_at(hparam(1), int32_bytes(1 << 28)))},
        {"vocabulary too small", damaged_copy(model_, work.string() + "12", write_at(hparam(0), int32_bytes(100)))},
        {"mel bands unlike the filters", damaged_copy(model_, work.string() + "13", write_at(hparam(9), int32_bytes(81)))},
        {"five dimensions", damaged_copy(model_, work.string() + "14", write_at(first.record_offset, int32_bytes(5)))},
        {"empty tensor name",
         damaged_copy(model_, work.string() + "15", write_at(first.record_offset + 4, int32_bytes(0)))},
        {"retired tensor type",
         damaged_copy(model_, work.string() + "16", write_at(first.record_offset + 8, int32_bytes(4)))},
        {"tensor type beyond the table",
         damaged_copy(model_, work.string() + "17", write_at(first.record_offset + 8, int32_bytes(4242)))},
        {"zero dimension", damaged_copy(model_, work.string() + "18", write_at(first.record_offset + 12, int32_bytes(0)))},
        {"unknown tensor name", damaged_copy(model_, work.string() + "19", write_at(first.data_offset - 3, "XYZ"))},
        {"no \" \" token", damaged_copy(model_, work.string() + "20", write_at(space_token, "x"))},
        // 64 KiB of data in a 64 GiB file: the table's size bounds the work, not the count.
        {"sparse file announcing 2^31-1 tokens",
         damaged_copy(model_, work.string() + "21",
                      [&](const fs::path& p) {
                          cut_at(64 * 1024)(p);
                          write_at(l.vocab_offset, int32_bytes(std::numeric_limits<std::int32_t>::max()))(p);
                          cut_at(std::uint64_t{64} << 30U)(p);
                      })},
        {"more tokens than the vocabulary",
         damaged_copy(model_, work.string() + "22", write_at(l.vocab_offset, int32_bytes(51866)))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto engine = load_whisper_model(c.path, kModelId);
        ASSERT_FALSE(engine);
        EXPECT_EQ(engine.error(), c.error) << core_error_debug(engine.error());
    }

    // Every proper prefix of the model around each tensor record is a damaged file too.
    fs::copy_file(model_, work, fs::copy_options::overwrite_existing);
    std::vector<std::uint64_t> cuts;
    for (const auto& t : l.tensors) {
        for (const std::uint64_t at :
             {t.record_offset, t.record_offset + 5, t.data_offset - 1, t.data_offset, t.end_offset - 1}) {
            cuts.push_back(at);
        }
    }
    for (auto it = cuts.rbegin(); it != cuts.rend(); ++it) {  // shrinking the same file, end first
        SCOPED_TRACE(*it);
        fs::resize_file(work, *it);
        const auto engine = load_whisper_model(work.string(), kModelId);
        ASSERT_FALSE(engine);
        EXPECT_EQ(engine.error(), kLoadFailed);
    }

    // The process is still sound: the intact model loads and transcribes.
    const WhisperEngine engine = load();
    ASSERT_NE(engine.context, nullptr);
    EXPECT_TRUE(transcribe_local(engine, silence(16000), "es"));
}

// whisper.cpp and ggml print to standard error unless told otherwise; here every piece of their
// output becomes whole debug lines of our log, and nothing reaches standard error.
TEST_F(LocalTranscription, WhisperOutputGoesToOurLogAtDebugLevel) {
    std::FILE* log = std::tmpfile();
    std::FILE* err = std::tmpfile();
    ASSERT_NE(log, nullptr);
    ASSERT_NE(err, nullptr);
    std::fflush(stderr);
    const int saved_err = dup(2);
    dup2(fileno(err), 2);

    log_install(*LogFilter::parse("debug"), false, log);
    const WhisperEngine engine = load();
    const auto transcript = transcribe_local(engine, silence(16000), "es");
    const fs::path cut = dir() / "cut.bin";
    fs::copy_file(model_, cut, fs::copy_options::overwrite_existing);
    fs::resize_file(cut, layout_.tensors.back().data_offset);
    EXPECT_FALSE(load_whisper_model(cut.string(), kModelId));
    log_install(*LogFilter::parse("info"), false, log);
    const auto quiet_pos = std::ftell(log);
    EXPECT_TRUE(load_whisper_model(model_, kModelId));
    log_install(LogFilter::fallback(), false, stdout);

    std::fflush(stderr);
    dup2(saved_err, 2);
    close(saved_err);
    EXPECT_TRUE(transcript);
    EXPECT_EQ(read_all(err), "");

    const std::string text = read_all(log);
    std::vector<std::string> lines;
    for (std::size_t start = 0, nl = 0; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
        lines.push_back(text.substr(start, nl - start));
    }
    ASSERT_FALSE(lines.empty());
    for (const auto& line : lines) {
        EXPECT_THAT(line, ::testing::MatchesRegex(R"(\S+Z DEBUG whisper_cpp: \S.*)"));
    }
    EXPECT_THAT(text, ::testing::HasSubstr("DEBUG whisper_cpp: whisper_model_load: loading model\n"));
    EXPECT_THAT(text, ::testing::HasSubstr("whisper_init_state: kv self size"));
    // The structure check says why it refused the cut file.
    EXPECT_THAT(text, ::testing::HasSubstr("cut.bin\": tensor \"" + layout_.tensors.back().name + "\" cut short\n"));
    EXPECT_EQ(text.size(), static_cast<std::size_t>(quiet_pos)) << "nothing below info once the filter says info";
    std::fclose(log);
    std::fclose(err);
}

TEST(WhisperThreads, AtMostEightFourWhenUnknown) {
    const std::pair<long, int> cases[] = {{12, 8}, {9, 8}, {8, 8}, {6, 6}, {1, 1}, {0, 4}, {-1, 4}};
    for (const auto& [processors, threads] : cases) {
        EXPECT_EQ(whisper_thread_count(processors), threads) << processors;
    }
}

TEST(WhisperThreads, CountsTheProcessorsThisProcessMayUse) {
    cpu_set_t saved;
    ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
    const int usable = CPU_COUNT(&saved);
    EXPECT_EQ(whisper_thread_count(), whisper_thread_count(usable));

    keep_to_one_processor();
    EXPECT_EQ(whisper_thread_count(), 1);
    ASSERT_EQ(sched_setaffinity(0, sizeof saved, &saved), 0);
}

}  // namespace
}  // namespace sonvar
