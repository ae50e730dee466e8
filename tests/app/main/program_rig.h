// The sonvar-voice program as the rig runs it: started as its own process with its output in a
// file, its windows as the X server sees them, and a stand-in StatusNotifier host on the case's
// session bus (dbus-run-session) that counts the tray icons and chooses their menu items as a
// desktop's tray does.
#pragma once

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fcntl.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/fixtures/run_process.h"
#include "tests/fixtures/window_search.h"

extern char** environ;

namespace sonvar::test {

inline std::string shell_out(const std::string& command) {
    std::string out = run_process({"sh", "-c", command}).out;
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

// Polls `done` every 50 ms until it holds or `limit` passes.
inline bool wait_for(const std::function<bool()>& done,
                     std::chrono::milliseconds limit = std::chrono::milliseconds(60'000)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return done();
}

// The program started from here keeps its data, settings and cache under `home` and logs at info
// level without colours, for the test to read.
inline void use_home_for_the_program(const std::filesystem::path& home) {
    ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
    ::setenv("SONVAR_LOG", "info", 1);
    ::setenv("NO_COLOR", "1", 1);
}

inline std::string active_window() { return shell_out("xdotool getactivewindow 2>/dev/null"); }

// The StatusNotifier watcher a desktop's tray runs, on the session bus: every tray icon that
// appears registers with it. Serves on a thread of its own.
class TrayHost {
public:
    // A registered icon: the bus connection that holds it and its object.
    struct Item {
        std::string bus;
        std::string path;
        friend auto operator<=>(const Item&, const Item&) = default;
    };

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
        std::set<std::string> buses;
        for (const Item& item : items_) buses.insert(item.bus);
        return buses;
    }
    std::set<Item> items() {
        std::lock_guard lock(mutex_);
        return items_;
    }

    // Chooses the item labelled `label` in `item`'s menu, as a click in the tray's menu does.
    // An error text when the menu or the item cannot be reached.
    static std::optional<std::string> choose(const Item& item, const std::string& label) {
        GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        if (bus == nullptr) return "no session bus";
        std::optional<std::string> error;
        GError* failure = nullptr;
        GVariant* menu = g_dbus_connection_call_sync(
            bus, item.bus.c_str(), item.path.c_str(), "org.freedesktop.DBus.Properties", "Get",
            g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE,
            10'000, nullptr, &failure);
        std::string menu_path;
        if (menu != nullptr) {
            GVariant* value = nullptr;
            g_variant_get(menu, "(v)", &value);
            menu_path = g_variant_get_string(value, nullptr);
            g_variant_unref(value);
            g_variant_unref(menu);
        }
        const std::optional<int> id = menu_path.empty() ? std::nullopt
                                                        : item_id(bus, item.bus, menu_path, label, &failure);
        if (id) {
            // No reply is awaited, as trays do: an item that ends the program may end it first.
            GDBusMessage* event = g_dbus_message_new_method_call(item.bus.c_str(), menu_path.c_str(),
                                                                 "com.canonical.dbusmenu", "Event");
            g_dbus_message_set_body(event, g_variant_new("(isvu)", *id, "clicked", g_variant_new_int32(0), 0U));
            g_dbus_message_set_flags(event, G_DBUS_MESSAGE_FLAGS_NO_REPLY_EXPECTED);
            if (g_dbus_connection_send_message(bus, event, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, &failure) != 0)
                (void)g_dbus_connection_flush_sync(bus, nullptr, &failure);
            g_object_unref(event);
        }
        if (failure != nullptr) {
            error = failure->message;
            g_error_free(failure);
        } else if (!id) {
            error = "no menu item " + label;
        }
        g_object_unref(bus);
        return error;
    }

private:
    enum class State { Starting, Serving, Failed };

    // The id of the menu item labelled `label` (first level of the menu).
    static std::optional<int> item_id(GDBusConnection* bus, const std::string& name, const std::string& path,
                                      const std::string& label, GError** failure) {
        const char* const wanted[] = {"label", nullptr};
        GVariant* layout = g_dbus_connection_call_sync(bus, name.c_str(), path.c_str(), "com.canonical.dbusmenu",
                                                       "GetLayout", g_variant_new("(ii^as)", 0, 1, wanted),
                                                       G_VARIANT_TYPE("(u(ia{sv}av))"), G_DBUS_CALL_FLAGS_NONE, 10'000,
                                                       nullptr, failure);
        if (layout == nullptr) return std::nullopt;
        std::optional<int> found;
        GVariant* root = g_variant_get_child_value(layout, 1);
        GVariant* children = g_variant_get_child_value(root, 2);
        for (gsize i = 0; i < g_variant_n_children(children) && !found; ++i) {
            GVariant* boxed = g_variant_get_child_value(children, i);
            GVariant* child = g_variant_get_variant(boxed);
            gint32 id = 0;
            GVariant* properties = nullptr;
            g_variant_get_child(child, 0, "i", &id);
            properties = g_variant_get_child_value(child, 1);
            const gchar* text = nullptr;
            if (g_variant_lookup(properties, "label", "&s", &text) && text != nullptr && label == text) found = id;
            g_variant_unref(properties);
            g_variant_unref(child);
            g_variant_unref(boxed);
        }
        g_variant_unref(children);
        g_variant_unref(root);
        g_variant_unref(layout);
        return found;
    }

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
                [](GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                   GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self) {
                    if (std::string_view(method) == "RegisterStatusNotifierItem") {
                        const gchar* service = nullptr;
                        g_variant_get(parameters, "(&s)", &service);
                        // Indicators name their object; others name a bus and use the usual path.
                        const std::string named = service != nullptr ? service : "";
                        Item item = named.starts_with('/')
                                        ? Item{sender, named}
                                        : Item{named.empty() ? sender : named, "/StatusNotifierItem"};
                        auto* host = static_cast<TrayHost*>(self);
                        std::lock_guard lock(host->mutex_);
                        host->items_.insert(std::move(item));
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
    std::set<Item> items_;
    std::thread thread_;
};

// One run of the program, its output in a file; SIGTERM at the end if it still runs, and SIGKILL
// with a test failure if it has not ended a generous while later.
class Program {
public:
    explicit Program(const std::filesystem::path& out) : out_(out) {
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
        if (!started_ || !running()) return;
        ::kill(pid_, SIGTERM);
        if (wait_for([&] { return !running(); }, kEndLimit)) return;
        ::kill(pid_, SIGKILL);
        (void)::waitpid(pid_, nullptr, 0);
        ADD_FAILURE() << "the program (pid " << pid_ << ") did not end within "
                      << std::chrono::duration_cast<std::chrono::seconds>(kEndLimit).count()
                      << " s of SIGTERM and was killed; its output:\n"
                      << output();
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
    // SIGTERM ends the program (it keeps the default action); the cap only bounds one that hangs.
    static constexpr std::chrono::milliseconds kEndLimit{60'000};

    std::filesystem::path out_;
    pid_t pid_ = 0;
    bool started_ = false;
    std::optional<int> status_;
};

}  // namespace sonvar::test
