// An application command's round trip from the page: the app composed as the program composes
// it, its main page calling "build_version" (a small answer) through the injected bridge, 1,000
// calls one after the other. The page's clock is coarse (WebKit rounds performance.now()), so
// the calls are also timed in batches of 10 and the batch median divided by 10 is reported
// beside the per-call median.
//
//   ipc_roundtrip_bench        (DISPLAY: an X server)
#include <gtk/gtk.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "app/main/desktop.h"
#include "app/shell/web_shell.h"
#include "app_config/app_context.h"

namespace {

using namespace std::chrono_literals;

bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < end) g_main_context_iteration(nullptr, FALSE);
    return done();
}

std::optional<std::string> run_js(sonvar::WebShell& shell, const std::string& body) {
    std::optional<std::expected<std::string, std::string>> r;
    shell.run_javascript("main", body, [&](std::expected<std::string, std::string> v) { r = std::move(v); });
    if (!pump_until([&] { return r.has_value(); }, 120s) || !*r) return std::nullopt;
    return **r;
}

}  // namespace

int main() {
    if (gtk_init_check(nullptr, nullptr) == FALSE) {
        std::fprintf(stderr, "no X display\n");
        return 1;
    }
    char home[] = "/tmp/sonvar-ipc-bench-XXXXXX";
    if (mkdtemp(home) == nullptr) return 1;
    setenv("XDG_CONFIG_HOME", (std::string(home) + "/config").c_str(), 1);
    const sonvar::AppContext context = sonvar::generate_context(sonvar::AssetTable::packed());
    auto desktop = sonvar::Desktop::start(context, {.data_dir = std::filesystem::path(home) / "data", .exit = {}});
    if (!desktop) {
        std::fprintf(stderr, "%s\n", desktop.error().c_str());
        return 1;
    }
    sonvar::WebShell& shell = (*desktop)->shell();
    const bool ready = pump_until(
        [&] {
            return run_js(shell, "return document.readyState === 'complete' && !!window.__SONVAR_INTERNALS__;") ==
                   "true";
        },
        60s);
    if (!ready) return 1;
    const auto result = run_js(shell, R"JS(
        const invoke = window.__SONVAR_INTERNALS__.invoke;
        for (let i = 0; i < 50; i++) await invoke("build_version");
        const each = [];
        for (let i = 0; i < 1000; i++) {
          const s = performance.now();
          await invoke("build_version");
          each.push(performance.now() - s);
        }
        const batches = [];
        for (let b = 0; b < 100; b++) {
          const s = performance.now();
          for (let i = 0; i < 10; i++) await invoke("build_version");
          batches.push((performance.now() - s) / 10);
        }
        const med = (v) => { v.sort((a, b) => a - b); return v[Math.floor(v.length / 2)]; };
        const p = (v, q) => v[Math.floor(v.length * q)];
        const median_each = med(each);
        return { median_each_ms: median_each, p90_each_ms: p(each, 0.9), p99_each_ms: p(each, 0.99),
                 median_batch_ms: med(batches), answer: await invoke("build_version") };
    )JS");
    if (!result) return 1;
    std::printf("build_version round trip from the page, 1000 calls: %s (goal: median <= 0.5 ms)\n", result->c_str());
    desktop->reset();
    std::filesystem::remove_all(home);
    return 0;
}
