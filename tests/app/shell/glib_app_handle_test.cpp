#include "app/shell/glib_app_handle.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/dictation/one_shot.h"
#include "app/shell/app_services.h"
#include "app/state/app_state.h"
#include "platform/pulse/pulse_audio_input.h"
#include "platform/secret/secret_keyring.h"
#include "platform/x11/desktop_insert_platform.h"
#include "tests/fixtures/temp_dir.h"

namespace sonvar {
namespace {

// The handle only passes these through; nothing here connects to a service.
struct Wiring {
    test::TempDir dir;
    std::unique_ptr<AppState> state = std::move(AppState::create(dir.path()).value());
    PulseAudioInput audio_input;
    SecretKeyring keyring;
    DesktopInsertPlatform insert_platform;
    AppServices services{.audio_input = audio_input, .keyring = keyring, .insert_platform = insert_platform};
};

class CountingPanel : public HudPanel {
public:
    void show() override { ++shown; }
    void hide() override { ++hidden; }
    int shown = 0;
    int hidden = 0;
};

TEST(GlibAppHandle, PostsRunInPlaceOnTheMainThreadAndQueuedFromOthers) {
    Wiring w;
    auto app = std::make_shared<GlibAppHandle>(*w.state, w.services);

    bool ran = false;
    ASSERT_TRUE(app->post_to_main([&] { ran = true; }).has_value());
    EXPECT_TRUE(ran) << "on the main thread the task runs before post_to_main returns";

    std::atomic<int> order{0};
    std::thread::id ran_on;
    std::thread worker([&] {
        (void)app->post_to_main([&] {
            ran_on = std::this_thread::get_id();
            order = order * 10 + 1;
        });
        (void)app->post_to_main([&] { order = order * 10 + 2; });
    });
    worker.join();
    EXPECT_EQ(order, 0) << "nothing runs until the main loop does";
    while (g_main_context_iteration(nullptr, FALSE)) {}
    EXPECT_EQ(order, 12);
    EXPECT_EQ(ran_on, std::this_thread::get_id());
}

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Runs the main loop until `done` holds; the cap only bounds a failure.
template <class Done>
bool pump_until(Done done) {
    const auto until = Clock::now() + 60s;
    while (!done() && Clock::now() < until) {
        if (g_main_context_iteration(nullptr, FALSE) == FALSE) std::this_thread::sleep_for(1ms);
    }
    return done();
}

TEST(GlibAppHandle, DelayedTasksRunOnTheMainThreadInDueOrderAndNoSooner) {
    Wiring w;
    auto app = std::make_shared<GlibAppHandle>(*w.state, w.services);
    struct Ran {
        int id;
        std::thread::id thread;
        Clock::duration after;
    };
    std::vector<Ran> ran;  // written by the tasks, on the main thread
    const auto start = Clock::now();
    const auto add = [&](int id, std::chrono::milliseconds delay) {
        return app->run_after(delay, [&ran, start, id] {
            ran.push_back({id, std::this_thread::get_id(), Clock::now() - start});
        });
    };
    // Added latest first, one from another thread (the worker reports errors from its own).
    ASSERT_TRUE(add(3, 300ms).has_value());
    std::thread([&] { EXPECT_TRUE(add(2, 150ms).has_value()); }).join();
    ASSERT_TRUE(add(1, 0ms).has_value());
    EXPECT_TRUE(ran.empty()) << "never in place, not even without a delay on the main thread";

    ASSERT_TRUE(pump_until([&] { return ran.size() == 3; }));
    const std::array<std::chrono::milliseconds, 3> delays{0ms, 150ms, 300ms};
    for (std::size_t i = 0; i < ran.size(); ++i) {
        EXPECT_EQ(ran[i].id, static_cast<int>(i) + 1);
        EXPECT_EQ(ran[i].thread, std::this_thread::get_id());
        EXPECT_GE(ran[i].after, delays.at(i)) << "task " << ran[i].id;
    }
}

// However the handle's timers end, a task still waiting is destroyed there and then, with what it
// owns, and never runs; a task added later is refused and released.
TEST(GlibAppHandle, TimersThatEndNeverRunAndReleaseTheirTasks) {
    enum class Ending { EndTimers, HandleGone, EndedByATask };
    for (const Ending ending : {Ending::EndTimers, Ending::HandleGone, Ending::EndedByATask}) {
        SCOPED_TRACE(static_cast<int>(ending));
        Wiring w;
        auto app = std::make_shared<GlibAppHandle>(*w.state, w.services);
        bool ran = false;
        auto owned = std::make_shared<int>(0);
        const std::weak_ptr<int> watch = owned;
        ASSERT_TRUE(app->run_after(100ms, [&ran, owned = std::move(owned)] { ran = true; }).has_value());

        switch (ending) {
            case Ending::EndTimers: app->end_timers(); break;
            case Ending::HandleGone: app.reset(); break;
            case Ending::EndedByATask: {
                bool ended = false;
                ASSERT_TRUE(app->run_after(0ms,
                                           [&ended, raw = app.get()] {
                                               raw->end_timers();
                                               ended = true;
                                           })
                                .has_value());
                ASSERT_TRUE(pump_until([&] { return ended; }));
                break;
            }
        }
        EXPECT_TRUE(watch.expired()) << "the waiting task is destroyed when the timers end";

        if (app) {
            auto late = std::make_shared<int>(0);
            const std::weak_ptr<int> late_watch = late;
            EXPECT_FALSE(app->run_after(0ms, [&ran, late = std::move(late)] { ran = true; }).has_value());
            EXPECT_TRUE(late_watch.expired()) << "a refused task is released at once";
        }
        // Past the waiting task's time: a plain GLib timer due after it.
        bool past = false;
        g_timeout_add_once(
            300, [](gpointer data) { *static_cast<bool*>(data) = true; }, &past);
        ASSERT_TRUE(pump_until([&] { return past; }));
        EXPECT_FALSE(ran);
    }
}

TEST(GlibAppHandle, HudVisibilityFollowsTheRegistry) {
    Wiring w;
    auto app = std::make_shared<GlibAppHandle>(*w.state, w.services);
    set_hud_visible(app, true);  // no panel: nothing happens
    EXPECT_EQ(find_hud_panel(*app), nullptr);

    auto panel = std::make_shared<CountingPanel>();
    app->panels().add("hud", panel);
    set_hud_visible(app, true);
    EXPECT_EQ(panel->shown, 1) << "shown by the time the call returns on the main thread";
    std::thread([&] { set_hud_visible(app, false); }).join();
    EXPECT_EQ(panel->hidden, 0);
    while (g_main_context_iteration(nullptr, FALSE)) {}
    EXPECT_EQ(panel->hidden, 1);
}

TEST(GlibAppHandle, ListenersMayEmitAgainAndAddListeners) {
    Wiring w;
    auto app = std::make_shared<GlibAppHandle>(*w.state, w.services);
    std::vector<std::string> seen;
    app->add_event_listener([&](std::string_view event, std::string_view) {
        seen.emplace_back(event);
        // A listener that answers one event with another (a page's emit does this) must not
        // deadlock on the handle's lock.
        if (event == "ping") {
            app->add_event_listener(
                [&](std::string_view e, std::string_view) { seen.push_back("late:" + std::string(e)); });
            ASSERT_TRUE(app->emit("pong", "null").has_value());
        }
    });
    ASSERT_TRUE(app->emit("ping", "null").has_value());
    EXPECT_EQ(seen, (std::vector<std::string>{"ping", "pong", "late:pong"}));
}

TEST(GlibAppHandle, SharedStateIsRegisteredOnce) {
    Wiring w;
    GlibAppHandle app(w.services);
    EXPECT_FALSE(app.has_state());
    auto first = std::move(AppState::create(w.dir.path()).value());
    AppState* kept = first.get();
    EXPECT_TRUE(app.register_state(std::move(first)));
    EXPECT_FALSE(app.register_state(std::move(AppState::create(w.dir.path()).value()))) << "the second is discarded";
    EXPECT_EQ(&app.state(), kept);
}

TEST(OneShot, DeliversOnceOrReportsADroppedSender) {
    {
        auto [tx, rx] = OneShot<int>::make();
        std::thread t([sender = std::move(tx)]() mutable { sender.send(7); });
        EXPECT_EQ(rx.wait(), 7);
        t.join();
    }
    {
        auto [tx, rx] = OneShot<int>::make();
        std::thread t([sender = std::move(tx)]() mutable { auto dropped = std::move(sender); });
        EXPECT_EQ(rx.wait(), std::nullopt);
        t.join();
    }
    {
        auto [tx, rx] = OneShot<std::string>::make();
        { auto gone = std::move(rx); }
        tx.send("nobody listens");  // no crash, value dropped
    }
}

}  // namespace
}  // namespace sonvar
