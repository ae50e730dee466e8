/*
 * Checks the conversion of float samples to 16 bits and the bytes that WavWriter appends to a
 * caller's string. Expected files are put together by hand from u16, u32 and header, independently
 * of the writer. Samples go in first, then finish() must succeed before the bytes are compared.
 */
#include "core/audio/wav.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace sonvar {
namespace {

// Little-endian helpers for writing the expected bytes out by hand.
std::string u32(std::uint32_t v) {
    return {static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF), static_cast<char>((v >> 16) & 0xFF),
            static_cast<char>((v >> 24) & 0xFF)};
}
std::string u16(std::uint16_t v) { return {static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF)}; }

// The RIFF length leaves out its own 8 leading bytes, hence 44 - 8 = 36 plus the data. The byte
// rate is rate * 2, as one mono sample takes 2 bytes.
std::string header(std::uint32_t rate, std::uint32_t data_bytes) {
    return "RIFF" + u32(36 + data_bytes) + "WAVE" + "fmt " + u32(16) + u16(1) + u16(1) + u32(rate) + u32(rate * 2) +
           u16(2) + u16(16) + "data" + u32(data_bytes);
}

TEST(Pcm16FromFloat, ClampsScalesAndTruncatesTowardZero) {
    constexpr float inf = std::numeric_limits<float>::infinity();
    const struct {
        float in;
        std::int16_t out;
    } cases[] = {
        {1.5F, 32767},   {-1.5F, -32767},   {0.5F, 16383},       {std::nanf(""), 0}, {-std::nanf(""), 0}, {1.0F, 32767},
        {-1.0F, -32767}, {0.99999F, 32766}, {-0.99999F, -32766}, {0.0F, 0},          {-0.0F, 0},          {1e-6F, 0},
        {-3.0e-5F, 0},   {inf, 32767},      {-inf, -32767},      {0.25F, 8191},      {-0.25F, -8191},
    };
    for (const auto& c : cases) {
        // The scale is 32767 on both sides: 0.5 gives 16383.5, cut to 16383.
        EXPECT_EQ(pcm16_from_float(c.in), c.out) << "sample " << c.in;
    }
}

TEST(WavWriter, EmptyFileIsTheBare44ByteHeaderWithLengths36And0) {
    std::string out;
    WavWriter wav(out, 16000);
    ASSERT_TRUE(wav.finish().has_value());
    EXPECT_EQ(out.size(), WAV_HEADER_BYTES);
    EXPECT_EQ(out, header(16000, 0));
}

TEST(WavWriter, WritesSamplesLittleEndianAfterTheHeaderAtTheBufferEnd) {
    // Appended after existing bytes: the lengths must be patched relative to where the file starts.
    std::string out = "prefix";
    WavWriter wav(out, 44100);
    for (const std::int16_t s : {std::int16_t{32767}, std::int16_t{-32767}, std::int16_t{16383}, std::int16_t{0},
                                 std::int16_t{-1}, std::int16_t{256}}) {
        ASSERT_TRUE(wav.write_sample(s).has_value());
    }
    ASSERT_TRUE(wav.finish().has_value());
    // Six samples make the 12 data bytes. Pieces holding a zero byte need an explicit length,
    // since a plain literal would end there.
    EXPECT_EQ(out, "prefix" + header(44100, 12) + "\xff\x7f" + "\x01\x80" + "\xff\x3f" + std::string(2, '\0') +
                       "\xff\xff" + std::string("\x00\x01", 2));
}

TEST(WavWriter, SampleRateBeyondTheByteRateFieldFailsToFinish) {
    std::string out;
    WavWriter wav(out, 3'000'000'000U);
    ASSERT_TRUE(wav.write_sample(1).has_value());
    // Twice 3,000,000,000 does not fit in 32 bits; the sample was still accepted, and the error
    // comes from finish().
    const auto done = wav.finish();
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error(), "sample rate 3000000000 Hz is too high for a WAV header");
}

}  // namespace
}  // namespace sonvar
