#include "app/shell/script_dialog.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cctype>
#include <string_view>
#include <utility>

#include "core/log.h"
#include "core/unique_c_ptr.h"
#include "core/utf8.h"

namespace sonvar {
namespace {

constexpr std::string_view kLogTarget = "sonvar_voice_lib::shell";
constexpr const char* kLangHandler = "sonvarLang";
constexpr const char* kDataKey = "sonvar-script-dialogs";
// Longer page messages are cut: a dialog is no place for a wall of text.
constexpr std::size_t kMaxMessageBytes = 4096;
// A language tag such as "es" or "en-GB"; anything else is not one.
constexpr std::size_t kMaxLangBytes = 35;

// Reports the document element's `lang` once the page has one and on every change. Plain code:
// the pages' policy blocks eval. Only one observer on one attribute, so page redraws cost nothing.
constexpr const char* kLangScript = R"JS((() => {
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers.sonvarLang;
  if (!channel) return;
  let last = null;
  const report = () => {
    const root = document.documentElement;
    const lang = root ? root.lang : "";
    if (lang === last) return;
    last = lang;
    channel.postMessage(lang);
  };
  const watch = (root) => new MutationObserver(report).observe(root, { attributes: true, attributeFilter: ["lang"] });
  if (document.documentElement) {
    watch(document.documentElement);
  } else {
    const wait = new MutationObserver(() => {
      if (!document.documentElement) return;
      wait.disconnect();
      watch(document.documentElement);
      report();
    });
    wait.observe(document, { childList: true });
  }
  report();
})();)JS";

// What one view's dialogs are worded with: the title, and the page's language for the buttons.
struct DialogWording {
    std::string title;
    std::string lang = "es";  // the entry page's own, until the page says otherwise
};

// The view's own top-level window, when it is one that takes the focus.
GtkWindow* asking_window(WebKitWebView* view) {
    GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view));
    if (top == nullptr || gtk_widget_is_toplevel(top) == FALSE || !GTK_IS_WINDOW(top)) return nullptr;
    return gtk_window_get_accept_focus(GTK_WINDOW(top)) != FALSE ? GTK_WINDOW(top) : nullptr;
}

struct Labels {
    const char* cancel;
    const char* accept;
};

// The pages speak Spanish unless they speak English, as their texts do.
Labels labels_for(std::string_view lang) {
    const bool english = lang.size() >= 2 && std::tolower(static_cast<unsigned char>(lang[0])) == 'e' &&
                         std::tolower(static_cast<unsigned char>(lang[1])) == 'n';
    return english ? Labels{"Cancel", "OK"} : Labels{"Cancelar", "Aceptar"};
}

bool is_language_tag(std::string_view text) {
    return !text.empty() && text.size() <= kMaxLangBytes &&
           std::ranges::all_of(text, [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-'; });
}

std::string bounded_message(const char* message) {
    std::string_view text = message != nullptr ? message : "";
    if (text.size() > kMaxMessageBytes) {
        std::size_t end = kMaxMessageBytes;
        // Back to the start of a character.
        while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0U) == 0x80U) --end;
        text = text.substr(0, end);
    }
    return utf8_lossy(text);
}

void on_lang(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    auto* wording = static_cast<DialogWording*>(data);
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    if (value == nullptr || jsc_value_is_string(value) == FALSE) return;
    const UniqueCPtr<char, g_free> text(jsc_value_to_string(value));
    if (text && is_language_tag(text.get())) wording->lang = text.get();
}

// One open dialog: the page waits for its answer until the user gives one, or the dialog goes
// with its window (then the answer is no).
struct Pending {
    WebKitScriptDialog* request;  // our reference
    bool answered = false;
};

