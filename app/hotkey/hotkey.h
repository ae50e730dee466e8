// The dictation shortcut setting: turning the stored text into a registrable shortcut, and
// swapping the registered shortcut when the user picks another one.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "app/shell/app_handle.h"
#include "core/shortcut/accelerator.h"

namespace sonvar {

inline constexpr std::string_view HOTKEY_INVALID = "atajo_invalido";
inline constexpr std::string_view HOTKEY_TAKEN = "atajo_ocupado";

// The stored text as a shortcut, or "Alt+Space" (with a warning) when it does not parse.
[[nodiscard]] Accelerator parse_hotkey_or_default(const GlobalShortcutService& service, std::string_view text);

// The set_hotkey command: registers the trimmed text in place of the stored shortcut and saves it.
// Fails with "atajo_invalido" (nothing changed), "atajo_ocupado" (the old shortcut registered
// again, settings unchanged) or the save's error text (likewise). Main thread.
[[nodiscard]] std::expected<void, std::string> set_hotkey(AppHandle& app, std::string_view hotkey);

}  // namespace sonvar
