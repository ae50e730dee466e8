#include "app/shell/builtin_commands.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <optional>

#include "app/shell/event_hub.h"
#include "app_config/app_context.h"

namespace sonvar {
namespace {

using json = nlohmann::json;

bool valid_event_name(std::string_view name) {
    if (name.empty() || name.size() > 256) return false;
    return std::ranges::all_of(name, [](char c) {
        return (std::isalnum(static_cast<unsigned char>(c)) != 0) || c == '-' || c == '/' || c == ':' || c == '_';
    });
}

}  // namespace

void BuiltinCommands::run(const std::string& label, PageListeners& listeners, const std::string& cmd, const json& args,
                          InvokeResponder& responder, bool local) {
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
    if (!access_.allows(cmd, label, local)) {
        responder.reject(cmd + " not allowed on window " + label);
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
    const std::string payload =
        (args.contains("payload") ? args["payload"] : json(nullptr)).dump(-1, ' ', false, json::error_handler_t::replace);
    if (cmd == "plugin:event|listen") {
        const auto event = event_arg();
        if (!event) return;
        const auto handler = uint_arg("handler", UINT32_MAX);
        if (!handler) return;
        const auto added = hub_.listen(listeners, *event, static_cast<std::uint32_t>(*handler));
        if (!added) {
            responder.reject(added.error());
            return;
        }
        responder.resolve(json(added->event_id).dump());
        // A page that subscribes after the state changed (started late, or opened while a
        // dictation runs) would otherwise show a stale state until the next change.
        hub_.replay_state(listeners, *event, *added);
    } else if (cmd == "plugin:event|unlisten") {
        const auto event = event_arg();
        if (!event) return;
        const auto id = uint_arg("eventId", UINT64_MAX);
        if (!id) return;
        hub_.unlisten(listeners, *event, *id);
        responder.resolve("null");
    } else if (cmd == "plugin:event|emit") {
        const auto event = event_arg();
        if (!event) return;
        responder.resolve("null");
        if (emit_hook_) {
            emit_hook_(*event, payload);
        } else {
            hub_.deliver(*event, payload, std::nullopt);
        }
    } else if (cmd == "plugin:event|emit_to") {
        const auto target = string_arg("target");
        if (!target) return;
        const auto event = event_arg();
        if (!event) return;
        responder.resolve("null");
        hub_.deliver(*event, payload, *target);
    } else {
        // The launch-at-login and shortcut modules are driven by the native side: even if the
        // access list granted them, pages are refused, in words other than the list's own.
        responder.reject(cmd + " is not served to pages");
    }
}

}  // namespace sonvar
