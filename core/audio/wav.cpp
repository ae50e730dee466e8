/*
 * Builds a WAV file by appending bytes low end first, whatever the host's byte order. The writer
 * remembers where its file began and counts the sample bytes it adds; finish() needs both to
 * overwrite the zero lengths left in the header.
 */
#include "core/audio/wav.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace sonvar {

namespace {

constexpr std::uint64_t kMaxRiffSize = std::numeric_limits<std::uint32_t>::max();
// Everything of the RIFF chunk after its size field but before the samples.
constexpr std::uint32_t kRiffOverhead = 36;

void put_u16(std::string& out, std::uint16_t v) {
    out += static_cast<char>(v & 0xFFU);
    out += static_cast<char>((v >> 8U) & 0xFFU);
}

void put_u32(std::string& out, std::uint32_t v) {
    for (unsigned shift = 0; shift < 32; shift += 8) {
        out += static_cast<char>((v >> shift) & 0xFFU);
    }
}

void patch_u32(std::string& out, std::size_t at, std::uint32_t v) {
    for (unsigned i = 0; i < 4; ++i) {
        out[at + i] = static_cast<char>((v >> (8U * i)) & 0xFFU);
    }
}

}  // namespace

std::int16_t pcm16_from_float(float sample) {
    // std::clamp lets NaN through, and converting NaN to an integer is undefined, so it is caught
    // first. Infinities clamp to full scale; 0.5 scales to 16383.5 and gives 16383.
    if (std::isnan(sample)) {
        return 0;
    }
    const float scaled = std::clamp(sample, -1.0F, 1.0F) * 32767.0F;
    return static_cast<std::int16_t>(scaled);  // truncates toward zero; |scaled| <= 32767
}

WavWriter::WavWriter(std::string& out, std::uint32_t sample_rate)
    : out_(out), start_(out.size()), sample_rate_(sample_rate) {
    const std::uint64_t byte_rate = std::uint64_t{sample_rate} * 2;
    out_ += "RIFF";
    put_u32(out_, 0);  // 36 + data bytes, filled in by finish()
    out_ += "WAVEfmt ";
    put_u32(out_, 16);
    put_u16(out_, 1);  // PCM
    put_u16(out_, 1);  // channels
    put_u32(out_, sample_rate);
    // From 2147483648 Hz up the byte rate needs more than 32 bits; the field is then 0 and
    // finish() reports the failure.
    put_u32(out_, byte_rate <= kMaxRiffSize ? static_cast<std::uint32_t>(byte_rate) : 0);
    put_u16(out_, 2);   // bytes per frame
    put_u16(out_, 16);  // bits per sample
    out_ += "data";
    put_u32(out_, 0);  // data bytes, filled in by finish()
}

std::expected<void, std::string> WavWriter::write_sample(std::int16_t sample) {
    // The sum is 64-bit, so it cannot wrap. A refused sample leaves the buffer and the count as
    // they were; the largest data length accepted is 4294967258 bytes.
    if (kRiffOverhead + data_bytes_ + 2 > kMaxRiffSize) {
        return std::unexpected(std::string("the WAV file would exceed its 4 GiB size limit"));
    }
    put_u16(out_, static_cast<std::uint16_t>(sample));
    data_bytes_ += 2;
    return {};
}

std::expected<void, std::string> WavWriter::finish() {
    if (std::uint64_t{sample_rate_} * 2 > kMaxRiffSize) {
        return std::unexpected(fmt::format("sample rate {} Hz is too high for a WAV header", sample_rate_));
    }
    // Both offsets count from start_, because the buffer may hold other bytes before the file.
    patch_u32(out_, start_ + 4, static_cast<std::uint32_t>(kRiffOverhead + data_bytes_));
    patch_u32(out_, start_ + 40, static_cast<std::uint32_t>(data_bytes_));
    return {};
}

}  // namespace sonvar
