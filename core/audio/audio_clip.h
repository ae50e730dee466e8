// AudioClip: mono audio handed from capture to transcription. Owns its samples; moved, not copied,
// along the dictation road.
#pragma once

#include <cstdint>
#include <vector>

namespace sonvar {

struct AudioClip {
    std::vector<float> samples;     // mono, nominally -1..1
    std::uint32_t sample_rate = 0;  // Hz; 16000 for every clip a capture produces

    // Duration in seconds, as single-precision floats (what `audio_secs` records).
    [[nodiscard]] float seconds() const {
        return sample_rate == 0 ? 0.0F : static_cast<float>(samples.size()) / static_cast<float>(sample_rate);
    }
};

}  // namespace sonvar
