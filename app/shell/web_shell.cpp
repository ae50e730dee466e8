#include "app/shell/web_shell.h"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <sys/random.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <array>
#include <map>
#include <span>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "app/shell/script_dialog.h"
#include "app/shell/unreported_allocations.h"
#include "app_config/app_context.h"
#include "core/log.h"
#include "core/unique_c_ptr.h"

namespace sonvar {
namespace {

constexpr std::string_view kLogTarget = "sonvar_voice_lib::shell";
constexpr const char* kMessageHandler = "sonvar";
// A page message larger than this is refused before it is parsed.
constexpr std::size_t kMaxMessageBytes = 16U << 20U;
// Subscriptions one page may hold; a page that leaks listeners is stopped here.
constexpr std::size_t kMaxSubscriptionsPerWindow = 4096;
// What a style or script element's nonce attribute holds in the packed page; replaced per response.
constexpr std::string_view kNoncePlaceholder = STYLE_NONCE_PLACEHOLDER;

using json = nlohmann::json;

std::string origin_prefix() { return std::string(APP_ORIGIN) + "/"; }

bool is_local_uri(const char* uri) { return uri != nullptr && std::string_view(uri).starts_with(origin_prefix()); }

std::string make_nonce() {
    std::array<unsigned char, 16> bytes{};
    std::size_t got = 0;
    while (got < bytes.size()) {
        const auto n = getrandom(bytes.data() + got, bytes.size() - got, 0);
        if (n > 0) got += static_cast<std::size_t>(n);
    }
    const UniqueCPtr<gchar, g_free> text(g_base64_encode(bytes.data(), bytes.size()));
    return text.get();
}

// The tag name of the element whose attribute holds the text at `at`.
std::string_view enclosing_tag(std::string_view html, std::size_t at) {
    const auto open = html.rfind('<', at);
    if (open == std::string_view::npos) return {};
    std::size_t end = open + 1;
    while (end < html.size() && (std::isalnum(static_cast<unsigned char>(html[end])) != 0)) ++end;
    return html.substr(open + 1, end - open - 1);
}

// Adds `source` to the named directive of the policy, creating the directive from default-src's
// sources when the policy has none.
void add_source(std::vector<std::pair<std::string, std::string>>& directives, std::string_view name,
                std::string_view source) {
    auto it = std::ranges::find_if(directives, [&](const auto& d) { return d.first == name; });
    if (it == directives.end()) {
        const auto def = std::ranges::find_if(directives, [](const auto& d) { return d.first == "default-src"; });
        directives.emplace_back(std::string(name), def == directives.end() ? std::string() : def->second);
        it = directives.end() - 1;
    }
    if (!it->second.empty()) it->second += ' ';
    it->second += source;
}

std::vector<std::pair<std::string, std::string>> parse_policy(std::string_view policy) {
    std::vector<std::pair<std::string, std::string>> out;
    while (!policy.empty()) {
        const auto semi = policy.find(';');
        std::string_view part = policy.substr(0, semi);
        policy = semi == std::string_view::npos ? std::string_view() : policy.substr(semi + 1);
        while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
        while (!part.empty() && part.back() == ' ') part.remove_suffix(1);
        if (part.empty()) continue;
        const auto space = part.find(' ');
        out.emplace_back(std::string(part.substr(0, space)),
                         space == std::string_view::npos ? std::string() : std::string(part.substr(space + 1)));
    }
    return out;
}

std::string join_policy(const std::vector<std::pair<std::string, std::string>>& directives) {
    std::string out;
    for (const auto& [name, sources] : directives) {
        if (!out.empty()) out += "; ";
        out += name;
        if (!sources.empty()) out += ' ' + sources;
    }
    return out;
}

struct Subscription {
    std::uint64_t event_id;
    std::uint32_t handler;
};

bool valid_event_name(std::string_view name) {
    if (name.empty() || name.size() > 256) return false;
    return std::ranges::all_of(name, [](char c) {
        return (std::isalnum(static_cast<unsigned char>(c)) != 0) || c == '-' || c == '/' || c == ':' || c == '_';
    });
}

}  // namespace

// One page-hosting view: a window of ours (main) or a view in someone else's window (the HUD).
class ShellView final : public ShellWindow {
public:
    ShellView(WebShell::Impl& shell, std::string label, std::string page)
        : shell_(shell), label_(std::move(label)), page_(std::move(page)) {}
    ~ShellView() override {
        if (ucm_ != nullptr) g_signal_handlers_disconnect_by_data(ucm_, this);
        if (view_ != nullptr) g_signal_handlers_disconnect_by_data(view_, this);
        if (window_ != nullptr) {
            g_signal_handlers_disconnect_by_data(window_, this);
            gtk_widget_destroy(window_);
        }
        if (view_ != nullptr) g_object_unref(view_);
        if (ucm_ != nullptr) g_object_unref(ucm_);
    }
    ShellView(const ShellView&) = delete;
    ShellView& operator=(const ShellView&) = delete;

