// Push-to-talk: the shortcut's press starts a capture, its release hands the recording to the
// dictation worker. Every phase change goes through set_phase (event "phase" + HUD), every
// failure the user must see through report_error.
//
// Threads: on_dictation_shortcut, start_dictation, stop_dictation and the two timers run on the
// main thread; set_phase and report_error run anywhere (the worker reports from its own). The
// atomics below coordinate them; see each for who writes it.
#pragma once

#include <atomic>
#include <cstdint>
#include <string_view>

#include "app/shell/app_handle.h"
#include "core/shortcut/accelerator.h"

namespace sonvar {

enum class Phase { Idle, Recording, Transcribing, Enhancing, Inserting, Error };

[[nodiscard]] std::string_view phase_name(Phase phase);

// A dictation is recording or being processed: set by start_dictation, cleared when the worker
// ends (or at once when the capture fails to start).
extern std::atomic<bool> BUSY;
// The dictation shortcut is down: changed only by compare-exchange (press, release, watchdog).
extern std::atomic<bool> KEY_HELD;
// Incremented for every capture that started; delayed actions compare it before acting.
extern std::atomic<std::uint64_t> DICTATION_SEQ;

inline constexpr std::uint64_t ERROR_RESET_SECS = 4;
inline constexpr std::uint64_t MAX_DICTATION_SECS = 300;

void on_dictation_shortcut(const AppHandlePtr& app, const Accelerator& shortcut, ShortcutState state);
void start_dictation(const AppHandlePtr& app);
void stop_dictation(const AppHandlePtr& app);
void set_phase(const AppHandlePtr& app, Phase phase);
void report_error(const AppHandlePtr& app, std::string_view message);

// The two timers' bodies, run on the main thread through the app handle's run_after when their
// time has come: the error reset ERROR_RESET_SECS after report_error, the watchdog
// MAX_DICTATION_SECS after start_dictation (the shell's timings; tests shorten them). Each is
// bound to the dictation number it was given; one still waiting when the app ends never runs.
void reset_after_error(const AppHandlePtr& app, std::uint64_t number);
void dictation_watchdog(const AppHandlePtr& app, std::uint64_t number);

}  // namespace sonvar
