/*
 * Builds web views by label and wires each to one shared command router and one event hub. Both
 * ways of making a view go through make_view, which connects the page's script channel, navigation
 * guard and dialogs before any page loads. A page's messages then run from its content manager to
 * the router, while events travel back through the hub, reposted to the main loop when they come
 * from another thread. Views created after "main" share its web process and wait for its first
 * load. The signal handlers hold raw pointers to the views, so teardown disconnects them before
 * anything is released.
 */
#include "app/shell/web_shell.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <map>
#include <span>
#include <thread>
#include <utility>
#include <vector>

#include "app/shell/asset_server.h"
#include "app/shell/builtin_commands.h"
#include "app/shell/command_router.h"
#include "app/shell/event_hub.h"
#include "app/shell/navigation_guard.h"
#include "app/shell/script_dialog.h"
#include "app/shell/unreported_allocations.h"
#include "app_config/app_context.h"
#include "core/unique_c_ptr.h"

namespace sonvar {
namespace {

// Used both as the signal's detail and as the registered name; the two must match or messages from
// pages never arrive. Pages reach it as window.webkit.messageHandlers.sonvar.
constexpr const char* kMessageHandler = "sonvar";

}  // namespace

// One page-hosting view: a window of ours (main) or a view in someone else's window (the HUD).
class ShellView final : public ShellWindow {
public:
    // Stores names alone. make_view fills in the GTK and WebKit pointers, and create_window adds
    // the window, so each pointer may still be null when a half-built view is destroyed.
    ShellView(WebShell::Impl& shell, std::string label, std::string page)
        : shell_(shell), label_(std::move(label)), page_(std::move(page)) {}
    ~ShellView() override {
        // The guard's handlers go first, so none of them runs while the window goes.
        guard_.reset();
        // These handlers carry a raw pointer to this object, and GObject reference counting lets
        // the content manager or the view outlive it. Left connected, a late message or load
        // signal would reach freed memory.
        if (ucm_ != nullptr) g_signal_handlers_disconnect_by_data(ucm_, this);
        if (view_ != nullptr) g_signal_handlers_disconnect_by_data(view_, this);
        if (window_ != nullptr) {
            // Disconnected before the destroy, so closing the window from here does not call back
            // into a view that is going away.
            g_signal_handlers_disconnect_by_data(window_, this);
            gtk_widget_destroy(window_);
        }
        // The reference sunk in make_view. It keeps the view alive through the destruction of its
        // window, which drops just the container's own reference.
        if (view_ != nullptr) g_object_unref(view_);
        if (ucm_ != nullptr) g_object_unref(ucm_);
    }
    ShellView(const ShellView&) = delete;
    ShellView& operator=(const ShellView&) = delete;

    [[nodiscard]] const std::string& label() const override { return label_; }
    void show() override {
        // A view in someone else's window has no window_, so show, set_focus and hide do nothing
        // for it and visible() is false, whatever its host shows.
        if (window_ != nullptr) gtk_widget_show(window_);
    }
    void set_focus() override {
        if (window_ != nullptr) gtk_window_present(GTK_WINDOW(window_));
    }
    void hide() override {
        if (window_ != nullptr) gtk_widget_hide(window_);
    }
    [[nodiscard]] bool visible() const override { return window_ != nullptr && gtk_widget_get_visible(window_); }