    [[nodiscard]] const std::string& label() const override { return label_; }
    void show() override {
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
    GtkWidget* window_ = nullptr;  // ours, for windows built from a spec
    WebKitWebView* view_ = nullptr;
    WebKitUserContentManager* ucm_ = nullptr;
    std::map<std::string, std::vector<Subscription>, std::less<>> subscriptions_;
    std::size_t subscription_count_ = 0;
};

struct WebShell::Impl {
    using Background = WebShell::Background;
    const AppContext& context;
    Options options;
    std::thread::id main_thread = std::this_thread::get_id();
    WebKitWebContext* web_context = nullptr;
    std::map<std::string, std::unique_ptr<ShellView>, std::less<>> views;
    InvokeHandler invoke_handler;
    WindowEventHandler window_event_handler;
    EmitHook emit_hook;
    std::uint64_t next_event_id = 1;
    // The last payload sent to every page for each state event; empty until the first one.
    std::map<std::string, std::optional<std::string>, std::less<>> last_state;
    // Views whose page waits for the main window's first load, so the shared web process draws
    // the main page first (the HUD is hidden at start anyway).
    std::vector<ShellView*> deferred_loads;
    bool main_loaded = false;
    // Deliveries posted from other threads hold this; it is cleared when the shell goes.
    std::shared_ptr<Impl*> self = std::make_shared<Impl*>(this);

    Impl(const AppContext& ctx, Options opts) : context(ctx), options(std::move(opts)) {}

    ~Impl() {
        *self = nullptr;
        views.clear();
        if (web_context != nullptr) g_object_unref(web_context);
    }

    void init_context() {
        WebKitWebsiteDataManager* data = nullptr;
        if (options.website_data_dir.empty()) {
            data = webkit_website_data_manager_new_ephemeral();
        } else {
            const std::string dir = options.website_data_dir.string();
            const std::string cache = (options.website_cache_dir.empty() ? options.website_data_dir / "cache"
                                                                         : options.website_cache_dir)
                                          .string();
            data = WEBKIT_WEBSITE_DATA_MANAGER(g_object_new(WEBKIT_TYPE_WEBSITE_DATA_MANAGER, "base-data-directory",
                                                            dir.c_str(), "base-cache-directory", cache.c_str(), nullptr));
        }
        web_context = webkit_web_context_new_with_website_data_manager(data);
        g_object_unref(data);
        // A document viewer's caches: two small local pages need no page cache.
        webkit_web_context_set_cache_model(web_context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
        const std::string scheme(APP_SCHEME);
        webkit_web_context_register_uri_scheme(web_context, scheme.c_str(), &Impl::on_scheme_request, this, nullptr);
        WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
        webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    }

    // ---- asset server -------------------------------------------------------------------

    static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
        static_cast<Impl*>(data)->serve(request);
    }

    void serve(WebKitURISchemeRequest* request) {
        const char* uri = webkit_uri_scheme_request_get_uri(request);
        const char* path = webkit_uri_scheme_request_get_path(request);
        if (uri == nullptr || (!is_local_uri(uri) && std::string_view(uri) != APP_ORIGIN)) {
            fail(request, 403, "forbidden");
            return;
        }
        std::string scratch;
        const std::string_view key = AssetTable::page_key(path != nullptr ? path : "", scratch);
        const PackedAsset* asset = context.assets.find(key);
        auto content = asset != nullptr ? context.assets.get(key) : std::nullopt;
        if (!content) {
            fail(request, 404, "not found");
            return;
        }
        SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        const std::string type(asset->content_type);
        soup_message_headers_append(headers, "Content-Type", type.c_str());
        soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
        if (key.ends_with(".html")) {
            const std::string policy = page_policy(key, *content);
            soup_message_headers_append(headers, "Content-Security-Policy", policy.c_str());
        }
        respond(request, 200, type, std::move(*content), headers);
    }

