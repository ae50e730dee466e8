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
#include <set>
#include <sstream>
#include <thread>

#include "tests/fixtures/run_process.h"
#include "tests/fixtures/temp_dir.h"
#include "tests/platform/x11/x_rig.h"

extern char** environ;

namespace sonvar::test {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

std::string shell_out(const std::string& command) {
    std::string out = run_process({"sh", "-c", command}).out;
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

// Polls `done` every 50 ms until it holds or `limit` passes.
bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit = 60s) {
    const auto until = Clock::now() + limit;
    while (Clock::now() < until) {
        if (done()) return true;
        std::this_thread::sleep_for(50ms);
    }
    return done();
}

// The mapped top-level windows titled exactly "Sonvar Voice" (the main window; the HUD is hidden).
std::vector<std::string> visible_main_windows() {
    std::vector<std::string> ids;
    std::istringstream in(shell_out("xdotool search --onlyvisible --name '^Sonvar Voice$' 2>/dev/null"));
    for (std::string id; std::getline(in, id);) {
        if (!id.empty()) ids.push_back(id);
    }
    return ids;
}

std::string active_window() { return shell_out("xdotool getactivewindow 2>/dev/null"); }

// The StatusNotifier watcher a desktop's tray runs, on the session bus: every tray icon that
// appears registers with it. Serves on a thread of its own.
class TrayHost {
public:
    TrayHost() : thread_([this] { serve(); }) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return state_ != State::Starting; });
    }
    ~TrayHost() {
        {
            std::lock_guard lock(mutex_);
            if (loop_ != nullptr) g_main_loop_quit(loop_);
        }
        thread_.join();
    }
    TrayHost(const TrayHost&) = delete;
    TrayHost& operator=(const TrayHost&) = delete;

    [[nodiscard]] bool serving() {
        std::lock_guard lock(mutex_);
        return state_ == State::Serving;
    }
    // The bus connections that registered an icon.
    std::set<std::string> registrants() {
        std::lock_guard lock(mutex_);
        return registrants_;
    }

private:
    enum class State { Starting, Serving, Failed };

    static constexpr const char* kInterface = R"XML(
      <node><interface name="org.kde.StatusNotifierWatcher">
        <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
        <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
        <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
        <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
        <property name="ProtocolVersion" type="i" access="read"/>
      </interface></node>)XML";

    void serve() {
        GMainContext* context = g_main_context_new();
        g_main_context_push_thread_default(context);
        GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kInterface, nullptr);
        static const GDBusInterfaceVTable vtable{
            .method_call =
                [](GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method, GVariant*,
                   GDBusMethodInvocation* invocation, gpointer self) {
                    if (std::string_view(method) == "RegisterStatusNotifierItem") {
                        auto* host = static_cast<TrayHost*>(self);
                        std::lock_guard lock(host->mutex_);
                        host->registrants_.insert(sender);
                    }
                    g_dbus_method_invocation_return_value(invocation, nullptr);
                },
            .get_property = [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
                               gpointer) -> GVariant* {
                const std::string_view property(name);
                if (property == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
                if (property == "ProtocolVersion") return g_variant_new_int32(0);
                return g_variant_new_strv(nullptr, 0);
            },
            .set_property = nullptr,
            .padding = {},
        };
        bool ok = bus != nullptr && info != nullptr &&
                  g_dbus_connection_register_object(bus, "/StatusNotifierWatcher", info->interfaces[0], &vtable, this,
                                                    nullptr, nullptr) != 0;
        if (ok) {
            GVariant* reply = g_dbus_connection_call_sync(
                bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 0U), G_VARIANT_TYPE("(u)"),
                G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
            guint32 answer = 0;
            if (reply != nullptr) {
                g_variant_get(reply, "(u)", &answer);
                g_variant_unref(reply);
            }
            ok = answer == 1;  // DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER
        }
        GMainLoop* loop = g_main_loop_new(context, FALSE);
        {
            std::lock_guard lock(mutex_);
            state_ = ok ? State::Serving : State::Failed;
            loop_ = loop;
        }
        changed_.notify_all();
        if (ok) g_main_loop_run(loop);
        {
            std::lock_guard lock(mutex_);
            loop_ = nullptr;
        }
        g_main_loop_unref(loop);
        if (info != nullptr) g_dbus_node_info_unref(info);
        if (bus != nullptr) g_object_unref(bus);
        g_main_context_pop_thread_default(context);
        g_main_context_unref(context);
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    State state_ = State::Starting;
    GMainLoop* loop_ = nullptr;
    std::set<std::string> registrants_;
    std::thread thread_;
};

