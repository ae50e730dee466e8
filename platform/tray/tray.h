// The tray icon on Linux desktops: an Ayatana AppIndicator (StatusNotifierItem) with a menu of
// our own. On a desktop with no StatusNotifier host the library falls back to an XEmbed status
// icon, which shows where an XEmbed system tray runs; where neither does, the log says the icon
// may not show. Main thread only.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

using GtkMenu = struct _GtkMenu;
using AppIndicator = struct _AppIndicator;

namespace sonvar {

struct TrayItem {
    std::string id;
    std::string label;
    std::function<void()> activate;  // runs on the main thread when the item is chosen
};

struct TraySpec {
    std::string id;     // the indicator's id, e.g. "main-tray"
    std::string title;  // the name hosts show for it (tooltip, title)
    // Square icon, 8-bit RGBA rows from the top; empty for none. Indicators take icons by file,
    // so it is written as "<id>.png" into `icon_dir`, a folder of the app's own.
    std::span<const std::uint8_t> icon_rgba;
    int icon_size = 0;
    std::filesystem::path icon_dir;
    std::vector<TrayItem> items;  // in menu order, every one enabled, no accelerators
};

class Tray {
public:
    [[nodiscard]] static std::expected<std::unique_ptr<Tray>, std::string> create(TraySpec spec);
    ~Tray();
    Tray(const Tray&) = delete;
    Tray& operator=(const Tray&) = delete;

    // The menu as the indicator holds it (what the host shows).
    [[nodiscard]] GtkMenu* menu() const;
    // Whether a StatusNotifier host has taken the icon in.
    [[nodiscard]] bool connected() const;
    // The icon file handed to the indicator; empty without an icon.
    [[nodiscard]] const std::filesystem::path& icon_file() const { return icon_file_; }

private:
    Tray() = default;

    // The items' actions, at fixed addresses for the menu's signal handlers. Teardown order:
    // the destructor destroys the menu first, so no activation reaches a freed action.
    std::vector<std::unique_ptr<std::function<void()>>> actions_;
    AppIndicator* indicator_ = nullptr;
    GtkMenu* menu_ = nullptr;  // our own reference (the indicator holds another)
    std::filesystem::path icon_file_;
};

}  // namespace sonvar
