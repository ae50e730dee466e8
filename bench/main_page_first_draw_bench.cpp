// Time from the start of the main page's load to the first draw of its main layout, read from
// the page's own performance marks in the real web view: the packed pages, the shell's asset
// server and the start-up commands, as a user's start of the app runs them. Each round starts
// the application afresh (a new web process) on a data folder whose model is in place.
//
//   scripts/test-rig/x-display-start /tmp/sonvar-bench-x 93
//   DISPLAY=:93 build/release/bench/main_page_first_draw_bench [rounds]
#include <gtk/gtk.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/catalog/model_catalog.h"
#include "app/main/desktop.h"
#include "app/shell/web_shell.h"
#include "app_config/app_context.h"
#include "app_config/asset_table.h"

namespace {

using namespace std::chrono_literals;

bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        g_main_context_iteration(nullptr, FALSE);
        g_usleep(1000);
    }
    return true;
}

std::optional<nlohmann::json> run_js(sonvar::Desktop& desktop, const std::string& body) {
    std::optional<std::expected<std::string, std::string>> result;
    desktop.shell().run_javascript("main", body,
                                   [&](std::expected<std::string, std::string> r) { result = std::move(r); });
    if (!pump_until([&] { return result.has_value(); }, 30s) || !*result) return std::nullopt;
    return nlohmann::json::parse(**result, nullptr, false);
}

// The page's timeline of one start, in milliseconds from the start of its navigation.
constexpr const char* kTimeline = R"JS(
  const mark = performance.getEntriesByName('sonvar-main-layout')[0];
  if (!mark) return null;
  const nav = performance.getEntriesByType('navigation')[0];
  const at = (name) => (performance.getEntriesByName(name)[0] || {}).startTime ?? null;
  return {
    html: nav ? nav.responseEnd : null,
    script: at('sonvar-script-start'),
    layout: mark.startTime,
    frame: at('sonvar-main-layout-frame'),
  };
)JS";

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
    if (gtk_init_check(nullptr, nullptr) == FALSE) {
        std::fprintf(stderr, "no X display (set DISPLAY; see the comment at the top)\n");
        return 1;
    }
    char tmpl[] = "/tmp/sonvar-first-draw-XXXXXX";
    const std::filesystem::path data = ::mkdtemp(tmpl);
    const auto model = sonvar::model_path(data, "large-v3-turbo-q5_0");
    std::filesystem::create_directories(model.parent_path());
    std::ofstream(model) << "model";
    const sonvar::AppContext context = sonvar::generate_context(sonvar::AssetTable::packed());

    std::vector<double> html, script, layout, frame;
    for (int round = 0; round <= rounds; ++round) {
        auto desktop = sonvar::Desktop::start(context, {.data_dir = data, .exit = [](int) {}});
        if (!desktop) {
            std::fprintf(stderr, "start failed: %s\n", desktop.error().c_str());
            return 1;
        }
        std::optional<nlohmann::json> timeline;
        // Asked every 50 ms, so that the asking does not crowd the page's own start.
        pump_until(
            [&] {
                pump_until([] { return false; }, 50ms);
                timeline = run_js(**desktop, kTimeline);
                return timeline && timeline->is_object() && (*timeline)["frame"].is_number();
            },
            30s);
        if (!timeline || !timeline->is_object()) {
            std::fprintf(stderr, "round %d: the main layout never drew\n", round);
            return 1;
        }
        // The first round warms the disk cache and the shared libraries; it is not counted.
        if (round > 0) {
            const auto value = [&](const char* key) {
                return (*timeline)[key].is_number() ? (*timeline)[key].get<double>() : 0.0;
            };
            html.push_back(value("html"));
            script.push_back(value("script"));
            layout.push_back(value("layout"));
            frame.push_back(value("frame"));
        }
        desktop->reset();
        pump_until([] { return false; }, 300ms);
    }
    std::filesystem::remove_all(data);
    std::printf("main page, %d starts, median ms from the start of the page load (min - max of the first draw)\n",
                rounds);
    std::printf("  index.html received      %7.1f\n", median(html));
    std::printf("  script running           %7.1f\n", median(script));
    std::printf("  main layout in the page  %7.1f   (%.1f - %.1f)   goal <= 50\n", median(layout),
                *std::min_element(layout.begin(), layout.end()), *std::max_element(layout.begin(), layout.end()));
    std::printf("  its first frame          %7.1f\n", median(frame));
    return 0;
}
