// The one-time setup of the running application and the handlers that keep it alive in the
// tray: data folder, shared state, the dictation shortcut, the HUD and the tray; the tray menu's
// actions; the main window's close turned into a hide.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app/shell/shell_window.h"

namespace sonvar {

class GlibAppHandle;
class GlobalShortcutService;

inline constexpr std::string_view LIB_LOG_TARGET = "sonvar_voice_lib";
// The Linux desktops' own default: they keep Alt+Space for the window menu or the launcher.
inline constexpr std::string_view LINUX_DEFAULT_HOTKEY = "Control+Shift+Space";

// What setup needs from the composition root. The factories are the platform's (HUD window,
// tray); setup only sequences them and reports their failures.
struct SetupParts {
    std::shared_ptr<GlibAppHandle> app;
    std::function<std::filesystem::path()> data_dir;  // the per-user data folder; "" when unknown
    std::function<std::expected<void, std::string>()> create_hud_panel;
    std::function<std::expected<void, std::string>()> build_tray;
};

// The per-user data folder: $XDG_DATA_HOME (or ~/.local/share) / the app's identifier; empty
// when no home folder is known.
[[nodiscard]] std::filesystem::path app_data_dir();

// Fails only when the tray cannot be built (or not even an in-memory history can be opened).
[[nodiscard]] std::expected<void, std::string> setup(const SetupParts& parts);

// Registers the stored shortcut; a refused default "Alt+Space" gives way to
// "Control+Shift+Space", stored in settings.json, or for this run only when that file was there
// but not read (its bytes stay) or cannot be written.
void register_stored_shortcut(GlibAppHandle& app);

// The tray menu's items, in order: id and label.
struct TrayMenuEntry {
    std::string_view id;
    std::string_view label;
};
inline constexpr TrayMenuEntry TRAY_MENU[] = {
    {"abrir", "Abrir Sonvar Voice"},
    {"historial", "Historial"},
    {"ajustes", "Ajustes"},
    {"salir", "Salir"},
};

// What the tray's actions reach: the main window, the pages' events and the end of the process.
struct TrayTargets {
    std::function<ShellWindow*(std::string_view label)> window;
    std::function<void(std::string_view event, std::string_view payload)> emit;
    std::function<void(int status)> exit;
};
void on_tray_menu_event(const TrayTargets& targets, std::string_view item_id);

void on_main_window_event(ShellWindow& window, WindowEvent& event);

}  // namespace sonvar
