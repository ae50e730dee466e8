// AppState: the process-wide state of the dictation controller. Built once at start-up, it lives
// until the process ends. Each of its four fields has its own lock, and no code path holds two
// of them at once; `data_dir` never changes and needs none.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "app/state/guarded.h"
#include "core/audio/capture.h"
#include "core/error.h"
#include "core/history/history_store.h"
#include "core/settings.h"
#include "core/stt/local.h"

namespace sonvar {

inline constexpr std::string_view STATE_LOG_TARGET = "sonvar_voice_lib::state";

class AppState {
public:
    // AppState::new: loads settings.json (defaults when absent, unreadable or not UTF-8; a file
    // that is not valid settings is set aside as settings.json.corrupto) and opens history.db
    // (in memory when the file cannot be opened). Fails only when not even an in-memory history
    // can be opened: the caller ends start-up with "historial: " and the error's debug form.
    [[nodiscard]] static CoreResult<std::unique_ptr<AppState>> create(std::filesystem::path data_dir);

    AppState(const AppState&) = delete;
    AppState& operator=(const AppState&) = delete;

    const std::filesystem::path data_dir;
    // settings.json is there but was not read (larger than 1 MiB, not UTF-8, or unreadable): the
    // live settings are the defaults, and start-up must not write them over the user's file.
    const bool settings_file_unread;
    // The last local model loaded; its `model_id` is the id it was loaded for.
    Guarded<std::optional<WhisperEngine>> engine_cache;
    Guarded<std::optional<CaptureHandle>> recording;
    Guarded<HistoryStore> history;
    Guarded<CoreSettings> settings;

    // A copy of the live settings, taken under the settings lock.
    [[nodiscard]] CoreSettings clone_settings() {
        return settings.with([](const CoreSettings& s) { return s; });
    }

private:
    AppState(std::filesystem::path dir, bool file_unread, HistoryStore store, CoreSettings loaded);
};

// Writes settings.json atomically: the pretty JSON into settings.json.tmp, then one rename over
// settings.json, synced to the disk. A failure is logged and returned ("no se pudieron guardar los
// ajustes: {}"), and leaves settings.json as it was: callers keep the live settings as they are on
// disk. Once the rename is done the save has happened: a folder that then fails to sync is only
// logged, as a warning. Takes no lock.
[[nodiscard]] CoreResult<void> save_settings(const std::filesystem::path& data_dir, const CoreSettings& settings);

}  // namespace sonvar