    WebShell::Impl& shell_;
    std::string label_;
    std::string page_;
    GtkWidget* window_ = nullptr;  // ours, for windows built from a `WindowSpec`
    WebKitWebView* view_ = nullptr;
    WebKitUserContentManager* ucm_ = nullptr;
    PageListeners* listeners_ = nullptr;  // the shell's event hub holds them
    std::unique_ptr<NavigationGuard> guard_;
};

// The shell composed: the asset server, the event hub, the command routing and the views, each
// view guarded on its page.
struct WebShell::Impl {
    using Background = WebShell::Background;
    const AppContext& context;
    Options options;
    // Taken when the shell is constructed, so the constructing thread must be the one that runs
    // the main loop; deliver() compares against it.
    std::thread::id main_thread = std::this_thread::get_id();
    // Members are initialised in the order declared: builtins takes a reference to events and
    // router one to builtins, so these must keep their relative order.
    AssetServer assets;
    EventHub events;
    BuiltinCommands builtins;
    CommandRouter router;
    WebKitWebContext* web_context = nullptr;
    std::map<std::string, std::unique_ptr<ShellView>, std::less<>> views;
    WindowEventHandler window_event_handler;
    // Views whose page waits for the main window's first load, so the shared web process draws
    // the main page first (the HUD is hidden at start anyway).
    std::vector<ShellView*> deferred_loads;
    // Goes from false to true once. Later reloads of the main page neither defer new views nor
    // load the waiting ones again.
    bool main_loaded = false;
    // Deliveries posted from other threads hold this; it is cleared when the shell goes.
    std::shared_ptr<Impl*> self = std::make_shared<Impl*>(this);

    Impl(const AppContext& ctx, Options opts)
        : context(ctx), options(std::move(opts)), assets(ctx), builtins(ctx.access, events), router(builtins) {}

    ~Impl() {
        *self = nullptr;
        // Views go while the hub, the router and the web context they refer to still exist.
        views.clear();
        if (web_context != nullptr) g_object_unref(web_context);
    }

    // Must run before any view is made, as the first view is built on this context and its page is
    // served by the scheme registered here.
    void init_context() {
        WebKitWebsiteDataManager* data = nullptr;
        if (options.website_data_dir.empty()) {
            data = webkit_website_data_manager_new_ephemeral();
        } else {
            const std::string dir = options.website_data_dir.string();
            // With no cache directory given, the cache goes under the data: a data directory of
            // "/x/data" gives "/x/data/cache".
            const std::string cache = (options.website_cache_dir.empty() ? options.website_data_dir / "cache"
                                                                         : options.website_cache_dir)
                                          .string();
            data = WEBKIT_WEBSITE_DATA_MANAGER(g_object_new(WEBKIT_TYPE_WEBSITE_DATA_MANAGER, "base-data-directory",
                                                            dir.c_str(), "base-cache-directory", cache.c_str(), nullptr));
        }
        web_context = webkit_web_context_new_with_website_data_manager(data);
        // The context holds its own reference to the data manager, so ours can go.
        g_object_unref(data);
        // A document viewer's caches: two small local pages need no page cache.
        webkit_web_context_set_cache_model(web_context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
        assets.serve_scheme_of(web_context);
    }

    // Returns a new reference, which the caller must release once the view has taken its own.
    WebKitSettings* make_settings() const {
        WebKitSettings* settings = webkit_settings_new();
        webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
        webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
        webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
        webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
#ifdef NDEBUG
        webkit_settings_set_enable_developer_extras(settings, FALSE);
#else
        webkit_settings_set_enable_developer_extras(settings, TRUE);
#endif
        return settings;
    }

    WebKitUserContentManager* make_content_manager(ShellView& view) {
        WebKitUserContentManager* ucm = webkit_user_content_manager_new();
        const auto& scripts = context.page_scripts;
        // Injected at document start, so these interfaces exist before the page's own scripts run,
        // and in the top frame alone, so embedded frames do not get them.
        for (const std::string* src : {&scripts.shell_api, &scripts.autostart_api, &scripts.global_shortcut_api}) {
            WebKitUserScript* script = webkit_user_script_new(src->c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                              WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr,
                                                              nullptr);
            webkit_user_content_manager_add_script(ucm, script);
            webkit_user_script_unref(script);
        }
        const std::string signal = std::string("script-message-with-reply-received::") + kMessageHandler;
        // Connected before the name is registered below, so no message can arrive without a
        // listener.
        g_signal_connect(ucm, signal.c_str(),
                         G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                        gpointer data) -> gboolean {
                             auto* v = static_cast<ShellView*>(data);
                             // Dereferences listeners_, which make_view sets after this connection
                             // but before it loads the page, so it is filled by the time a page
                             // can send anything.
                             v->shell_.router.route(v->label_, v->view_, *v->listeners_, value, reply);
                             // TRUE marks the message as handled, which leaves the router free to
                             // answer through the reply object, at once or later.
                             return TRUE;
                         }),
                         &view);
        webkit_user_content_manager_register_script_message_handler_with_reply(ucm, kMessageHandler, nullptr);
        return ucm;
    }

