/*
 * Maps a command name to its body through a constant table and delivers the outcome to the page.
 * Each entry is a captureless lambda that takes what its command needs from the handle and reads
 * any arguments, so all bodies share one signature. Argument refusals and body errors arrive as
 * the same error type, and a single place at the end turns the reply into resolve or reject.
 * Nothing is queued here: lookup, reading and body run inside the one call.
 */
#include "app/commands/invoke_handler.h"

#include <array>
#include <utility>

#include "app/commands/arguments.h"
#include "app/commands/history_commands.h"
#include "app/commands/mic_commands.h"
#include "app/commands/model_commands.h"
#include "app/commands/settings_commands.h"
#include "app/hotkey/hotkey.h"
#include "app/shell/app_services.h"
#include "app/state/app_state.h"

namespace sonvar {

namespace {

using Body = CommandReply (*)(const AppHandlePtr&, const CommandArguments&);

// The body is a plain function pointer, so a table lambda cannot capture: whatever it needs must
// come through its two parameters.
struct Command {
    std::string_view name;
    Body body;
};

// Runs `body` with the argument when it could be read; otherwise the reader's refusal.
template <typename T, typename F>
CommandReply with_arg(CommandArguments::Read<T> argument, F&& body) {
    // Returning here keeps a body from running on a bad argument. A good value is passed on as an
    // rvalue, so a body can take it by value without a copy or by const reference.
    if (!argument) return std::unexpected(std::move(argument.error()));
    return std::forward<F>(body)(std::move(*argument));
}

// Adapts a result that carries no value: success becomes the JSON text null, and an error text
// passes through unchanged.
CommandReply reply_void(std::expected<void, std::string> result) {
    if (!result) return std::unexpected(std::move(result.error()));
    return reply_null();
}

// Arguments are read in the order each command takes them; the handle and the state are always
// there (the shell registers the state before the first page loads).
constexpr std::array<Command, 22> COMMANDS{{
    {"get_settings", [](const AppHandlePtr& app, const CommandArguments&) { return get_settings(app->state()); }},
    {"set_settings",
     [](const AppHandlePtr& app, const CommandArguments& args) {
         return with_arg(args.settings("settings"),
                         [&](CoreSettings s) { return set_settings(*app, app->state(), std::move(s)); });
     }},
    {"set_hotkey",
     [](const AppHandlePtr& app, const CommandArguments& args) {
         return with_arg(args.string("hotkey"), [&](const std::string& h) { return reply_void(set_hotkey(*app, h)); });
     }},
    {"list_models", [](const AppHandlePtr&, const CommandArguments&) { return list_models(); }},
    {"model_ready", [](const AppHandlePtr& app, const CommandArguments&) { return model_ready(app->state()); }},
    {"model_downloaded",
     [](const AppHandlePtr& app, const CommandArguments& args) {
         return with_arg(args.string("modelId"),
                         [&](const std::string& id) { return model_downloaded(app->state(), id); });
     }},
    {"download_model",
     [](const AppHandlePtr& app, const CommandArguments& args) {
         return with_arg(args.string("modelId"),
                         [&](const std::string& id) { return download_model(app, app->state(), id); });
     }},
    {"list_microphones", [](const AppHandlePtr& app, const CommandArguments&) { return list_microphones(*app); }},
    {"start_mic_test",
     [](const AppHandlePtr& app, const CommandArguments& args) {
         // A missing or null device is no refusal: the body gets an empty optional. A value of
         // another kind, such as 3, is refused.
         return with_arg(args.optional_string("device"),
                         [&](std::optional<std::string> device) { return start_mic_test(app, std::move(device)); });
     }},
    {"stop_mic_test", [](const AppHandlePtr&, const CommandArguments&) { return stop_mic_test(); }},
    {"request_mic_permission",
     [](const AppHandlePtr& app, const CommandArguments&) { return request_mic_permission(*app); }},
    {"accessibility_granted",
     [](const AppHandlePtr& app, const CommandArguments&) { return accessibility_granted(*app); }},
    {"open_accessibility_settings",
     [](const AppHandlePtr&, const CommandArguments&) { return open_accessibility_settings(); }},
    {"has_api_key",
     [](const AppHandlePtr& app, const CommandArguments& args) {
         return with_arg(args.string("provider"),
                         [&](const std::string& p) { return has_api_key(app->services().keyring, p); });
     }},
    {"set_api_key",
     [](const AppHandlePtr& app, const CommandArguments& args) {
         // The nesting fixes the order: with both arguments bad, the refusal names provider, and
         // key is not read. Both strings stay alive during the store, because the inner call runs
         // inside the outer one.
         return with_arg(args.string("provider"), [&](const std::string& p) {
             return with_arg(args.string("key"),
                             [&](const std::string& k) { return set_api_key(app->services().keyring, p, k); });
         });
     }},
    {"delete_api_key",
     [](const AppHandlePtr& app, const CommandArguments& args) {
         return with_arg(args.string("provider"),
                         [&](const std::string& p) { return delete_api_key(app->services().keyring, p); });
     }},
    {"history_list",
     [](const AppHandlePtr& app, const CommandArguments& args) {
         return with_arg(args.u32("limit"), [&](std::uint32_t limit) { return history_list(app->state(), limit); });
     }},
    {"history_delete",
     [](const AppHandlePtr& app, const CommandArguments& args) {
         // Ids are signed, so -1 gets through to the store, whereas the same number as a limit is
         // refused.
         return with_arg(args.i64("id"), [&](std::int64_t id) { return history_delete(app->state(), id); });
     }},
    {"history_clear", [](const AppHandlePtr& app, const CommandArguments&) { return history_clear(app->state()); }},
    {"build_version", [](const AppHandlePtr&, const CommandArguments&) { return build_version(); }},
    {"show_hud", [](const AppHandlePtr& app, const CommandArguments&) { return show_hud(app); }},
    {"hide_hud", [](const AppHandlePtr& app, const CommandArguments&) { return hide_hud(app); }},
}};

}  // namespace

bool invoke_handler(const AppHandlePtr& app, Invocation& invocation) {
    const Command* command = nullptr;
    for (const auto& c : COMMANDS) {
        if (c.name == invocation.command) {
            command = &c;
            break;
        }
    }
    // Leaves before the responder is touched, so the caller still holds it unanswered and can
    // reject the call itself.
    if (command == nullptr) return false;

    // The reader only refers to the name and the arguments. Both last through the body call: one
    // lies in the constant table, the other in the caller's invocation.
    const CommandArguments arguments(command->name, invocation.arguments);
    auto reply = command->body(app, arguments);
    if (reply) {
        invocation.responder.resolve(std::move(*reply));
    } else {
        invocation.responder.reject(std::move(reply.error()));
    }
    return true;
}

}  // namespace sonvar
