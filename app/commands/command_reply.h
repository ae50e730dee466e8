// What a command body answers: its reply as compact JSON text, or the error text the page receives
// as the rejection reason.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace sonvar {

using CommandReply = std::expected<std::string, std::string>;

inline constexpr std::string_view JSON_NULL = "null";

[[nodiscard]] inline CommandReply reply_null() { return std::string(JSON_NULL); }
[[nodiscard]] inline CommandReply reply_bool(bool value) { return std::string(value ? "true" : "false"); }

inline constexpr std::string_view COMMANDS_LOG_TARGET = "sonvar_voice_lib::commands";

}  // namespace sonvar