    // Builds a view in a fixed order: content manager, web view, listeners, guard, dialogs,
    // registration, then the load. Loading comes last, so the page's first navigation and first
    // message already meet their handlers. Returns a pointer that the views map owns.
    std::expected<ShellView*, std::string> make_view(std::string_view label, std::string_view page,
                                                     std::optional<Background> background) {
        // Labels are the keys for lookup, so a duplicate is refused before anything is built and
        // the existing view stays untouched.
        if (views.contains(label))
            return std::unexpected("ya existe una ventana con la etiqueta " + std::string(label));
        auto view = std::make_unique<ShellView>(*this, std::string(label), std::string(page));
        view->ucm_ = make_content_manager(*view);
        WebKitSettings* settings = make_settings();
        // The first view starts the web process; later ones are related to it and share it.
        WebKitWebView* related = nullptr;
        // Stays null while "main" itself is being made, and also for views created before it;
        // those start from the web context instead.
        if (const auto main = views.find("main"); main != views.end()) related = main->second->view_;
        // WebKit's construction of a view leaves four small objects of its own in a reference cycle
        // that outlives the view; its frames carry no name a leak suppression could match.
        GObject* object = nullptr;
        {
            const UnreportedAllocations webkit_leftovers;
            object = related != nullptr
                         ? G_OBJECT(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related, "user-content-manager",
                                                 view->ucm_, "settings", settings, nullptr))
                         : G_OBJECT(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context,
                                                 "user-content-manager", view->ucm_, "settings", settings, nullptr));
        }
        g_object_unref(settings);
        // A new widget's reference is floating. Sinking it makes it ours, so adding the view to a
        // container, or removing it from one, does not decide its lifetime.
        view->view_ = WEBKIT_WEB_VIEW(g_object_ref_sink(object));
        if (background) {
            const GdkRGBA rgba{background->red, background->green, background->blue, background->alpha};
            webkit_web_view_set_background_color(view->view_, &rgba);
        }
        view->listeners_ = &events.add_page(view->label_, view->view_);
        view->guard_ = std::make_unique<NavigationGuard>(view->view_, view->label_, view->page_, *view->listeners_);
        g_signal_connect(view->view_, "load-changed", G_CALLBACK(&Impl::on_load_changed), view.get());
        ShellView* raw = view.get();
        attach_script_dialogs(raw->view_, raw->ucm_, context.config.product_name);
        views.emplace(std::string(label), std::move(view));
        // With "main" still loading, a second view is queued here and loads from on_load_changed.
        // If "main" is absent or already loaded, the view loads at once.
        if (related != nullptr && !main_loaded) {
            deferred_loads.push_back(raw);
        } else {
            webkit_web_view_load_uri(raw->view_, local_page_uri(page).c_str());
        }
        return raw;
    }

    // The main page's first load lets the deferred views load theirs.
    static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
        auto* view = static_cast<ShellView*>(data);
        Impl& shell = view->shell_;
        // WebKit also reports a load as finished after an error, so a main page that fails to load
        // does not keep the others waiting.
        if (event != WEBKIT_LOAD_FINISHED || view->label_ != "main" || shell.main_loaded) return;
        shell.main_loaded = true;
        // The list is emptied before the loads start, so each waiting view is loaded once. Its raw
        // pointers stay good because the map keeps the views until the shell goes.
        for (ShellView* waiting : std::exchange(shell.deferred_loads, {})) {
            webkit_web_view_load_uri(waiting->view_, local_page_uri(waiting->page_).c_str());
        }
    }
};

WebShell::WebShell(const AppContext& context, Options options)
    : impl_(std::make_unique<Impl>(context, std::move(options))) {
    impl_->init_context();
}

