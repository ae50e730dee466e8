// Launch at login: whether the desktop starts the app when the user logs in. platform/autostart
// implements it (XDG autostart); the commands only enable and disable it.
#pragma once

#include <expected>
#include <string>

namespace sonvar {

class LaunchAtLogin {
public:
    virtual ~LaunchAtLogin() = default;
    [[nodiscard]] virtual std::expected<void, std::string> enable() = 0;
    // No registration to remove is success.
    [[nodiscard]] virtual std::expected<void, std::string> disable() = 0;
    [[nodiscard]] virtual std::expected<bool, std::string> is_enabled() = 0;

protected:
    LaunchAtLogin() = default;
    LaunchAtLogin(const LaunchAtLogin&) = default;
    LaunchAtLogin& operator=(const LaunchAtLogin&) = default;
};

}  // namespace sonvar