    // The policy for one page response: the declared policy, the script sources with the
    // table's hashes, and a fresh nonce in place of every placeholder of the page.
    std::string page_policy(std::string_view key, std::string& html) const {
        auto directives = parse_policy(context.config.security.csp);
        if (!context.config.security.shell_may_modify_csp) return join_policy(directives);
        const auto hashes = context.assets.script_hashes(key);
        if (!hashes.empty()) {
            // WebKit admits an external script by hash only with an integrity attribute: keep the
            // default sources beside the hashes so the packed scripts still load.
            add_source(directives, "script-src", "");
            for (const auto& hash : hashes) add_source(directives, "script-src", hash);
        }
        if (html.find(kNoncePlaceholder) != std::string::npos) {
            const std::string nonce = make_nonce();
            bool style = false, script = false;
            for (auto at = html.find(kNoncePlaceholder); at != std::string::npos; at = html.find(kNoncePlaceholder, at)) {
                const auto tag = enclosing_tag(html, at);
                style = style || tag == "style" || tag == "link";
                script = script || tag == "script";
                html.replace(at, kNoncePlaceholder.size(), nonce);
                at += nonce.size();
            }
            const std::string source = "'nonce-" + nonce + "'";
            if (style) add_source(directives, "style-src", source);
            if (script) add_source(directives, "script-src", source);
        }
        for (auto& d : directives) {
            // add_source("") above may leave a double blank.
            std::string& s = d.second;
            for (auto p = s.find("  "); p != std::string::npos; p = s.find("  ")) s.erase(p, 1);
            while (!s.empty() && s.front() == ' ') s.erase(0, 1);
        }
        return join_policy(directives);
    }

    static void respond(WebKitURISchemeRequest* request, guint status, const std::string& type, std::string body,
                        SoupMessageHeaders* headers) {
        auto* owned = new std::string(std::move(body));
        GBytes* bytes = g_bytes_new_with_free_func(
            owned->data(), owned->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
        GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
        WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(
            stream, static_cast<gint64>(g_bytes_get_size(bytes)));
        webkit_uri_scheme_response_set_status(response, status, nullptr);
        webkit_uri_scheme_response_set_content_type(response, type.c_str());
        webkit_uri_scheme_response_set_http_headers(response, headers);
        webkit_uri_scheme_request_finish_with_response(request, response);
        g_object_unref(response);
        g_object_unref(stream);
        g_bytes_unref(bytes);
    }

    static void fail(WebKitURISchemeRequest* request, guint status, std::string_view text) {
        SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        soup_message_headers_append(headers, "Content-Type", "text/plain; charset=utf-8");
        respond(request, status, "text/plain; charset=utf-8", std::string(text), headers);
    }

    // ---- views ------------------------------------------------------------------------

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
        for (const std::string* src : {&scripts.shell_api, &scripts.autostart_api, &scripts.global_shortcut_api}) {
            WebKitUserScript* script = webkit_user_script_new(src->c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                              WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr,
                                                              nullptr);
            webkit_user_content_manager_add_script(ucm, script);
            webkit_user_script_unref(script);
        }
        const std::string signal = std::string("script-message-with-reply-received::") + kMessageHandler;
        g_signal_connect(ucm, signal.c_str(), G_CALLBACK(&Impl::on_message), &view);
        webkit_user_content_manager_register_script_message_handler_with_reply(ucm, kMessageHandler, nullptr);
        return ucm;
    }