// Defined here, where Impl is complete, as the unique_ptr needs that to delete it.
WebShell::~WebShell() = default;

void WebShell::set_invoke_handler(InvokeHandler handler) { impl_->router.set_invoke_handler(std::move(handler)); }
void WebShell::set_window_event_handler(WindowEventHandler handler) {
    impl_->window_event_handler = std::move(handler);
}
void WebShell::set_state_events(std::span<const std::string_view> events) { impl_->events.set_state_events(events); }
void WebShell::set_emit_hook(EmitHook hook) { impl_->builtins.set_emit_hook(std::move(hook)); }

std::string WebShell::page_uri(std::string_view page) { return local_page_uri(page); }

// Stops at the first failure and returns its error. Windows made before it stay open and
// registered.
std::expected<void, std::string> WebShell::create_configured_windows() {
    for (const auto& spec : impl_->context.config.windows) {
        if (!spec.create) continue;
        if (auto made = create_window(spec); !made) return std::unexpected(made.error());
    }
    return {};
}

namespace {

// Light whatever the desktop's theme: the pages draw a light design.
void force_light_theme() {
    GtkSettings* settings = gtk_settings_get_default();
    if (settings == nullptr) return;
    g_object_set(settings, "gtk-application-prefer-dark-theme", FALSE, nullptr);
    gchar* theme = nullptr;
    g_object_get(settings, "gtk-theme-name", &theme, nullptr);
    const UniqueCPtr<gchar, g_free> owned(theme);
    if (theme != nullptr) {
        const UniqueCPtr<gchar, g_free> lower(g_ascii_strdown(theme, -1));
        // The preference above does not affect a theme that is dark by name: "Yaru-dark" contains
        // "dark" and is replaced by Adwaita, while "Yaru" is kept. Lowercasing first catches
        // "Dark" too.
        if (std::string_view(lower.get()).find("dark") != std::string_view::npos) {
            g_object_set(settings, "gtk-theme-name", "Adwaita", nullptr);
        }
    }
}

}  // namespace

std::expected<ShellWindow*, std::string> WebShell::create_window(const WindowSpec& spec) {
    // Checked first, because GTK cannot create widgets without a display.
    if (gdk_display_get_default() == nullptr) return std::unexpected(std::string("no hay pantalla X"));
    if (spec.theme == WindowTheme::Light) force_light_theme();
    // Registers the view before its window exists; a failure here, such as a duplicate label,
    // leaves no stray window behind.
    auto made = impl_->make_view(spec.label, spec.url,
                                 spec.transparent ? std::optional(Background{0, 0, 0, 0}) : std::nullopt);
    if (!made) return std::unexpected(made.error());
    ShellView* view = *made;
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    view->window_ = window;
    gtk_window_set_title(GTK_WINDOW(window), spec.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), spec.width, spec.height);
    // One bound is enough to set the hints, and the missing one becomes 0: a minimum width of 800
    // alone gives 800 by 0.
    if (spec.min_width || spec.min_height) {
        GdkGeometry hints{};
        hints.min_width = spec.min_width.value_or(0);
        hints.min_height = spec.min_height.value_or(0);
        gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
    }
    if (spec.center) gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
    gtk_window_set_resizable(GTK_WINDOW(window), spec.resizable ? TRUE : FALSE);
    gtk_window_set_decorated(GTK_WINDOW(window), spec.decorations ? TRUE : FALSE);
    gtk_window_set_deletable(GTK_WINDOW(window), spec.closable ? TRUE : FALSE);
    gtk_window_set_role(GTK_WINDOW(window), spec.label.c_str());
    const auto& icon = impl_->context.default_window_icon;
    // Four bytes per pixel: a 32 by 32 icon needs exactly 4096. Any other size skips the icon,
    // since the pixbuf would otherwise read past the data or show it skewed.
    if (icon.width > 0 && icon.rgba.size() == static_cast<std::size_t>(icon.width * icon.height * 4)) {
        // The pixbuf reads the context's bytes in place and does not free them, so they must stay
        // unchanged while the icon is in use.
        GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, icon.width,
                                                     icon.height, icon.width * 4, nullptr, nullptr);
        gtk_window_set_icon(GTK_WINDOW(window), pixbuf);
        gtk_window_set_default_icon(pixbuf);
        g_object_unref(pixbuf);
    }
    g_signal_connect(window, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                         auto* v = static_cast<ShellView*>(data);
                         WindowEvent event{.kind = WindowEventKind::CloseRequested};
                         if (v->shell_.window_event_handler) v->shell_.window_event_handler(*v, event);
                         // TRUE stops GTK's default handling, which destroys the window. With no
                         // handler set, close_prevented stays false and the window closes.
                         return event.close_prevented ? TRUE : FALSE;
                     }),
                     view);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view->view_));
    // The view is shown even when the window is not, so a later show() of the window brings up the
    // page with it.
    gtk_widget_show(GTK_WIDGET(view->view_));
    if (spec.visible) gtk_widget_show(window);
    return view;
}

