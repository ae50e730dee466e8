// The main window's page in the real application on the rig's display: the fixture the page tests
// share. It starts the real Desktop (GTK/WebKit shell, packed pages, real commands and services)
// on a temporary data folder, runs page scripts in the main window and reads back what the page,
// settings.json and the X server hold.
//
// With SONVAR_SCREENSHOT_DIR set, screenshot() leaves pictures of the pages there (docs/).
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>
// Xlib's macros must come after GoogleTest's templates.
#include <X11/Xlib.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/catalog/model_catalog.h"
#include "app/dictation/phases.h"
#include "app/main/desktop.h"
#include "app/shell/web_shell.h"
#include "app_config/app_context.h"
#include "app_config/asset_table.h"
#include "tests/fixtures/child_processes.h"
#include "tests/fixtures/temp_dir.h"
#include "tests/platform/x11/x_rig.h"

namespace sonvar::test {

using namespace std::chrono_literals;

// Helpers every page script below starts with. Waiting happens in the page, for what it draws,
// with a generous cap.
inline constexpr const char* kPrelude = R"JS(
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const until = async (what, test, ms = 30000) => {
  const end = Date.now() + ms;
  for (;;) {
    const v = test();
    if (v) return v;
    if (Date.now() > end) throw new Error("timed out waiting for " + what);
    await sleep(20);
  }
};
const text = () => document.body.innerText;
const hasText = (t) => text().includes(t);
const button = (t) => [...document.querySelectorAll("button")].find((b) => b.textContent.trim() === t);
const click = async (t) => { (await until("button " + t, () => button(t))).click(); };
const select = (label) => document.querySelector(`select[aria-label="${label}"]`);
)JS";

inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Whether another X client is refused the combination: the app holds its grab.
inline bool grabbed_by_someone_else(const char* keysym, unsigned int modifiers) {
    Display* other = XOpenDisplay(nullptr);
    if (other == nullptr) return false;
    static bool refused = false;
    refused = false;
    auto* previous = XSetErrorHandler([](Display*, XErrorEvent* e) {
        if (e->error_code == BadAccess) refused = true;
        return 0;
    });
    const KeyCode code = XKeysymToKeycode(other, XStringToKeysym(keysym));
    XGrabKey(other, code, modifiers, DefaultRootWindow(other), True, GrabModeAsync, GrabModeAsync);
    XSync(other, False);
    XUngrabKey(other, code, modifiers, DefaultRootWindow(other));
    XSync(other, False);
    XSetErrorHandler(previous);
    XCloseDisplay(other);
    return refused;
}

