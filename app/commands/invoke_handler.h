// The one entry of the application's commands: the shell hands every page call that is not one of
// its own built-in commands to invoke_handler, on the GTK main thread.
//
//   Invocation call{"get_settings", nlohmann::json::object(), "main", std::move(responder)};
//   if (!invoke_handler(app, call)) call.responder.reject("command get_settings not found");
//
// Names match exactly (case-sensitive). The arguments are read in the order the command takes them;
// a missing or ill-typed one is refused with a text naming the command and the key, and the body
// does not run. Bodies run on the calling thread and return quickly; long work (a download, the
// microphone test) goes to a thread of its own and reports through events.
#pragma once

#include "app/commands/invocation.h"
#include "app/shell/app_handle.h"

namespace sonvar {

// True when `invocation.command` is one of the 22 application commands: the responder has then
// been answered, with the command's compact JSON reply or its error text. False for any other
// name, and the responder is left untouched.
[[nodiscard]] bool invoke_handler(const AppHandlePtr& app, Invocation& invocation);

}  // namespace sonvar
