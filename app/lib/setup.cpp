#include "app/lib/setup.h"

#include <glib.h>

#include <system_error>

#include <nlohmann/json.hpp>

#include "app/hotkey/hotkey.h"
#include "app/shell/app_services.h"
#include "app/shell/glib_app_handle.h"
#include "app/state/app_state.h"
#include "app_config/app_context.h"
#include "core/error.h"
#include "core/log.h"
#include "core/settings.h"

namespace sonvar {

std::filesystem::path app_data_dir() {
    // GLib resolves $XDG_DATA_HOME, else ~/.local/share; with no home folder at all it gives a
    // relative or empty path, which is "not resolved".
    const char* base = g_get_user_data_dir();
    if (base == nullptr || base[0] != '/') return {};
    return std::filesystem::path(base) / APP_IDENTIFIER;
}

void register_stored_shortcut(GlibAppHandle& app) {
    GlobalShortcutService* service = app.services().shortcuts;
    const std::string stored = app.state().settings.with([](const CoreSettings& s) { return s.hotkey; });
    if (service == nullptr) {
        log_error(LIB_LOG_TARGET, "no se pudo registrar el atajo global de dictado ({}): {}", stored,
                  "no hay servicio de atajos globales");
        return;
    }
    const Accelerator shortcut = parse_hotkey_or_default(*service, stored);
    const auto registered = service->register_shortcut(shortcut);
    if (registered) return;
    // The record's default is what every new user has, and every major Linux desktop keeps it
    // for itself: fall back to the pages' Linux default. A shortcut the user chose stays theirs.
    if (stored == default_hotkey()) {
        auto fallback = service->parse(LINUX_DEFAULT_HOTKEY);
        if (fallback && service->register_shortcut(*fallback)) {
            AppState& state = app.state();
            CoreSettings updated = state.clone_settings();
            updated.hotkey = LINUX_DEFAULT_HOTKEY;
            // A settings.json that start-up did not read holds the user's own settings: the
            // defaults are not written over it.
            if (state.settings_file_unread) {
                log_warn(LIB_LOG_TARGET,
                         "atajo {} ocupado por el escritorio; se usa {} en su lugar solo en esta sesión: "
                         "settings.json no se pudo leer y se deja como está",
                         stored, LINUX_DEFAULT_HOTKEY);
            } else if (auto saved = save_settings(state.data_dir, updated); !saved) {
                log_warn(LIB_LOG_TARGET,
                         "atajo {} ocupado por el escritorio; se usa {} en su lugar solo en esta sesión: {}", stored,
                         LINUX_DEFAULT_HOTKEY, core_error_display(saved.error()));
            } else {
                log_warn(LIB_LOG_TARGET, "atajo {} ocupado por el escritorio; se usa {} en su lugar", stored,
                         LINUX_DEFAULT_HOTKEY);
            }
            state.settings.with([&](CoreSettings& live) { live = std::move(updated); });
            return;
        }
        // The stored shortcut is the one that waits for its key, not the fallback.
        if (fallback) (void)service->unregister_shortcut(*fallback);
    }
    log_error(LIB_LOG_TARGET, "no se pudo registrar el atajo global de dictado ({}): {}", stored, registered.error());
}

std::expected<void, std::string> setup(const SetupParts& parts) {
    std::filesystem::path dir = parts.data_dir ? parts.data_dir() : std::filesystem::path();
    if (dir.empty()) dir = ".";
    std::error_code ignored;
    std::filesystem::create_directories(dir / "models", ignored);

    auto state = AppState::create(dir);
    if (!state) return std::unexpected("historial: " + core_error_debug(state.error()));
    (void)parts.app->register_state(std::move(*state));

    register_stored_shortcut(*parts.app);

    if (!find_hud_panel(*parts.app) && parts.create_hud_panel) {
        if (auto hud = parts.create_hud_panel(); !hud) {
            log_error(LIB_LOG_TARGET, "no se pudo crear el HUD: {}", hud.error());
        }
    }
    if (parts.build_tray) {
        if (auto tray = parts.build_tray(); !tray) return std::unexpected(tray.error());
    }
    return {};
}

void on_tray_menu_event(const TrayTargets& targets, std::string_view item_id) {
    if (item_id == "salir") {
        targets.exit(0);
        return;
    }
    std::string_view route;
    if (item_id == "abrir") {
        route = "home";
    } else if (item_id == "historial") {
        route = "history";
    } else if (item_id == "ajustes") {
        route = "settings";
    } else {
        return;
    }
    ShellWindow* main = targets.window("main");
    if (main == nullptr) return;
    main->show();
    main->set_focus();
    targets.emit("navigate", route);
}

void on_main_window_event(ShellWindow& window, WindowEvent& event) {
    if (window.label() != "main" || event.kind != WindowEventKind::CloseRequested) return;
    event.prevent_close();
    window.hide();
}

}  // namespace sonvar
