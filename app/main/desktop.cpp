#include "app/main/desktop.h"

#include <gtk/gtk.h>
#include <pthread.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include "app/commands/invoke_handler.h"
#include "app/commands/json_reply.h"
#include "app/commands/mic_commands.h"
#include "app/dictation/phases.h"
#include "app/lib/setup.h"
#include "app/main/single_instance.h"
#include "app/shell/app_services.h"
#include "app/shell/glib_app_handle.h"
#include "app/shell/web_shell.h"
#include "app/state/app_state.h"
#include "app_config/app_context.h"
#include "core/log.h"
#include "platform/autostart/launch_at_login.h"
#include "platform/display/x_connection_loss.h"
#include "platform/panel/hud_window.h"
#include "platform/pulse/pulse_audio_input.h"
#include "platform/secret/secret_keyring.h"
#include "platform/shortcut/x11_global_shortcut.h"
#include "platform/tray/tray.h"
#include "platform/x11/desktop_insert_platform.h"

namespace sonvar {

namespace {

// The HUD: the platform's never-focused window around the shell's view of "hud.html".
class WebHudPanel final : public HudPanel {
public:
    explicit WebHudPanel(std::unique_ptr<HudWindow> window) : window_(std::move(window)) {}
    void show() override { window_->show(); }
    void hide() override { window_->hide(); }

private:
    std::unique_ptr<HudWindow> window_;
};

std::expected<void, std::string> create_hud_panel(WebShell& shell, AppHandle& app, const std::string& title) {
    auto window = HudWindow::create(title, nullptr);
    if (!window) return std::unexpected(std::string("no hay pantalla para la ventana del HUD"));
    // Where nothing composites, the window is an opaque rounded shape: the view paints the
    // pill's own colour behind the page instead of transparency.
    const auto background = window->transparent() ? WebShell::Background{0, 0, 0, 0}
                                                  : WebShell::Background{30.0 / 255, 41.0 / 255, 59.0 / 255, 1};
    auto view = shell.create_page_view("hud", "hud.html", background);
    if (!view) return std::unexpected(view.error());
    gtk_widget_set_size_request(*view, HUD_WIDTH, HUD_HEIGHT);
    gtk_container_add(GTK_CONTAINER(window->window()), *view);
    gtk_widget_show(*view);
    app.panels().add("hud", std::make_shared<WebHudPanel>(std::move(window)));
    return {};
}

}  // namespace

// Everything the desktop builds and owns: the platform's implementations, the app handle wired to
// them, the shell and the tray. ~Desktop takes them down in its own order.
struct Desktop::Owned {
    Options options;
    PulseAudioInput audio_input;
    SecretKeyring keyring;
    // Typing keeps off the keys the shortcut grabs. The shortcut may be missing, and goes first.
    DesktopInsertPlatform insert_platform{
        [this] { return shortcuts ? shortcuts->grabbed_keys() : std::vector<GrabbedKey>{}; }};
    AppServices services{.audio_input = audio_input, .keyring = keyring, .insert_platform = insert_platform};
    std::shared_ptr<GlibAppHandle> app = std::make_shared<GlibAppHandle>(services);
    std::unique_ptr<X11GlobalShortcut> shortcuts;
    std::unique_ptr<XdgAutostart> launch_at_login;
    std::unique_ptr<WebShell> shell;
    std::shared_ptr<WebShell*> pages;  // main thread only
    TrayTargets tray_targets;
    std::unique_ptr<Tray> tray;
};

Desktop::Desktop(std::unique_ptr<Owned> owned) : owned_(std::move(owned)) {}

Desktop::~Desktop() {
    if (!owned_) return;
    // A worker's clone of the app may outlive the desktop: no timer of the app may reach the
    // services below once they are gone.
    owned_->app->end_timers();
    // A microphone test's thread reads the audio input below until it ends.
    end_mic_tests();
    if (owned_->pages) *owned_->pages = nullptr;
    owned_->tray.reset();
    owned_->app->panels().remove("hud");
    owned_->services.shortcuts = nullptr;
    owned_->shortcuts.reset();
    owned_->shell.reset();
}

WebShell& Desktop::shell() { return *owned_->shell; }
const std::shared_ptr<GlibAppHandle>& Desktop::app() { return owned_->app; }
Tray* Desktop::tray() { return owned_->tray.get(); }

std::expected<std::unique_ptr<Desktop>, std::string> Desktop::start(const AppContext& context, Options options) {
    auto owned = std::make_unique<Owned>();
    owned->options = std::move(options);
    Owned& p = *owned;
    const std::filesystem::path data_dir = p.options.data_dir.empty() ? app_data_dir() : p.options.data_dir;
    const std::filesystem::path base = data_dir.empty() ? std::filesystem::path(".") : data_dir;

    p.shell = std::make_unique<WebShell>(context, WebShell::Options{.website_data_dir = base / "webview"});
    WebShell& shell = *p.shell;
    const std::weak_ptr<GlibAppHandle> weak_app = p.app;
    shell.set_window_event_handler(&on_main_window_event);
    // The dictation's phase and its last error: a page that subscribes late learns them at once.
    static constexpr std::array<std::string_view, 2> kStateEvents{"phase", "phase_error"};
    shell.set_state_events(kStateEvents);
    shell.set_emit_hook([weak_app](std::string_view event, std::string_view payload_json) {
        if (auto app = weak_app.lock()) (void)app->emit(event, payload_json);
    });
    shell.set_invoke_handler([weak_app](Invocation& call) {
        const auto app = weak_app.lock();
        return app && invoke_handler(app, call);
    });
    // Events come from any thread; the pages are reached on the main thread, through a token that
    // the desktop clears there before the shell goes, so a worker's late event finds no shell.
    p.pages = std::make_shared<WebShell*>(&shell);
    p.app->add_event_listener([weak_app, pages = p.pages](std::string_view event, std::string_view payload_json) {
        const auto app = weak_app.lock();
        if (!app) return;
        (void)app->post_to_main([pages, name = std::string(event), payload = std::string(payload_json)]() mutable {
            if (*pages != nullptr) (*pages)->deliver(name, std::move(payload));
        });
    });

    auto shortcuts = X11GlobalShortcut::create([weak_app](const Accelerator& a, ShortcutState s) {
        if (auto app = weak_app.lock()) on_dictation_shortcut(app, a, s);
    });
    if (shortcuts) {
        p.shortcuts = std::move(*shortcuts);
        p.services.shortcuts = p.shortcuts.get();
    } else {
        log_error(LIB_LOG_TARGET, "servicio de atajos globales no disponible: {}", shortcuts.error());
    }

    // The login item runs this very program, under the product name.
    if (auto exe = current_executable()) {
        p.launch_at_login = std::make_unique<XdgAutostart>(context.config.product_name, std::move(*exe));
        p.services.launch_at_login = p.launch_at_login.get();
    } else {
        log_warn(LIB_LOG_TARGET, "inicio de sesión no disponible: {}", exe.error());
    }

    p.tray_targets = TrayTargets{
        .window = [&shell](std::string_view label) { return shell.window(label); },
        .emit =
            [weak_app](std::string_view event, std::string_view payload) {
                if (auto app = weak_app.lock()) (void)app->emit(event, json_string(payload));
            },
        .exit =
            [&p](int status) {
                if (p.options.exit) p.options.exit(status);
            },
    };

    const auto started = std::chrono::steady_clock::now();
    if (auto windows = shell.create_configured_windows(); !windows) return std::unexpected(windows.error());
    const auto windows_made = std::chrono::steady_clock::now();

    auto done = setup(SetupParts{
        .app = p.app,
        .data_dir = [data_dir] { return data_dir; },
        .create_hud_panel = [&p, &context] { return create_hud_panel(*p.shell, *p.app, context.config.product_name); },
        .build_tray = [&p, &context, base]() -> std::expected<void, std::string> {
            TraySpec spec{.id = "main-tray",
                          .title = context.config.product_name,
                          .icon_rgba = context.default_window_icon.rgba,
                          .icon_size = context.default_window_icon.width,
                          .icon_dir = base / "icons"};
            for (const auto& entry : TRAY_MENU) {
                spec.items.push_back({.id = std::string(entry.id),
                                      .label = std::string(entry.label),
                                      .activate = [&p, id = entry.id] { on_tray_menu_event(p.tray_targets, id); }});
            }
            auto tray = Tray::create(std::move(spec));
            if (!tray) return std::unexpected(tray.error());
            p.tray = std::move(*tray);
            return {};
        },
    });
    if (!done) return std::unexpected(done.error());
    const auto ms = [](auto d) { return std::chrono::duration<double, std::milli>(d).count(); };
    log_debug(LIB_LOG_TARGET, "ventanas en {:.1f} ms, setup en {:.1f} ms", ms(windows_made - started),
              ms(std::chrono::steady_clock::now() - windows_made));
    return std::unique_ptr<Desktop>(new Desktop(std::move(owned)));
}

namespace {

constexpr std::size_t kContextStack = 8U << 20U;

// GLib's and GTK's (and WebKit's) own records go into the same logger, under their domain.
GLogWriterOutput glib_log_writer(GLogLevelFlags level, const GLogField* fields, gsize count, gpointer) {
    std::string_view domain = "glib", message;
    for (gsize i = 0; i < count; ++i) {
        const std::string_view key = fields[i].key;
        if (key != "MESSAGE" && key != "GLIB_DOMAIN") continue;
        // A field's value is NUL-terminated only when its length is -1.
        const auto* text = static_cast<const char*>(fields[i].value);
        const std::string_view value = fields[i].length < 0
                                           ? std::string_view(text)
                                           : std::string_view(text, static_cast<std::size_t>(fields[i].length));
        (key == "MESSAGE" ? message : domain) = value;
    }
    LogLevel ours = LogLevel::Debug;
    if ((level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) != 0) {
        ours = LogLevel::Error;
    } else if ((level & G_LOG_LEVEL_WARNING) != 0) {
        ours = LogLevel::Warn;
    } else if ((level & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO)) != 0) {
        ours = LogLevel::Info;
    }
    if (log_enabled(ours, domain)) log_write(ours, domain, message);
    return G_LOG_WRITER_HANDLED;
}

[[noreturn]] void abnormal_end(const std::string& message) {
    std::fflush(stdout);
    std::fprintf(stderr, "%s\n", message.c_str());
    std::fflush(stderr);
    std::_Exit(101);
}

// Builds the context on a named start-up thread with an 8 MiB stack and waits for it.
AppContext build_context() {
    std::optional<AppContext> result;
    ContextThreadArgs args{.assets = AssetTable::packed(), .result = &result};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kContextStack);
    pthread_t thread{};
    const int made = pthread_create(
        &thread, &attr,
        [](void* data) -> void* {
            pthread_setname_np(pthread_self(), "sonvar-context");
            auto* a = static_cast<ContextThreadArgs*>(data);
            try {
                context_thread_main(std::move(*a));
            } catch (...) {
                // Left empty: reported below.
            }
            return nullptr;
        },
        &args);
    pthread_attr_destroy(&attr);
    if (made != 0) abnormal_end(std::string("unable to create thread with 8MiB stack: ") + std::strerror(made));
    if (const int joined = pthread_join(thread, nullptr); joined != 0) {
        abnormal_end(std::string("failed to join thread: ") + std::strerror(joined));
    }
    if (!result) abnormal_end("no se pudo crear el contexto de la aplicación");
    return std::move(*result);
}

}  // namespace

