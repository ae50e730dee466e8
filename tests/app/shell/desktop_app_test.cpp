// The app as a user meets it on the rig: the main window as the X server sees it, closing it, the
// tray menu the app owns, the start-up shortcut, and the executable itself.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <gtk/gtk.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <thread>

#include <fcntl.h>

#include "app/lib/setup.h"
#include "app/state/app_state.h"
#include "core/shortcut/accelerator.h"
#include "platform/shortcut/x11_global_shortcut.h"
#include "platform/tray/tray.h"
#include "tests/app/shell/shell_fixture.h"
#include "tests/fixtures/log_capture.h"
#include "tests/fixtures/run_process.h"
#include "tests/fixtures/window_search.h"

extern char** environ;

namespace sonvar::test {
namespace {

using ::testing::HasSubstr;
using json = nlohmann::json;

std::pair<int, int> window_size(const std::string& id) {
    const std::string info = shell_out("xwininfo -id " + id);
    return {info_field(info, "Width: "), info_field(info, "Height: ")};
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
    return pump_until(done, limit);
}

class DesktopAppTest : public ShellTest {
protected:
    // The tray menu's items, by label, as the indicator holds them.
    std::vector<GtkWidget*> tray_items() {
        std::vector<GtkWidget*> out;
        Tray* tray = desktop_->tray();
        if (tray == nullptr) return out;
        GList* children = gtk_container_get_children(GTK_CONTAINER(tray->menu()));
        for (GList* c = children; c != nullptr; c = c->next) out.push_back(GTK_WIDGET(c->data));
        g_list_free(children);
        return out;
    }
    GtkWidget* tray_item(const std::string& label) {
        for (GtkWidget* item : tray_items()) {
            if (label == gtk_menu_item_get_label(GTK_MENU_ITEM(item))) return item;
        }
        return nullptr;
    }
};

TEST_F(DesktopAppTest, MainWindowIsMappedCentredWithItsTitleAndSizeAndTheHudIsNot) {
    ASSERT_TRUE(wait_until([] { return visible_main_windows().size() == 1; }))
        << "exactly one visible window: the main one";
    const std::string id = visible_main_windows()[0];
    EXPECT_EQ(window_size(id), std::make_pair(860, 640));
    EXPECT_THAT(shell_out("xprop -id " + id + " WM_NORMAL_HINTS"), HasSubstr("minimum size: 720 by 520"));
    const std::string info = shell_out("xwininfo -id " + id);
    EXPECT_NEAR(info_field(info, "Absolute upper-left X:") + 430, 960, 40) << "centred on the 1920 x 1080 screen";
    EXPECT_NEAR(info_field(info, "Absolute upper-left Y:") + 320, 540, 60);
    EXPECT_FALSE(desktop_->shell().window("hud")->visible());
}

// A thread's clone of the app (a worker's) may outlive the desktop: the app's timers end with the
// desktop all the same, since what they reach goes with it.
TEST_F(DesktopAppTest, ItsEndEndsTheAppsTimers) {
    const std::shared_ptr<GlibAppHandle> clone = desktop_->app();
    bool ran = false;
    auto owned = std::make_shared<int>(0);
    const std::weak_ptr<int> watch = owned;
    ASSERT_TRUE(clone->run_after(50ms, [&ran, owned = std::move(owned)] { ran = true; }).has_value());
    desktop_.reset();
    EXPECT_TRUE(watch.expired()) << "the waiting timer is destroyed with the desktop";
    EXPECT_FALSE(clone->run_after(0ms, [&ran] { ran = true; }).has_value()) << "a later one is refused";
    bool past = false;
    g_timeout_add_once(
        200, [](gpointer data) { *static_cast<bool*>(data) = true; }, &past);
    ASSERT_TRUE(wait_until([&] { return past; }));
    EXPECT_FALSE(ran);
}

TEST_F(DesktopAppTest, ClosingHidesAndTheTrayBringsItBackOnTheRequestedPage) {
    ASSERT_TRUE(wait_until([] { return visible_main_windows().size() == 1; }));
    const std::string id = visible_main_windows()[0];
    ASSERT_EQ(js("main",
                 "window.__routes = []; await window.__SONVAR__.event.listen('navigate', (e) => "
                 "window.__routes.push(e.payload));"
                 " return true;"),
              json(true));
    // The window manager's close, as the title bar's button does it.
    ASSERT_EQ(run_process({"xdotool", "windowactivate", "--sync", id, "key", "--clearmodifiers", "alt+F4"}).exit_code, 0);
    ASSERT_TRUE(wait_until([] { return visible_main_windows().empty(); })) << "closing unmaps the window";
    ShellWindow* main = desktop_->shell().window("main");
    ASSERT_NE(main, nullptr) << "the window lives on";
    EXPECT_FALSE(main->visible());

    std::vector<std::string> labels;
    for (GtkWidget* item : tray_items()) labels.emplace_back(gtk_menu_item_get_label(GTK_MENU_ITEM(item)));
    EXPECT_EQ(labels, (std::vector<std::string>{"Abrir Sonvar Voice", "Historial", "Ajustes", "Salir"}));

    gtk_menu_item_activate(GTK_MENU_ITEM(tray_item("Historial")));
    ASSERT_TRUE(wait_until([] { return visible_main_windows().size() == 1; }));
    const auto routes = [&] { return js("main", "return window.__routes;").value_or(json::array()); };
    ASSERT_TRUE(wait_until([&] { return routes().size() == 1; }));
    EXPECT_EQ(routes(), json({"history"}));
    gtk_menu_item_activate(GTK_MENU_ITEM(tray_item("Ajustes")));
    ASSERT_TRUE(wait_until([&] { return routes().size() == 2; }));
    EXPECT_EQ(routes(), json({"history", "settings"}));
    EXPECT_FALSE(exit_status_.has_value());

    gtk_menu_item_activate(GTK_MENU_ITEM(tray_item("Salir")));
    EXPECT_EQ(exit_status_, 0);
}

TEST_F(DesktopAppTest, RefusedDefaultShortcutGivesWayToTheLinuxDefault) {
    // The rig's window manager keeps Alt+Space, as the desktops do: the first start stored the
    // shortcut that works.
    std::ifstream file(data_dir() / "settings.json");
    const json stored = json::parse(file, nullptr, false);
    ASSERT_FALSE(stored.is_discarded());
    EXPECT_EQ(stored["hotkey"], "Control+Shift+Space");
    EXPECT_EQ(desktop_->app()->state().clone_settings().hotkey, "Control+Shift+Space");
    // And it is the one held: another client cannot take it.
    auto other = X11GlobalShortcut::create([](const Accelerator&, ShortcutState) {});
    ASSERT_TRUE(other.has_value());
    EXPECT_FALSE((*other)->register_shortcut(*parse_accelerator("Control+Shift+Space")).has_value());
}

TEST_F(DesktopAppTest, AShortcutTheUserChoseIsNeverReplaced) {
    desktop_.reset();
    auto holder = X11GlobalShortcut::create([](const Accelerator&, ShortcutState) {});
    ASSERT_TRUE(holder.has_value());
    ASSERT_TRUE((*holder)->register_shortcut(*parse_accelerator("Control+Alt+KeyK")).has_value());
    {
        std::ofstream out(data_dir() / "settings.json");
        out << R"({"hotkey": "Control+Alt+KeyK"})";
    }
    LogCapture log;
    start_desktop();
    EXPECT_THAT(
        log.text(),
        HasSubstr("ERROR sonvar_voice_lib: no se pudo registrar el atajo global de dictado (Control+Alt+KeyK): "));
    EXPECT_EQ(desktop_->app()->state().clone_settings().hotkey, "Control+Alt+KeyK");
    EXPECT_NE(desktop_->tray(), nullptr) << "the tray still appears";
    EXPECT_NE(desktop_->shell().window("hud"), nullptr) << "the HUD still appears";
}

// ---- the executable ------------------------------------------------------------------------

std::string executable() { return std::string(std::getenv("SONVAR_BINARY_DIR")) + "/app/sonvar-voice"; }

TEST(SonvarVoiceProgram, WithoutAnXDisplayItEndsWithStatus101) {
    TempDir home;
    ScopedEnv display("DISPLAY", std::nullopt);
    ScopedEnv data("XDG_DATA_HOME", (home.path() / "data").string());
    const auto result = run_process({executable()});
    EXPECT_EQ(result.exit_code, 101);
    EXPECT_THAT(result.err, HasSubstr("error al iniciar Sonvar Voice: "));
}

TEST(SonvarVoiceProgram, StartsWithItsWindowAndLivesOnWhenItIsClosed) {
    TempDir home;
    ScopedEnv data("XDG_DATA_HOME", (home.path() / "data").string());
    ScopedEnv config("XDG_CONFIG_HOME", (home.path() / "config").string());
    ScopedEnv log_filter("SONVAR_LOG", "info");
    const std::string exe = executable();
    const std::string out = (home.path() / "out.log").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<char*> argv{const_cast<char*>(exe.c_str()), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    const auto alive = [&] { return ::waitpid(pid, nullptr, WNOHANG) == 0; };
    const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
    std::vector<std::string> windows;
    while (std::chrono::steady_clock::now() < deadline && alive()) {
        windows = visible_main_windows();
        if (windows.size() == 1 && window_size(windows[0]) == std::make_pair(860, 640)) break;
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_EQ(windows.size(), 1u) << "the main window is mapped";
    EXPECT_EQ(window_size(windows[0]), std::make_pair(860, 640));
    EXPECT_EQ(shell_out("xdotool getwindowname " + windows[0]), "Sonvar Voice");
    ASSERT_EQ(
        run_process({"xdotool", "windowactivate", "--sync", windows[0], "key", "--clearmodifiers", "alt+F4"}).exit_code,
        0);
    const auto unmapped_by = std::chrono::steady_clock::now() + 20s;
    while (!visible_main_windows().empty() && std::chrono::steady_clock::now() < unmapped_by)
        std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(visible_main_windows().empty()) << "closing unmaps it";
    // The program's main loop answers after it has handled the close: it runs on.
    EXPECT_TRUE(client_answers_ping(std::stoul(windows[0]), 30s)) << "the program no longer answers";
    EXPECT_TRUE(alive()) << "the process stays";
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
    std::ifstream log(out);
    const std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    EXPECT_THAT(text, HasSubstr("se usa Control+Shift+Space en su lugar"));
}

}  // namespace
}  // namespace sonvar::test