class MainPageOnTheRig : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(init_gtk());
        context_.emplace(generate_context(AssetTable::packed()));
    }

    void TearDown() override { stop(); }

    void start() {
        auto desktop = Desktop::start(*context_, Desktop::Options{.data_dir = dir_.path(), .exit = [](int) {}});
        ASSERT_TRUE(desktop.has_value()) << desktop.error();
        desktop_ = std::move(*desktop);
        // The main page itself has loaded (not the blank document the view starts with).
        const std::string loaded =
            "return document.readyState === 'complete' && location.pathname === '/index.html' && "
            "!!document.getElementById('root');";
        ASSERT_TRUE(pump_until([&] { return js_raw(loaded).value_or("") == "true"; }, 60s))
            << "the main page never loaded";
    }

    // Ends the application in this process, keeping its data folder for the next start.
    // The web context's network process writes the pages' local storage to disk as it ends: the
    // next start must not read the folder before it is gone.
    void stop() {
        if (!desktop_) return;
        desktop_.reset();
        ASSERT_TRUE(pump_until([] { return !has_live_child("WebKitNetworkPr"); }, 60s))
            << "WebKit's network process did not end after the application in this process did";
    }

    void restart() {
        stop();
        start();
    }

    // A script's answer, shared with the shell's callback: a script given up on may still answer
    // later, into this and not into a finished caller's stack.
    using ScriptResult = std::shared_ptr<std::optional<std::expected<std::string, std::string>>>;

    ScriptResult run_script(std::string body) {
        auto result = std::make_shared<std::optional<std::expected<std::string, std::string>>>();
        desktop_->shell().run_javascript(
            "main", std::move(body), [result](std::expected<std::string, std::string> r) { *result = std::move(r); });
        return result;
    }

    std::optional<std::string> js_raw(const std::string& body) {
        const ScriptResult result = run_script(body);
        if (!pump_until([&] { return result->has_value(); }, 60s)) return std::nullopt;
        if (!**result) return std::nullopt;
        return ***result;
    }

    // Runs a page script with the helpers above; its result as JSON, or a failure.
    nlohmann::json js(const std::string& body) {
        const ScriptResult result = run_script(std::string(kPrelude) + body);
        if (!pump_until([&] { return result->has_value(); }, 90s)) {
            ADD_FAILURE() << "the page script never ended: " << body;
            return nullptr;
        }
        if (!**result) {
            ADD_FAILURE() << "page script failed: " << (*result)->error() << "\n" << body;
            return nullptr;
        }
        return nlohmann::json::parse(***result, nullptr, false);
    }

    // Through the sidebar's language picker, as a user would.
    void choose_english() {
        js(R"JS(
          document.querySelector('button[aria-haspopup="listbox"]').click();
          const options = () => [...document.querySelectorAll('[role="option"]')];
          (await until('the language list', () => options().find((o) => o.textContent.includes('Inglés')))).click();
        )JS");
    }

    // Gives the main window the keyboard focus and waits until its page has it, so that keys sent
    // from outside (xdotool) reach the page.
    void focus_main_window() {
        desktop_->shell().window("main")->set_focus();
        js("await until('the keyboard focus', () => document.hasFocus());");
    }

    void wait_for_text(const std::string& text) {
        js("await until(" + nlohmann::json(text).dump() + ", () => hasText(" + nlohmann::json(text).dump() + "));");
    }

    // A picture of the main window's page, when pictures are wanted. The view renders it from the
    // page as it is now: a picture of the screen could still hold the page before the last click,
    // whose frame reaches the window only later on a busy machine.
    void screenshot(const std::string& name) {
        const char* dir = std::getenv("SONVAR_SCREENSHOT_DIR");
        if (dir == nullptr || *dir == '\0') return;
        // The last change's transitions run to their end first (endless ones, such as a spinner, are
        // taken as they are).
        js(R"JS(
          const ending = document.getAnimations().filter((a) => a.effect?.getTiming().iterations !== Infinity);
          await Promise.all(ending.map((a) => a.finished.catch(() => {})));
        )JS");
        GList* toplevels = gtk_window_list_toplevels();
        GtkWidget* main = nullptr;
        for (GList* l = toplevels; l != nullptr && main == nullptr; l = l->next) {
            if (g_strcmp0(gtk_window_get_role(GTK_WINDOW(l->data)), "main") == 0) main = GTK_WIDGET(l->data);
        }
        g_list_free(toplevels);
        ASSERT_NE(main, nullptr) << "no main window to picture";
        GtkWidget* child = gtk_bin_get_child(GTK_BIN(main));
        ASSERT_TRUE(child != nullptr && WEBKIT_IS_WEB_VIEW(child)) << "the main window holds no web view";
        struct Shot {
            bool done = false;
            cairo_surface_t* surface = nullptr;
        } shot;
        webkit_web_view_get_snapshot(
            WEBKIT_WEB_VIEW(child), WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
            [](GObject* view, GAsyncResult* result, gpointer data) {
                auto* s = static_cast<Shot*>(data);
                s->surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(view), result, nullptr);
                s->done = true;
            },
            &shot);
        ASSERT_TRUE(pump_until([&] { return shot.done; }, 60s)) << "the view gave no picture";
        ASSERT_NE(shot.surface, nullptr);
        GdkPixbuf* picture = gdk_pixbuf_get_from_surface(shot.surface, 0, 0, cairo_image_surface_get_width(shot.surface),
                                                         cairo_image_surface_get_height(shot.surface));
        cairo_surface_destroy(shot.surface);
        ASSERT_NE(picture, nullptr);
        const std::string path = std::string(dir) + "/" + name + ".png";
        GError* error = nullptr;
        EXPECT_TRUE(gdk_pixbuf_save(picture, path.c_str(), "png", &error, nullptr)) << (error ? error->message : "");
        if (error != nullptr) g_error_free(error);
        g_object_unref(picture);
    }

    void write_settings(const nlohmann::json& members) {
        nlohmann::json s = nlohmann::json::object();
        for (const auto& [k, v] : members.items()) s[k] = v;
        std::ofstream(dir_ / "settings.json") << s.dump();
    }

    // A model file in place, as if downloaded: the wizard is not needed.
    void place_model(std::string_view id = "large-v3-turbo-q5_0") {
        const auto path = model_path(dir_.path(), id);
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path) << "model";
    }

    nlohmann::json stored_settings() {
        return nlohmann::json::parse(read_file(dir_ / "settings.json"), nullptr, false);
    }

    TempDir dir_;
    std::optional<AppContext> context_;
    std::unique_ptr<Desktop> desktop_;
};

}  // namespace sonvar::test
