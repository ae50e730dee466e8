// StreamingResampler: conversion to 16 kHz while the samples are still arriving.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/audio/audio_clip.h"
#include "core/audio/sinc_converter.h"
#include "core/error.h"

namespace sonvar {

inline constexpr std::uint32_t SPEECH_SAMPLE_RATE = 16000;

// Conversion of mono samples at a rate other than 16 kHz to 16 kHz, fed in pieces of any size
// as they arrive. Frames are converted four chunks of 1024 at a time, as soon as there are that
// many (the converter shares each filter between the outputs of the chunks it takes together;
// four chunks take a few microseconds); the rest waits for the next piece. finish() converts what
// is left (the whole chunks, a zero-filled one, the flush), so the clip depends only on the
// samples, never on how they were cut into pieces.
//
//   auto r = StreamingResampler::create(48000, StreamingResampler::capacity_for(48000, n));
//   r->push(piece);                       // any number of times
//   auto clip = std::move(*r).finish();
//
// push() never allocates while the output stays within the room reserved at creation. Not
// thread-safe.
class StreamingResampler {
public:
    // Room for `output_reserve` output samples. Fails when `rate` is 0: "no se pudo crear el
    // resampler: {}".
    [[nodiscard]] static CoreResult<StreamingResampler> create(std::uint32_t rate, std::size_t output_reserve);
    // The most output samples `inputs` samples at `rate` can give, the tail included.
    [[nodiscard]] static std::size_t capacity_for(std::uint32_t rate, std::size_t inputs);

    // Frames held back until there are this many to convert.
    static constexpr std::size_t HOLD_FRAMES = 4 * SincConverter::CHUNK_FRAMES;

    // Failure of a chunk: "resampleo: {}"; the conversion cannot go on after it.
    [[nodiscard]] CoreResult<void> push(std::span<const float> samples);
    // The frames held back: whole chunks ("resampleo: {}" when one fails), the partial last
    // chunk ("resampleo final: {}") and the flush ("resampleo (cola): {}"), then everything
    // converted as a clip at 16 kHz.
    [[nodiscard]] CoreResult<AudioClip> finish() &&;

    // Samples taken so far.
    [[nodiscard]] std::size_t pushed() const { return pushed_; }
    // Output samples there is room for without growing.
    [[nodiscard]] std::size_t output_capacity() const { return out_.capacity(); }

private:
    explicit StreamingResampler(SincConverter converter) : converter_(std::move(converter)) {}

    SincConverter converter_;
    std::vector<float> pending_;  // frames not converted yet, fewer than HOLD_FRAMES
    std::vector<float> out_;
    std::size_t pushed_ = 0;
};

// Reserves room for `count` samples that the audio thread will fill a page at a time. Large
// reservations are kept in small pages: untouched, they cost no memory, and a first touch costs
// a 4 KiB page fault instead of clearing a 2 MiB huge page where transparent huge pages are on.
void reserve_for_audio_thread(std::vector<float>& samples, std::size_t count);

}  // namespace sonvar
