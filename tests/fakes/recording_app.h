// A recording double of the application handle for controller tests: every event is kept, in
// order, with the time it was sent; posts to the main thread behave as in the app (in place on
// the creating thread, queued on the GLib default context from others) unless the test makes
// the shell refuse them or drop them unrun. Delayed tasks are the app's own GLib timers: they
// run while the test runs the main loop, and end with the handle.
#pragma once

#include <glib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/shell/glib_app_handle.h"

namespace sonvar::test {

class RecordingApp final : public AppHandle {
public:
    struct Event {
        std::string name;
        std::string payload;  // the payload's text as the producer wrote it, e.g. "\"recording\""
        std::chrono::steady_clock::time_point at;
    };

    enum class Posts { Run, Refuse, Drop };

    RecordingApp(AppState& state, AppServices& services) : shell_(state, services) {}

    std::expected<void, std::string> emit(std::string_view event, std::string_view payload_json) override {
        if (!nlohmann::json::accept(payload_json)) {
            ADD_FAILURE() << "event " << event << " sent with text that is not JSON: " << payload_json;
            return std::unexpected(std::string("no es JSON"));
        }
        {
            std::lock_guard lock(mutex_);
            events_.push_back({std::string(event), std::string(payload_json), std::chrono::steady_clock::now()});
        }
        changed_.notify_all();
        return {};
    }

    std::expected<void, std::string> post_to_main(MainThreadTask task) override {
        switch (posts_) {
            case Posts::Refuse: return std::unexpected(std::string("el bucle principal está cerrado"));
            case Posts::Drop: {
                auto dropped = std::move(task);  // released unrun
                return {};
            }
            case Posts::Run: break;
        }
        return shell_.post_to_main(std::move(task));
    }
    std::expected<void, std::string> run_after(std::chrono::milliseconds delay, MainThreadTask task) override {
        return shell_.run_after(delay, std::move(task));
    }
    void end_timers() { shell_.end_timers(); }

    AppState& state() override { return shell_.state(); }
    PanelRegistry& panels() override { return shell_.panels(); }
    AppServices& services() override { return shell_.services(); }

    void set_posts(Posts posts) { posts_ = posts; }

    [[nodiscard]] std::vector<Event> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }

    // "phase:recording", "phase_error:<sentence>": the events as short texts, in order.
    [[nodiscard]] std::vector<std::string> timeline() const {
        std::vector<std::string> out;
        for (const auto& e : events()) {
            const auto value = nlohmann::json::parse(e.payload);
            out.push_back(e.name + ":" + (value.is_string() ? value.get<std::string>() : e.payload));
        }
        return out;
    }

    // Runs the main loop on the calling (main) thread until `done` holds for the events or the
    // time runs out; says which.
    bool pump_until(const std::function<bool(const std::vector<std::string>&)>& done, std::chrono::milliseconds limit) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            while (g_main_context_iteration(nullptr, FALSE)) {}
            if (done(timeline())) return true;
            std::unique_lock lock(mutex_);
            changed_.wait_for(lock, std::chrono::milliseconds(5));
        }
        while (g_main_context_iteration(nullptr, FALSE)) {}
        return done(timeline());
    }

    // Runs the main loop for a fixed time.
    void pump_for(std::chrono::milliseconds duration) {
        (void)pump_until([](const auto&) { return false; }, duration);
    }

private:
    GlibAppHandle shell_;
    Posts posts_ = Posts::Run;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Event> events_;
};

}  // namespace sonvar::test
