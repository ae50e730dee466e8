// CoreSettings: the user's settings record, its defaults and its JSON form (the settings file
// and the `settings` value the pages exchange). A plain value: it validates nothing.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace sonvar {

enum class InsertMode { Paste, Type };
enum class SttMode { Local, Cloud };

struct CoreSettings {
    std::string model_id;
    std::string language;
    InsertMode insert_mode = InsertMode::Paste;
    bool history_enabled = true;
    SttMode stt_mode = SttMode::Local;
    std::string cloud_stt_provider;
    bool enhance_enabled = false;
    std::string enhance_provider;
    bool launch_at_login = false;
    std::optional<std::string> mic_device;
    std::string hotkey;

    friend bool operator==(const CoreSettings&, const CoreSettings&) = default;
};

[[nodiscard]] CoreSettings core_settings_default();
[[nodiscard]] std::string default_hotkey();

[[nodiscard]] std::string_view insert_mode_name(InsertMode mode);  // "Paste" / "Type"
[[nodiscard]] std::string_view stt_mode_name(SttMode mode);        // "local" / "cloud"

// Two-space indented, one member per line, no newline after the closing brace.
[[nodiscard]] std::string write_settings_pretty(const CoreSettings& settings);
// No whitespace at all.
[[nodiscard]] std::string write_settings_compact(const CoreSettings& settings);

// Reader errors are texts: callers only log them or hand them to the page. Errors in text
// input end in " at line L column C".
[[nodiscard]] std::expected<CoreSettings, std::string> read_settings_text(std::string_view text);
[[nodiscard]] std::expected<CoreSettings, std::string> read_settings_value(const nlohmann::json& value);

// A text as a JSON string literal: only '"', '\\' and controls below U+0020 are escaped;
// everything else, non-ASCII included, is written as it is.
void append_json_string(std::string& out, std::string_view text);

}  // namespace sonvar
