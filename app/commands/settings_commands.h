// The settings, permission, version and HUD commands.
#pragma once

#include <string_view>

#include "app/commands/command_reply.h"
#include "app/shell/app_handle.h"
#include "core/settings.h"

namespace sonvar {

// The build label `build_version` answers; unrelated to the declared version.
inline constexpr std::string_view BUILD_STAMP = "2007262325";

// The live settings as compact JSON. Never fails.
[[nodiscard]] CommandReply get_settings(AppState& state);

// Replaces the live settings with `received`, keeping the stored shortcut. In this order: refuse
// a model id outside the catalogue ("modelo desconocido: {}", nothing changed); take the stored
// shortcut; save settings.json (a failure answers the save's error text, nothing changed); set
// the history switch; ask the launch-at-login service (answer ignored); replace the live record.
// No lock is held while the service runs or the file is written, and never two at once.
[[nodiscard]] CommandReply set_settings(AppHandle& app, AppState& state, CoreSettings received);

// Whether synthetic keystrokes can reach other applications (on X11: the display offers XTEST).
[[nodiscard]] CommandReply accessibility_granted(AppHandle& app);

// Answers null and starts nothing: X11 has no Accessibility permission and no settings pane for
// it (synthetic keystrokes need only a display with XTEST), and the pages ignore the answer.
[[nodiscard]] CommandReply open_accessibility_settings();

// "ver. 2007262325" as a JSON string.
[[nodiscard]] CommandReply build_version();

// Shows or hides the HUD (in place: the commands run on the main thread).
[[nodiscard]] CommandReply show_hud(const AppHandlePtr& app);
[[nodiscard]] CommandReply hide_hud(const AppHandlePtr& app);

}  // namespace sonvar
