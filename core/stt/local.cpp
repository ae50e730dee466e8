/*
 * Loads a whisper.cpp model into a shareable context and runs greedy transcriptions on it. Loading
 * goes from the path checks through the log hook and the file's structure check to whisper.cpp's
 * loader, and stops at the first refusal. A transcription makes a fresh state on the engine's
 * context, sets the parameters, runs the model over the samples and joins the segment texts. A
 * std::exception from the load, state or run call ends as a CoreError result. Concurrent calls
 * share the context and the process-wide log callback, but not a state.
 */
#include "core/stt/local.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <exception>
#include <limits>
#include <mutex>

#include <fmt/format.h>
#include <whisper.h>

#include "core/log.h"
#include "core/stt/whisper_model_file.h"
#include "core/unique_c_ptr.h"
#include "core/utf8.h"

namespace sonvar {

namespace {

constexpr std::uint32_t kWhisperRate = 16000;
constexpr int kMaxThreads = 8;
constexpr int kFallbackThreads = 4;
// 134217728 bytes. The value only fills its field, because context_params leaves token timestamps
// off.
constexpr std::size_t kDtwMemSize = 128U * 1024U * 1024U;

// Reported for a refused file, a loader that yields no context and a state that cannot be created.
// The reason for a refused file goes to the debug log alone.
constexpr std::string_view kNoContext = "Failed to create a new whisper context.";
constexpr std::string_view kEmptyInput = "Input sample buffer was empty.";
constexpr std::string_view kNullPointer = "Whisper returned a null pointer.";

CoreError load_failed(std::string_view reason) {
    return CoreError::model(fmt::format("no se pudo cargar el modelo: {}", reason));
}
CoreError transcription_failed(std::string_view reason) {
    return CoreError::stt(fmt::format("falló la transcripción: {}", reason));
}
std::string null_byte_reason(std::size_t index) {
    return fmt::format("A null byte was detected in a user-provided string. Index: {}", index);
}

// Takes the nonzero result of whisper_full_with_state. A code without a text of its own, such as
// -3, keeps its number in the message.
std::string whisper_failure_reason(int code) {
    switch (code) {
        case -1: return "Failed to calculate the spectrogram for some reason.";
        case 7: return "Failed to run the encoder.";
        case 8: return "Failed to run the decoder.";
        default: return fmt::format("Generic whisper error. Varies depending on the function. Error code: {}", code);
    }
}

// whisper.cpp and ggml share one process-wide log callback and hand it messages in pieces (a
// GGML_LOG_LEVEL_CONT piece continues the one before); lines are assembled per thread so that
// each becomes one log line.
void whisper_log_hook(ggml_log_level level, const char* text, void* /*user_data*/) noexcept {
    if (text == nullptr || !log_enabled(LogLevel::Debug, WHISPER_LOG_TARGET)) {
        return;
    }
    try {
        thread_local std::string pending;
        const auto emit = [](std::string_view line) {
            if (!line.empty()) {
                log_write(LogLevel::Debug, WHISPER_LOG_TARGET, utf8_lossy(line));
            }
        };
        // A new message begins while the previous one on this thread never got its newline, so the
        // leftover goes out as a line of its own instead of running into the new text.
        if (level != GGML_LOG_LEVEL_CONT && !pending.empty()) {
            emit(pending);
            pending.clear();
        }
        pending += text;
        std::size_t start = 0;
        // With "ab\ncd" pending, this emits "ab", sets start to 3 and leaves "cd" for the next
        // piece. The erase waits until after the loop because the positions and views refer to the
        // unshortened string.
        for (std::size_t nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n', start)) {
            emit(std::string_view(pending).substr(start, nl - start));
            start = nl + 1;
        }
        pending.erase(0, start);
    } catch (...) {
        // A log line is never worth an exception in whisper.cpp's C code.
    }
}

void install_whisper_log_hook() {
    static std::once_flag once;
    // Models may be loaded from several threads; call_once makes one of them set the callback
    // while the others wait for it.
    std::call_once(once, [] { whisper_log_set(whisper_log_hook, nullptr); });
}

whisper_context_params context_params() {
    // Starting from the library's defaults keeps a valid value in fields that are not set here.
    whisper_context_params params = whisper_context_default_params();
    params.use_gpu = true;
    params.flash_attn = false;  // whisper.cpp 1.9.1 defaults it to true
    params.gpu_device = 0;
    params.dtw_token_timestamps = false;
    params.dtw_aheads_preset = WHISPER_AHEADS_NONE;
    params.dtw_n_top = -1;
    params.dtw_aheads = whisper_aheads{0, nullptr};
    params.dtw_mem_size = kDtwMemSize;
    return params;
}

long usable_processors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    // Pid 0 asks about the calling thread. The call fails where the kernel's CPU mask is larger
    // than cpu_set_t; the count of online processors then stands in, and if that is -1 too,
    // whisper_thread_count turns it into 4.
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        return CPU_COUNT(&set);
    }
    return sysconf(_SC_NPROCESSORS_ONLN);
}

}  // namespace

int whisper_thread_count(long processors) {
    // 2 gives 2, 16 gives 8, and 0 or -1 gives 4. The minimum is taken as long, so the cast to int
    // cannot overflow.
    return processors <= 0 ? kFallbackThreads : static_cast<int>(std::min<long>(processors, kMaxThreads));
}

int whisper_thread_count() { return whisper_thread_count(usable_processors()); }

