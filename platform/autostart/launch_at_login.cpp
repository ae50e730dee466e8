#include "platform/autostart/launch_at_login.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <system_error>

#include <fmt/format.h>

#include "core/utf8.h"

namespace sonvar {

namespace {

std::filesystem::path home_directory() {
    if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') return home;
    if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr) return pw->pw_dir;
    return "/";
}

// One argument of an Exec line: quoted, with the four characters the quoting reserves escaped,
// and '%' doubled so no field code is seen.
std::string quote_exec_argument(std::string_view argument) {
    std::string out = "\"";
    for (const char c : argument) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
        if (c == '%') out += '%';
        out += c;
    }
    out += '"';
    return out;
}

// A string value of a key file: backslashes are themselves escapes there, so the quoting's
// backslashes are doubled.
std::string escape_key_file_value(std::string_view value) {
    std::string out;
    for (const char c : value) {
        if (c == '\\') out += '\\';
        out += c;
    }
    return out;
}

std::string describe(const std::error_code& error) { return error.message(); }

}  // namespace

std::filesystem::path autostart_directory() {
    if (const char* config = std::getenv("XDG_CONFIG_HOME"); config != nullptr && config[0] == '/') {
        return std::filesystem::path(config) / "autostart";
    }
    return home_directory() / ".config" / "autostart";
}

std::expected<std::filesystem::path, std::string> current_executable() {
    std::error_code error;
    auto path = std::filesystem::canonical("/proc/self/exe", error);
    if (error) return std::unexpected(fmt::format("no se pudo leer la ruta del programa: {}", describe(error)));
    return path;
}

std::expected<std::string, std::string> autostart_entry_text(std::string_view name,
                                                             const std::filesystem::path& executable) {
    const std::string& path = executable.native();
    if (!is_valid_utf8(path) || !is_valid_utf8(name)) {
        return std::unexpected(std::string("la ruta del programa no es UTF-8"));
    }
    for (const std::string_view text : {std::string_view(path), name}) {
        for (const char c : text) {
            if (static_cast<unsigned char>(c) < 0x20 || c == '\x7f') {
                return std::unexpected(std::string("la ruta del programa tiene caracteres de control"));
            }
        }
    }
    return fmt::format(
        "[Desktop Entry]\n"
        "Type=Application\n"
        "Version=1.0\n"
        "Name={}\n"
        "Exec={}\n"
        "Terminal=false\n"
        "X-GNOME-Autostart-enabled=true\n",
        escape_key_file_value(name), escape_key_file_value(quote_exec_argument(path)));
}

std::filesystem::path XdgAutostart::entry_path() const { return autostart_directory() / (name_ + ".desktop"); }

std::expected<void, std::string> XdgAutostart::enable() {
    auto text = autostart_entry_text(name_, executable_);
    if (!text) return std::unexpected(std::move(text.error()));
    const auto path = entry_path();
    std::error_code error;
    std::filesystem::create_directories(path.parent_path(), error);
    if (error)
        return std::unexpected(fmt::format("no se pudo crear {}: {}", path.parent_path().string(), describe(error)));

    auto temporary = path;
    temporary += ".tmp";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << *text;
        out.close();
        if (!out) {
            const int saved = errno;
            std::filesystem::remove(temporary, error);
            return std::unexpected(
                fmt::format("no se pudo escribir {}: {}", temporary.string(), std::generic_category().message(saved)));
        }
    }
    std::filesystem::rename(temporary, path, error);
    if (error) {
        std::error_code ignored;
        std::filesystem::remove(temporary, ignored);
        return std::unexpected(fmt::format("no se pudo escribir {}: {}", path.string(), describe(error)));
    }
    return {};
}

std::expected<void, std::string> XdgAutostart::disable() {
    const auto path = entry_path();
    std::error_code error;
    std::filesystem::remove(path, error);
    if (error) return std::unexpected(fmt::format("no se pudo borrar {}: {}", path.string(), describe(error)));
    return {};
}

std::expected<bool, std::string> XdgAutostart::is_enabled() {
    std::error_code error;
    const bool present = std::filesystem::exists(entry_path(), error);
    if (error) return std::unexpected(describe(error));
    return present;
}

}  // namespace sonvar