    std::expected<ShellView*, std::string> make_view(std::string_view label, std::string_view page,
                                                     std::optional<Background> background) {
        if (views.contains(label))
            return std::unexpected("ya existe una ventana con la etiqueta " + std::string(label));
        auto view = std::make_unique<ShellView>(*this, std::string(label), std::string(page));
        view->ucm_ = make_content_manager(*view);
        WebKitSettings* settings = make_settings();
        // The first view starts the web process; later ones are related to it and share it.
        WebKitWebView* related = nullptr;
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
        view->view_ = WEBKIT_WEB_VIEW(g_object_ref_sink(object));
        if (background) {
            const GdkRGBA rgba{background->red, background->green, background->blue, background->alpha};
            webkit_web_view_set_background_color(view->view_, &rgba);
        }
        g_signal_connect(view->view_, "decide-policy", G_CALLBACK(&Impl::on_decide_policy), view.get());
        g_signal_connect(view->view_, "web-process-terminated", G_CALLBACK(&Impl::on_process_terminated), view.get());
        g_signal_connect(
            view->view_, "create",
            G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* { return nullptr; }),
            nullptr);
        g_signal_connect(view->view_, "context-menu", G_CALLBACK(&Impl::on_context_menu), nullptr);
        g_signal_connect(view->view_, "load-changed", G_CALLBACK(&Impl::on_load_changed), view.get());
        ShellView* raw = view.get();
        attach_script_dialogs(raw->view_, raw->ucm_, context.config.product_name);
        views.emplace(std::string(label), std::move(view));
        if (related != nullptr && !main_loaded) {
            deferred_loads.push_back(raw);
        } else {
            webkit_web_view_load_uri(raw->view_, page_uri(page).c_str());
        }
        return raw;
    }

    static void on_load_changed(WebKitWebView* web_view, WebKitLoadEvent event, gpointer data) {
        auto* view = static_cast<ShellView*>(data);
        Impl& shell = view->shell_;
        if (event == WEBKIT_LOAD_COMMITTED) {
            // WebKit asks no navigation policy for about:blank: a view that got there anyway (or to
            // any document not ours) is taken back to its page, which subscribes afresh.
            const char* uri = webkit_web_view_get_uri(web_view);
            if (!is_local_uri(uri)) {
                log_warn(kLogTarget, "navegación bloqueada: {}", uri != nullptr ? uri : "");
                view->subscriptions_.clear();
                view->subscription_count_ = 0;
                webkit_web_view_load_uri(web_view, page_uri(view->page_).c_str());
            }
            return;
        }
        if (event != WEBKIT_LOAD_FINISHED || view->label_ != "main" || shell.main_loaded) return;
        shell.main_loaded = true;
        for (ShellView* waiting : std::exchange(shell.deferred_loads, {})) {
            webkit_web_view_load_uri(waiting->view_, page_uri(waiting->page_).c_str());
        }
    }

