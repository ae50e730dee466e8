#include "app/dictation/phases.h"

#include <array>
#include <chrono>
#include <memory>
#include <thread>
#include <utility>

#include "app/commands/json_reply.h"
#include "app/dictation/worker.h"
#include "app/shell/app_services.h"
#include "app/state/app_state.h"
#include "core/log.h"

namespace sonvar {

std::atomic<bool> BUSY{false};
std::atomic<bool> KEY_HELD{false};
std::atomic<std::uint64_t> DICTATION_SEQ{0};

namespace {

// Linux asks for no microphone permission: what fails here is the sound server or the device.
// Short enough for the HUD to show whole.
constexpr std::string_view kMicrophoneSentence =
    "No se pudo acceder al micrófono. Revisá que PulseAudio o PipeWire esté en marcha y haya un micrófono elegido "
    "como entrada.";

// Runs a timer's body on the main thread once `delay` has passed. The timer holds the app weakly:
// one that waits never keeps the app, and the services it reaches, alive.
void start_timer(const AppHandlePtr& app, std::chrono::milliseconds delay, std::uint64_t number,
                 void (*body)(const AppHandlePtr&, std::uint64_t)) {
    (void)app->run_after(delay, [weak = std::weak_ptr(app), number, body] {
        if (const AppHandlePtr held = weak.lock()) body(held, number);
    });
}

}  // namespace

std::string_view phase_name(Phase phase) {
    static constexpr std::array<std::string_view, 6> kNames{"idle",      "recording", "transcribing",
                                                            "enhancing", "inserting", "error"};
    return kNames.at(static_cast<std::size_t>(phase));
}

void on_dictation_shortcut(const AppHandlePtr& app, const Accelerator& /*shortcut*/, ShortcutState state) {
    if (state == ShortcutState::Pressed) {
        bool expected = false;
        if (KEY_HELD.compare_exchange_strong(expected, true)) {
            start_dictation(app);
        }
    } else {
        bool expected = true;
        if (KEY_HELD.compare_exchange_strong(expected, false)) {
            stop_dictation(app);
        }
    }
}

void start_dictation(const AppHandlePtr& app) {
    if (BUSY.exchange(true)) {
        return;
    }
    AppState& state = app->state();
    const auto device = state.settings.with([](const CoreSettings& s) { return s.mic_device; });
    auto capture = start_capture(app->services().audio_input, device, false);
    if (!capture) {
        BUSY.exchange(false);
        log_error(STATE_LOG_TARGET, "no se pudo grabar: {}", core_error_display(capture.error()));
        report_error(app, kMicrophoneSentence);
        return;
    }
    // A capture left in the slot (none is expected) stops when it is replaced; it is released
    // after the lock, not under it.
    std::optional<CaptureHandle> stale = state.recording.with([&](std::optional<CaptureHandle>& slot) {
        std::optional<CaptureHandle> old = std::move(slot);
        slot = std::move(*capture);
        return old;
    });
    stale.reset();
    set_phase(app, Phase::Recording);
    const std::uint64_t number = DICTATION_SEQ.fetch_add(1) + 1;
    prefetch_api_keys(app, number);
    start_timer(app, app->services().timings.watchdog, number, &dictation_watchdog);
}

void stop_dictation(const AppHandlePtr& app) {
    std::optional<CaptureHandle> capture = app->state().recording.with([](std::optional<CaptureHandle>& slot) {
        std::optional<CaptureHandle> taken = std::move(slot);
        slot.reset();
        return taken;
    });
    if (!capture) {
        return;
    }
    set_phase(app, Phase::Transcribing);
    std::thread([app, handle = std::move(*capture)]() mutable { process_dictation(app, std::move(handle)); }).detach();
}

void set_phase(const AppHandlePtr& app, Phase phase) {
    (void)app->emit("phase", json_string(phase_name(phase)));
    set_hud_visible(app, phase != Phase::Idle);
}

void report_error(const AppHandlePtr& app, std::string_view message) {
    const std::string sentence(message);
    log_error(STATE_LOG_TARGET, "dictado: {}", sentence);
    (void)app->emit("phase_error", json_string(sentence));
    set_phase(app, Phase::Error);
    const std::uint64_t number = DICTATION_SEQ.load();
    start_timer(app, app->services().timings.error_reset, number, &reset_after_error);
}

// The shell's timings default to these; tests shorten them.
static_assert(DictationTimings{}.error_reset == std::chrono::seconds(ERROR_RESET_SECS));
static_assert(DictationTimings{}.watchdog == std::chrono::seconds(MAX_DICTATION_SECS));

void reset_after_error(const AppHandlePtr& app, std::uint64_t number) {
    if (DICTATION_SEQ.load() == number && !BUSY.load()) {
        set_phase(app, Phase::Idle);
    }
}

void dictation_watchdog(const AppHandlePtr& app, std::uint64_t number) {
    if (DICTATION_SEQ.load() != number || !KEY_HELD.load()) {
        return;
    }
    const std::chrono::duration<double> limit = app->services().timings.watchdog;
    log_warn(STATE_LOG_TARGET, "dictado supera {}s (¿release perdido?); se corta y procesa", limit.count());
    bool expected = true;
    if (KEY_HELD.compare_exchange_strong(expected, false) && DICTATION_SEQ.load() == number) {
        stop_dictation(app);
    }
}

}  // namespace sonvar
