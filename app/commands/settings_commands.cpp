/*
 * Serves and replaces the live settings, and answers the pages' small requests about permission,
 * version and HUD. A change goes to the disk first, then to the parts that act on it, and last
 * into the live record, so get_settings shows new values only once they are saved.
 */
#include "app/commands/settings_commands.h"

#include <utility>

#include <fmt/format.h>

#include "app/catalog/model_catalog.h"
#include "app/commands/json_reply.h"
#include "app/shell/app_services.h"
#include "app/state/app_state.h"
#include "core/insert/insert_platform.h"
#include "core/launch_at_login.h"

namespace sonvar {

CommandReply get_settings(AppState& state) { return write_settings_compact(state.clone_settings()); }

CommandReply set_settings(AppHandle& app, AppState& state, CoreSettings received) {
    if (find_model(received.model_id) == nullptr) {
        return std::unexpected(fmt::format("modelo desconocido: {}", received.model_id));
    }
    // Overwrites whatever shortcut the caller sent, before the save, so that the file and the live
    // record hold the same one.
    received.hotkey = state.settings.with([](const CoreSettings& live) { return live.hotkey; });
    // Saved first: a change the file cannot keep is refused whole, so the page puts the old
    // values back and nothing (history switch, login item, live record) differs from the disk.
    if (auto saved = save_settings(state.data_dir, received); !saved) {
        return std::unexpected(core_error_display(saved.error()));
    }
    state.history.with([&](HistoryStore& store) { store.enabled = received.history_enabled; });
    // The service pointer may be null: the login item is then left alone, while the choice is
    // still saved and goes live.
    if (LaunchAtLogin* login = app.services().launch_at_login; login != nullptr) {
        (void)(received.launch_at_login ? login->enable() : login->disable());
    }
    // Comes last because it moves from `received`, which the steps above still read.
    state.settings.with([&](CoreSettings& live) { live = std::move(received); });
    return reply_null();
}

CommandReply accessibility_granted(AppHandle& app) {
    return reply_bool(app.services().insert_platform.keystrokes_permitted());
}

CommandReply open_accessibility_settings() { return reply_null(); }

CommandReply build_version() { return json_string(fmt::format("ver. {}", BUILD_STAMP)); }

CommandReply show_hud(const AppHandlePtr& app) {
    set_hud_visible(app, true);
    return reply_null();
}

CommandReply hide_hud(const AppHandlePtr& app) {
    set_hud_visible(app, false);
    return reply_null();
}

}  // namespace sonvar
