// Needs an X display with XTest (the x_display fixture); keys are pressed through xdotool, a
// separate X client, as a user's keyboard would.
#include "platform/shortcut/x11_global_shortcut.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
// Xlib's macros (None, Bool, ...) must come after GoogleTest's templates.
#include <X11/Xlib.h>
#include <glib.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <thread>
#include <vector>

namespace sonvar {
namespace {

using namespace std::chrono_literals;

struct Seen {
    std::string accelerator;
    ShortcutState state;
};

class X11GlobalShortcutTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto created = X11GlobalShortcut::create([this](const Accelerator& a, ShortcutState s) {
            seen_.push_back({accelerator_text(a), s});
        });
        ASSERT_TRUE(created.has_value()) << created.error();
        service_ = std::move(*created);
    }

    // Runs the main loop for a while, as the app's main thread would; stops early once
    // `expected` events have arrived.
    void pump(std::chrono::milliseconds duration, std::size_t expected = SIZE_MAX) {
        const auto until = std::chrono::steady_clock::now() + duration;
        while (std::chrono::steady_clock::now() < until && seen_.size() < expected) {
            while (g_main_context_iteration(nullptr, FALSE)) {}
            std::this_thread::sleep_for(2ms);
        }
    }

    static void xdotool(const std::string& args) {
        const std::string command = "xdotool " + args;
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
    }

    Accelerator parse(const char* text) { return *parse_accelerator(text); }

    std::unique_ptr<X11GlobalShortcut> service_;
    std::vector<Seen> seen_;
};

TEST_F(X11GlobalShortcutTest, PressRepeatAndReleaseArriveOnceEach) {
    ASSERT_TRUE(service_->register_shortcut(parse("Control+Alt+KeyJ")).has_value());
    xdotool("keydown ctrl+alt+j");
    pump(1200ms);  // past the auto-repeat delay: repeats must not look like releases
    xdotool("keyup j");
    xdotool("keyup ctrl+alt");
    pump(200ms);
    const auto released = [&] { return !seen_.empty() && seen_.back().state == ShortcutState::Released; };
    for (int i = 0; i < 100 && !released(); ++i) pump(20ms);
    ASSERT_GE(seen_.size(), 2u);
    EXPECT_EQ(seen_.front().state, ShortcutState::Pressed);
    EXPECT_EQ(seen_.back().state, ShortcutState::Released);
    for (std::size_t i = 0; i + 1 < seen_.size(); ++i) {
        EXPECT_EQ(seen_[i].state, ShortcutState::Pressed) << "a fake release at " << i;
    }
    EXPECT_EQ(seen_.front().accelerator, "Control+Alt+KeyJ");
}

TEST_F(X11GlobalShortcutTest, ReleaseCountsEvenWhenTheModifierGoesUpFirst) {
    ASSERT_TRUE(service_->register_shortcut(parse("Alt+KeyK")).has_value());
    xdotool("keydown alt+k");
    pump(100ms);
    xdotool("keyup alt");
    pump(50ms);
    xdotool("keyup k");
    pump(2000ms, 2);
    ASSERT_EQ(seen_.size(), 2u);
    EXPECT_EQ(seen_[1].state, ShortcutState::Released);
}

TEST_F(X11GlobalShortcutTest, WorksWithCapsLockOnAndStopsAfterUnregister) {
    const Accelerator a = parse("Control+Shift+KeyL");
    ASSERT_TRUE(service_->register_shortcut(a).has_value());
    xdotool("key Caps_Lock");
    xdotool("key ctrl+shift+l");
    xdotool("key Caps_Lock");
    pump(2000ms, 2);
    EXPECT_EQ(seen_.size(), 2u);

    ASSERT_TRUE(service_->unregister_shortcut(a).has_value());
    EXPECT_FALSE(service_->unregister_shortcut(a).has_value());
    xdotool("key ctrl+shift+l");
    pump(150ms);
    EXPECT_EQ(seen_.size(), 2u);
}

TEST_F(X11GlobalShortcutTest, ACombinationHeldByAnotherClientIsRefused) {
    Display* other = XOpenDisplay(nullptr);
    ASSERT_NE(other, nullptr);
    const Accelerator a = parse("Control+Alt+KeyM");
    const KeyCode code = XKeysymToKeycode(other, XStringToKeysym("m"));
    XGrabKey(other, code, ControlMask | Mod1Mask, DefaultRootWindow(other), True, GrabModeAsync, GrabModeAsync);
    XSync(other, False);

    const auto refused = service_->register_shortcut(a);
    ASSERT_FALSE(refused.has_value());
    EXPECT_THAT(refused.error(), ::testing::HasSubstr("ya está en uso"));
    // Nothing of the refused grab stays behind: once the other client lets go, it works.
    XCloseDisplay(other);
    EXPECT_TRUE(service_->register_shortcut(a).has_value());
}

}  // namespace
}  // namespace sonvar
