// Ending a capture and converting its mono samples to the 16 kHz that speech recognition wants.
//
//   auto clip = stop_and_resample(std::move(handle));   // blocks only for the last few chunks
//   if (clip && clip->seconds() >= 0.4F) { transcribe(*clip); }
//
// A recording capture converts while it records (StreamingResampler, fed by the capture's
// collector thread), so stopping it only finishes the last few chunks and the flush. The result is
// the same, sample for sample, as converting the whole recording at once (resample_to_16k).
#pragma once

#include <cstdint>
#include <vector>

#include "core/audio/audio_clip.h"
#include "core/audio/capture.h"
#include "core/audio/streaming_resampler.h"
#include "core/error.h"

namespace sonvar {

// Stops the capture (no buffer is taken after this begins), takes its samples and converts them
// to 16 kHz. The handle and its share of the capture state are gone when this returns, on every
// path. A capture that stored nothing gives an empty clip.
[[nodiscard]] CoreResult<AudioClip> stop_and_resample(CaptureHandle handle);

// The conversion on its own: mono samples at `rate` to a 16 kHz clip. 16 kHz input is passed
// through; other rates go through a StreamingResampler fed the whole buffer at once: chunks of
// 1024 frames, the last one zero-filled, then a flush; the output keeps that tail of converted
// silence.
[[nodiscard]] CoreResult<AudioClip> resample_to_16k(std::vector<float> samples, std::uint32_t rate);

}  // namespace sonvar
