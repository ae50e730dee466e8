// The HUD window on the rig's display (Xvfb + xfwm4), watched through a connection of its own as
// another X client would: mapped or not, where, and who has the keyboard focus.
#include "platform/panel/hud_window.h"

#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>
#include <gtk/gtk-a11y.h>
#include <gtk/gtk.h>
// Xlib's macros (None, Bool, ...) must come after GoogleTest's templates.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/shape.h>
#include <gdk/gdkx.h>

#include "core/unique_c_ptr.h"
#include "tests/platform/x11/x_rig.h"

namespace sonvar {
namespace {

using namespace std::chrono_literals;
constexpr auto kWait = 10s;

struct PositionCase {
    const char* name;
    std::optional<MonitorPixels> monitor;
    HudPosition expected;
};

TEST(HudPosition, BottomCentreOfTheMonitor) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const PositionCase cases[] = {
        {"2880x1800 at scale 2 at the origin", MonitorPixels{0, 0, 2880, 1800, 2}, {560, 740}},
        {"no monitor", std::nullopt, {200, 200}},
        {"1920x1080 at scale 1", MonitorPixels{0, 0, 1920, 1080, 1}, {800, 920}},
        {"a monitor right of another", MonitorPixels{1920, 0, 2560, 1440, 1}, {3040, 1280}},
        {"a monitor above another", MonitorPixels{0, -2160, 3840, 2160, 2}, {800, -160}},
        {"fractional scale, rounded", MonitorPixels{0, 0, 3000, 2000, 1.5}, {840, 1173}},
        {"scale 0 counts as 1", MonitorPixels{0, 0, 1920, 1080, 0}, {800, 920}},
        {"a scale that is no number counts as 1", MonitorPixels{0, 0, 1920, 1080, nan}, {800, 920}},
    };
    for (const PositionCase& c : cases) {
        EXPECT_EQ(hud_position(c.monitor), c.expected) << c.name;
    }
}

// Another client's view of the display.
class XWatcher {
public:
    XWatcher() : display_(XOpenDisplay(nullptr)) {}
    [[nodiscard]] bool ok() const { return display_ != nullptr; }

    [[nodiscard]] bool viewable(Window w) const {
        XWindowAttributes attributes;
        return XGetWindowAttributes(display_.get(), w, &attributes) != 0 && attributes.map_state == IsViewable;
    }
    [[nodiscard]] HudPosition root_position(Window w) const {
        int x = 0;
        int y = 0;
        Window child = 0;
        XTranslateCoordinates(display_.get(), w, DefaultRootWindow(display_.get()), 0, 0, &x, &y, &child);
        return {x, y};
    }
    // The top-level window (under the root: the window manager's frame) holding the X input
    // focus. A GTK program moves the focus between its window and that window's focus proxy as
    // it settles, so the window holding it is compared at that level.
    [[nodiscard]] Window focus() const {
        Window w = 0;
        int revert = 0;
        XGetInputFocus(display_.get(), &w, &revert);
        return top_level(w);
    }
    [[nodiscard]] Window top_level(Window w) const {
        const Window root_window = DefaultRootWindow(display_.get());
        while (w != 0 && w != PointerRoot && w != root_window) {
            Window root = 0;
            Window parent = 0;
            Window* children = nullptr;
            unsigned count = 0;
            if (XQueryTree(display_.get(), w, &root, &parent, &children, &count) == 0) {
                break;
            }
            if (children != nullptr) {
                XFree(children);
            }
            if (parent == root_window) {
                break;
            }
            w = parent;
        }
        return w;
    }
    // The window manager has taken the window in (it has told it its frame).
    [[nodiscard]] bool managed(Window w) const {
        const Atom extents = XInternAtom(display_.get(), "_NET_FRAME_EXTENTS", False);
        Atom type = 0;
        int format = 0;
        unsigned long items = 0;
        unsigned long after = 0;
        unsigned char* data = nullptr;
        const bool found = XGetWindowProperty(display_.get(), w, extents, 0, 4, False, XA_CARDINAL, &type, &format,
                                              &items, &after, &data) == Success &&
                           items == 4;
        if (data != nullptr) {
            XFree(data);
        }
        return found;
    }