// No window_ is set, so the caller places the returned widget in its own container and controls
// its visibility. The pointer is borrowed from the shell.
std::expected<GtkWidget*, std::string> WebShell::create_page_view(std::string_view label, std::string_view page,
                                                                  Background background) {
    auto made = impl_->make_view(label, page, background);
    if (!made) return std::unexpected(made.error());
    return GTK_WIDGET((*made)->view_);
}

ShellWindow* WebShell::window(std::string_view label) {
    const auto it = impl_->views.find(label);
    return it == impl_->views.end() ? nullptr : it->second.get();
}

// On the main thread the pages are served before this returns; from any other thread it returns at
// once and the event goes out on a later turn of the main loop.
void WebShell::deliver(std::string_view event, std::string payload_json, std::optional<std::string> target) {
    if (std::this_thread::get_id() == impl_->main_thread) {
        impl_->events.deliver(event, payload_json, target);
        return;
    }
    // Owns copies of everything, since the caller's string_view may be gone by the time the main
    // loop runs the task.
    struct Task {
        std::shared_ptr<Impl*> shell;
        std::string event;
        std::string payload;
        std::optional<std::string> target;
    };
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
            auto* t = static_cast<Task*>(p);
            // Checked on the main thread, where the shell is also destroyed, so it cannot go
            // between this test and the call.
            if (*t->shell != nullptr) (*t->shell)->events.deliver(t->event, t->payload, t->target);
            return G_SOURCE_REMOVE;
        },
        new Task{impl_->self, std::string(event), std::move(payload_json), std::move(target)},
        [](gpointer p) { delete static_cast<Task*>(p); });
}

// For an unknown label, done runs before this returns; otherwise it runs later from the main loop.
void WebShell::run_javascript(std::string_view label, std::string body,
                              std::function<void(std::expected<std::string, std::string>)> done) {
    const auto it = impl_->views.find(label);
    if (it == impl_->views.end()) {
        done(std::unexpected("no window " + std::string(label)));
        return;
    }
    using Done = std::function<void(std::expected<std::string, std::string>)>;
    webkit_web_view_call_async_javascript_function(
        it->second->view_, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
            // Takes back the callback allocated for this call, so it is freed on both the error
            // and the success path.
            const std::unique_ptr<Done> cb(static_cast<Done*>(data));
            GError* error = nullptr;
            JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result,
                                                                                    &error);
            if (value == nullptr) {
                std::string message = error != nullptr ? error->message : "error";
                if (error != nullptr) g_error_free(error);
                (*cb)(std::unexpected(std::move(message)));
                return;
            }
            // JSON has no undefined, so a body that returns nothing yields "null". One that
            // returns 1 + 1 yields "2", and a string comes back with its quotes.
            const UniqueCPtr<char, g_free> text(jsc_value_is_undefined(value) ? nullptr : jsc_value_to_json(value, 0));
            g_object_unref(value);
            (*cb)(std::string(text ? text.get() : "null"));
        },
        new Done(std::move(done)));
}

}  // namespace sonvar
