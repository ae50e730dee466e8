#include "core/settings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>

#include <nlohmann/json.hpp>

namespace sonvar {
namespace {

using ::testing::HasSubstr;

constexpr const char* kDefaultPretty = R"({
  "model_id": "large-v3-turbo-q5_0",
  "language": "es",
  "insert_mode": "Paste",
  "history_enabled": true,
  "stt_mode": "local",
  "cloud_stt_provider": "openai",
  "enhance_enabled": false,
  "enhance_provider": "openai",
  "launch_at_login": false,
  "mic_device": null,
  "hotkey": "Alt+Space"
})";

TEST(SettingsWrite, DefaultRecordIsTheSettingsFileSampleByteForByte) {
    EXPECT_EQ(write_settings_pretty(core_settings_default()), kDefaultPretty);
    EXPECT_EQ(write_settings_compact(core_settings_default()),
              R"({"model_id":"large-v3-turbo-q5_0","language":"es","insert_mode":"Paste","history_enabled":true,)"
              R"("stt_mode":"local","cloud_stt_provider":"openai","enhance_enabled":false,"enhance_provider":"openai",)"
              R"("launch_at_login":false,"mic_device":null,"hotkey":"Alt+Space"})");
    EXPECT_EQ(default_hotkey(), core_settings_default().hotkey);
}

TEST(SettingsWrite, EscapesOnlyQuotesBackslashesAndControls) {
    CoreSettings s = core_settings_default();
    s.model_id = std::string("a\"b\\c\b\f\n\r\t\x01\x1f\x7f é 東京 😀", 28);
    s.model_id = "a\"b\\c\b\f\n\r\t\x01\x1f\x7f é 東京 😀";
    s.mic_device = "";
    s.insert_mode = InsertMode::Type;
    s.stt_mode = SttMode::Cloud;
    const std::string out = write_settings_compact(s);
    EXPECT_THAT(out, HasSubstr(R"("model_id":"a\"b\\c\b\f\n\r\t\u0001\u001f)"
                               "\x7f é 東京 😀\""));
    EXPECT_THAT(out, HasSubstr(R"("insert_mode":"Type")"));
    EXPECT_THAT(out, HasSubstr(R"("stt_mode":"cloud")"));
    EXPECT_THAT(out, HasSubstr(R"("mic_device":"")"));
}

// Records with hostile texts in every text field: quotes, backslashes, every control character,
// non-ASCII of 2, 3 and 4 bytes; `mic_device` none, empty or text.
CoreSettings random_record(std::mt19937& rng) {
    static const std::vector<std::string> kPieces = {
        "\"",    "\\",   "\n",   "\r", "\t",     "\b",     "\f", std::string(1, '\0'),
        "\x01",  "\x1f", "\x7f", "/",  "a",      "Z",      " ",  "é",
        "Ñandú", "—",    "東京", "😀",  "\u00a0", "\u2028", "{",  "}",
        ":",     ",",    "null",
    };
    auto text = [&] {
        std::string t;
        const auto n = std::uniform_int_distribution<int>(0, 12)(rng);
        for (int i = 0; i < n; ++i) {
            t += kPieces[std::uniform_int_distribution<std::size_t>(0, kPieces.size() - 1)(rng)];
        }
        return t;
    };
    auto flag = [&] { return std::bernoulli_distribution(0.5)(rng); };
    CoreSettings s;
    s.model_id = text();
    s.language = text();
    s.insert_mode = flag() ? InsertMode::Paste : InsertMode::Type;
    s.history_enabled = flag();
    s.stt_mode = flag() ? SttMode::Local : SttMode::Cloud;
    s.cloud_stt_provider = text();
    s.enhance_enabled = flag();
    s.enhance_provider = text();
    s.launch_at_login = flag();
    switch (std::uniform_int_distribution<int>(0, 2)(rng)) {
        case 0: s.mic_device = std::nullopt; break;
        case 1: s.mic_device = ""; break;
        default: s.mic_device = text();
    }
    s.hotkey = text();
    return s;
}

TEST(SettingsRoundTrip, GeneratedRecordsSurviveBothForms) {
    std::mt19937 rng(20261216);
    for (int i = 0; i < 500; ++i) {
        const CoreSettings s = random_record(rng);
        for (const bool pretty : {true, false}) {
            const std::string text = pretty ? write_settings_pretty(s) : write_settings_compact(s);
            const auto back = read_settings_text(text);
            ASSERT_TRUE(back.has_value()) << back.error() << "\n" << text;
            ASSERT_EQ(*back, s) << text;
            // A parsed value reads the same as the text.
            const auto from_value = read_settings_value(nlohmann::json::parse(text));
            ASSERT_TRUE(from_value.has_value()) << from_value.error();
            ASSERT_EQ(*from_value, s);
        }
    }
}

