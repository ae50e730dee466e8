/*
 * Turns members of a call's JSON object into typed values or complete rejection texts. Each typed
 * reader starts with the same lookup, which settles whether there is an object at all, then
 * applies its own rules on absence, kind, range and encoding. Errors travel as the unexpected side
 * of the result, and one function gives them a common prefix. The readers change neither the
 * payload nor any state, so they can be called in any order.
 */
#include "app/commands/arguments.h"

#include <limits>

#include <fmt/format.h>

#include "core/utf8.h"

namespace sonvar {

namespace {

// What a refused value was, briefly: a string's text is never echoed (it may be huge).
std::string describe(const nlohmann::json& value) {
    // Numbers are dumped in full, so a refused limit of -1 reads "found -1". dump() must not be
    // reached for strings: it throws on ill-formed UTF-8.
    switch (value.type()) {
        case nlohmann::json::value_t::null: return "null";
        case nlohmann::json::value_t::boolean: return value.get<bool>() ? "true" : "false";
        case nlohmann::json::value_t::number_integer:
        case nlohmann::json::value_t::number_unsigned:
        case nlohmann::json::value_t::number_float: return value.dump();
        case nlohmann::json::value_t::string: return "a string";
        case nlohmann::json::value_t::array: return "an array";
        case nlohmann::json::value_t::object: return "an object";
        case nlohmann::json::value_t::binary: return "binary data";
        case nlohmann::json::value_t::discarded: break;
    }
    return "nothing";
}

// JSON text is UTF-8; a value holding other bytes (which no page can send) would come back out in
// replies and in settings.json, where it would make the whole file unreadable.
bool texts_are_utf8(const CoreSettings& s) {
    // Pointers keep the loop from copying the strings. A text field added to CoreSettings has to
    // be listed here too, or it goes unchecked.
    for (const std::string* text : {&s.model_id, &s.language, &s.cloud_stt_provider, &s.enhance_provider, &s.hotkey}) {
        if (!is_valid_utf8(*text)) return false;
    }
    return !s.mic_device || is_valid_utf8(*s.mic_device);
}

constexpr std::string_view NOT_UTF8 = "found a string that is not valid UTF-8";

}  // namespace

std::string CommandArguments::refusal(std::string_view key, std::string_view why) const {
    return fmt::format("invalid args '{}' for command '{}': {}", key, command_, why);
}

std::string CommandArguments::missing(std::string_view key) const {
    return refusal(key, fmt::format("missing required key {}", key));
}

// Has three outcomes: an error, a null pointer for an absent key, or a pointer into the caller's
// JSON. Callers must rule out the first two before they dereference, and the pointer lasts only as
// long as the arguments do.
CommandArguments::Read<const nlohmann::json*> CommandArguments::member(std::string_view key) const {
    const auto* object = std::get_if<nlohmann::json>(&arguments_);
    if (object == nullptr) {
        return std::unexpected(
            refusal(key, fmt::format("expected a JSON object with the key {}, found a raw byte payload", key)));
    }
    if (!object->is_object()) {
        return std::unexpected(
            refusal(key, fmt::format("expected a JSON object with the key {}, found {}", key, describe(*object))));
    }
    const auto it = object->find(key);
    return it == object->end() ? nullptr : &*it;
}

CommandArguments::Read<std::string> CommandArguments::string(std::string_view key) const {
    auto value = member(key);
    if (!value) return std::unexpected(std::move(value.error()));
    if (*value == nullptr) return std::unexpected(missing(key));
    if (!(*value)->is_string()) {
        return std::unexpected(refusal(key, fmt::format("expected a string, found {}", describe(**value))));
    }
    const auto& text = (*value)->get_ref<const std::string&>();
    if (!is_valid_utf8(text)) return std::unexpected(refusal(key, fmt::format("expected a string, {}", NOT_UTF8)));
    return text;
}

CommandArguments::Read<std::optional<std::string>> CommandArguments::optional_string(std::string_view key) const {
    auto value = member(key);
    if (!value) return std::unexpected(std::move(value.error()));
    // A JSON null is a valid pointer to a null value, so both tests are needed, the pointer test
    // first.
    if (*value == nullptr || (*value)->is_null()) return std::optional<std::string>();
    if (!(*value)->is_string()) {
        return std::unexpected(refusal(key, fmt::format("expected a string or null, found {}", describe(**value))));
    }
    const auto& text = (*value)->get_ref<const std::string&>();
    if (!is_valid_utf8(text))
        return std::unexpected(refusal(key, fmt::format("expected a string or null, {}", NOT_UTF8)));
    return std::optional<std::string>(text);
}

CommandArguments::Read<std::uint32_t> CommandArguments::u32(std::string_view key) const {
    auto value = member(key);
    if (!value) return std::unexpected(std::move(value.error()));
    if (*value == nullptr) return std::unexpected(missing(key));
    const nlohmann::json& v = **value;
    constexpr auto top = std::numeric_limits<std::uint32_t>::max();
    // nlohmann's parser stores non-negative integers as unsigned, so 50 passes here, while
    // 4294967296 falls through to the refusal. The comparison is made in 64 bits, before the
    // narrowing cast could cut that value to 0.
    if (v.is_number_unsigned() && v.get<std::uint64_t>() <= top)
        return static_cast<std::uint32_t>(v.get<std::uint64_t>());
    // Covers signed values, which JSON built in code from an int can hold. is_number_integer() is
    // also true for unsigned ones, hence the exclusion. -1 fails the sign test; 1.0 is a float and
    // matches neither branch.
    if (v.is_number_integer() && !v.is_number_unsigned() && v.get<std::int64_t>() >= 0 &&
        v.get<std::int64_t>() <= std::int64_t{top}) {
        return static_cast<std::uint32_t>(v.get<std::int64_t>());
    }
    return std::unexpected(refusal(key, fmt::format("expected a whole number from 0 to {}, found {}", top, describe(v))));
}

CommandArguments::Read<std::int64_t> CommandArguments::i64(std::string_view key) const {
    auto value = member(key);
    if (!value) return std::unexpected(std::move(value.error()));
    if (*value == nullptr) return std::unexpected(missing(key));
    const nlohmann::json& v = **value;
    if (v.is_number_unsigned()) {
        // Above 9223372036854775807 the cast would wrap to a negative number, so
        // 9223372036854775808 is refused. Negative input takes the other branch, where the stored
        // type already guarantees the range.
        if (v.get<std::uint64_t>() <= std::uint64_t{std::numeric_limits<std::int64_t>::max()}) {
            return static_cast<std::int64_t>(v.get<std::uint64_t>());
        }
    } else if (v.is_number_integer()) {
        return v.get<std::int64_t>();
    }
    return std::unexpected(refusal(key, fmt::format("expected a signed 64-bit whole number, found {}", describe(v))));
}

CommandArguments::Read<CoreSettings> CommandArguments::settings(std::string_view key) const {
    auto value = member(key);
    if (!value) return std::unexpected(std::move(value.error()));
    if (*value == nullptr) return std::unexpected(missing(key));
    auto record = read_settings_value(**value);
    if (!record) return std::unexpected(refusal(key, record.error()));
    if (!texts_are_utf8(*record)) return std::unexpected(refusal(key, NOT_UTF8));
    return std::move(*record);
}

}  // namespace sonvar
