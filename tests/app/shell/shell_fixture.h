// The desktop app composed in the test process as the executable composes it, on the rig's X
// display, with its data folder in a temporary directory. Pages are driven with JavaScript run in
// the real web views; every wait pumps the GTK main loop until the awaited answer arrives.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "app/main/desktop.h"
#include "app/shell/glib_app_handle.h"
#include "app/shell/web_shell.h"
#include "app_config/app_context.h"
#include "tests/fixtures/child_processes.h"
#include "tests/fixtures/run_process.h"
#include "tests/fixtures/scoped_env.h"
#include "tests/fixtures/temp_dir.h"
#include "tests/platform/x11/x_rig.h"

namespace sonvar::test {

using namespace std::chrono_literals;

// What a shell command prints, without its trailing line feed (xdotool, xwininfo, xprop).
inline std::string shell_out(const std::string& command) {
    std::string out = run_process({"sh", "-c", command}).out;
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

// The number after `key` in a report such as xwininfo's, or INT_MIN.
inline int info_field(const std::string& info, const std::string& key) {
    const auto at = info.find(key);
    return at == std::string::npos ? INT_MIN : std::atoi(info.c_str() + at + key.size());
}

class ShellTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(init_gtk());
        start_desktop();
    }

    void TearDown() override { desktop_.reset(); }

    void start_desktop() {
        auto desktop = Desktop::start(
            context_, Desktop::Options{.data_dir = data_dir(), .exit = [this](int s) { exit_status_ = s; }});
        ASSERT_TRUE(desktop.has_value()) << desktop.error();
        desktop_ = std::move(*desktop);
        ASSERT_TRUE(wait_ready("main"));
    }

    // Ends the application in this process, keeping its data folder for the next start. The web
    // context's network process writes the pages' local storage out as it ends: the next start
    // must not read the folder before it has gone.
    void stop_desktop() {
        desktop_.reset();
        ASSERT_TRUE(pump_until([] { return !has_live_child("WebKitNetworkPr"); }, 60s))
            << "WebKit's network process did not end after the application in this process did";
    }

    [[nodiscard]] std::filesystem::path data_dir() const { return home_.path() / "data" / APP_IDENTIFIER; }

    // Runs an async function body in the window's page; the JSON of what it returns.
    std::optional<nlohmann::json> js(const std::string& label, const std::string& body,
                                     std::chrono::milliseconds limit = 20s) {
        std::optional<std::expected<std::string, std::string>> result;
        desktop_->shell().run_javascript(label, body,
                                         [&](std::expected<std::string, std::string> r) { result = std::move(r); });
        if (!pump_until([&] { return result.has_value(); }, limit)) {
            ADD_FAILURE() << "no answer from the page in " << label;
            return std::nullopt;
        }
        if (!*result) {
            ADD_FAILURE() << "script failed in " << label << ": " << result->error();
            return std::nullopt;
        }
        return nlohmann::json::parse(**result);
    }

    // Calls a command the way a page does; {"ok": value} or {"err": rejection reason}.
    nlohmann::json invoke(const std::string& label, const std::string& cmd,
                          const nlohmann::json& args = nlohmann::json::object()) {
        const std::string body = "try { return {ok: await window.__SONVAR_INTERNALS__.invoke(" +
                                 nlohmann::json(cmd).dump() + ", " + args.dump() +
                                 ")}; } catch (e) { return {err: e}; }";
        return js(label, body).value_or(nlohmann::json());
    }

    // The page has loaded and the shell's page interface is in place.
    bool wait_ready(const std::string& label, std::chrono::milliseconds limit = 30s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            const auto state = js(label, "return document.readyState === 'complete' && !!window.__SONVAR__;");
            if (state && *state == true) return true;
            (void)pump_until([] { return false; }, 50ms);
        }
        return false;
    }

    // Whether `expression` holds in the window's page; false while the page cannot answer (it is
    // being loaded again).
    bool page_holds(const std::string& label, const std::string& expression) {
        std::optional<std::expected<std::string, std::string>> result;
        desktop_->shell().run_javascript(label, "return !!(" + expression + ");",
                                         [&](std::expected<std::string, std::string> r) { result = std::move(r); });
        return pump_until([&] { return result.has_value(); }, 10s) && *result && **result == "true";
    }

    // Loads the window's page again and waits until the new document is ready as wait_ready says:
    // a mark left in the old one tells the two apart.
    bool reload_and_wait(const std::string& label, std::chrono::milliseconds limit = 30s) {
        if (!js(label, "window.__sonvarOldDocument = true; setTimeout(() => location.reload(), 0); return true;")) {
            return false;
        }
        return pump_until(
            [&] {
                return page_holds(label,
                                  "!window.__sonvarOldDocument && document.readyState === 'complete' && "
                                  "window.__SONVAR__");
            },
            limit);
    }

    TempDir home_;
    ScopedEnv xdg_data_{"XDG_DATA_HOME", (home_.path() / "data").string()};
    ScopedEnv xdg_config_{"XDG_CONFIG_HOME", (home_.path() / "config").string()};
    ScopedEnv xdg_cache_{"XDG_CACHE_HOME", (home_.path() / "cache").string()};
    AppContext context_ = generate_context(AssetTable::packed());
    std::unique_ptr<Desktop> desktop_;
    std::optional<int> exit_status_;
};

}  // namespace sonvar::test
