// The platform services the controller reaches through the application handle. They are made
// once at start-up (PulseAudio input, Secret Service keyring, X11 clipboard and keystrokes,
// X11 global shortcut) and outlive every thread that uses them.
#pragma once

#include <chrono>

namespace sonvar {

class AudioInput;
class Keyring;
class InsertPlatform;
class GlobalShortcutService;
class LaunchAtLogin;

// How long the controller's timers wait. The defaults are the product's; tests shorten
// them to play whole timelines in seconds.
struct DictationTimings {
    std::chrono::milliseconds error_reset{4'000};
    std::chrono::milliseconds watchdog{300'000};
};

struct AppServices {
    AudioInput& audio_input;
    const Keyring& keyring;
    InsertPlatform& insert_platform;
    GlobalShortcutService* shortcuts = nullptr;  // none until the shell has one
    LaunchAtLogin* launch_at_login = nullptr;    // none until the shell has one
    DictationTimings timings{};
};

}  // namespace sonvar
