// The sonvar-voice program started twice on the rig, as a user would start it from a launcher
// while it runs: the second start shows the first's main window in front of the others and ends
// with status 0 without touching the data folder; one tray icon and one set of data files stay.
// The case's own session bus (dbus-run-session) carries a stand-in StatusNotifier host, which
// counts the tray icons that register with it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <gio/gio.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <functional>
#include <mutex>
#include <ostream>
#include <set>
#include <sstream>
#include <thread>

#include "tests/app/main/program_rig.h"
#include "tests/fixtures/run_process.h"
#include "tests/fixtures/scoped_env.h"
#include "tests/fixtures/temp_dir.h"
#include "tests/platform/x11/x_rig.h"

namespace sonvar::test {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// What a later look could tell apart about a file: its bytes and when it was last written; none
// when it is not there.
struct FileState {
    bool exists = false;
    std::string bytes;
    std::int64_t modified_ns = 0;
    friend bool operator==(const FileState&, const FileState&) = default;
    friend void PrintTo(const FileState& f, std::ostream* os) {
        if (!f.exists) {
            *os << "(absent)";
            return;
        }
        *os << f.bytes.size() << " bytes, written at " << f.modified_ns << " ns";
    }
};

FileState file_state(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return {};
    std::ifstream in(path, std::ios::binary);
    return {.exists = true,
            .bytes = {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()},
            .modified_ns = st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec};
}

std::set<std::string> names_in(const fs::path& dir) {
    std::set<std::string> names;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(dir, error)) names.insert(entry.path().filename().string());
    return names;
}

class SingleInstance : public ::testing::Test {
protected:
    void SetUp() override { use_home_for_the_program(home_.path()); }

    [[nodiscard]] fs::path data_dir() const { return home_ / "data" / "com.talvex.sonvarVoice"; }

    // Starts the first instance and waits until its main window is up and its start-up has
    // written what it writes: settings.json (the shortcut the rig's window manager leaves free),
    // then the tray's icon folder.
    std::unique_ptr<Program> start_first() {
        auto first = std::make_unique<Program>(home_ / "first.log");
        EXPECT_TRUE(first->started());
        EXPECT_TRUE(wait_for([&] { return visible_main_windows().size() == 1 || !first->running(); }, kStartLimit))
            << first->output();
        EXPECT_TRUE(first->running()) << first->output();
        EXPECT_TRUE(wait_for([&] { return fs::exists(data_dir() / "settings.json") && fs::exists(data_dir() / "icons"); }))
            << first->output();
        return first;
    }

    // The data folder as the second start must leave it.
    struct DataFolder {
        std::set<std::string> names;
        FileState settings, history, lock, autostart;
        friend bool operator==(const DataFolder&, const DataFolder&) = default;
        friend void PrintTo(const DataFolder& d, std::ostream* os) {
            *os << "\n  names:";
            for (const auto& name : d.names) *os << ' ' << name;
            *os << "\n  settings.json: " << ::testing::PrintToString(d.settings)
                << "\n  history.db: " << ::testing::PrintToString(d.history)
                << "\n  sonvar-voice.lock: " << ::testing::PrintToString(d.lock)
                << "\n  autostart entry: " << ::testing::PrintToString(d.autostart);
        }
    };
    DataFolder data_folder() {
        return {.names = names_in(data_dir()),
                .settings = file_state(data_dir() / "settings.json"),
                .history = file_state(data_dir() / "history.db"),
                .lock = file_state(data_dir() / "sonvar-voice.lock"),
                .autostart = file_state(home_ / "config/autostart/Sonvar Voice.desktop")};
    }

    // Starts another instance and waits for it to end; its exit status.
    std::optional<int> start_again(const std::string& name) {
        Program again(home_ / (name + ".log"));
        EXPECT_TRUE(again.started());
        const auto began = Clock::now();
        const auto status = again.wait_exit(60s);
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - began).count();
        RecordProperty(name + "_exit_ms", std::to_string(ms));
        std::printf("%s ended after %.0f ms\n", name.c_str(), ms);
        last_output_ = again.output();
        return status;
    }

    TempDir home_;
    std::string last_output_;
};