CoreSettings defaults_with(auto change) {
    CoreSettings s = core_settings_default();
    change(s);
    return s;
}

struct ReadCase {
    const char* name;
    std::string text;
    std::optional<CoreSettings> expected;  // none: an error
    std::string error_part = {};           // expected inside the error text
};

std::vector<ReadCase> read_cases() {
    const CoreSettings d = core_settings_default();
    return {
        {"pretty_default", kDefaultPretty, d},
        {"empty_object", "{}", d},
        {"empty_array", "[]", d},
        {"blanks_around", " \t\r\n{ } \n", d},
        {"only_hotkey", R"({"hotkey":"Control+Shift+Space"})",
         defaults_with([](CoreSettings& s) { s.hotkey = "Control+Shift+Space"; })},
        {"members_in_any_order", R"({"hotkey":"F5","model_id":"small-q8_0","history_enabled":false})",
         defaults_with([](CoreSettings& s) {
             s.hotkey = "F5";
             s.model_id = "small-q8_0";
             s.history_enabled = false;
         })},
        {"array_of_two", R"(["small-q8_0","en"])", defaults_with([](CoreSettings& s) {
             s.model_id = "small-q8_0";
             s.language = "en";
         })},
        {"array_of_eleven", R"(["m","l","Type",false,"cloud","groq",true,"anthropic",true,"Mic","F5"])",
         CoreSettings{"m", "l", InsertMode::Type, false, SttMode::Cloud, "groq", true, "anthropic", true, "Mic", "F5"}},
        {"array_of_twelve", R"(["m","l","Type",false,"cloud","groq",true,"anthropic",true,"Mic","F5","x"])",
         std::nullopt, "invalid length 12"},
        {"array_with_enum_object", R"(["m","l",{"Type":null}])", defaults_with([](CoreSettings& s) {
             s.model_id = "m";
             s.language = "l";
             s.insert_mode = InsertMode::Type;
         })},
        {"insert_mode_lower_case", R"({"insert_mode":"paste"})", std::nullopt,
         "unknown variant `paste`, expected `Paste` or `Type`"},
        {"insert_mode_upper_case", R"({"insert_mode":"TYPE"})", std::nullopt, "unknown variant `TYPE`"},
        {"insert_mode_object_form", R"({"insert_mode":{"Type":null}})",
         defaults_with([](CoreSettings& s) { s.insert_mode = InsertMode::Type; })},
        {"stt_mode_object_form", R"({"stt_mode":{"cloud":null}})",
         defaults_with([](CoreSettings& s) { s.stt_mode = SttMode::Cloud; })},
        {"stt_mode_wrong_case", R"({"stt_mode":"Cloud"})", std::nullopt, "expected `local` or `cloud`"},
        {"enum_object_with_value", R"({"insert_mode":{"Type":1}})", std::nullopt, "invalid type: integer `1`"},
        {"enum_object_two_members", R"({"insert_mode":{"Type":null,"Paste":null}})", std::nullopt, "invalid type"},
        {"enum_object_empty", R"({"insert_mode":{}})", std::nullopt, "invalid value"},
        {"enum_object_unknown", R"({"stt_mode":{"remote":null}})", std::nullopt, "unknown variant `remote`"},
        {"enum_number", R"({"insert_mode":1})", std::nullopt, "invalid type: integer `1`, expected enum"},
        {"model_id_null", R"({"model_id":null})", std::nullopt, "invalid type: null, expected a string"},
        {"model_id_number", R"({"model_id":3})", std::nullopt, "invalid type: integer `3`, expected a string"},
        {"language_array", R"({"language":["es"]})", std::nullopt, "invalid type: sequence, expected a string"},
        {"hotkey_object", R"({"hotkey":{}})", std::nullopt, "invalid type: map, expected a string"},
        {"boolean_as_string", R"({"history_enabled":"true"})", std::nullopt, "expected a boolean"},
        {"boolean_as_number", R"({"launch_at_login":0})", std::nullopt, "expected a boolean"},
        {"mic_device_null", R"({"mic_device":null})", d},
        {"mic_device_empty", R"({"mic_device":""})", defaults_with([](CoreSettings& s) { s.mic_device = ""; })},
        {"mic_device_number", R"({"mic_device":7})", std::nullopt, "invalid type: integer `7`"},
        {"duplicate_model_id", R"({"model_id":"a",
"model_id":"b"})",
         std::nullopt, "duplicate field `model_id` at line 2"},
        {"duplicate_unknown_is_fine", R"({"x":1,"x":2})", d},
        {"unknown_members_any_json",
         R"({"extra":[1,{"a":[null,true,"s"]},-2.5e3],"obj":{"model_id":5},"s":"x","n":null})", d},
        {"unknown_member_malformed", R"({"extra":[1,}]})", std::nullopt, "line 1"},
        {"unknown_member_bad_literal", R"({"extra":tru})", std::nullopt, "line 1"},
        {"trailing_comma", R"({"model_id":"a",})", std::nullopt, "line 1"},
        {"trailing_comma_array", R"(["a",])", std::nullopt, "line 1"},
        {"trailing_characters", R"({} x)", std::nullopt, "line 1 column"},
        {"trailing_second_value", "{}\n{}", std::nullopt, "line 2"},
        {"nul_then_junk", std::string("{\"language\":\"en\"}\0junk", 22), std::nullopt,
         "trailing characters at line 1 column 17"},
        {"nul_then_blank", std::string("{}\n\0", 4), std::nullopt, "trailing characters at line 2 column 0"},
        {"nul_inside_a_string", std::string("{\"language\":\"e\0n\"}", 18), std::nullopt, "line 1"},
        // Deeper than any call stack would take by recursion, in a member that is skipped.
        {"deep_unknown_member", "{\"extra\":" + std::string(200'000, '[') + std::string(200'000, ']') + "}", d},
        {"deep_value_in_a_field", "{\"language\":" + std::string(200'000, '[') + std::string(200'000, ']') + "}",
         std::nullopt, "invalid type: sequence, expected a string"},
        {"empty_text", "", std::nullopt, "line 1"},
        {"blank_text", " \n\t ", std::nullopt, "line 2"},
        {"byte_order_mark", "\xEF\xBB\xBF{}", std::nullopt, "line 1 column 0"},
        {"top_level_string", R"("settings")", std::nullopt, "expected struct CoreSettings"},
        {"top_level_null", "null", std::nullopt, "invalid type: null, expected struct CoreSettings"},
        {"top_level_number", "42", std::nullopt, "expected struct CoreSettings"},
        {"top_level_bool", "true", std::nullopt, "expected struct CoreSettings"},
        {"unknown_model_kept", R"({"model_id":"no-such-model","enhance_provider":"nadie"})",
         defaults_with([](CoreSettings& s) {
             s.model_id = "no-such-model";
             s.enhance_provider = "nadie";
         })},
        {"invalid_utf8_in_string", "{\"language\":\"\xC3\x28\"}", std::nullopt, "line 1"},
        {"escapes_decoded", R"({"language":"\u00e9\n\ud83d\ude00"})",
         defaults_with([](CoreSettings& s) { s.language = "é\n😀"; })},
    };
}

