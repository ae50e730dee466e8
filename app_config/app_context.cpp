#include "app_config/app_context.h"

#include <algorithm>
#include <utility>

#include "app_config/page_scripts.h"

namespace sonvar {
namespace {

// Glob match where "*" stands for any run of characters.
bool matches(std::string_view pattern, std::string_view text) {
    std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            mark = t;
        } else if (p < pattern.size() && pattern[p] == text[t]) {
            ++p;
            ++t;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            t = ++mark;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

// The one grant: windows "main" and "hud", local pages only, the event module. The shell's other
// built-in modules have no commands here (no page calls them), so their names are not found;
// the launch-at-login and global-shortcut modules are driven by the native side alone.
CommandAccessList access_list() {
    return CommandAccessList({CommandAccessList::Grant{
        .window_patterns = {"hud", "main"},
        .local_only = true,
        .commands = {"plugin:event|listen", "plugin:event|unlisten", "plugin:event|emit", "plugin:event|emit_to"},
    }});
}

}  // namespace

bool CommandAccessList::allows(std::string_view command, std::string_view window_label, bool local_page) const {
    return std::ranges::any_of(grants_, [&](const Grant& g) {
        if (g.local_only && !local_page) return false;
        const bool window_ok = std::ranges::any_of(g.window_patterns,
                                                   [&](const std::string& p) { return matches(p, window_label); });
        return window_ok && std::ranges::find(g.commands, command) != g.commands.end();
    });
}

std::string content_security_policy() {
    // Pages make no web requests for IPC (they use the script message channel); the two IPC
    // sources keep the directive as the pages expect it.
    return "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
           "connect-src 'self' ipc: http://ipc.localhost";
}

AppContext generate_context(AssetTable assets) {
    EmbeddedConfig config{
        .product_name = std::string(PRODUCT_NAME),
        .version = std::string(APP_VERSION),
        .identifier = std::string(APP_IDENTIFIER),
        .windows = {WindowSpec{
            .label = "main",
            .url = "index.html",
            .title = std::string(PRODUCT_NAME),
            .width = 860,
            .height = 640,
            .min_width = 720,
            .min_height = 520,
            .center = true,
            .theme = WindowTheme::Light,
            .visible = true,
        }},
        .security = SecurityConfig{.csp = content_security_policy()},
        .bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                         "icons/icon.ico"},
    };
    PackageInfo package{
        .name = std::string(PRODUCT_NAME),
        .version = std::string(APP_VERSION),
        .authors = "Talvex",
        .description = "Sonvar Voice — dictado por voz (macOS y Windows)",
        .short_name = "sonvar-voice",
    };
    return AppContext{
        .config = std::move(config),
        .package = std::move(package),
        .default_window_icon = default_window_icon(),
        .access = access_list(),
        .assets = std::move(assets),
        .page_scripts = page_side_scripts(),
    };
}

void context_thread_main(ContextThreadArgs args) { args.result->emplace(generate_context(std::move(args.assets))); }

}  // namespace sonvar
