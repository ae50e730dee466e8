/*
 * Answers questions about the speech models by looking at the disk, and fetches one on a detached
 * thread that reports through events. A download passes from the command, which checks the id and
 * claims the flag, into a job moved to the thread, which turns the downloader's progress and
 * result into events. Failures therefore reach the page in two ways: as the command's error before
 * the thread runs, and as an event afterwards.
 */
#include "app/commands/model_commands.h"

#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "app/commands/json_reply.h"
#include "app/state/app_state.h"
#include "core/download/model_download.h"
#include "core/log.h"

namespace sonvar {

std::atomic<bool> DOWNLOADING{false};

namespace {

// A file whose status cannot be read counts as absent.
bool file_exists(const std::filesystem::path& path) {
    std::error_code ignored;
    return std::filesystem::exists(path, ignored);
}

}  // namespace

CommandReply list_models() { return model_catalog_json(); }

CommandReply model_ready(AppState& state) {
    // The id is copied out first, so the disk is not touched inside the settings access.
    const std::string id = state.settings.with([](const CoreSettings& s) { return s.model_id; });
    return reply_bool(file_exists(model_path(state.data_dir, id)));
}

CommandReply model_downloaded(AppState& state, std::string_view model_id) {
    // The catalogue check short-circuits: an unknown id is never turned into a path.
    return reply_bool(find_model(model_id) != nullptr && file_exists(model_path(state.data_dir, model_id)));
}

CommandReply download_model(const AppHandlePtr& app, AppState& state, std::string_view model_id) {
    const ModelInfo* entry = find_model(model_id);
    if (entry == nullptr) {
        return std::unexpected(fmt::format("modelo desconocido: {}", model_id));
    }
    // Tests and claims in one step: of two simultaneous calls only one sees false and goes on.
    if (DOWNLOADING.exchange(true)) {
        return std::unexpected(std::string("ya hay una descarga en curso"));
    }
    // Built only after the claim, because its destructor clears the flag: a job made earlier
    // would, on the refusal above, release the running download's claim.
    DownloadJob job(app, *entry, state.data_dir / "models");
    try {
        std::thread(download_thread_main, std::move(job)).detach();
    } catch (const std::system_error& error) {
        // The job was never handed over: released here, it clears the flag.
        return std::unexpected(fmt::format("no se pudo iniciar la descarga: {}", error.code().message()));
    }
    return reply_null();
}

void emit_download_progress(AppHandle& app, std::string_view model_id, std::uint64_t downloaded, std::uint64_t total) {
    (void)app.emit("model_download_progress", download_progress_json(model_id, downloaded, total));
}

void download_thread_main(DownloadJob job) {
    const ModelInfo& entry = *job.entry;
    AppHandle& app = *job.app;
    auto installed = download_model_file(job.models_dir, entry.file_name, entry.sha256, entry.size_mb,
                                         [&](std::uint64_t downloaded, std::uint64_t total) {
                                             emit_download_progress(app, entry.id, downloaded, total);
                                         });
    if (installed) {
        (void)app.emit("model_download_done", json_string(entry.id));
    } else {
        const std::string text = core_error_display(installed.error());
        log_error(COMMANDS_LOG_TARGET, "descarga de modelo: {}", text);
        (void)app.emit("model_download_error", json_string(text));
    }
}

}  // namespace sonvar