TEST_F(SingleInstance, ASecondStartShowsTheRunningWindowInFrontAndEndsTouchingNoFile) {
    ASSERT_TRUE(init_gtk());
    TrayHost tray;
    ASSERT_TRUE(tray.serving());
    auto first = start_first();
    ASSERT_TRUE(wait_for([&] { return tray.registrants().size() == 1; })) << "the first start's tray icon";
    const std::string main = visible_main_windows().at(0);

    // Closed with the window manager's close: hidden, the app lives on.
    ASSERT_EQ(run_process({"xdotool", "windowactivate", "--sync", main, "key", "--clearmodifiers", "alt+F4"}).exit_code,
              0);
    ASSERT_TRUE(wait_for([] { return visible_main_windows().empty(); }));
    // Another application has the keyboard focus when the app is started again.
    TextTarget other;
    ASSERT_TRUE(other.start());
    const std::string other_window = active_window();
    ASSERT_NE(other_window, main);

    const DataFolder before = data_folder();
    EXPECT_EQ(start_again("second"), 0) << last_output_;
    EXPECT_THAT(last_output_, HasSubstr("Sonvar Voice ya está abierto: se muestra su ventana"));
    EXPECT_THAT(last_output_, Not(HasSubstr("atajo"))) << "the second start grabbed no shortcut";
    EXPECT_THAT(last_output_, Not(HasSubstr("GLib"))) << "the second start left the bus as GLib wants";
    ASSERT_TRUE(wait_for([&] { return visible_main_windows() == std::vector{main} && active_window() == main; }))
        << "the first's main window is shown again, in front with the focus (active: " << active_window() << ")";

    // Shown but behind another window: brought to the front.
    ASSERT_EQ(run_process({"xdotool", "windowactivate", "--sync", other_window}).exit_code, 0);
    ASSERT_TRUE(wait_for([&] { return active_window() == other_window; }));
    EXPECT_EQ(start_again("third"), 0) << last_output_;
    EXPECT_THAT(last_output_, HasSubstr("Sonvar Voice ya está abierto: se muestra su ventana"));
    EXPECT_THAT(last_output_, Not(HasSubstr("GLib")));
    EXPECT_TRUE(wait_for([&] { return active_window() == main; })) << "active: " << active_window();

    EXPECT_EQ(data_folder(), before) << "a later start wrote to the data folder";
    EXPECT_FALSE(before.autostart.exists);
    EXPECT_EQ(visible_main_windows(), std::vector{main}) << "one main window";
    EXPECT_EQ(tray.registrants().size(), 1U) << "one tray icon";
    EXPECT_TRUE(first->running());
}

// With no session bus the instances cannot reach each other: the first runs, and a second finds
// the data folder held and ends without using it.
TEST_F(SingleInstance, WithoutASessionBusTheFirstRunsAndASecondLeavesTheDataAlone) {
    const ScopedEnv no_bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (home_ / "no-bus-here").string());
    auto first = start_first();
    EXPECT_THAT(first->output(), HasSubstr("WARN sonvar_voice_lib: sin bus de sesión ("));
    const std::string main = visible_main_windows().at(0);

    const DataFolder before = data_folder();
    EXPECT_EQ(start_again("second"), 0) << last_output_;
    EXPECT_THAT(last_output_, HasSubstr("otra instancia de Sonvar Voice usa " + data_dir().string() +
                                        " y no se la puede alcanzar por el bus de sesión; esta instancia termina"));
    EXPECT_THAT(last_output_, Not(HasSubstr("atajo")));
    EXPECT_EQ(data_folder(), before);
    EXPECT_EQ(visible_main_windows(), std::vector{main});
    EXPECT_TRUE(first->running());
}

}  // namespace
}  // namespace sonvar::test