    static gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*, gpointer) {
        // Text editing stays; navigation and "inspect element" items have no place in an app page.
#ifdef NDEBUG
        webkit_context_menu_remove_all(menu);
        return TRUE;
#else
        (void)menu;
        return FALSE;
#endif
    }

    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer) {
        if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
            WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
                WEBKIT_NAVIGATION_POLICY_DECISION(decision));
            const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
            if (!is_local_uri(uri)) {
                log_warn(kLogTarget, "navegación bloqueada: {}", uri != nullptr ? uri : "");
                webkit_policy_decision_ignore(decision);
                return TRUE;
            }
        }
        return FALSE;
    }

    static void on_process_terminated(WebKitWebView* web_view, WebKitWebProcessTerminationReason reason, gpointer data) {
        auto* view = static_cast<ShellView*>(data);
        log_warn(kLogTarget, "el proceso web de la ventana {} terminó ({}); se recarga la página", view->label_,
                 reason == WEBKIT_WEB_PROCESS_CRASHED                 ? "fallo"
                 : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "memoria"
                                                                      : "terminado");
        // The page's listeners died with it; the reloaded page subscribes again.
        view->subscriptions_.clear();
        view->subscription_count_ = 0;
        webkit_web_view_load_uri(web_view, page_uri(view->page_).c_str());
    }

    // ---- IPC ----------------------------------------------------------------------------

    static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                               gpointer data) {
        auto* view = static_cast<ShellView*>(data);
        view->shell_.handle_message(*view, value, reply);
        return TRUE;
    }

    struct PendingReply {
        WebKitScriptMessageReply* reply;
        JSCContext* js;
        InvokeResponder::Answer answer;
    };

    static void finish_reply(PendingReply* p) {
        if (p->answer) {
            JSCValue* v = jsc_value_new_from_json(p->js, p->answer->c_str());
            if (v == nullptr) {
                webkit_script_message_reply_return_error_message(p->reply, "respuesta no válida");
            } else {
                webkit_script_message_reply_return_value(p->reply, v);
                g_object_unref(v);
            }
        } else {
            webkit_script_message_reply_return_error_message(p->reply, p->answer.error().c_str());
        }
        webkit_script_message_reply_unref(p->reply);
        g_object_unref(p->js);
        delete p;
    }

    // Answers through the reply from any thread: off the main thread the answer is posted there.
    InvokeResponder make_responder(WebKitScriptMessageReply* reply, JSCContext* js) const {
        webkit_script_message_reply_ref(reply);
        g_object_ref(js);
        const std::thread::id main = main_thread;
        return InvokeResponder([reply, js, main](InvokeResponder::Answer answer) {
            auto* pending = new PendingReply{reply, js, std::move(answer)};
            if (std::this_thread::get_id() == main) {
                finish_reply(pending);
                return;
            }
            g_idle_add_full(
                G_PRIORITY_DEFAULT,
                [](gpointer p) -> gboolean {
                    finish_reply(static_cast<PendingReply*>(p));
                    return G_SOURCE_REMOVE;
                },
                pending, nullptr);
        });
    }

    void handle_message(ShellView& view, JSCValue* value, WebKitScriptMessageReply* reply) {
        InvokeResponder responder = make_responder(reply, jsc_value_get_context(value));
        // The caller is the view the message arrived on, and its page must be one of ours.
        const bool local = is_local_uri(webkit_web_view_get_uri(view.view_));
        if (!local) {
            responder.reject("origen no permitido");
            return;
        }
        const UniqueCPtr<char, g_free> text(jsc_value_to_json(value, 0));
        if (!text) {
            responder.reject("mensaje IPC no válido");
            return;
        }
        const std::string_view raw(text.get());
        if (raw.size() > kMaxMessageBytes) {
            responder.reject("mensaje IPC demasiado grande");
            return;
        }
        json message = json::parse(raw, nullptr, false);
        if (message.is_discarded() || !message.is_object() || !message.contains("cmd") || !message["cmd"].is_string()) {
            responder.reject("mensaje IPC no válido");
            return;
        }
        std::string cmd = message["cmd"].get<std::string>();
        json args = message.contains("args") ? std::move(message["args"]) : json::object();
        if (args.is_null()) args = json::object();
        if (!args.is_object()) {
            responder.reject("argumentos no válidos para el comando " + cmd);
            return;
        }
        if (cmd.starts_with("plugin:")) {
            builtin(view, cmd, args, responder, local);
            return;
        }
        Invocation invocation{
            .command = cmd, .arguments = std::move(args), .window_label = view.label_, .responder = std::move(responder)};
        if (!invoke_handler || !invoke_handler(invocation)) {
            invocation.responder.reject("command " + cmd + " not found");
        }
    }

    void builtin(ShellView& view, const std::string& cmd, const json& args, InvokeResponder& responder, bool local) {
        static constexpr std::array<std::string_view, 11> kKnown{"plugin:event|listen",
                                                                 "plugin:event|unlisten",
                                                                 "plugin:event|emit",
                                                                 "plugin:event|emit_to",
                                                                 "plugin:autostart|enable",
                                                                 "plugin:autostart|disable",
                                                                 "plugin:autostart|is_enabled",
                                                                 "plugin:global-shortcut|register",
                                                                 "plugin:global-shortcut|unregister",
                                                                 "plugin:global-shortcut|unregister_all",
                                                                 "plugin:global-shortcut|is_registered"};
        if (std::ranges::find(kKnown, cmd) == kKnown.end()) {
            responder.reject("command " + cmd + " not found");
            return;
        }
        if (!context.access.allows(cmd, view.label_, local)) {
            responder.reject(cmd + " not allowed on window " + view.label_);
            return;
        }
        auto string_arg = [&](const char* key) -> std::optional<std::string> {
            const auto it = args.find(key);
            if (it == args.end() || !it->is_string()) {
                responder.reject(std::string("invalid args `") + key + "` for command `" + cmd + "`: expected a string");
                return std::nullopt;
            }
            return it->get<std::string>();
        };
        auto event_arg = [&]() -> std::optional<std::string> {
            auto name = string_arg("event");
            if (name && !valid_event_name(*name)) {
                responder.reject("invalid args `event` for command `" + cmd +
                                 "`: event names hold only letters, digits, '-', '/', ':' and '_'");
                return std::nullopt;
            }
            return name;
        };
        auto uint_arg = [&](const char* key, std::uint64_t max) -> std::optional<std::uint64_t> {
            const auto it = args.find(key);
            if (it == args.end() || !it->is_number_unsigned() || it->get<std::uint64_t>() > max) {
                responder.reject(std::string("invalid args `") + key + "` for command `" + cmd +
                                 "`: expected a whole number");
                return std::nullopt;
            }
            return it->get<std::uint64_t>();
        };
        // A page's payload was parsed from its message, so writing it again gives valid JSON.
        const std::string payload = (args.contains("payload") ? args["payload"] : json(nullptr))
                                        .dump(-1, ' ', false, json::error_handler_t::replace);
        if (cmd == "plugin:event|listen") {
            const auto event = event_arg();
            if (!event) return;
            const auto handler = uint_arg("handler", UINT32_MAX);
            if (!handler) return;
            if (view.subscription_count_ >= kMaxSubscriptionsPerWindow) {
                responder.reject("demasiadas suscripciones en la ventana " + view.label_);
                return;
            }
            const std::uint64_t id = next_event_id++;
            auto it = view.subscriptions_.find(*event);
            if (it == view.subscriptions_.end())
                it = view.subscriptions_.emplace(*event, std::vector<Subscription>{}).first;
            const Subscription added{id, static_cast<std::uint32_t>(*handler)};
            it->second.push_back(added);
            ++view.subscription_count_;
            responder.resolve(json(id).dump());
            // A page that subscribes after the state changed (started late, or opened while a
            // dictation runs) would otherwise show a stale state until the next change.
            if (const auto state = last_state.find(*event); state != last_state.end() && state->second)
                send_to_page(view, *event, *state->second, std::span(&added, 1));
        } else if (cmd == "plugin:event|unlisten") {
            const auto event = event_arg();
            if (!event) return;
            const auto id = uint_arg("eventId", UINT64_MAX);
            if (!id) return;
            if (auto it = view.subscriptions_.find(*event); it != view.subscriptions_.end()) {
                const auto removed = std::erase_if(it->second, [&](const Subscription& s) { return s.event_id == *id; });
                view.subscription_count_ -= removed;
                if (it->second.empty()) view.subscriptions_.erase(it);
            }
            responder.resolve("null");
        } else if (cmd == "plugin:event|emit") {
            const auto event = event_arg();
            if (!event) return;
            responder.resolve("null");
            if (emit_hook) {
                emit_hook(*event, payload);
            } else {
                deliver_now(*event, payload, std::nullopt);
            }
        } else if (cmd == "plugin:event|emit_to") {
            const auto target = string_arg("target");
            if (!target) return;
            const auto event = event_arg();
            if (!event) return;
            responder.resolve("null");
            deliver_now(*event, payload, *target);
        } else {
            // The launch-at-login and shortcut modules are driven by the native side: even if the
            // access list granted them, pages are refused, in words other than the list's own.
            responder.reject(cmd + " is not served to pages");
        }
    }

    // ---- events -----------------------------------------------------------------------

    void deliver_now(std::string_view event, const std::string& payload, const std::optional<std::string>& target) {
        if (!json::accept(payload)) {
            log_warn(kLogTarget, "evento {} descartado: su contenido no es JSON", event);
            return;
        }
        if (!target) {
            if (const auto state = last_state.find(event); state != last_state.end()) state->second = payload;
        }
        for (auto& [label, view] : views) {
            if (target && label != *target) continue;
            const auto subs = view->subscriptions_.find(event);
            if (subs == view->subscriptions_.end() || subs->second.empty()) continue;
            send_to_page(*view, event, payload, subs->second);
        }
    }

    // The event, its payload text and the page's callbacks travel as string arguments and are
    // parsed in the page: no text of theirs is ever spliced into code, and the payload the page
    // parses is the text the producer wrote.
    static void send_to_page(ShellView& view, std::string_view event, const std::string& payload,
                             std::span<const Subscription> subscriptions) {
        std::string handlers = "[";
        for (const auto& s : subscriptions) {
            if (handlers.size() > 1) handlers += ',';
            fmt::format_to(std::back_inserter(handlers), "{{\"handler\":{},\"id\":{}}}", s.handler, s.event_id);
        }
        handlers += ']';
        const std::string name(event);
        GVariantBuilder builder;
        g_variant_builder_init(&builder, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&builder, "{sv}", "event", g_variant_new_string(name.c_str()));
        g_variant_builder_add(&builder, "{sv}", "payload", g_variant_new_string(payload.c_str()));
        g_variant_builder_add(&builder, "{sv}", "handlers", g_variant_new_string(handlers.c_str()));
        webkit_web_view_call_async_javascript_function(
            view.view_,
            "const i = window.__SONVAR_INTERNALS__; if (!i) return;"
            "const value = JSON.parse(payload);"
            "for (const h of JSON.parse(handlers)) i.runCallback(h.handler, {event, id: h.id, payload: value});",
            -1, g_variant_builder_end(&builder), nullptr, nullptr, nullptr, nullptr, nullptr);
    }
};

