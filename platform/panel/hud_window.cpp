#include "platform/panel/hud_window.h"

#include <cmath>

#include <gtk/gtk.h>
// After GTK: Xlib's macros (None, Bool, ...) would clash with its headers.
#include <X11/Xlib.h>
#include <X11/extensions/shape.h>
#include <gdk/gdkx.h>

#include <vector>

#include "core/unique_c_ptr.h"

namespace sonvar {

namespace {

// Bottom margin between the HUD and the monitor's bottom edge, logical pixels.
constexpr double HUD_BOTTOM_MARGIN = 96.0;
constexpr HudPosition NO_MONITOR_POSITION{200, 200};

// Clears the window to full transparency under the content, which then draws only the pill.
gboolean clear_background(GtkWidget*, cairo_t* cr, gpointer) {
    cairo_save(cr);
    cairo_set_source_rgba(cr, 0, 0, 0, 0);
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_paint(cr);
    cairo_restore(cr);
    return FALSE;
}

// Where nothing composites, alpha is lost and clear corners would be black: the window is cut to
// a rounded rectangle instead. Set on the X window itself: GDK recomputes a shape it was given
// against the window's size of the moment and drops it again when they look alike, which left
// the window unshaped in about one start out of two.
void shape_rounded(GtkWidget* window) {
    GdkWindow* gdk_window = gtk_widget_get_window(window);
    if (gdk_window == nullptr || !GDK_IS_X11_WINDOW(gdk_window)) {
        return;
    }
    // The X window counts physical pixels.
    const int scale = gdk_window_get_scale_factor(gdk_window);
    const UniqueCPtr<cairo_surface_t, cairo_surface_destroy> mask{
        cairo_image_surface_create(CAIRO_FORMAT_A1, HUD_WIDTH * scale, HUD_HEIGHT * scale)};
    const UniqueCPtr<cairo_t, cairo_destroy> cr{cairo_create(mask.get())};
    cairo_scale(cr.get(), scale, scale);
    constexpr double r = HUD_CORNER_RADIUS;
    constexpr double w = HUD_WIDTH;
    constexpr double h = HUD_HEIGHT;
    cairo_new_sub_path(cr.get());
    cairo_arc(cr.get(), w - r, r, r, -G_PI / 2, 0);
    cairo_arc(cr.get(), w - r, h - r, r, 0, G_PI / 2);
    cairo_arc(cr.get(), r, h - r, r, G_PI / 2, G_PI);
    cairo_arc(cr.get(), r, r, r, G_PI, 3 * G_PI / 2);
    cairo_close_path(cr.get());
    cairo_set_source_rgba(cr.get(), 0, 0, 0, 1);
    cairo_fill(cr.get());
    const UniqueCPtr<cairo_region_t, cairo_region_destroy> region{gdk_cairo_region_create_from_surface(mask.get())};

    std::vector<XRectangle> rects(static_cast<std::size_t>(cairo_region_num_rectangles(region.get())));
    for (std::size_t i = 0; i < rects.size(); ++i) {
        cairo_rectangle_int_t rect;
        cairo_region_get_rectangle(region.get(), static_cast<int>(i), &rect);
        rects[i] = XRectangle{static_cast<short>(rect.x), static_cast<short>(rect.y),
                              static_cast<unsigned short>(rect.width), static_cast<unsigned short>(rect.height)};
    }
    XShapeCombineRectangles(GDK_WINDOW_XDISPLAY(gdk_window), GDK_WINDOW_XID(gdk_window), ShapeBounding, 0, 0,
                            rects.data(), static_cast<int>(rects.size()), ShapeSet, Unsorted);
}

}  // namespace

HudPosition hud_position(const std::optional<MonitorPixels>& monitor) {
    if (!monitor) {
        return NO_MONITOR_POSITION;
    }
    const double s = std::isfinite(monitor->scale) && monitor->scale > 0 ? monitor->scale : 1.0;
    const double x = monitor->x / s + (monitor->width / s - HUD_WIDTH) * 0.5;
    const double y = ((monitor->y / s + monitor->height / s) - HUD_HEIGHT) - HUD_BOTTOM_MARGIN;
    return {static_cast<int>(std::lround(x)), static_cast<int>(std::lround(y))};
}

std::optional<MonitorPixels> primary_monitor_pixels(GdkDisplay* display) {
    if (display == nullptr) {
        return std::nullopt;
    }
    GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
    if (monitor == nullptr && gdk_display_get_n_monitors(display) > 0) {
        monitor = gdk_display_get_monitor(display, 0);
    }
    if (monitor == nullptr) {
        return std::nullopt;
    }
    // GDK reports logical pixels; the placement works from the physical ones.
    GdkRectangle geometry;
    gdk_monitor_get_geometry(monitor, &geometry);
    const double scale = gdk_monitor_get_scale_factor(monitor);
    return MonitorPixels{geometry.x * scale, geometry.y * scale, geometry.width * scale, geometry.height * scale, scale};
}

std::unique_ptr<HudWindow> HudWindow::create(const std::string& title, GtkWidget* content) {
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr) {
        return nullptr;
    }
    const HudPosition position = hud_position(primary_monitor_pixels(display));

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* w = GTK_WINDOW(window);
    gtk_window_set_title(w, title.c_str());
    // Never focused, not on map, not by a click: the dictation target keeps the keyboard.
    gtk_window_set_accept_focus(w, FALSE);
    gtk_window_set_focus_on_map(w, FALSE);
    gtk_window_set_type_hint(w, GDK_WINDOW_TYPE_HINT_NOTIFICATION);
    gtk_window_set_keep_above(w, TRUE);
    gtk_window_set_skip_taskbar_hint(w, TRUE);
    gtk_window_set_skip_pager_hint(w, TRUE);
    gtk_window_stick(w);
    gtk_window_set_decorated(w, FALSE);
    gtk_window_set_resizable(w, FALSE);
    gtk_window_set_default_size(w, HUD_WIDTH, HUD_HEIGHT);
    gtk_window_move(w, position.x, position.y);

