// A 16-bit PCM, one-channel WAV file written into memory: the 44-byte RIFF header with both
// length fields at 0, the samples, then the lengths filled in by `finish`.
//
//   std::string out;
//   WavWriter wav(out, 16000);
//   for (float x : clip.samples) { if (auto ok = wav.write_sample(pcm16_from_float(x)); !ok) ... }
//   if (auto done = wav.finish(); !done) ...
//
// The file is appended to a caller's buffer, so it can be built in place inside a larger body
// (an upload form) without a second copy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>

namespace sonvar {

inline constexpr std::size_t WAV_HEADER_BYTES = 44;

// The float sample clamped to -1..1, scaled by 32767 in single precision and truncated toward
// zero: 1.0 gives 32767, -1.0 gives -32767 (never -32768), NaN gives 0.
[[nodiscard]] std::int16_t pcm16_from_float(float sample);

class WavWriter {
public:
    // Appends the header to `out`; `out` must outlive the writer and only grow meanwhile.
    WavWriter(std::string& out, std::uint32_t sample_rate);

    // Fails when the data chunk would no longer fit its 32-bit length field.
    [[nodiscard]] std::expected<void, std::string> write_sample(std::int16_t sample);
    // Fills in the two length fields. Fails when the header cannot describe the format (a sample
    // rate whose byte rate exceeds 32 bits); the buffer then holds an unusable file.
    [[nodiscard]] std::expected<void, std::string> finish();

private:
    std::string& out_;
    std::size_t start_;
    std::uint32_t sample_rate_;
    std::uint64_t data_bytes_ = 0;
};

}  // namespace sonvar
