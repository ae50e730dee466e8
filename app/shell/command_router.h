// The receiving end of the pages' IPC channel (one script message handler with reply): a
// page's message checked and parsed, then routed to the shell's built-in commands or to the
// application's. The answer goes back through the message's reply, from any thread.
//
// Main thread only, but for the answers.
#pragma once

#include <functional>
#include <string>
#include <thread>

#include "app/commands/invocation.h"

using WebKitWebView = struct _WebKitWebView;
using WebKitScriptMessageReply = struct _WebKitScriptMessageReply;
using JSCValue = struct _JSCValue;

namespace sonvar {

class BuiltinCommands;
class PageListeners;

class CommandRouter {
public:
    // Application commands: true when handled (the invocation was answered or will be).
    using InvokeHandler = std::function<bool(Invocation&)>;

    // The built-in commands must outlive the router.
    explicit CommandRouter(BuiltinCommands& builtins) : builtins_(builtins) {}
    CommandRouter(const CommandRouter&) = delete;
    CommandRouter& operator=(const CommandRouter&) = delete;

    void set_invoke_handler(InvokeHandler handler) { invoke_handler_ = std::move(handler); }

    // One message from the page in `view`, the window `label` whose listeners are `listeners`.
    // The caller is the view the message arrived on, never what the message says.
    void route(const std::string& label, WebKitWebView* view, PageListeners& listeners, JSCValue* message,
               WebKitScriptMessageReply* reply);

private:
    BuiltinCommands& builtins_;
    InvokeHandler invoke_handler_;
    std::thread::id main_thread_ = std::this_thread::get_id();
};

}  // namespace sonvar
