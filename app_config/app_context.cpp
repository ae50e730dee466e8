#include "app_config/app_context.h"

#include <algorithm>
#include <cmath>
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

// Signed distance helpers for the icon, in pixel units.
double rounded_box(double x, double y, double cx, double cy, double hw, double hh, double r) {
    const double qx = std::abs(x - cx) - hw + r;
    const double qy = std::abs(y - cy) - hh + r;
    return std::hypot(std::max(qx, 0.0), std::max(qy, 0.0)) + std::min(std::max(qx, qy), 0.0) - r;
}

double segment(double x, double y, double ax, double ay, double bx, double by) {
    const double px = x - ax, py = y - ay, dx = bx - ax, dy = by - ay;
    const double h = std::clamp((px * dx + py * dy) / (dx * dx + dy * dy), 0.0, 1.0);
    return std::hypot(px - dx * h, py - dy * h);
}

double coverage(double distance) { return std::clamp(0.5 - distance, 0.0, 1.0); }

struct Rgba {
    double r, g, b, a;
};

Rgba over(Rgba top, Rgba bottom) {
    const double a = top.a + bottom.a * (1 - top.a);
    if (a <= 0) return {0, 0, 0, 0};
    auto mix = [&](double t, double b) { return (t * top.a + b * bottom.a * (1 - top.a)) / a; };
    return {mix(top.r, bottom.r), mix(top.g, bottom.g), mix(top.b, bottom.b), a};
}

// A tilted white and light-blue microphone on a light rounded square, sampled 4 x 4 per pixel.
WindowIcon draw_default_icon() {
    constexpr int n = WindowIcon::kSize;
    WindowIcon icon;
    icon.rgba.resize(static_cast<std::size_t>(n * n * 4));
    const double tilt = -0.45;  // radians, head leaning right
    const double c = std::cos(tilt), s = std::sin(tilt);
    for (int py = 0; py < n; ++py) {
        for (int px = 0; px < n; ++px) {
            Rgba acc{0, 0, 0, 0};
            for (int sy = 0; sy < 4; ++sy) {
                for (int sx = 0; sx < 4; ++sx) {
                    const double x = px + (sx + 0.5) / 4, y = py + (sy + 0.5) / 4;
                    // Background: light square with curved corners.
                    Rgba pixel{0.93, 0.96, 0.99, coverage(rounded_box(x, y, 16, 16, 15.5, 15.5, 7) * 4) };
                    // Microphone in its own frame, rotated about the icon's centre.
                    const double u = c * (x - 16) + s * (y - 16) + 16;
                    const double v = -s * (x - 16) + c * (y - 16) + 16;
                    const double head = rounded_box(u, v, 16, 11.5, 4.6, 7.2, 4.6);
                    const double cradle = std::abs(std::hypot(u - 16, (v - 14.5) * 0.9) - 7.5) - 1.1;
                    const double cradle_cut = v < 14.5 ? 1.0 : 0.0;
                    const double stem = segment(u, v, 16, 21.5, 16, 26) - 1.1;
                    const double foot = segment(u, v, 12, 26.5, 20, 26.5) - 1.1;
                    const double holder = std::min({cradle_cut > 0 ? 9.0 : cradle, stem, foot});
                    const Rgba blue{0.36, 0.62, 0.93, coverage(holder * 4)};
                    const Rgba outline{0.36, 0.62, 0.93, coverage((std::abs(head) - 0.9) * 4)};
                    const Rgba white{1, 1, 1, coverage(head * 4)};
                    const Rgba grille{0.62, 0.80, 0.98, coverage((std::abs(v - 11.5) - 0.6) * 4) * coverage(head * 4 + 6)};
                    pixel = over(blue, pixel);
                    pixel = over(white, pixel);
                    pixel = over(grille, pixel);
                    pixel = over(outline, pixel);
                    acc.r += pixel.r * pixel.a / 16;
                    acc.g += pixel.g * pixel.a / 16;
                    acc.b += pixel.b * pixel.a / 16;
                    acc.a += pixel.a / 16;
                }
            }
            auto* out = &icon.rgba[static_cast<std::size_t>((py * n + px) * 4)];
            auto channel = [&](double premultiplied) {
                return static_cast<std::uint8_t>(std::lround(acc.a > 0 ? std::clamp(premultiplied / acc.a, 0.0, 1.0) * 255 : 0));
            };
            out[0] = channel(acc.r);
            out[1] = channel(acc.g);
            out[2] = channel(acc.b);
            out[3] = static_cast<std::uint8_t>(std::lround(std::clamp(acc.a, 0.0, 1.0) * 255));
        }
    }
    return icon;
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
        const bool window_ok = std::ranges::any_of(g.window_patterns, [&](const std::string& p) { return matches(p, window_label); });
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
        .default_window_icon = draw_default_icon(),
        .access = access_list(),
        .assets = std::move(assets),
        .page_scripts = page_side_scripts(),
    };
}

void context_thread_main(ContextThreadArgs args) { args.result->emplace(generate_context(std::move(args.assets))); }

}  // namespace sonvar