    // Whether the point lies in the window's bounding shape (the whole window when unshaped).
    [[nodiscard]] bool in_shape(Window w, int x, int y) const {
        int count = 0;
        int ordering = 0;
        XRectangle* rects = XShapeGetRectangles(display_.get(), w, ShapeBounding, &count, &ordering);
        bool inside = false;
        for (int i = 0; i < count; ++i) {
            const XRectangle& r = rects[i];
            inside = inside || (x >= r.x && x < r.x + r.width && y >= r.y && y < r.y + r.height);
        }
        if (rects != nullptr) {
            XFree(rects);
        }
        return inside;
    }

private:
    UniqueCPtr<Display, XCloseDisplay> display_;
};

class HudWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(test::init_gtk()) << "no X display";
        ASSERT_TRUE(watcher_.ok());
        // A drawing area: the stand-in for the web view, drawing no text (fontconfig keeps caches for
        // the process, which the leak checker would report).
        content_ = gtk_drawing_area_new();
        hud_ = HudWindow::create("Sonvar Voice", content_);
        ASSERT_NE(hud_, nullptr);
        xid_ = gdk_x11_window_get_xid(gtk_widget_get_window(GTK_WIDGET(hud_->window())));
    }

    [[nodiscard]] bool wait_viewable(bool expected) const {
        return test::pump_until([&] { return watcher_.viewable(xid_) == expected; }, kWait);
    }

    XWatcher watcher_;
    GtkWidget* content_ = nullptr;
    std::unique_ptr<HudWindow> hud_;
    Window xid_ = 0;
};

TEST_F(HudWindowTest, StartsHiddenAndShowHideMapAndUnmapIt) {
    EXPECT_FALSE(hud_->visible());
    EXPECT_FALSE(watcher_.viewable(xid_));
    EXPECT_STREQ(gtk_window_get_title(hud_->window()), "Sonvar Voice");

    hud_->show();
    EXPECT_TRUE(hud_->visible());
    ASSERT_TRUE(wait_viewable(true));
    hud_->show();  // a second show only raises it
    hud_->hide();
    EXPECT_FALSE(hud_->visible());
    ASSERT_TRUE(wait_viewable(false));
    hud_->show();
    ASSERT_TRUE(wait_viewable(true));
}

// The rig's display is one 1920x1080 monitor at scale 1.
TEST_F(HudWindowTest, SitsAtTheBottomCentreAtItsSize) {
    const HudPosition expected{800, 920};
    EXPECT_EQ(hud_->position(), expected);
    hud_->show();
    ASSERT_TRUE(wait_viewable(true));
    ASSERT_TRUE(test::pump_until([&] { return watcher_.root_position(xid_) == expected; }, kWait))
        << "at " << watcher_.root_position(xid_).x << "," << watcher_.root_position(xid_).y;
    GtkAllocation allocation;
    gtk_widget_get_allocation(content_, &allocation);
    EXPECT_EQ(allocation.width, HUD_WIDTH);
    EXPECT_EQ(allocation.height, HUD_HEIGHT);

    hud_->hide();
    ASSERT_TRUE(wait_viewable(false));
    hud_->show();
    ASSERT_TRUE(wait_viewable(true));
    EXPECT_TRUE(test::pump_until([&] { return watcher_.root_position(xid_) == expected; }, kWait));
}

// The rig's window manager does not composite: the window falls back to a rounded shape, so no
// black corners show where the transparent ones would be.
TEST_F(HudWindowTest, WithoutACompositorTheCornersAreCutAway) {
    ASSERT_FALSE(hud_->transparent()) << "the rig's display is expected to run without a compositor";
    hud_->show();
    ASSERT_TRUE(wait_viewable(true));
    // In the X window's own (physical) pixels.
    const int s = gdk_window_get_scale_factor(gtk_widget_get_window(GTK_WIDGET(hud_->window())));
    const int w = HUD_WIDTH * s;
    const int h = HUD_HEIGHT * s;
    for (const auto& [x, y] : {std::pair{0, 0}, {w - 1, 0}, {0, h - 1}, {w - 1, h - 1}}) {
        EXPECT_FALSE(watcher_.in_shape(xid_, x, y)) << x << "," << y;
    }
    for (const auto& [x, y] : {std::pair{w / 2, h / 2}, {HUD_CORNER_RADIUS * s, 0}, {0, h / 2}}) {
        EXPECT_TRUE(watcher_.in_shape(xid_, x, y)) << x << "," << y;
    }
}

