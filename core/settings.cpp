#include "core/settings.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace sonvar {

CoreSettings core_settings_default() {
    return CoreSettings{
        .model_id = "large-v3-turbo-q5_0",
        .language = "es",
        .insert_mode = InsertMode::Paste,
        .history_enabled = true,
        .stt_mode = SttMode::Local,
        .cloud_stt_provider = "openai",
        .enhance_enabled = false,
        .enhance_provider = "openai",
        .launch_at_login = false,
        .mic_device = std::nullopt,
        .hotkey = default_hotkey(),
    };
}

std::string default_hotkey() { return "Alt+Space"; }

std::string_view insert_mode_name(InsertMode mode) { return mode == InsertMode::Paste ? "Paste" : "Type"; }
std::string_view stt_mode_name(SttMode mode) { return mode == SttMode::Local ? "local" : "cloud"; }

void append_json_string(std::string& out, std::string_view text) {
    out += '"';
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (u < 0x20) {
                    std::array<char, 8> buf{};
                    std::snprintf(buf.data(), buf.size(), "\\u%04x", static_cast<unsigned>(u));
                    out += buf.data();
                } else {
                    out += c;
                }
        }
    }
    out += '"';
}

// ---------------------------------------------------------------------------------------------
// Writing

namespace {

std::string write_settings(const CoreSettings& s, bool pretty) {
    std::string out;
    out.reserve(320);
    bool first = true;
    auto member = [&](std::string_view name) {
        if (!first) {
            out += ',';
        }
        first = false;
        if (pretty) {
            out += "\n  ";
        }
        append_json_string(out, name);
        out += pretty ? ": " : ":";
    };
    auto text = [&](std::string_view name, std::string_view value) {
        member(name);
        append_json_string(out, value);
    };
    auto boolean = [&](std::string_view name, bool value) {
        member(name);
        out += value ? "true" : "false";
    };

    out += '{';
    text("model_id", s.model_id);
    text("language", s.language);
    text("insert_mode", insert_mode_name(s.insert_mode));
    boolean("history_enabled", s.history_enabled);
    text("stt_mode", stt_mode_name(s.stt_mode));
    text("cloud_stt_provider", s.cloud_stt_provider);
    boolean("enhance_enabled", s.enhance_enabled);
    text("enhance_provider", s.enhance_provider);
    boolean("launch_at_login", s.launch_at_login);
    member("mic_device");
    if (s.mic_device) {
        append_json_string(out, *s.mic_device);
    } else {
        out += "null";
    }
    text("hotkey", s.hotkey);
    if (pretty) {
        out += '\n';
    }
    out += '}';
    return out;
}

}  // namespace

std::string write_settings_pretty(const CoreSettings& settings) { return write_settings(settings, true); }
std::string write_settings_compact(const CoreSettings& settings) { return write_settings(settings, false); }

// ---------------------------------------------------------------------------------------------
// Reading
//
// One SAX handler serves both inputs: nlohmann's parser drives it for text (so repeated members
// are seen, which a parsed value can no longer show), and a walk over the tree drives it for an
// already parsed value. It fills the record as events arrive and stops at the first error.

namespace {

constexpr std::size_t kFieldCount = 11;
constexpr std::array<std::string_view, kFieldCount> kFieldNames{
    "model_id",        "language",         "insert_mode",     "history_enabled", "stt_mode", "cloud_stt_provider",
    "enhance_enabled", "enhance_provider", "launch_at_login", "mic_device",      "hotkey",
};
enum Field : std::size_t {
    kModelId,
    kLanguage,
    kInsertMode,
    kHistoryEnabled,
    kSttMode,
    kCloudSttProvider,
    kEnhanceEnabled,
    kEnhanceProvider,
    kLaunchAtLogin,
    kMicDevice,
    kHotkey,
};

std::string quoted_for_message(std::string_view s) {
    std::string out;
    append_json_string(out, s);
    return out;
}

class SettingsHandler : public nlohmann::json_sax<nlohmann::json> {
public:
    using number_integer_t = nlohmann::json::number_integer_t;
    using number_unsigned_t = nlohmann::json::number_unsigned_t;
    using number_float_t = nlohmann::json::number_float_t;
    using string_t = nlohmann::json::string_t;
    using binary_t = nlohmann::json::binary_t;

    bool null() override { return scalar("null", Scalar::Null); }
    bool boolean(bool val) override {
        bool_value_ = val;
        return scalar(fmt::format("boolean `{}`", val), Scalar::Bool);
    }
    bool number_integer(number_integer_t val) override { return number(fmt::format("integer `{}`", val)); }
    bool number_unsigned(number_unsigned_t val) override { return number(fmt::format("integer `{}`", val)); }
    bool number_float(number_float_t val, const string_t& /*raw*/) override {
        return number(fmt::format("floating point `{}`", val));
    }
    bool binary(binary_t& /*val*/) override { return scalar("byte array", Scalar::Other); }
    bool string(string_t& val) override {
        string_value_ = &val;
        const bool ok = scalar(fmt::format("string {}", quoted_for_message(val)), Scalar::String);
        string_value_ = nullptr;
        return ok;
    }

