// The HUD's window on X11: a small undecorated window above the others that never takes the
// keyboard focus and never activates the application, so the window the user is dictating into
// keeps the focus while the text is pasted or typed. What it shows is a child widget supplied by
// the caller (the shell puts the HUD's web view there). Main thread only.
#pragma once

#include <memory>
#include <optional>
#include <string>

using GtkWidget = struct _GtkWidget;
using GtkWindow = struct _GtkWindow;
using GdkDisplay = struct _GdkDisplay;

namespace sonvar {

// Inner size of the HUD in logical pixels.
inline constexpr int HUD_WIDTH = 320;
inline constexpr int HUD_HEIGHT = 64;
// Corner radius of the pill, used for the window's shape where nothing composites.
inline constexpr int HUD_CORNER_RADIUS = 14;

// A monitor in physical pixels with its scale factor.
struct MonitorPixels {
    double x;
    double y;
    double width;
    double height;
    double scale;
};

struct HudPosition {
    int x;
    int y;
    friend bool operator==(const HudPosition&, const HudPosition&) = default;
};

// Top-left corner in logical pixels: centred horizontally on the monitor, the bottom edge 96
// pixels above the monitor's bottom edge; (200, 200) without a monitor. A scale that is not a
// positive finite number counts as 1.
[[nodiscard]] HudPosition hud_position(const std::optional<MonitorPixels>& monitor);

// The display's primary monitor (monitor 0 when none is marked primary), or none.
[[nodiscard]] std::optional<MonitorPixels> primary_monitor_pixels(GdkDisplay* display);

class HudWindow {
public:
    // Builds the window hidden, placed for the default display's primary monitor, holding
    // `content` (may be null) at the HUD's size. Null when GTK has no display.
    [[nodiscard]] static std::unique_ptr<HudWindow> create(const std::string& title, GtkWidget* content);
    ~HudWindow();
    HudWindow(const HudWindow&) = delete;
    HudWindow& operator=(const HudWindow&) = delete;

    // Maps the window above the others without giving it the focus (never "present"): a shown
    // HUD is also raised again.
    void show();
    // Unmaps it.
    void hide();
    [[nodiscard]] bool visible() const;

    // True when the window has an alpha channel that a compositor blends: the content may then
    // draw a transparent background. Otherwise the window is opaque, shaped to a rounded
    // rectangle, and the content should paint the pill's own colour behind it.
    [[nodiscard]] bool transparent() const { return transparent_; }
    [[nodiscard]] GtkWindow* window() const;
    [[nodiscard]] HudPosition position() const { return position_; }

private:
    HudWindow(GtkWidget* window, bool transparent, HudPosition position)
        : window_(window), transparent_(transparent), position_(position) {}

    GtkWidget* window_;  // owned: destroyed with this object
    bool transparent_;
    HudPosition position_;
};

}  // namespace sonvar
