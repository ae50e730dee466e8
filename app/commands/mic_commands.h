// The microphone commands: the device list, the live level meter of the settings page and the
// permission probe of the onboarding wizard.
//
// Starting a test stops the one before without waiting for it (for up to one period both may
// emit "mic_level"). A test and a dictation may capture at the same time.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "app/commands/command_reply.h"
#include "app/shell/app_handle.h"
#include "app/state/guarded.h"

namespace sonvar {

inline constexpr std::chrono::milliseconds MIC_LEVEL_PERIOD{80};
inline constexpr std::chrono::milliseconds MIC_PERMISSION_PROBE{250};

using MicTestStop = std::shared_ptr<std::atomic<bool>>;
// The stop flag of the running test, or none. The lock is held only to swap the content; the
// test thread reads its flag without it.
extern Guarded<MicTestStop> MIC_TEST;

// The input devices' names; [] when they cannot be enumerated.
[[nodiscard]] CommandReply list_microphones(AppHandle& app);
// Stops a running test and starts one on `device` (none, or a name no device has: the default
// input) on a thread of its own; answers null at once.
[[nodiscard]] CommandReply start_mic_test(const AppHandlePtr& app, std::optional<std::string> device);
// Stops the running test, if any, without waiting for its thread. Answers null.
[[nodiscard]] CommandReply stop_mic_test();
// Stops the running test and waits until no test thread is left: the owner of the services the
// tests read (the audio input) calls it before they go. Waits at most for a capture being
// opened plus one period.
void end_mic_tests();
// Opens the default input for a quarter of a second: true when it could be opened.
[[nodiscard]] CommandReply request_mic_permission(AppHandle& app);

// The test thread's body: "mic_level" at once and then every period until `stop` is set; one
// "mic_test_error" (and a warning) when the capture cannot be opened.
void run_mic_test(AppHandle& app, const std::optional<std::string>& device, const std::atomic<bool>& stop);

}  // namespace sonvar
