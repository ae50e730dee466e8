// The application context: everything the shell needs before it creates anything, fixed when
// the program is built and handed over once, at start-up, as one value. Built by
// generate_context on a short-lived start-up thread; read-only afterwards.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_config/app_icon.h"
#include "app_config/asset_table.h"

namespace sonvar {

inline constexpr std::string_view PRODUCT_NAME = "Sonvar Voice";
inline constexpr std::string_view APP_VERSION = "0.3.0";
inline constexpr std::string_view APP_IDENTIFIER = "com.talvex.sonvarVoice";

// The custom URI scheme the shell serves the packed pages under, and the host of its URIs.
inline constexpr std::string_view APP_SCHEME = "sonvar";
inline constexpr std::string_view APP_ORIGIN = "sonvar://localhost";

enum class WindowTheme { System, Light, Dark };

// One window entry of the declared configuration.
struct WindowSpec {
    std::string label;
    std::string url;  // a page of the packed assets
    std::string title;
    int width = 800;
    int height = 600;
    std::optional<int> min_width;
    std::optional<int> min_height;
    bool center = false;
    WindowTheme theme = WindowTheme::System;
    bool visible = true;
    bool create = true;
    bool resizable = true;
    bool maximizable = true;
    bool minimizable = true;
    bool closable = true;
    bool decorations = true;
    bool shadow = true;
    bool transparent = false;
};

struct SecurityConfig {
    std::string csp;                   // applied to every page served from the packed assets
    bool shell_may_modify_csp = true;  // script hashes and style nonces are added per response
    bool freeze_prototype = false;
    bool asset_protocol = false;  // no local files served to pages
    bool isolation = false;
    bool global_page_object = true;  // the page-side scripts are installed
};

struct EmbeddedConfig {
    std::string product_name;
    std::string version;
    std::string identifier;
    std::vector<WindowSpec> windows;
    SecurityConfig security;
    std::vector<std::string> bundle_icons;
};

struct PackageInfo {
    std::string name;
    std::string version;
    std::string authors;
    std::string description;
    std::string short_name;
};

// Which windows may call which of the shell's built-in commands. Application commands are not
// governed by it.
class CommandAccessList {
public:
    struct Grant {
        std::vector<std::string> window_patterns;  // "*" matches any run of characters
        bool local_only = true;
        std::vector<std::string> commands;  // "plugin:<module>|<command>"
    };

    explicit CommandAccessList(std::vector<Grant> grants) : grants_(std::move(grants)) {}

    // Whether a page in the window `label`, local (served from the packed assets) or not, may
    // call the built-in command.
    [[nodiscard]] bool allows(std::string_view command, std::string_view window_label, bool local_page) const;
    [[nodiscard]] const std::vector<Grant>& grants() const { return grants_; }

private:
    std::vector<Grant> grants_;
};

// Scripts the shell installs in every page before the page's own scripts run.
struct PageScripts {
    std::string shell_api;      // window.__SONVAR_INTERNALS__ and window.__SONVAR__
    std::string autostart_api;  // attached to window.__SONVAR__
    std::string global_shortcut_api;
};

struct AppContext {
    EmbeddedConfig config;
    PackageInfo package;
    DefaultWindowIcon default_window_icon;
    CommandAccessList access;
    AssetTable assets;
    PageScripts page_scripts;
};

// The policy text: four directives; the shell adds script hashes and nonces per response.
[[nodiscard]] std::string content_security_policy();

// A pure construction from constants; called once per process.
[[nodiscard]] AppContext generate_context(AssetTable assets);

// The start-up thread's body: builds the context into `result`.
struct ContextThreadArgs {
    AssetTable assets;
    std::optional<AppContext>* result;
};
void context_thread_main(ContextThreadArgs args);

}  // namespace sonvar