WebShell::WebShell(const AppContext& context, Options options)
    : impl_(std::make_unique<Impl>(context, std::move(options))) {
    impl_->init_context();
}

WebShell::~WebShell() = default;

void WebShell::set_invoke_handler(InvokeHandler handler) { impl_->invoke_handler = std::move(handler); }
void WebShell::set_window_event_handler(WindowEventHandler handler) {
    impl_->window_event_handler = std::move(handler);
}
void WebShell::set_state_events(std::span<const std::string_view> events) {
    impl_->last_state.clear();
    for (const auto event : events) impl_->last_state.emplace(std::string(event), std::nullopt);
}
void WebShell::set_emit_hook(EmitHook hook) { impl_->emit_hook = std::move(hook); }

std::string WebShell::page_uri(std::string_view page) {
    std::string uri = origin_prefix();
    if (page.starts_with('/')) page.remove_prefix(1);
    uri += page;
    return uri;
}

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
        if (std::string_view(lower.get()).find("dark") != std::string_view::npos) {
            g_object_set(settings, "gtk-theme-name", "Adwaita", nullptr);
        }
    }
}

}  // namespace

std::expected<ShellWindow*, std::string> WebShell::create_window(const WindowSpec& spec) {
    if (gdk_display_get_default() == nullptr) return std::unexpected(std::string("no hay pantalla X"));
    if (spec.theme == WindowTheme::Light) force_light_theme();
    auto made = impl_->make_view(spec.label, spec.url,
                                 spec.transparent ? std::optional(Background{0, 0, 0, 0}) : std::nullopt);
    if (!made) return std::unexpected(made.error());
    ShellView* view = *made;
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    view->window_ = window;
    gtk_window_set_title(GTK_WINDOW(window), spec.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), spec.width, spec.height);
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
    if (icon.width > 0 && icon.rgba.size() == static_cast<std::size_t>(icon.width * icon.height * 4)) {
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
                         return event.close_prevented ? TRUE : FALSE;
                     }),
                     view);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view->view_));
    gtk_widget_show(GTK_WIDGET(view->view_));
    if (spec.visible) gtk_widget_show(window);
    return view;
}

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

void WebShell::deliver(std::string_view event, std::string payload_json, std::optional<std::string> target) {
    if (std::this_thread::get_id() == impl_->main_thread) {
        impl_->deliver_now(event, payload_json, target);
        return;
    }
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
            if (*t->shell != nullptr) (*t->shell)->deliver_now(t->event, t->payload, t->target);
            return G_SOURCE_REMOVE;
        },
        new Task{impl_->self, std::string(event), std::move(payload_json), std::move(target)},
        [](gpointer p) { delete static_cast<Task*>(p); });
}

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
            const UniqueCPtr<char, g_free> text(jsc_value_is_undefined(value) ? nullptr : jsc_value_to_json(value, 0));
            g_object_unref(value);
            (*cb)(std::string(text ? text.get() : "null"));
        },
        new Done(std::move(done)));
}

}  // namespace sonvar