    bool start_object(std::size_t /*elements*/) override { return open(Container::Object); }
    bool start_array(std::size_t /*elements*/) override { return open(Container::Array); }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }

    bool key(string_t& val) override {
        if (skip_depth_ > 0) {
            return true;
        }
        if (depth_ == 1) {
            current_ = std::nullopt;
            for (std::size_t i = 0; i < kFieldCount; ++i) {
                if (val == kFieldNames[i]) {
                    if (seen_[i]) {
                        return fail(fmt::format("duplicate field `{}`", val));
                    }
                    seen_[i] = true;
                    current_ = i;
                }
            }
            if (!current_) {
                skip_next_value_ = true;
            }
            return true;
        }
        // depth 2: the one member of an enum's object form, {"Type": null}.
        if (enum_tag_seen_) {
            return fail("invalid type: map, expected unit variant");
        }
        enum_tag_seen_ = true;
        awaiting_enum_unit_ = true;
        return accept_enum_text(val);
    }

    bool parse_error(std::size_t position, const std::string& /*last_token*/,
                     const nlohmann::detail::exception& ex) override {
        error_offset_ = position;
        std::string what = ex.what();
        // Drop nlohmann's "[json.exception.parse_error.101] " and its own position text: the
        // caller appends a uniform "at line L column C".
        if (const auto close_bracket = what.find("] "); close_bracket != std::string::npos) {
            what.erase(0, close_bracket + 2);
        }
        if (const auto colon = what.find(": "); what.starts_with("parse error") && colon != std::string::npos) {
            what.erase(0, colon + 2);
        }
        error_ = what;
        return false;
    }

    // Called after a complete top-level value: turns the filled fields into the record.
    [[nodiscard]] CoreSettings finish() {
        CoreSettings s = core_settings_default();
        if (seen_[kModelId]) s.model_id = std::move(texts_[kModelId]);
        if (seen_[kLanguage]) s.language = std::move(texts_[kLanguage]);
        if (seen_[kInsertMode]) s.insert_mode = insert_mode_;
        if (seen_[kHistoryEnabled]) s.history_enabled = bools_[kHistoryEnabled];
        if (seen_[kSttMode]) s.stt_mode = stt_mode_;
        if (seen_[kCloudSttProvider]) s.cloud_stt_provider = std::move(texts_[kCloudSttProvider]);
        if (seen_[kEnhanceEnabled]) s.enhance_enabled = bools_[kEnhanceEnabled];
        if (seen_[kEnhanceProvider]) s.enhance_provider = std::move(texts_[kEnhanceProvider]);
        if (seen_[kLaunchAtLogin]) s.launch_at_login = bools_[kLaunchAtLogin];
        if (seen_[kMicDevice]) s.mic_device = mic_device_;
        s.hotkey = seen_[kHotkey] ? std::move(texts_[kHotkey]) : default_hotkey();
        return s;
    }

    [[nodiscard]] bool failed() const { return !error_.empty(); }
    [[nodiscard]] const std::string& error() const { return error_; }
    // For semantic errors the position is where the parser stood; set by the text reader.
    [[nodiscard]] std::size_t error_offset() const { return error_offset_; }
    const char* const* cursor = nullptr;
    const char* begin = nullptr;

private:
    enum class Scalar { Null, Bool, String, Other };
    enum class Container { Object, Array };

    bool fail(std::string message) {
        error_ = std::move(message);
        if (cursor != nullptr) {
            error_offset_ = static_cast<std::size_t>(*cursor - begin) - lookahead_;
        }
        return false;
    }

    // The lexer knows a number has ended only after reading the character behind it.
    bool number(const std::string& got) {
        lookahead_ = 1;
        const bool ok = scalar(got, Scalar::Other);
        lookahead_ = 0;
        return ok;
    }

    // Top level: must be an object or an array. Depth 1: a field's value (or a skipped one).
    // Depth 2 inside an enum's object form: the tag's unit value.
    bool open(Container kind) {
        if (skip_depth_ > 0) {
            ++skip_depth_;
            return true;
        }
        if (depth_ == 0) {
            top_ = kind;
            depth_ = 1;
            return true;
        }
        if (depth_ == 1) {
            if (!begin_value()) {
                return true;  // unknown member: skip the whole value
            }
            if (failed()) {
                return false;
            }
            const std::size_t field = *current_;
            if (kind == Container::Object && (field == kInsertMode || field == kSttMode)) {
                depth_ = 2;
                enum_tag_seen_ = false;
                awaiting_enum_unit_ = false;
                return true;
            }
            return fail(fmt::format("invalid type: {}, expected {}", kind == Container::Object ? "map" : "sequence",
                                    expectation(field)));
        }
        // depth 2: the enum tag's value must be null, not a container.
        return fail(fmt::format("invalid type: {}, expected unit", kind == Container::Object ? "map" : "sequence"));
    }

