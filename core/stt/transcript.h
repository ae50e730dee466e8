// Transcript: the result of one transcription, local or cloud.
#pragma once

#include <cstdint>
#include <string>

namespace sonvar {

struct Transcript {
    std::string text;    // trimmed of Unicode white space at both ends; may be empty
    std::string engine;  // "whisper-local/<model id>" or "cloud-stt/<model name>"
    std::uint64_t elapsed_ms = 0;
    float audio_secs = 0.0F;

    friend bool operator==(const Transcript&, const Transcript&) = default;
};

}  // namespace sonvar
