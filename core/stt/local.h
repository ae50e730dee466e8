// Local transcription with whisper.cpp: a model file is loaded once into a `WhisperEngine`, which
// then transcribes any number of 16 kHz clips, each with a decoding state of its own.
//
// Both operations block the calling thread; whisper.cpp runs its computation on threads it starts
// and joins within the call. whisper.cpp's own log output goes to our logger at debug level under
// WHISPER_LOG_TARGET.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/audio/audio_clip.h"
#include "core/error.h"
#include "core/stt/transcript.h"

struct whisper_context;

namespace sonvar {

inline constexpr const char* WHISPER_LOG_TARGET = "whisper_cpp";

// A loaded local model. Copies share the context, which whisper_free releases when its last
// holder (the engine cache, or a transcription still running on it) lets go. One context may
// serve several transcriptions, each with its own state.
struct WhisperEngine {
    std::string model_id;
    std::shared_ptr<whisper_context> context;
};

// Loads the model file at `path` (bytes of a UTF-8 path). A file that is missing, unreadable, not
// a Whisper model, truncated or damaged fails as `Model` "no se pudo cargar el modelo: ..."; none
// of them reaches whisper.cpp's loader unchecked.
[[nodiscard]] CoreResult<WhisperEngine> load_whisper_model(std::string_view path, std::string_view model_id);

// One greedy transcription of a 16 kHz clip. `language` is passed to whisper.cpp as it is ("es",
// "en", ...); absent, empty or "auto" makes whisper.cpp detect the language. A failure leaves the
// engine usable.
[[nodiscard]] CoreResult<Transcript> transcribe_local(const WhisperEngine& engine, const AudioClip& clip,
                                                      std::optional<std::string_view> language);

// The computation threads for a machine where `processors` logical processors are usable: at most
// 8, and 4 when the number is unknown (0 or below).
[[nodiscard]] int whisper_thread_count(long processors);
// The same for this process: the processors it may run on (its CPU affinity), else those online.
[[nodiscard]] int whisper_thread_count();

}  // namespace sonvar
