// The dictation worker: one finished recording to inserted text. Runs on its own thread, started
// by stop_dictation; at most one runs at a time (BUSY), and it is the only user of the model cache.
// Two waits are taken off the user's path on helper threads that end with the worker: the API
// keys it will need are looked up while the user speaks (prefetch_api_keys, when the recording
// starts), and the history row is written while the main thread begins the insertion (which
// waits 120 ms before its keystroke).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "app/shell/app_handle.h"
#include "core/audio/capture.h"
#include "core/error.h"
#include "core/settings.h"

namespace sonvar {

inline constexpr float MIN_DICTATION_SECS = 0.4F;

void process_dictation(const AppHandlePtr& app, CaptureHandle capture);

// Starts looking up the keys that dictation number `dictation` will need, by the settings as
// they are now; process_dictation of that dictation takes them (and looks up itself what it
// lacks, or what the settings no longer name). Returns at once.
void prefetch_api_keys(const AppHandlePtr& app, std::uint64_t dictation);

// Logs the local transcription failure and reports it to the user.
void report_transcription_error(const AppHandlePtr& app, const CoreError& error);
// Logs the enhancement failure as a warning and gives the raw text back.
[[nodiscard]] std::string enhancement_fallback(std::string_view raw_text, const CoreError& error);
// Inserts on the main thread with the inserter of `mode`.
[[nodiscard]] CoreResult<void> insert_on_main_thread(AppHandle& app, std::string_view text, InsertMode mode);

}  // namespace sonvar
