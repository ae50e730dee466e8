// The shell's built-in commands as pages call them ("plugin:<module>|<command>"), under the
// access list: the event commands are served; the launch-at-login and shortcut modules, driven
// by the native side, are refused to pages.
//
// Main thread only.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "app/commands/invocation.h"

namespace sonvar {

class CommandAccessList;
class EventHub;
class PageListeners;

class BuiltinCommands {
public:
    // A page's "emit": where events from pages go, with the payload as JSON text. Unset:
    // straight to every page.
    using EmitHook = std::function<void(std::string_view event, std::string_view payload_json)>;

    // The access list and the hub must outlive the commands.
    BuiltinCommands(const CommandAccessList& access, EventHub& hub) : access_(access), hub_(hub) {}
    BuiltinCommands(const BuiltinCommands&) = delete;
    BuiltinCommands& operator=(const BuiltinCommands&) = delete;

    void set_emit_hook(EmitHook hook) { emit_hook_ = std::move(hook); }

    // Runs `command` for the page in the window `label`, whose listeners are `listeners`;
    // `local_page`: the page is one of the packed ones. Answers through `responder`.
    void run(const std::string& label, PageListeners& listeners, const std::string& command, const nlohmann::json& args,
             InvokeResponder& responder, bool local_page);

private:
    const CommandAccessList& access_;
    EventHub& hub_;
    EmitHook emit_hook_;
};

}  // namespace sonvar
