// The model catalogue commands and the download thread. At most one download runs in the process:
// DOWNLOADING is set by download_model and cleared only when its job is released, after the job's
// last event.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string_view>
#include <utility>

#include "app/catalog/model_catalog.h"
#include "app/commands/command_reply.h"
#include "app/shell/app_handle.h"

namespace sonvar {

extern std::atomic<bool> DOWNLOADING;

// What the download thread owns. Releasing it, whether it ran or not, clears DOWNLOADING.
struct DownloadJob {
    DownloadJob(AppHandlePtr handle, const ModelInfo& model, std::filesystem::path dir)
        : app(std::move(handle)), entry(&model), models_dir(std::move(dir)) {}
    DownloadJob(DownloadJob&& other) noexcept
        : app(std::move(other.app)),
          entry(other.entry),
          models_dir(std::move(other.models_dir)),
          owns_flag_(std::exchange(other.owns_flag_, false)) {}
    DownloadJob(const DownloadJob&) = delete;
    DownloadJob& operator=(const DownloadJob&) = delete;
    DownloadJob& operator=(DownloadJob&&) = delete;
    ~DownloadJob() {
        if (owns_flag_) DOWNLOADING.store(false);
    }

    AppHandlePtr app;
    const ModelInfo* entry;
    std::filesystem::path models_dir;

private:
    bool owns_flag_ = true;
};

// The three catalogue entries, in catalogue order.
[[nodiscard]] CommandReply list_models();
// Whether the file of the configured model id exists (the id is not checked).
[[nodiscard]] CommandReply model_ready(AppState& state);
// Whether `model_id` is in the catalogue and its file exists.
[[nodiscard]] CommandReply model_downloaded(AppState& state, std::string_view model_id);
// Starts the download on a thread of its own and answers null at once. Errors: "modelo
// desconocido: {}" (checked first, so even while a download runs), "ya hay una descarga en curso".
[[nodiscard]] CommandReply download_model(const AppHandlePtr& app, AppState& state, std::string_view model_id);

// Runs the download and emits "model_download_done" or, after the log line, "model_download_error";
// then releases the job.
void download_thread_main(DownloadJob job);

// Emits "model_download_progress" {"model_id", "downloaded", "total"}.
void emit_download_progress(AppHandle& app, std::string_view model_id, std::uint64_t downloaded, std::uint64_t total);

}  // namespace sonvar