TEST(SettingsRead, TableOfCases) {
    for (const ReadCase& c : read_cases()) {
        SCOPED_TRACE(c.name);
        const auto got = read_settings_text(c.text);
        if (c.expected) {
            ASSERT_TRUE(got.has_value()) << got.error();
            EXPECT_EQ(*got, *c.expected);
        } else {
            ASSERT_FALSE(got.has_value()) << "read without error";
            EXPECT_THAT(got.error(), HasSubstr(c.error_part));
            EXPECT_THAT(got.error(), HasSubstr(" at line "));
        }

        // The same rules hold for an already parsed value, wherever the text is one (a parsed
        // value cannot hold a repeated member).
        const auto parsed = nlohmann::json::parse(c.text, nullptr, false);
        const std::string name = c.name;
        // nlohmann's own parser skips a byte-order mark and stops at a NUL; only text must refuse them.
        if (parsed.is_discarded() || name.starts_with("duplicate") || name == "byte_order_mark" ||
            name.starts_with("nul_")) {
            continue;
        }
        const auto from_value = read_settings_value(parsed);
        if (c.expected) {
            ASSERT_TRUE(from_value.has_value()) << from_value.error();
            EXPECT_EQ(*from_value, *c.expected);
        } else {
            ASSERT_FALSE(from_value.has_value());
            EXPECT_THAT(from_value.error(), HasSubstr(c.error_part.substr(0, c.error_part.find(" at line"))));
        }
    }
}

TEST(SettingsRead, ErrorPositionPointsAtTheProblem) {
    const auto got = read_settings_text("{\n  \"model_id\": \"a\",\n  \"language\": 5\n}");
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), "invalid type: integer `5`, expected a string at line 3 column 15");
}

}  // namespace
}  // namespace sonvar
