// The web-view shell on GTK 3 and WebKitGTK 4.1: windows hosting the packed pages, the asset
// server on the app's own URI scheme, the IPC channel (one script message handler with reply),
// the event hub and the shell's built-in commands under the access list.
//
// Main thread only (the thread that runs the default GLib main context), except where a
// function says otherwise. This header names no GTK or WebKit types beyond GtkWidget.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app/commands/invocation.h"
#include "app/shell/shell_window.h"

using GtkWidget = struct _GtkWidget;

namespace sonvar {

struct AppContext;
struct WindowSpec;

class WebShell {
public:
    struct Options {
        // Persistent web data (local storage) lives here; empty: an ephemeral session.
        std::filesystem::path website_data_dir;
        std::filesystem::path website_cache_dir;
    };
    // Application commands: true when handled (the invocation was answered or will be).
    using InvokeHandler = std::function<bool(Invocation&)>;
    using WindowEventHandler = std::function<void(ShellWindow&, WindowEvent&)>;
    // A page's "emit": where events from pages go (normally the application handle's emit, so
    // native listeners see them too), with the payload as JSON text. Unset: straight to every page.
    using EmitHook = std::function<void(std::string_view event, std::string_view payload_json)>;

    // The context must outlive the shell.
    WebShell(const AppContext& context, Options options);
    ~WebShell();
    WebShell(const WebShell&) = delete;
    WebShell& operator=(const WebShell&) = delete;

    void set_invoke_handler(InvokeHandler handler);
    void set_window_event_handler(WindowEventHandler handler);
    void set_emit_hook(EmitHook hook);
    // Events that tell a state rather than a happening (the dictation phase): the shell keeps the
    // last payload sent to every page and gives it to each later subscriber at once, so no page
    // shows a state that has already changed.
    void set_state_events(std::span<const std::string_view> events);

    // Builds every window the configuration creates at start, shown when it says so.
    std::expected<void, std::string> create_configured_windows();
    // A top-level window built from its `WindowSpec`, one window entry of the declared configuration
    // (label, page, title, sizes, theme, visibility).
    std::expected<ShellWindow*, std::string> create_window(const WindowSpec& spec);
    // What a view paints behind its page (0-1 each); alpha 0 draws nothing.
    struct Background {
        double red = 1, green = 1, blue = 1, alpha = 1;
    };
    // A web view on one of the packed pages, registered under `label`, for a window someone
    // else owns (the HUD panel). It shares the main window's web process when that exists.
    // The shell keeps a reference.
    std::expected<GtkWidget*, std::string> create_page_view(std::string_view label, std::string_view page,
                                                            Background background);

    [[nodiscard]] ShellWindow* window(std::string_view label);

    // Delivers the event to the pages subscribed to it: every window, or only `target`. The
    // payload is JSON text and reaches the page as written; text that is not JSON reaches no page.
    // Any thread; off the main thread the delivery is posted there.
    void deliver(std::string_view event, std::string payload_json, std::optional<std::string> target = std::nullopt);

    // Runs an async JavaScript function body in the window's page; `done` gets the result as
    // JSON text, or the exception's message. For the shell's own checks and tests.
    void run_javascript(std::string_view label, std::string body,
                        std::function<void(std::expected<std::string, std::string>)> done);

    // The URI a packed page is served under.
    [[nodiscard]] static std::string page_uri(std::string_view page);

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace sonvar
