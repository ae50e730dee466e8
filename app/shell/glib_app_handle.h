// The application handle on the GLib main loop. The thread that creates it is the main thread:
// posts from there run in place; posts from other threads become idle sources on the default
// main context, run in posting order. Delayed tasks are timeout sources on the same context,
// owned by the handle: end_timers (or the handle's end) destroys the ones still waiting.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "app/shell/app_handle.h"

namespace sonvar {

class DelayedTasks;

class GlibAppHandle final : public AppHandle {
public:
    // Gets the payload as the producer wrote it: JSON text, checked.
    using EventListener = std::function<void(std::string_view event, std::string_view payload_json)>;

    GlibAppHandle(AppState& state, AppServices& services);
    // Ends the delayed tasks still waiting.
    ~GlibAppHandle() override;
    GlibAppHandle(const GlibAppHandle&) = delete;
    GlibAppHandle& operator=(const GlibAppHandle&) = delete;
    // The shell's start-up: the shared state is registered by the setup step, before any page
    // or thread can reach it.
    explicit GlibAppHandle(AppServices& services);

    // Registers the shared state; when one is registered already the new one is discarded
    // (false).
    bool register_state(std::unique_ptr<AppState> state);
    [[nodiscard]] bool has_state() const { return state_ != nullptr; }

    // A page (or anything else) that wants every event. Thread-safe. Listeners run outside the
    // handle's lock, so one may emit again or add a listener.
    void add_event_listener(EventListener listener);

    std::expected<void, std::string> emit(std::string_view event, std::string_view payload_json) override;
    std::expected<void, std::string> post_to_main(MainThreadTask task) override;
    std::expected<void, std::string> run_after(std::chrono::milliseconds delay, MainThreadTask task) override;
    // Destroys the delayed tasks that have not started, unrun, and refuses new ones. Whoever
    // ends the app calls it: a thread's clone may keep the handle past the end of what its tasks
    // reach. Called on the main thread, no task of this handle runs after it returns.
    void end_timers();
    AppState& state() override { return *state_; }
    PanelRegistry& panels() override { return panels_; }
    AppServices& services() override { return services_; }

    [[nodiscard]] bool on_main_thread() const { return std::this_thread::get_id() == main_thread_; }

private:
    std::unique_ptr<AppState> owned_state_;
    AppState* state_;
    AppServices& services_;
    PanelRegistry panels_;
    const std::thread::id main_thread_;
    std::mutex listeners_mutex_;
    std::vector<EventListener> listeners_;
    // Outlives the handle while one of its tasks is being dispatched.
    std::shared_ptr<DelayedTasks> timers_;
};

}  // namespace sonvar
