// Reads a command's arguments out of the invocation's JSON object, each under its key, with the
// types commands take. A failure is the whole rejection text, naming the command and the key:
//   invalid args 'limit' for command 'history_list': expected a whole number from 0 to 4294967295, found -1
// Members under other keys are ignored.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "app/commands/invocation.h"
#include "core/settings.h"

namespace sonvar {

class CommandArguments {
public:
    template <typename T>
    using Read = std::expected<T, std::string>;

    // Both must outlive the reader.
    CommandArguments(std::string_view command, const InvokeArguments& arguments)
        : command_(command), arguments_(arguments) {}

    // A JSON string; null and every other kind are refused, and so is a string that is not UTF-8.
    [[nodiscard]] Read<std::string> string(std::string_view key) const;
    // A JSON string or null; a missing key is null too.
    [[nodiscard]] Read<std::optional<std::string>> optional_string(std::string_view key) const;
    // A JSON whole number from 0 to 4294967295 (not 1.0: numbers written with a fraction or an
    // exponent are refused, as the pages never send them).
    [[nodiscard]] Read<std::uint32_t> u32(std::string_view key) const;
    // A JSON whole number in the signed 64-bit range.
    [[nodiscard]] Read<std::int64_t> i64(std::string_view key) const;
    // The settings record's JSON form, read by its own reader (whose message the refusal carries).
    [[nodiscard]] Read<CoreSettings> settings(std::string_view key) const;

private:
    // The member under `key`; none when absent. Fails for a raw byte payload or a non-object.
    [[nodiscard]] Read<const nlohmann::json*> member(std::string_view key) const;
    [[nodiscard]] std::string refusal(std::string_view key, std::string_view why) const;
    [[nodiscard]] std::string missing(std::string_view key) const;

    std::string_view command_;
    const InvokeArguments& arguments_;
};

}  // namespace sonvar
