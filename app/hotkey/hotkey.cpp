#include "app/hotkey/hotkey.h"

#include <cstdio>
#include <cstdlib>

#include "app/shell/app_services.h"
#include "app/state/app_state.h"
#include "core/log.h"
#include "core/utf8.h"

namespace sonvar {

Accelerator parse_hotkey_or_default(const GlobalShortcutService& service, std::string_view text) {
    if (auto parsed = service.parse(text)) {
        return std::move(*parsed);
    }
    log_warn("sonvar_voice_lib", "atajo inválido en settings ({}); usando el default del sistema", text);
    auto fallback = service.parse(default_hotkey());
    if (!fallback) {
        std::fputs("el atajo por defecto siempre parsea\n", stderr);
        std::abort();
    }
    return std::move(*fallback);
}

std::expected<void, std::string> set_hotkey(AppHandle& app, std::string_view hotkey) {
    GlobalShortcutService* service = app.services().shortcuts;
    // Page input may hold invalid UTF-8; such text is no shortcut anyway.
    const std::string trimmed(is_valid_utf8(hotkey) ? trim_unicode(hotkey) : hotkey);
    if (service == nullptr) {
        return std::unexpected(std::string(HOTKEY_TAKEN));
    }
    auto shortcut = service->parse(trimmed);
    if (!shortcut) {
        return std::unexpected(std::string(HOTKEY_INVALID));
    }
    AppState& state = app.state();
    const std::string stored = state.settings.with([](const CoreSettings& s) { return s.hotkey; });
    const Accelerator old = parse_hotkey_or_default(*service, stored);

    (void)service->unregister_shortcut(old);
    if (auto registered = service->register_shortcut(*shortcut); !registered) {
        // A shortcut refused for a key this keyboard lacks is kept by the service for a keyboard
        // that has it; the user was told it was refused, so it must never fire.
        (void)service->unregister_shortcut(*shortcut);
        (void)service->register_shortcut(old);
        log_warn("sonvar_voice_lib::commands", "atajo {} rechazado por el sistema: {}", trimmed, registered.error());
        return std::unexpected(std::string(HOTKEY_TAKEN));
    }

    CoreSettings updated = state.clone_settings();
    updated.hotkey = trimmed;
    if (auto saved = save_settings(state.data_dir, updated); !saved) {
        // A shortcut that would be gone at the next start is not taken: the old one stays, as
        // registered and as stored.
        (void)service->unregister_shortcut(*shortcut);
        (void)service->register_shortcut(old);
        return std::unexpected(core_error_display(saved.error()));
    }
    state.settings.with([&](CoreSettings& live) { live = std::move(updated); });
    return {};
}

}  // namespace sonvar