void answer(Pending& pending, bool yes) {
    if (pending.answered) return;
    pending.answered = true;
    if (webkit_script_dialog_get_dialog_type(pending.request) == WEBKIT_SCRIPT_DIALOG_CONFIRM) {
        webkit_script_dialog_confirm_set_confirmed(pending.request, yes ? TRUE : FALSE);
    }
    webkit_script_dialog_close(pending.request);
}

void on_response(GtkDialog* dialog, gint response, gpointer data) {
    answer(*static_cast<Pending*>(data), response == GTK_RESPONSE_OK);
    gtk_widget_destroy(GTK_WIDGET(dialog));
}

// Runs when the dialog is destroyed, answered or not.
void release_pending(gpointer data, GClosure*) {
    auto* pending = static_cast<Pending*>(data);
    answer(*pending, false);
    webkit_script_dialog_unref(pending->request);
    delete pending;
}

gboolean on_script_dialog(WebKitWebView* view, WebKitScriptDialog* request, gpointer data) {
    const auto* wording = static_cast<const DialogWording*>(data);
    const WebKitScriptDialogType type = webkit_script_dialog_get_dialog_type(request);
    if (type == WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM) {
        webkit_script_dialog_confirm_set_confirmed(request, TRUE);
        return TRUE;
    }
    GtkWindow* parent = asking_window(view);
    if (type == WEBKIT_SCRIPT_DIALOG_PROMPT || parent == nullptr) {
        log_warn(kLogTarget, "diálogo de página rechazado: {}",
                 type == WEBKIT_SCRIPT_DIALOG_PROMPT ? "prompt" : "su ventana no toma el foco");
        if (type == WEBKIT_SCRIPT_DIALOG_CONFIRM) webkit_script_dialog_confirm_set_confirmed(request, FALSE);
        // Not kept: WebKit closes it on return with the answer set (prompt: null).
        return TRUE;
    }
    const bool confirm = type == WEBKIT_SCRIPT_DIALOG_CONFIRM;
    const Labels labels = labels_for(wording->lang);
    const std::string message = bounded_message(webkit_script_dialog_get_message(request));
    // The message goes in as an argument, never as the format: a page's "%" stays text.
    GtkWidget* dialog = gtk_message_dialog_new(parent, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                               confirm ? GTK_MESSAGE_QUESTION : GTK_MESSAGE_INFO, GTK_BUTTONS_NONE,
                                               "%s", message.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), wording->title.c_str());
    if (confirm) gtk_dialog_add_button(GTK_DIALOG(dialog), labels.cancel, GTK_RESPONSE_CANCEL);
    gtk_dialog_add_button(GTK_DIALOG(dialog), labels.accept, GTK_RESPONSE_OK);
    // What cannot be undone is not done by a stray Enter.
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), confirm ? GTK_RESPONSE_CANCEL : GTK_RESPONSE_OK);
    auto* pending = new Pending{webkit_script_dialog_ref(request)};
    g_signal_connect_data(dialog, "response", G_CALLBACK(on_response), pending, &release_pending, GConnectFlags{});
    gtk_window_present(GTK_WINDOW(dialog));
    return TRUE;
}

}  // namespace

void attach_script_dialogs(WebKitWebView* view, WebKitUserContentManager* ucm, std::string title) {
    // Owned by the content manager, which the view keeps alive: the view's handler never outlives it.
    auto* wording = new DialogWording{.title = std::move(title)};
    g_object_set_data_full(G_OBJECT(ucm), kDataKey, wording, [](gpointer p) { delete static_cast<DialogWording*>(p); });

    WebKitUserScript* script = webkit_user_script_new(kLangScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm, script);
    webkit_user_script_unref(script);
    const std::string signal = std::string("script-message-received::") + kLangHandler;
    g_signal_connect(ucm, signal.c_str(), G_CALLBACK(on_lang), wording);
    (void)webkit_user_content_manager_register_script_message_handler(ucm, kLangHandler);

    g_signal_connect(view, "script-dialog", G_CALLBACK(on_script_dialog), wording);
}

}  // namespace sonvar
