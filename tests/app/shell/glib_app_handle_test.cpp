#include "app/shell/glib_app_handle.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/dictation/one_shot.h"

namespace sonvar {

struct AppServices {};
class AppState {};

namespace {

class CountingPanel : public HudPanel {
public:
    void show() override { ++shown; }
    void hide() override { ++hidden; }
    int shown = 0;
    int hidden = 0;
};

TEST(GlibAppHandle, PostsRunInPlaceOnTheMainThreadAndQueuedFromOthers) {
    AppState state;
    AppServices services;
    auto app = std::make_shared<GlibAppHandle>(state, services);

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
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    EXPECT_EQ(order, 12);
    EXPECT_EQ(ran_on, std::this_thread::get_id());
}

TEST(GlibAppHandle, HudVisibilityFollowsTheRegistry) {
    AppState state;
    AppServices services;
    auto app = std::make_shared<GlibAppHandle>(state, services);
    set_hud_visible(app, true);  // no panel: nothing happens
    EXPECT_EQ(find_hud_panel(*app), nullptr);

    auto panel = std::make_shared<CountingPanel>();
    app->panels().add("hud", panel);
    set_hud_visible(app, true);
    EXPECT_EQ(panel->shown, 1) << "shown by the time the call returns on the main thread";
    std::thread([&] { set_hud_visible(app, false); }).join();
    EXPECT_EQ(panel->hidden, 0);
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    EXPECT_EQ(panel->hidden, 1);
}

TEST(OneShot, DeliversOnceOrReportsADroppedSender) {
    {
        auto [tx, rx] = OneShot<int>::make();
        std::thread t([tx = std::move(tx)]() mutable { tx.send(7); });
        EXPECT_EQ(rx.wait(), 7);
        t.join();
    }
    {
        auto [tx, rx] = OneShot<int>::make();
        std::thread t([tx = std::move(tx)]() mutable { auto dropped = std::move(tx); });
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
