#include "app/shell/navigation_guard.h"

#include <webkit2/webkit2.h>

#include <string_view>
#include <utility>

#include "app/shell/asset_server.h"
#include "app/shell/event_hub.h"
#include "core/log.h"

namespace sonvar {
namespace {

constexpr std::string_view kLogTarget = "sonvar_voice_lib::shell";

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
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

gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*, gpointer) {
    // Text editing stays; navigation and "inspect element" items have no place in an app page.
#ifdef NDEBUG
    webkit_context_menu_remove_all(menu);
    return TRUE;
#else
    (void)menu;
    return FALSE;
#endif
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    if (event != WEBKIT_LOAD_COMMITTED) return;
    auto* guard = static_cast<NavigationGuard*>(data);
    // A new document (ours reloaded too) numbers its callbacks from 1 again: the old one's
    // subscriptions would call the new one's callbacks.
    guard->drop_listeners();
    // WebKit asks no navigation policy for about:blank: a view that got there anyway (or to any
    // document not ours) is taken back to its page, which subscribes afresh.
    const char* uri = webkit_web_view_get_uri(view);
    if (!is_local_uri(uri)) {
        log_warn(kLogTarget, "navegación bloqueada: {}", uri != nullptr ? uri : "");
        guard->return_to_page();
    }
}

void on_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
    auto* guard = static_cast<NavigationGuard*>(data);
    log_warn(kLogTarget, "el proceso web de la ventana {} terminó ({}); se recarga la página", guard->label(),
             reason == WEBKIT_WEB_PROCESS_CRASHED                 ? "fallo"
             : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "memoria"
                                                                  : "terminado");
    // The page's listeners died with it; the reloaded page subscribes again.
    guard->return_to_page();
}

}  // namespace

NavigationGuard::NavigationGuard(WebKitWebView* view, std::string label, std::string page, PageListeners& listeners)
    : view_(WEBKIT_WEB_VIEW(g_object_ref(view))), label_(std::move(label)), page_(std::move(page)), listeners_(listeners) {
    g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
    g_signal_connect(view_, "create", G_CALLBACK(on_create), this);
    g_signal_connect(view_, "context-menu", G_CALLBACK(on_context_menu), this);
    g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
    g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_process_terminated), this);
}

NavigationGuard::~NavigationGuard() {
    g_signal_handlers_disconnect_by_data(view_, this);
    g_object_unref(view_);
}

void NavigationGuard::drop_listeners() { listeners_.clear(); }

void NavigationGuard::return_to_page() {
    listeners_.clear();
    webkit_web_view_load_uri(view_, local_page_uri(page_).c_str());
}

}  // namespace sonvar