int run() {
    log_install(LogFilter::from_env_value(std::getenv(LOG_FILTER_ENV)),
                log_colours_from_env_value(std::getenv("NO_COLOR")), stdout);
    g_log_set_writer_func(&glib_log_writer, nullptr, nullptr);

    const AppContext context = build_context();

    if (gtk_init_check(nullptr, nullptr) == FALSE) {
        const char* display = std::getenv("DISPLAY");
        abnormal_end(std::string("error al iniciar Sonvar Voice: no se pudo abrir la pantalla X (DISPLAY=") +
                     (display != nullptr ? display : "") + ")");
    }
    install_x_connection_loss_log();
    g_set_prgname("sonvar-voice");
    g_set_application_name(context.config.product_name.c_str());

    // Before anything of the app's own is made or read: a second start only shows the first.
    const std::filesystem::path data_dir = app_data_dir();
    auto instance = SingleInstance::claim(std::string(APP_IDENTIFIER),
                                          data_dir.empty() ? std::filesystem::path(".") : data_dir);
    if (!instance) {
        std::fflush(stdout);
        std::_Exit(0);
    }

    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    int status = 0;
    auto desktop = Desktop::start(context, Desktop::Options{.data_dir = data_dir, .exit = [&](int s) {
                                                                status = s;
                                                                g_main_loop_quit(loop);
                                                            }});
    if (!desktop) abnormal_end("error al iniciar Sonvar Voice: " + desktop.error());
    instance->on_activate([&desktop] {
        ShellWindow* main = (*desktop)->shell().window("main");
        if (main == nullptr) return;
        main->show();
        main->set_focus();
    });
    g_main_loop_run(loop);
    // No dictation is waited for: detached workers may still run, so the process ends here
    // rather than through static destructors.
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(status);
}

}  // namespace sonvar
