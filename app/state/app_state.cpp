#include "app/state/app_state.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "core/log.h"
#include "core/utf8.h"

namespace sonvar {

namespace {

// A settings file the app wrote is a few hundred bytes; anything past this is not read.
constexpr std::size_t kMaxSettingsBytes = std::size_t{1} << 20U;

struct FileText {
    std::optional<std::string> text;  // none: not read
    bool absent = false;              // not read because there is no such file
};

// The whole file, or no text when it cannot be opened or read (absent, a directory, an I/O
// error) or is larger than `limit`.
FileText read_whole_file(const std::filesystem::path& path, std::size_t limit) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {.text = std::nullopt, .absent = errno == ENOENT};
    std::string text;
    std::array<char, 4096> buffer{};
    bool failed = false;
    for (;;) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 || text.size() + static_cast<std::size_t>(n) > limit) {
            failed = true;
            break;
        }
        if (n == 0) break;
        text.append(buffer.data(), static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (failed) return {};
    return {.text = std::move(text)};
}

struct LoadedSettings {
    CoreSettings settings;
    bool file_unread = false;  // the file is there but gave the defaults without being read
};

LoadedSettings load_settings(const std::filesystem::path& data_dir) {
    const auto path = data_dir / "settings.json";
    const FileText file = read_whole_file(path, kMaxSettingsBytes);
    if (!file.text || !is_valid_utf8(*file.text)) {
        return {.settings = core_settings_default(), .file_unread = !file.absent};
    }
    auto settings = read_settings_text(*file.text);
    if (settings) {
        return {.settings = std::move(*settings)};
    }
    log_error(STATE_LOG_TARGET, "settings.json corrupto ({}); se respalda y se usan defaults", settings.error());
    std::error_code ignored;
    std::filesystem::rename(path, data_dir / "settings.json.corrupto", ignored);
    return {.settings = core_settings_default()};
}

std::error_code last_error() { return {errno, std::generic_category()}; }

// Waits until what was written to `fd` is on the disk.
std::error_code sync(int fd) {
    while (::fsync(fd) != 0) {
        if (errno != EINTR) return last_error();
    }
    return {};
}

// Writes the whole buffer and waits for it to reach the disk, retrying after interruptions: the
// rename that follows must never put in place a file whose bytes a power cut can still lose.
std::error_code write_file(const std::filesystem::path& path, std::string_view data) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return {errno, std::generic_category()};
    std::error_code error;
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            error = n < 0 ? std::error_code(errno, std::generic_category()) : std::make_error_code(std::errc::io_error);
            break;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    if (!error) error = sync(fd);
    if (::close(fd) != 0 && !error) error = last_error();
    return error;
}

// Makes a rename inside `folder` durable. A filesystem that cannot sync folders says EINVAL:
// there the rename is as safe as that filesystem makes it.
std::error_code sync_folder(const std::filesystem::path& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return last_error();
    std::error_code error = sync(fd);
    if (error == std::errc::invalid_argument) error.clear();
    ::close(fd);
    return error;
}

}  // namespace

AppState::AppState(std::filesystem::path dir, bool file_unread, HistoryStore store, CoreSettings loaded)
    : data_dir(std::move(dir)),
      settings_file_unread(file_unread),
      history(std::move(store)),
      settings(std::move(loaded)) {}

CoreResult<std::unique_ptr<AppState>> AppState::create(std::filesystem::path data_dir) {
    auto [settings, file_unread] = load_settings(data_dir);

    std::string history_path = (data_dir / "history.db").string();
    if (!is_valid_utf8(history_path)) {
        history_path = ":memory:";
    }
    auto store = history_open(history_path, settings.history_enabled);
    if (!store) {
        log_error(STATE_LOG_TARGET, "no se pudo abrir history.db ({}); historial solo en memoria",
                  core_error_display(store.error()));
        store = history_open(":memory:", settings.history_enabled);
        if (!store) {
            return std::unexpected(std::move(store.error()));
        }
    }
    return std::unique_ptr<AppState>(
        new AppState(std::move(data_dir), file_unread, std::move(*store), std::move(settings)));
}

CoreResult<void> save_settings(const std::filesystem::path& data_dir, const CoreSettings& settings) {
    // The writer cannot fail for a CoreSettings value: every member has a JSON form.
    const std::string json = write_settings_pretty(settings);
    const auto target = data_dir / "settings.json";
    const auto temporary = data_dir / "settings.json.tmp";
    std::error_code error = write_file(temporary, json);
    if (!error && ::rename(temporary.c_str(), target.c_str()) != 0) {
        error = last_error();
    }
    if (error) {
        std::string message = fmt::format("no se pudieron guardar los ajustes: {}", error.message());
        log_error(STATE_LOG_TARGET, "{}", message);
        return std::unexpected(CoreError::settings(std::move(message)));
    }
    // The rename has put the new file in place: the save has happened, and the next start reads
    // these values whatever the folder's sync says. Only a power cut before it could undo it.
    if (const std::error_code unsynced = sync_folder(data_dir)) {
        log_warn(STATE_LOG_TARGET, "ajustes guardados sin sincronizar la carpeta: {}", unsynced.message());
    }
    return {};
}

}  // namespace sonvar
