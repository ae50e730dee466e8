// What the dictation controller needs from the desktop shell: events to every page, work posted
// to the main thread now or after a delay, the shared AppState, the floating-panel registry and the platform services
// created at start-up. Threads own a clone (a shared_ptr) of the handle for as long as they run.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace sonvar {

class AppState;
struct AppServices;

// A floating panel (the HUD). Main thread only.
class HudPanel {
public:
    virtual ~HudPanel() = default;
    // In front of other windows without taking the focus or activating the app.
    virtual void show() = 0;
    virtual void hide() = 0;
};

// Panels by window label. The lock guards the map only: it is never held while a panel is used.
class PanelRegistry {
public:
    void add(std::string label, std::shared_ptr<HudPanel> panel);
    void remove(std::string_view label);
    [[nodiscard]] std::shared_ptr<HudPanel> find(std::string_view label) const;

private:
    mutable std::mutex mutex_;
    std::map<std::string, std::shared_ptr<HudPanel>, std::less<>> panels_;
};

using MainThreadTask = std::move_only_function<void()>;

class AppHandle {
public:
    virtual ~AppHandle() = default;

    // Sends the event to every page with its payload, JSON text that reaches the pages exactly as
    // written (member order, number forms). Text that is not JSON is refused and reaches no page.
    virtual std::expected<void, std::string> emit(std::string_view event, std::string_view payload_json) = 0;
    // Runs the task on the main thread: at once, in place, when the caller is the main thread;
    // otherwise later, in posting order. A task the shell drops without running is destroyed,
    // which releases whatever it owns.
    virtual std::expected<void, std::string> post_to_main(MainThreadTask task) = 0;
    // Runs the task on the main thread once `delay` has passed (on the monotonic clock: changing
    // the wall clock moves nothing); never in place. Any thread. A task still waiting when the
    // shell ends is destroyed unrun, and later ones are refused.
    virtual std::expected<void, std::string> run_after(std::chrono::milliseconds delay, MainThreadTask task) = 0;

    virtual AppState& state() = 0;
    virtual PanelRegistry& panels() = 0;
    virtual AppServices& services() = 0;
};

using AppHandlePtr = std::shared_ptr<AppHandle>;

// The HUD panel, registered under the label "hud", or none. Any thread.
[[nodiscard]] std::shared_ptr<HudPanel> find_hud_panel(AppHandle& app);
// Shows or hides the HUD on the main thread (in place when called there). Any thread; without a
// HUD panel it does nothing.
void set_hud_visible(const AppHandlePtr& app, bool show);
// The main-thread body of set_hud_visible.
void hud_visibility_task(AppHandle& app, bool show);

}  // namespace sonvar