// What a later look could tell apart about a file: its bytes and when it was last written; none
// when it is not there.
struct FileState {
    bool exists = false;
    std::string bytes;
    std::int64_t modified_ns = 0;
    friend bool operator==(const FileState&, const FileState&) = default;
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

// One run of the program, its output in a file; SIGTERM at the end if it still runs.
class Program {
public:
    explicit Program(const fs::path& out) : out_(out) {
        const std::string exe = std::string(std::getenv("SONVAR_BINARY_DIR")) + "/app/sonvar-voice";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        std::vector<char*> argv{const_cast<char*>(exe.c_str()), nullptr};
        started_ = posix_spawn(&pid_, exe.c_str(), &actions, nullptr, argv.data(), environ) == 0;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Program() {
        if (running()) {
            ::kill(pid_, SIGTERM);
            (void)::waitpid(pid_, nullptr, 0);
        }
    }
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    [[nodiscard]] bool started() const { return started_; }
    bool running() {
        if (status_) return false;
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) status_ = status;
        return !status_;
    }
    // The exit status once it has ended by itself within `limit`; none otherwise.
    std::optional<int> wait_exit(std::chrono::milliseconds limit) {
        if (!wait_for([&] { return !running(); }, limit) || !WIFEXITED(*status_)) return std::nullopt;
        return WEXITSTATUS(*status_);
    }
    [[nodiscard]] std::string output() const {
        std::ifstream in(out_);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

private:
    fs::path out_;
    pid_t pid_ = 0;
    bool started_ = false;
    std::optional<int> status_;
};

class SingleInstance : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("XDG_DATA_HOME", (home_ / "data").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (home_ / "config").c_str(), 1);
        ::setenv("XDG_CACHE_HOME", (home_ / "cache").c_str(), 1);
        ::setenv("SONVAR_LOG", "info", 1);
        ::setenv("NO_COLOR", "1", 1);
    }

    [[nodiscard]] fs::path data_dir() const { return home_ / "data" / "com.talvex.sonvarVoice"; }

    // Starts the first instance and waits until its main window is up and settings.json is
    // written (start-up stores the shortcut the rig's window manager leaves free).
    std::unique_ptr<Program> start_first() {
        auto first = std::make_unique<Program>(home_ / "first.log");
        EXPECT_TRUE(first->started());
        EXPECT_TRUE(wait_for([&] { return visible_main_windows().size() == 1 || !first->running(); })) << first->output();
        EXPECT_TRUE(first->running()) << first->output();
        EXPECT_TRUE(wait_for([&] { return fs::exists(data_dir() / "settings.json"); })) << first->output();
        return first;
    }

    // The data folder as the second start must leave it.
    struct DataFolder {
        std::set<std::string> names;
        FileState settings, history, lock, autostart;
        friend bool operator==(const DataFolder&, const DataFolder&) = default;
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
    ASSERT_TRUE(wait_for([&] { return visible_main_windows() == std::vector{main} && active_window() == main; }))
        << "the first's main window is shown again, in front with the focus (active: " << active_window() << ")";

    // Shown but behind another window: brought to the front.
    ASSERT_EQ(run_process({"xdotool", "windowactivate", "--sync", other_window}).exit_code, 0);
    ASSERT_TRUE(wait_for([&] { return active_window() == other_window; }));
    EXPECT_EQ(start_again("third"), 0) << last_output_;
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
    ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (home_ / "no-bus-here").string()).c_str(), 1);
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