    bool close() {
        if (skip_depth_ > 0) {
            --skip_depth_;
            if (skip_depth_ == 0) {
                after_value();
            }
            return true;
        }
        if (depth_ == 2) {
            if (!enum_tag_seen_) {
                return fail("invalid value: empty map, expected enum with one variant");
            }
            depth_ = 1;
            after_value();
            return true;
        }
        depth_ = 0;
        return true;
    }

    // At depth 1, a new value begins: decides which field it fills, or that it is skipped.
    // Returns false when the value is to be skipped.
    bool begin_value() {
        if (top_ == Container::Array) {
            if (index_ >= kFieldCount) {
                fail(fmt::format("invalid length {}, expected struct CoreSettings with {} elements", index_ + 1,
                                 kFieldCount));
                return true;
            }
            current_ = index_;
            seen_[index_] = true;
            return true;
        }
        if (skip_next_value_) {
            skip_next_value_ = false;
            skip_depth_ = 1;
            return false;
        }
        return true;
    }

    void after_value() {
        if (top_ == Container::Array) {
            ++index_;
        }
    }

    bool scalar(const std::string& got, Scalar kind) {
        if (skip_depth_ > 0) {
            return true;
        }
        if (depth_ == 0) {
            return fail(fmt::format("invalid type: {}, expected struct CoreSettings", got));
        }
        if (depth_ == 2) {
            if (!awaiting_enum_unit_ || kind != Scalar::Null) {
                return fail(fmt::format("invalid type: {}, expected unit", got));
            }
            awaiting_enum_unit_ = false;
            return true;
        }
        if (top_ == Container::Object && skip_next_value_) {
            skip_next_value_ = false;
            return true;
        }
        begin_value();
        if (failed()) {
            return false;
        }
        const std::size_t field = *current_;
        const bool ok = assign(field, got, kind);
        after_value();
        return ok;
    }

    static std::string expectation(std::size_t field) {
        switch (field) {
            case kInsertMode:
            case kSttMode: return "enum";
            case kHistoryEnabled:
            case kEnhanceEnabled:
            case kLaunchAtLogin: return "a boolean";
            case kMicDevice: return "option";
            default: return "a string";
        }
    }

    bool accept_enum_text(std::string_view text) {
        if (*current_ == kInsertMode) {
            if (text == "Paste" || text == "Type") {
                insert_mode_ = text == "Paste" ? InsertMode::Paste : InsertMode::Type;
                return true;
            }
            return fail(fmt::format("unknown variant `{}`, expected `Paste` or `Type`", text));
        }
        if (text == "local" || text == "cloud") {
            stt_mode_ = text == "local" ? SttMode::Local : SttMode::Cloud;
            return true;
        }
        return fail(fmt::format("unknown variant `{}`, expected `local` or `cloud`", text));
    }

    bool assign(std::size_t field, const std::string& got, Scalar kind) {
        switch (field) {
            case kInsertMode:
            case kSttMode:
                if (kind != Scalar::String) {
                    return fail(fmt::format("invalid type: {}, expected enum", got));
                }
                return accept_enum_text(*string_value_);
            case kHistoryEnabled:
            case kEnhanceEnabled:
            case kLaunchAtLogin:
                if (kind != Scalar::Bool) {
                    return fail(fmt::format("invalid type: {}, expected a boolean", got));
                }
                bools_[field] = bool_value_;
                return true;
            case kMicDevice:
                if (kind == Scalar::Null) {
                    mic_device_ = std::nullopt;
                    return true;
                }
                if (kind != Scalar::String) {
                    return fail(fmt::format("invalid type: {}, expected a string", got));
                }
                mic_device_ = *string_value_;
                return true;
            default:
                if (kind != Scalar::String) {
                    return fail(fmt::format("invalid type: {}, expected a string", got));
                }
                texts_[field] = *string_value_;
                return true;
        }
    }

    int depth_ = 0;
    int skip_depth_ = 0;
    bool skip_next_value_ = false;
    Container top_ = Container::Object;
    std::size_t index_ = 0;
    std::optional<std::size_t> current_;
    bool enum_tag_seen_ = false;
    bool awaiting_enum_unit_ = false;

    std::array<bool, kFieldCount> seen_{};
    std::array<std::string, kFieldCount> texts_{};
    std::array<bool, kFieldCount> bools_{};
    InsertMode insert_mode_ = InsertMode::Paste;
    SttMode stt_mode_ = SttMode::Local;
    std::optional<std::string> mic_device_;

