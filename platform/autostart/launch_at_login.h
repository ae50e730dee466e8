// Launch at login on a freedesktop desktop: an XDG autostart entry.
//
//   XdgAutostart autostart("Sonvar Voice", *current_executable());
//   autostart.enable();    // writes ~/.config/autostart/Sonvar Voice.desktop
//   autostart.disable();   // removes it; no entry is no error
//
// The entry is an XDG autostart Desktop Entry in $XDG_CONFIG_HOME/autostart (default
// ~/.config/autostart), read again at every call, whose Exec runs the executable with no
// arguments. Any thread; calls are not serialised against each other.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/launch_at_login.h"

namespace sonvar {

class XdgAutostart final : public LaunchAtLogin {
public:
    // `name` is the entry's Name and its file name (with ".desktop"); `executable` an absolute path.
    XdgAutostart(std::string name, std::filesystem::path executable)
        : name_(std::move(name)), executable_(std::move(executable)) {}

    // Writes the entry (atomically: a temporary file beside it, then a rename).
    [[nodiscard]] std::expected<void, std::string> enable() override;
    // Removes the entry; an absent one is success.
    [[nodiscard]] std::expected<void, std::string> disable() override;
    [[nodiscard]] std::expected<bool, std::string> is_enabled() override;

    // Where the entry lives now.
    [[nodiscard]] std::filesystem::path entry_path() const;

private:
    std::string name_;
    std::filesystem::path executable_;
};

// $XDG_CONFIG_HOME/autostart when that variable holds an absolute path, else ~/.config/autostart.
[[nodiscard]] std::filesystem::path autostart_directory();

// The canonical path of the running program (/proc/self/exe with every link resolved).
[[nodiscard]] std::expected<std::filesystem::path, std::string> current_executable();

// The Desktop Entry text that starts `executable` with no arguments. Fails for a path that is
// not UTF-8 or holds a control character, which no Exec line can carry.
[[nodiscard]] std::expected<std::string, std::string> autostart_entry_text(std::string_view name,
                                                                           const std::filesystem::path& executable);

}  // namespace sonvar
