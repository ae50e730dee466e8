#include "app/shell/command_router.h"

#include <glib.h>
#include <webkit2/webkit2.h>

#include <string_view>
#include <utility>

#include "app/shell/asset_server.h"
#include "app/shell/builtin_commands.h"
#include "core/unique_c_ptr.h"

namespace sonvar {
namespace {

// A page message larger than this is refused before it is parsed.
constexpr std::size_t kMaxMessageBytes = 16U << 20U;

using json = nlohmann::json;

struct PendingReply {
    WebKitScriptMessageReply* reply;
    JSCContext* js;
    InvokeResponder::Answer answer;
};

void finish_reply(PendingReply* p) {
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
InvokeResponder make_responder(WebKitScriptMessageReply* reply, JSCContext* js, std::thread::id main) {
    webkit_script_message_reply_ref(reply);
    g_object_ref(js);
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

}  // namespace

void CommandRouter::route(const std::string& label, WebKitWebView* view, PageListeners& listeners, JSCValue* value,
                          WebKitScriptMessageReply* reply) {
    InvokeResponder responder = make_responder(reply, jsc_value_get_context(value), main_thread_);
    // The page must be one of ours.
    const bool local = is_local_uri(webkit_web_view_get_uri(view));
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
        builtins_.run(label, listeners, cmd, args, responder, local);
        return;
    }
    Invocation invocation{
        .command = cmd, .arguments = std::move(args), .window_label = label, .responder = std::move(responder)};
    if (!invoke_handler_ || !invoke_handler_(invocation)) {
        invocation.responder.reject("command " + cmd + " not found");
    }
}

}  // namespace sonvar