    bool bool_value_ = false;
    string_t* string_value_ = nullptr;

    std::string error_;
    std::size_t error_offset_ = 0;
    std::size_t lookahead_ = 0;
};

// A char iterator that publishes how far the parser has read, so that errors found by the
// handler (not by the parser) can still be placed at a line and column.
class TrackingIterator {
public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    TrackingIterator() = default;
    TrackingIterator(const char* p, const char** published) : p_(p), published_(published) {}

    reference operator*() const { return *p_; }
    TrackingIterator& operator++() {
        ++p_;
        if (published_ != nullptr) {
            *published_ = p_;
        }
        return *this;
    }
    TrackingIterator operator++(int) {
        TrackingIterator old = *this;
        ++*this;
        return old;
    }
    friend bool operator==(const TrackingIterator& a, const TrackingIterator& b) { return a.p_ == b.p_; }

private:
    const char* p_ = nullptr;
    const char** published_ = nullptr;
};

std::string with_position(std::string message, std::string_view text, std::size_t offset) {
    std::size_t line = 1;
    std::size_t column = 0;
    for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
        if (text[i] == '\n') {
            ++line;
            column = 0;
        } else {
            ++column;
        }
    }
    return fmt::format("{} at line {} column {}", message, line, column);
}

// Replays a parsed value as SAX events, depth first with a stack of its own: a page may send a
// value nested a million levels deep, which a recursive walk would pay for with the thread's stack.
bool replay(const nlohmann::json& root, SettingsHandler& h) {
    using nlohmann::json;
    struct Open {
        const json* container;
        json::const_iterator next;
    };
    std::vector<Open> open;
    // Sends a scalar, or the start of a container that the loop below then walks.
    const auto enter = [&](const json& v) -> bool {
        switch (v.type()) {
            case json::value_t::null: return h.null();
            case json::value_t::boolean: return h.boolean(v.get<bool>());
            case json::value_t::number_integer: return h.number_integer(v.get<json::number_integer_t>());
            case json::value_t::number_unsigned: return h.number_unsigned(v.get<json::number_unsigned_t>());
            case json::value_t::number_float: return h.number_float(v.get<double>(), {});
            case json::value_t::string: {
                std::string s = v.get<std::string>();
                return h.string(s);
            }
            case json::value_t::binary: {
                auto b = v.get_binary();
                return h.binary(b);
            }
            case json::value_t::array:
                if (!h.start_array(v.size())) return false;
                open.push_back({&v, v.cbegin()});
                return true;
            case json::value_t::object:
                if (!h.start_object(v.size())) return false;
                open.push_back({&v, v.cbegin()});
                return true;
            case json::value_t::discarded: return h.null();
        }
        return false;
    };
    if (!enter(root)) return false;
    while (!open.empty()) {
        Open& top = open.back();
        if (top.next == top.container->cend()) {
            const bool object = top.container->is_object();
            open.pop_back();
            if (!(object ? h.end_object() : h.end_array())) return false;
            continue;
        }
        const auto it = top.next++;
        if (top.container->is_object()) {
            std::string key = it.key();
            if (!h.key(key)) return false;
        }
        if (!enter(*it)) return false;  // may grow `open`: `top` is not used after this
    }
    return true;
}

}  // namespace

std::expected<CoreSettings, std::string> read_settings_text(std::string_view text) {
    // nlohmann skips a UTF-8 byte-order mark silently; a settings file starting with one is not
    // JSON text, so it is refused before the parser sees it.
    if (text.starts_with("\xEF\xBB\xBF")) {
        return std::unexpected(with_position("expected value", text, 0));
    }
    SettingsHandler handler;
    const char* published = text.data();
    handler.cursor = &published;
    handler.begin = text.data();
    const char* end = text.data() + text.size();
    const bool ok = nlohmann::json::sax_parse(TrackingIterator(text.data(), &published), TrackingIterator(end, nullptr),
                                              &handler, nlohmann::json::input_format_t::json, true, false);
    if (!ok || handler.failed()) {
        return std::unexpected(with_position(handler.error(), text, handler.error_offset()));
    }
    // nlohmann's lexer takes a NUL byte for the end of the input. A NUL inside a value is an
    // error already, so one left after a complete value trails it, with whatever follows.
    if (const auto nul = text.find('\0'); nul != std::string_view::npos) {
        return std::unexpected(with_position("trailing characters", text, nul));
    }
    return handler.finish();
}

std::expected<CoreSettings, std::string> read_settings_value(const nlohmann::json& value) {
    SettingsHandler handler;
    if (!replay(value, handler) || handler.failed()) {
        return std::unexpected(handler.error());
    }
    return handler.finish();
}

}  // namespace sonvar