// The "destroy" handlers GTK's accessibility root holds on `widget`.
guint root_destroy_handlers(GtkWidget* widget, AtkObject* root) {
    const auto match = static_cast<GSignalMatchType>(G_SIGNAL_MATCH_ID | G_SIGNAL_MATCH_DATA);
    const guint destroy = g_signal_lookup("destroy", GTK_TYPE_WIDGET);
    // Blocking answers how many handlers match; they are unblocked at once.
    const guint count = g_signal_handlers_block_matched(widget, match, destroy, 0, nullptr, nullptr, root);
    g_signal_handlers_unblock_matched(widget, match, destroy, 0, nullptr, nullptr, root);
    return count;
}

// GTK's accessibility root (asked for here as an assistive technology's first question asks for
// it) watches each shown window for its end. The HUD, shown and hidden at every dictation, keeps
// no more of those watches than before its first show, and is listed among the application's
// windows exactly while it shows.
TEST_F(HudWindowTest, ShowsAndHidesLeaveNoAccessibilityWatchesBehind) {
    AtkObject* root = atk_get_root();
    ASSERT_TRUE(GTK_IS_TOPLEVEL_ACCESSIBLE(root));
    GtkWidget* window = GTK_WIDGET(hud_->window());
    const auto listed = [&] {
        return g_list_find(gtk_toplevel_accessible_get_children(GTK_TOPLEVEL_ACCESSIBLE(root)), window) != nullptr;
    };
    const guint before = root_destroy_handlers(window, root);
    for (int shown = 1; shown <= 20; ++shown) {
        SCOPED_TRACE(shown);
        hud_->show();
        ASSERT_TRUE(wait_viewable(true));
        EXPECT_TRUE(listed());
        ASSERT_GT(root_destroy_handlers(window, root), before) << "the root watches a shown window";
        hud_->hide();
        ASSERT_TRUE(wait_viewable(false));
        EXPECT_FALSE(listed());
        ASSERT_EQ(root_destroy_handlers(window, root), before);
    }
}

gboolean note_click(GtkWidget*, GdkEventButton*, gpointer clicked) {
    *static_cast<bool*>(clicked) = true;
    return FALSE;
}

// The dictation target is another program with a focused text field: it keeps the X input focus
// while the HUD appears, is clicked, disappears and appears again.
TEST_F(HudWindowTest, TheFocusedWindowKeepsTheFocus) {
    test::TextTarget target;
    ASSERT_TRUE(target.start());
    const Window focused = watcher_.focus();
    ASSERT_NE(focused, 0u);
    ASSERT_NE(focused, watcher_.top_level(xid_));

    hud_->show();
    ASSERT_TRUE(wait_viewable(true));
    ASSERT_TRUE(test::pump_until([&] { return watcher_.managed(xid_); }, kWait))
        << "the window manager never took it in";
    EXPECT_EQ(watcher_.focus(), focused);

    bool clicked = false;
    gtk_widget_add_events(GTK_WIDGET(hud_->window()), GDK_BUTTON_PRESS_MASK);
    g_signal_connect(hud_->window(), "button-press-event", G_CALLBACK(note_click), &clicked);
    const HudPosition at = watcher_.root_position(xid_);
    const std::string click = "xdotool mousemove " + std::to_string(at.x + HUD_WIDTH / 2) + " " +
                              std::to_string(at.y + HUD_HEIGHT / 2) + " click 1";
    ASSERT_EQ(std::system(click.c_str()), 0);
    ASSERT_TRUE(test::pump_until([&] { return clicked; }, kWait)) << "the click never reached the HUD";
    EXPECT_EQ(watcher_.focus(), focused);

    hud_->hide();
    ASSERT_TRUE(wait_viewable(false));
    EXPECT_EQ(watcher_.focus(), focused);
    hud_->show();
    ASSERT_TRUE(wait_viewable(true));
    EXPECT_EQ(watcher_.focus(), focused);
    EXPECT_EQ(target.wait_for_text(""), "");
}

}  // namespace
}  // namespace sonvar