    GdkScreen* screen = gtk_widget_get_screen(window);
    GdkVisual* rgba = gdk_screen_get_rgba_visual(screen);
    const bool transparent = rgba != nullptr && gdk_screen_is_composited(screen) != FALSE;
    if (transparent) {
        gtk_widget_set_visual(window, rgba);
        gtk_widget_set_app_paintable(window, TRUE);
        g_signal_connect(window, "draw", G_CALLBACK(clear_background), nullptr);
    }

    if (content != nullptr) {
        // Without an explicit request a web view comes out at its own default size.
        gtk_widget_set_size_request(content, HUD_WIDTH, HUD_HEIGHT);
        gtk_container_add(GTK_CONTAINER(window), content);
        gtk_widget_show(content);
    }
    // Realised now so that the X window exists, with its hints, before the first show.
    gtk_widget_realize(window);
    if (!transparent) {
        shape_rounded(window);
    }
    return std::unique_ptr<HudWindow>(new HudWindow(window, transparent, position));
}

HudWindow::~HudWindow() { gtk_widget_destroy(window_); }

void HudWindow::show() {
    if (gtk_widget_get_visible(window_) != FALSE) {
        gdk_window_raise(gtk_widget_get_window(window_));
        return;
    }
    // The position is kept across unmaps by GTK; set it again in case a window manager moved it.
    gtk_window_move(GTK_WINDOW(window_), position_.x, position_.y);
    gtk_widget_show(window_);
}

void HudWindow::hide() {
    gtk_widget_hide(window_);
    // GTK's accessibility root connects a "destroy" handler to a toplevel at every show, to drop
    // the window from its list should it die while shown, and never disconnects it: one more per
    // dictation for as long as the HUD lives. After the hide the window is off that list, so the
    // handlers have nothing left to do.
    if (AtkObject* root = atk_get_root(); root != nullptr) {
        g_signal_handlers_disconnect_matched(window_,
                                             static_cast<GSignalMatchType>(G_SIGNAL_MATCH_ID | G_SIGNAL_MATCH_DATA),
                                             g_signal_lookup("destroy", GTK_TYPE_WIDGET), 0, nullptr, nullptr, root);
    }
}

bool HudWindow::visible() const { return gtk_widget_get_visible(window_) != FALSE; }

GtkWindow* HudWindow::window() const { return GTK_WINDOW(window_); }

}  // namespace sonvar