CoreResult<WhisperEngine> load_whisper_model(std::string_view path, std::string_view model_id) {
    if (!is_valid_utf8(path)) {
        return std::unexpected(CoreError::model("ruta de modelo inválida"));
    }
    // whisper.cpp receives the path as a C string, which would end at the NUL and name a different
    // file.
    if (const auto nul = path.find('\0'); nul != std::string_view::npos) {
        return std::unexpected(load_failed(null_byte_reason(nul)));
    }
    install_whisper_log_hook();

    const std::string c_path(path);
    if (const auto checked = check_whisper_model_file(c_path); !checked) {
        log_debug(WHISPER_LOG_TARGET, "{}: {}", debug_quote(c_path), checked.error());
        return std::unexpected(load_failed(kNoContext));
    }

    UniqueCPtr<whisper_context, whisper_free> context;
    try {
        // The no_state variant skips the context's built-in state, since transcribe_local creates
        // one for each call.
        context.reset(whisper_init_from_file_with_params_no_state(c_path.c_str(), context_params()));
    } catch (const std::exception& e) {
        log_debug(WHISPER_LOG_TARGET, "{}", e.what());
    }
    if (!context) {
        return std::unexpected(load_failed(kNoContext));
    }
    // The shared_ptr takes over the deleter along with the pointer, so the last holder still
    // releases the context through whisper_free.
    return WhisperEngine{std::string(model_id), std::shared_ptr<whisper_context>(std::move(context))};
}

CoreResult<Transcript> transcribe_local(const WhisperEngine& engine, const AudioClip& clip,
                                        std::optional<std::string_view> language) {
    if (clip.sample_rate != kWhisperRate) {
        return std::unexpected(CoreError::stt(fmt::format("whisper requiere 16 kHz, llegó {} Hz", clip.sample_rate)));
    }
    // Taken before the state is created, so elapsed_ms includes that set-up as well as the run.
    const auto start = std::chrono::steady_clock::now();

    // The state's own reference: the context lives at least as long as the state, which is
    // declared after it and so freed first, on every path.
    const std::shared_ptr<whisper_context> context = engine.context;
    UniqueCPtr<whisper_state, whisper_free_state> state;
    // An engine without a context skips creation and gets the same error as a state that failed.
    if (context) {
        try {
            state.reset(whisper_init_state(context.get()));
        } catch (const std::exception& e) {
            log_debug(WHISPER_LOG_TARGET, "{}", e.what());
        }
    }
    if (!state) {
        return std::unexpected(CoreError::stt(fmt::format("no se pudo crear el estado: {}", kNoContext)));
    }

    whisper_full_params params = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
    params.strategy = WHISPER_SAMPLING_GREEDY;
    params.greedy.best_of = 1;
    params.n_threads = whisper_thread_count();
    params.translate = false;
    params.no_context = true;
    params.suppress_blank = true;
    params.print_special = false;
    params.print_progress = false;
    params.print_realtime = false;
    params.print_timestamps = false;
    // params.language is a bare pointer into this string, so it must stay in scope and unchanged
    // until whisper_full_with_state returns. The caller's view need not end in a NUL, hence the
    // copy.
    std::string language_text;
    params.language = nullptr;
    if (language) {
        // whisper.cpp would read a language with a NUL in it only up to the NUL: refuse it instead.
        if (const auto nul = language->find('\0'); nul != std::string_view::npos) {
            return std::unexpected(transcription_failed(null_byte_reason(nul)));
        }
        language_text = *language;
        params.language = language_text.c_str();
    }

    if (clip.samples.empty()) {
        return std::unexpected(transcription_failed(kEmptyInput));
    }
    // The sample count is passed as an int. Its maximum, 2147483647 samples, is about 37 hours at
    // 16 kHz.
    if (clip.samples.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
        return std::unexpected(transcription_failed("Input sample buffer is too long."));
    }
    int result = 0;
    try {
        result = whisper_full_with_state(context.get(), state.get(), params, clip.samples.data(),
                                         static_cast<int>(clip.samples.size()));
    } catch (const std::exception& e) {
        return std::unexpected(transcription_failed(e.what()));
    }
    if (result != 0) {
        return std::unexpected(transcription_failed(whisper_failure_reason(result)));
    }

    std::string text;
    const int segments = whisper_full_n_segments_from_state(state.get());
    for (int i = 0; i < segments; ++i) {
        if (i >= whisper_full_n_segments_from_state(state.get())) {
            return std::unexpected(CoreError::stt(fmt::format("segmento {} inexistente", i)));
        }
        const char* segment = whisper_full_get_segment_text_from_state(state.get(), i);
        if (segment == nullptr) {
            return std::unexpected(CoreError::stt(fmt::format("segmento {} ilegible: {}", i, kNullPointer)));
        }
        // Each segment on its own: a character split across two segments becomes two U+FFFD.
        text += utf8_lossy(segment);
    }

    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    // Trimming the joined text once, not each segment, keeps the spaces between segments. Partial
    // milliseconds are dropped, and 40000 samples give an audio_secs of 2.5.
    return Transcript{
        .text = std::string(trim_unicode(text)),
        .engine = "whisper-local/" + engine.model_id,
        .elapsed_ms = elapsed.count() > 0 ? static_cast<std::uint64_t>(elapsed.count()) : 0,
        .audio_secs = static_cast<float>(clip.samples.size()) / static_cast<float>(kWhisperRate),
    };
}

}  // namespace sonvar
