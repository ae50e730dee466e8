// The dispatcher and the commands that need no sound server or keyring, through invoke_handler
// with a real AppState, a real history database and the XDG autostart service. The binary runs
// with PULSE_SERVER and the session bus pointed at nothing, so no call reaches a real service.
#include "app/commands/invoke_handler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <future>
#include <limits>
#include <thread>

#include "app/commands/json_reply.h"
#include "app/commands/model_commands.h"
#include "tests/app/commands/commands_fixture.h"

namespace sonvar {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using json = nlohmann::json;
using namespace std::chrono_literals;

// Calls commands by name through the fixture's call() and compares the reply: first whether the
// name was handled, then the exact JSON or error text. Side effects are read back from the
// settings file, the autostart entry, the live state, the history store and the log. The cases go
// from name matching and argument refusal through settings, models and history to the HUD and
// accessibility commands. SetSettings extends the fixture with a stored record that differs from
// the defaults, so a lost or partial write shows. The JSON number and string writers are tested
// directly, without a fixture, after the history cases.
class InvokeHandler : public test::CommandsTest {};

// ---------------------------------------------------------------------------------------------
// Dispatch by name

TEST_F(InvokeHandler, OnlyTheExactNamesAreHandledAndOthersLeaveTheResponderAlone) {
    // The match is on the full byte string: case, outer spaces, a trailing newline or a missing
    // letter make another name. The explicit length 14 keeps the NUL and the x after the 12
    // characters of get_settings; without it the string would end at the NUL and be a handled
    // name.
    const std::vector<std::string> not_ours = {"Get_settings",        "GET_SETTINGS",
                                               "get_settings ",       " get_settings",
                                               "get_setting",         "",
                                               "plugin:event|listen", std::string("get_settings\0x", 14),
                                               "hide_hud\n"};
    for (const auto& name : not_ours) {
        const auto result = call(name);
        EXPECT_FALSE(result.handled) << name;
        EXPECT_FALSE(result.answer.has_value()) << name;
    }
    // Called without arguments on a fresh fixture, these must succeed as well as be handled, so
    // none of them may require a key.
    for (const auto* name : {"get_settings", "list_models", "model_ready", "stop_mic_test", "build_version", "show_hud",
                             "hide_hud", "history_clear", "accessibility_granted"}) {
        const auto result = call(name);
        EXPECT_TRUE(result.handled) << name;
        EXPECT_TRUE(result.ok()) << name << ": " << result.error();
    }
}

TEST_F(InvokeHandler, BuildVersionIsTheFixedLabel) {
    EXPECT_EQ(call("build_version").value(), R"("ver. 2007262325")");
    // A command that reads a key refuses a raw byte payload; build_version reads no argument, so
    // the payload makes no difference.
    EXPECT_EQ(call("build_version", std::vector<std::uint8_t>{1, 2, 3}).value(), R"("ver. 2007262325")");
}

// ---------------------------------------------------------------------------------------------
// Argument reading: every refusal names the command and the key, and the body does not run.

struct Refusal {
    const char* command;
    // Holds either JSON or raw bytes. The loop moves it into the call, so a row serves one call.
    InvokeArguments arguments;
    // The key the error must name: the one that is missing or ill-typed, not another one in the
    // same call that was read well.
    const char* key;
};

TEST_F(InvokeHandler, IllTypedArgumentsAreRefusedBeforeTheBodyRuns) {
    // One MiB of text in a well-typed provider, sent beside an ill-typed key. The error must name
    // the key and stay under 300 characters, so the long value may not end up in it.
    const std::string huge(1 << 20, 'x');
    // The range cases sit one past the limit: 4294967296 is 2^32 and 9223372036854775808 is 2^63.
    // The value 1.0 is refused although it is whole, because it is held as a floating-point
    // number. Key names are case-sensitive, so modelid counts as missing. Strings with \xff, a
    // lone \xc3 or the encoded surrogate \xed\xa0\x80 are not UTF-8 and are refused like a wrong
    // type.
    std::vector<Refusal> cases = {
        {"history_list", json{{"limit", -1}}, "limit"},
        {"history_list", json{{"limit", 1.5}}, "limit"},
        {"history_list", json{{"limit", 1.0}}, "limit"},
        {"history_list", json{{"limit", 4294967296ULL}}, "limit"},
        {"history_list", json{{"limit", "10"}}, "limit"},
        {"history_list", json{{"limit", nullptr}}, "limit"},
        {"history_list", json::object(), "limit"},
        {"history_list", json::array({10}), "limit"},
        {"history_list", std::vector<std::uint8_t>{'{', '}'}, "limit"},
        {"history_delete", json{{"id", 9223372036854775808ULL}}, "id"},
        {"history_delete", json{{"id", 2.5}}, "id"},
        {"history_delete", json{{"id", true}}, "id"},
        {"download_model", json{{"modelId", nullptr}}, "modelId"},
        {"download_model", json{{"modelId", 7}}, "modelId"},
        {"download_model", json{{"modelid", "small-q8_0"}}, "modelId"},
        {"model_downloaded", json{{"modelId", json::array({"small-q8_0"})}}, "modelId"},
        {"set_hotkey", json{{"hotkey", nullptr}}, "hotkey"},
        {"start_mic_test", json{{"device", 3}}, "device"},
        {"start_mic_test", json{{"device", json::object()}}, "device"},
        {"start_mic_test", std::vector<std::uint8_t>{}, "device"},
        {"has_api_key", json{{"provider", false}}, "provider"},
        {"set_api_key", json{{"key", "k"}}, "provider"},
        {"set_api_key", json{{"provider", "groq"}}, "key"},
        {"set_api_key", json{{"provider", huge}, {"key", 1}}, "key"},
        {"delete_api_key", json("groq"), "provider"},
        {"set_settings", json::object(), "settings"},
        {"set_settings", json{{"settings", nullptr}}, "settings"},
        {"set_settings", json{{"settings", "{}"}}, "settings"},
        {"set_settings", json{{"settings", {{"insert_mode", "paste"}}}}, "settings"},
        {"set_settings", json{{"settings", {{"history_enabled", 0}}}}, "settings"},
        {"set_settings", std::vector<std::uint8_t>{0xff}, "settings"},
        {"set_settings", json{{"settings", {{"language", "es\xff"}}}}, "settings"},
        {"set_settings", json{{"settings", {{"mic_device", "\xc3"}}}}, "settings"},
        {"download_model", json{{"modelId", "small-q8_0\xff"}}, "modelId"},
        {"start_mic_test", json{{"device", "\xed\xa0\x80"}}, "device"},
    };
    const auto settings_before = test::read_file(settings_file());
    for (auto& c : cases) {
        // Built before the arguments are moved away below. By default dump throws on text that is
        // not UTF-8, so bad bytes are replaced, and the cut at 80 bytes keeps the one MiB row out
        // of a failure message.
        const std::string shown =
            std::holds_alternative<json>(c.arguments)
                ? std::get<json>(c.arguments).dump(-1, ' ', false, json::error_handler_t::replace).substr(0, 80)
                : std::string("<bytes>");
        const auto result = call(c.command, std::move(c.arguments));
        ASSERT_TRUE(result.handled) << c.command;
        EXPECT_THAT(result.error(), StartsWith(fmt::format("invalid args '{}' for command '{}': ", c.key, c.command)))
            << c.command << " " << shown;
        EXPECT_LT(result.error().size(), 300U) << "a refused value is not echoed";
    }
    // These are the traces a body would have left: a rewritten settings file, a login entry, a
    // running download or an emitted event. One check after the loop covers the whole table, and a
    // failure here does not tell which row caused it.
    EXPECT_EQ(test::read_file(settings_file()), settings_before);
    EXPECT_FALSE(std::filesystem::exists(autostart_entry()));
    EXPECT_FALSE(DOWNLOADING.load());
    EXPECT_TRUE(app_->events().empty());
}

TEST_F(InvokeHandler, RefusalsCarryTheReadersMessage) {
    // Pins the wording after the prefix, which the table above leaves open: a number out of range
    // or with a fraction is shown beside the accepted range, while a missing key, a byte payload
    // and an unknown enum name have texts of their own.
    EXPECT_EQ(
        call("history_list", json{{"limit", -1}}).error(),
        "invalid args 'limit' for command 'history_list': expected a whole number from 0 to 4294967295, found -1");
    EXPECT_EQ(
        call("history_list", json{{"limit", 1.5}}).error(),
        "invalid args 'limit' for command 'history_list': expected a whole number from 0 to 4294967295, found 1.5");
    EXPECT_EQ(call("download_model", json::object()).error(),
              "invalid args 'modelId' for command 'download_model': missing required key modelId");
    EXPECT_EQ(call("download_model", std::vector<std::uint8_t>{1}).error(),
              "invalid args 'modelId' for command 'download_model': expected a JSON object with the key modelId, "
              "found a raw byte payload");
    EXPECT_EQ(
        call("set_settings", json{{"settings", {{"insert_mode", "paste"}}}}).error(),
        "invalid args 'settings' for command 'set_settings': unknown variant `paste`, expected `Paste` or `Type`");
}

TEST_F(InvokeHandler, IntegerArgumentsTakeTheirWholeRange) {
    // The largest accepted limit, one below the value refused above. The history is empty, so the
    // answer is an empty array, and the next call shows that extra keys are ignored.
    EXPECT_EQ(call("history_list", json{{"limit", 4294967295U}}).value(), "[]");
    EXPECT_EQ(call("history_list", json{{"limit", 0}, {"other", "ignored"}}).value(), "[]");
    // Deleting an id that matches no row succeeds, so both ends of the signed 64-bit range can be
    // sent without preparing rows.
    EXPECT_EQ(call("history_delete", json{{"id", std::numeric_limits<std::int64_t>::min()}}).value(), "null");
    EXPECT_EQ(call("history_delete", json{{"id", std::numeric_limits<std::int64_t>::max()}}).value(), "null");
    // An empty string is well typed: it passes the reader and simply names no model.
    EXPECT_EQ(call("model_downloaded", json{{"modelId", ""}}).value(), "false");
}

// ---------------------------------------------------------------------------------------------
// get_settings / set_settings

// The state before each set_settings case: a stored shortcut of the user's own, the history
// switched off, the login item on, and a settings.json that says so.
class SetSettings : public InvokeHandler {
protected:
    void SetUp() override {
        InvokeHandler::SetUp();
        // Written straight into the live state, because set_settings keeps the stored shortcut and
        // would drop one sent to it.
        state_->settings.with([](CoreSettings& s) { s.hotkey = "Control+Shift+KeyD"; });
        json before = json::parse(write_settings_compact(core_settings_default()));
        // These three fields are set away from their defaults (the q5_0 model, true and false), so
        // a test can tell a record that was kept from one that was reset.
        before["model_id"] = "large-v3-turbo-q8_0";
        before["history_enabled"] = false;
        before["launch_at_login"] = true;
        // Going through the command makes the file, the login entry and the history switch agree.
        // A fatal failure in SetUp keeps the test body from running on a half-made state.
        ASSERT_EQ(call("set_settings", json{{"settings", before}}).value(), "null");
        ASSERT_TRUE(std::filesystem::exists(autostart_entry()));
        ASSERT_FALSE(history_enabled());
        // Read after the call above has written both files; comparing bytes later also catches a
        // rewrite with other content that would parse to similar settings.
        settings_bytes_ = test::read_file(settings_file());
        entry_bytes_ = test::read_file(autostart_entry());
    }

    std::string settings_bytes_;
    std::string entry_bytes_;
};

TEST_F(SetSettings, AnUnknownModelChangesNothing) {
    // Near misses of a catalogue id, an id outside the catalogue and an empty one. Ids are neither
    // trimmed nor case-folded, and the error repeats them unchanged.
    for (const auto* id : {"small-q8_0 ", "Small-q8_0", "tiny", " small-q8_0", ""}) {
        json sent = json::parse(write_settings_compact(core_settings_default()));
        sent["model_id"] = id;
        // Each of these differs from the stored value: history goes from false to true, the login
        // item from true to false, the language from es to en. Applying part of the record before
        // the model is checked would therefore show in one of the checks below.
        sent["history_enabled"] = true;
        sent["launch_at_login"] = false;
        sent["language"] = "en";
        const auto result = call("set_settings", json{{"settings", sent}});
        EXPECT_EQ(result.error(), fmt::format("modelo desconocido: {}", id));
        EXPECT_EQ(test::read_file(settings_file()), settings_bytes_) << id;
        EXPECT_EQ(test::read_file(autostart_entry()), entry_bytes_) << id;
        EXPECT_FALSE(history_enabled()) << id;
        EXPECT_EQ(state_->clone_settings().language, "es") << id;
    }
}

TEST_F(SetSettings, AcceptedRecordsReplaceEverythingButTheShortcut) {
    CoreSettings full = core_settings_default();
    full.model_id = "small-q8_0";
    full.language = "en";
    full.insert_mode = InsertMode::Type;
    full.history_enabled = true;
    full.stt_mode = SttMode::Cloud;
    full.cloud_stt_provider = "groq";
    full.enhance_enabled = true;
    full.enhance_provider = "anthropic";
    full.launch_at_login = true;
    full.mic_device = "Virtual Headset";
    // Not the stored shortcut, so the comparison below notices if the record's own one gets
    // through.
    full.hotkey = "Control+Shift+Space";

    struct Case {
        const char* name;
        json settings;
        CoreSettings expected;  // before the stored shortcut is put back
    };
    // Missing fields take the defaults, not the current values: the empty object turns the
    // large-v3-turbo-q8_0 of SetUp back into the default model and switches its login item off.
    CoreSettings defaults = core_settings_default();
    // The cases share one state and run in order, so the login item goes from on in SetUp to off,
    // on, on and off. The array form lists 11 values in the field order get_settings writes: the
    // fourth, false, is history_enabled, and the last, F5, is a shortcut that gets dropped.
    const std::vector<Case> cases = {
        {"empty object", json::object(), defaults},
        {"full record", json::parse(write_settings_compact(full)), full},
        {"same again", json::parse(write_settings_compact(full)), full},
        {"array form",
         json::array({"small-q8_0", "es", "Paste", false, "local", "openai", false, "openai", false, nullptr, "F5"}),
         [] {
             CoreSettings s = core_settings_default();
             s.model_id = "small-q8_0";
             s.history_enabled = false;
             return s;
         }()},
    };
    for (const auto& c : cases) {
        CoreSettings expected = c.expected;
        // The stored shortcut wins over whatever the record brings: the default one for the empty
        // object, Control+Shift+Space for the full record and F5 for the array.
        expected.hotkey = "Control+Shift+KeyD";
        // The file is written again on every call, even with the same record.
        std::filesystem::remove(settings_file());

        const auto result = call("set_settings", json{{"settings", c.settings}});
        ASSERT_EQ(result.value(), "null") << c.name;
        EXPECT_EQ(state_->clone_settings(), expected) << c.name;
        // The file holds the pretty form and get_settings answers the compact form of the same
        // record, so both are compared as text.
        EXPECT_EQ(test::read_file(settings_file()), write_settings_pretty(expected)) << c.name;
        EXPECT_EQ(history_enabled(), expected.history_enabled) << c.name;
        EXPECT_EQ(std::filesystem::exists(autostart_entry()), expected.launch_at_login) << c.name;
        EXPECT_EQ(call("get_settings").value(), write_settings_compact(expected)) << c.name;
    }
}

// A change the file cannot keep would be gone at the next start: the command answers the save's
// error and the live settings stay as the file holds them.
TEST_F(SetSettings, AFailedSaveIsAnsweredAndLeavesTheLiveSettings) {
    std::filesystem::remove(settings_file());
    std::filesystem::create_directory(settings_file());  // the rename over it fails
    json sent = json::parse(write_settings_compact(core_settings_default()));
    // Differs from the stored es, so the live language below tells a rejected change from an
    // applied one.
    sent["language"] = "en";
    const auto answer = call("set_settings", json{{"settings", sent}});
    ASSERT_TRUE(answer.handled);
    EXPECT_FALSE(answer.ok());
    // The tail is the system's text for EISDIR, which rename gives when a plain file is to replace
    // a directory.
    EXPECT_THAT(answer.error(), HasSubstr("no se pudieron guardar los ajustes: Is a directory"));
    EXPECT_EQ(state_->clone_settings().language, "es");
    EXPECT_THAT(log_.text(), HasSubstr("ERROR"));
}

TEST_F(InvokeHandler, SetSettingsWithoutALoginServiceStillSaves) {
    // With a null service the command has to skip the login step and still store the flag as it
    // was sent.
    services_.launch_at_login = nullptr;
    json sent = json::parse(write_settings_compact(core_settings_default()));
    sent["launch_at_login"] = true;
    EXPECT_EQ(call("set_settings", json{{"settings", sent}}).value(), "null");
    EXPECT_TRUE(state_->clone_settings().launch_at_login);
}

// A login-item service that checks, from another thread, that no lock of the state is held while
// it is called.
class LockProbingLogin final : public LaunchAtLogin {
public:
    explicit LockProbingLogin(AppState& state) : state_(state) {}
    // Enabling and disabling both probe, since the flag in the record decides which one is called.
    // The query below answers without probing and so does not count.
    std::expected<void, std::string> enable() override { return probe(); }
    std::expected<void, std::string> disable() override { return probe(); }
    std::expected<bool, std::string> is_enabled() override { return false; }
    // A lock held through the whole wait leaves free_calls behind calls, so the two must match at
    // the end.
    int calls = 0;
    int free_calls = 0;

private:
    std::expected<void, std::string> probe() {
        ++calls;
        // Detached, so that a lock held by the caller makes the probe fail instead of hang.
        auto taken = std::make_shared<std::promise<void>>();
        auto both = taken->get_future();
        // The lambda owns a share of the promise, because after a timed-out wait the thread can
        // still be running when this function has returned. It takes and releases the two locks in
        // turn, so the promise is set once both could be had.
        std::thread([this, taken] {
            state_.settings.with([](CoreSettings&) {});
            state_.history.with([](HistoryStore&) {});
            taken->set_value();
        }).detach();
        // Ten seconds is the limit for a held lock, not a usual delay: with both locks free the
        // future is ready as soon as the thread has run.
        if (both.wait_for(10s) == std::future_status::ready) ++free_calls;
        return std::unexpected(std::string("el servicio falla"));  // ignored by set_settings
    }
    // Borrowed, so the state has to outlive this object and the threads it starts.
    AppState& state_;
};

TEST_F(InvokeHandler, SetSettingsCallsTheLoginServiceEveryTimeWithNoLockHeld) {
    LockProbingLogin login(*state_);
    services_.launch_at_login = &login;
    // The default record has the login item off, so both calls reach disable(). The second sends
    // the same record and the service is still called, which means no comparison with the old
    // value cuts it short. The error from probe() does not change the null reply.
    const json sent = json::parse(write_settings_compact(core_settings_default()));
    EXPECT_EQ(call("set_settings", json{{"settings", sent}}).value(), "null");
    EXPECT_EQ(call("set_settings", json{{"settings", sent}}).value(), "null");
    EXPECT_EQ(login.calls, 2);
    EXPECT_EQ(login.free_calls, 2);
    // The probe lives on this test's stack, so the fixture gets its own service back before that
    // pointer would dangle.
    services_.launch_at_login = &autostart_;
}

TEST_F(InvokeHandler, GetSettingsIsTheCompactRecord) {
    // Compared as text, which also pins the field order, the absence of spaces and the null for an
    // unset microphone.
    EXPECT_EQ(call("get_settings").value(),
              R"({"model_id":"large-v3-turbo-q5_0","language":"es","insert_mode":"Paste","history_enabled":true,)"
              R"("stt_mode":"local","cloud_stt_provider":"openai","enhance_enabled":false,"enhance_provider":"openai",)"
              R"("launch_at_login":false,"mic_device":null,"hotkey":"Alt+Space"})");
}

// ---------------------------------------------------------------------------------------------
// Models

TEST_F(InvokeHandler, ListModelsIsTheCatalogueInOrder) {
    const auto text = call("list_models").value();
    // The delimiter j is needed because the name ends in a closing parenthesis followed by a
    // quote, which would end a plain raw string.
    EXPECT_THAT(text, StartsWith(R"j([{"id":"large-v3-turbo-q5_0","display_name":"Turbo (recomendado)",)j"
                                 R"j("file_name":"ggml-large-v3-turbo-q5_0.bin","size_mb":574,"min_ram_gb":16,)j"
                                 R"j("sha256":"394221709cd5ad1f40c46e6031ca61bce88931e6e088c188294c6d5a55ffa7e2"},)j"));
    // The prefix above pins the key order of the first entry, which parsing loses because this
    // JSON type sorts its keys. The other entries are compared by value.
    const auto models = json::parse(text);
    ASSERT_EQ(models.size(), 3U);
    EXPECT_EQ(models[1]["display_name"], "Turbo — máxima calidad");
    EXPECT_EQ(models[2]["id"], "small-q8_0");
    EXPECT_EQ(models[2]["display_name"], "Compacto (equipos con poca RAM)");
    EXPECT_EQ((std::vector<int>{models[0]["size_mb"], models[1]["size_mb"], models[2]["size_mb"]}),
              (std::vector<int>{574, 874, 264}));
    EXPECT_EQ((std::vector<int>{models[0]["min_ram_gb"], models[1]["min_ram_gb"], models[2]["min_ram_gb"]}),
              (std::vector<int>{16, 16, 8}));
}

TEST_F(InvokeHandler, ModelPresenceLooksAtTheFilesOnly) {
    const auto models = data_ / "models";
    std::filesystem::create_directories(models);
    // The temporary stream closes at the end of the statement, so the one-byte file is on disk
    // before the next call. That such a file counts as a model shows that neither size nor hash is
    // checked here.
    const auto touch = [&](const std::string& name) { std::ofstream(models / name) << "x"; };

    EXPECT_EQ(call("model_ready").value(), "false");
    EXPECT_EQ(call("model_downloaded", json{{"modelId", "small-q8_0"}}).value(), "false");
    touch("ggml-small-q8_0.bin");
    touch("ggml-tiny.bin");
    EXPECT_EQ(call("model_downloaded", json{{"modelId", "small-q8_0"}}).value(), "true");
    EXPECT_EQ(call("model_downloaded", json{{"modelId", "Small-q8_0"}}).value(), "false");
    // The file ggml-tiny.bin exists, but an id outside the catalogue is not reported as
    // downloaded; model_ready accepts the same file further down.
    EXPECT_EQ(call("model_downloaded", json{{"modelId", "tiny"}}).value(), "false");
    EXPECT_EQ(call("model_ready").value(), "false");  // the configured model is another one
    state_->settings.with([](CoreSettings& s) { s.model_id = "tiny"; });
    EXPECT_EQ(call("model_ready").value(), "true");  // not checked against the catalogue
    // The model configured next has no file of its own, so the answer goes back to false whatever
    // other files lie in the folder.
    touch("ggml-small-q8_0.bin.part");
    state_->settings.with([](CoreSettings& s) { s.model_id = "large-v3-turbo-q8_0"; });
    EXPECT_EQ(call("model_ready").value(), "false");
}

// ---------------------------------------------------------------------------------------------
// History

TEST_F(InvokeHandler, HistoryRowsAreWrittenInFieldOrderWithShortFloats) {
    struct Row {
        const char* text;
        float secs;
        // The JSON text expected for secs. It has the shortest digits for a 32-bit float, so 2.3F
        // gives 2.3 and not the 2.299999952316284 it becomes as a double; infinity has no JSON
        // number and gives null.
        const char* written;
    };
    const std::vector<Row> rows = {
        {"cero", 0.0F, "0.0"},
        {"uno y medio", 1.5F, "1.5"},
        {"dos coma tres", 2.3F, "2.3"},
        {"tres", 3.0F, "3.0"},
        {"doce", 12.96F, "12.96"},
        {"inf", INFINITY, "null"},
        {"\"comillas\"\n\t</script>\u2028ñ", 0.1F, "0.1"},
    };
    state_->history.with([&](HistoryStore& store) {
        for (std::size_t i = 0; i < rows.size(); ++i) {
            // Timestamps rise by one per row, so newest first is the reverse of the insertion
            // order. Ids in the fresh table start at 1, which gives row i the id i + 1.
            const auto id = history_add(store, rows[i].text, "whisper-local/small-q8_0", rows[i].secs,
                                        1'700'000'000'000 + static_cast<std::int64_t>(i));
            ASSERT_TRUE(id.has_value());
        }
    });
    std::string newest_first = "[";
    // The index is unsigned, so it is tested before it is decremented: with 7 rows the body sees 6
    // down to 0 and the ids run from 7 to 1. A test for i >= 0 would not end.
    for (std::size_t i = rows.size(); i-- > 0;) {
        if (newest_first.size() > 1) newest_first += ',';
        // Doubled braces are fmt's escape for literal ones. The text goes through json_string,
        // which has its own test below.
        newest_first += fmt::format(
            "{{\"id\":{},\"text\":{},\"engine\":\"whisper-local/small-q8_0\",\"audio_secs\":{},\"created_at\":{}}}",
            i + 1, json_string(rows[i].text), rows[i].written, 1'700'000'000'000 + i);
    }
    newest_first += ']';
    EXPECT_EQ(call("history_list", json{{"limit", 100}}).value(), newest_first);
    EXPECT_EQ(json::parse(call("history_list", json{{"limit", 2}}).value()).size(), 2U);
    // A limit of zero means no rows, not an unlimited list.
    EXPECT_EQ(call("history_list", json{{"limit", 0}}).value(), "[]");
}

TEST_F(InvokeHandler, HistoryCommandsIgnoreTheSwitch) {
    state_->history.with([](HistoryStore& store) {
        ASSERT_TRUE(history_add(store, "a", "e", 1.0F, 1).has_value());
        ASSERT_TRUE(history_add(store, "b", "e", 1.0F, 2).has_value());
        // Switched off once both rows are in: listing, deleting and clearing must work on stored
        // rows whatever this flag says.
        store.enabled = false;
    });
    EXPECT_EQ(json::parse(call("history_list", json{{"limit", 10}}).value()).size(), 2U);
    EXPECT_EQ(call("history_delete", json{{"id", 1}}).value(), "null");
    EXPECT_EQ(call("history_delete", json{{"id", 1}}).value(), "null");  // already gone: no error
    EXPECT_EQ(call("history_delete", json{{"id", -5}}).value(), "null");
    // Row 2 is left, so neither the repeated delete nor the id -5 removed another row.
    EXPECT_EQ(json::parse(call("history_list", json{{"limit", 10}}).value()).size(), 1U);
    EXPECT_EQ(call("history_clear").value(), "null");
    EXPECT_EQ(call("history_list", json{{"limit", 10}}).value(), "[]");
}

TEST_F(InvokeHandler, HistoryFailuresAreTheStoresText) {
    // Another program made the table unreadable: the list fails, with the error's own text.
    state_->history.with([](HistoryStore& store) {
        // Dropping the table on the store's own connection makes the later statements on it fail.
        // Each command then shows its own prefix, with the database's message after it.
        ASSERT_EQ(sqlite3_exec(store.conn.get(), "DROP TABLE dictations", nullptr, nullptr, nullptr), SQLITE_OK);
    });
    EXPECT_THAT(call("history_list", json{{"limit", 10}}).error(),
                StartsWith("error de historial: consulta inválida: "));
    EXPECT_THAT(call("history_delete", json{{"id", 1}}).error(), StartsWith("error de historial: no se pudo borrar: "));
    EXPECT_THAT(call("history_clear").error(), StartsWith("error de historial: no se pudo vaciar: "));
}

// ---------------------------------------------------------------------------------------------
// JSON form of 32-bit floats

TEST(JsonF32, ShortestFormThatReadsBackAsTheSameFloat) {
    // Plain decimals run from 0.000001 to at least 1e12 and carry a .0 when whole; 9.5e-7 and 1e13
    // already take the exponent form, which gets no .0. The sign of negative zero is kept. The
    // smallest denormal is written 1e-45, since one digit is enough to read it back.
    const std::vector<std::pair<float, std::string>> cases = {
        {0.0F, "0.0"},
        {-0.0F, "-0.0"},
        {0.1F, "0.1"},
        {1.5F, "1.5"},
        {2.3F, "2.3"},
        {3.0F, "3.0"},
        {12.96F, "12.96"},
        {-7.25F, "-7.25"},
        {0.000001F, "0.000001"},
        {0.00000095F, "9.5e-7"},
        {1e-7F, "1e-7"},
        {123456.7F, "123456.7"},
        {1e12F, "1000000000000.0"},
        {1e13F, "1e13"},
        {1.5e20F, "1.5e20"},
        {std::numeric_limits<float>::max(), "3.4028235e38"},
        {std::numeric_limits<float>::denorm_min(), "1e-45"},
        {std::nanf(""), "null"},
        {INFINITY, "null"},
        {-INFINITY, "null"},
    };
    for (const auto& [value, text] : cases) EXPECT_EQ(json_f32(value), text) << value;

    // Every written value reads back as the same float and is valid JSON.
    std::uint32_t bits = 0x9e3779b9;
    // The step wraps modulo 2^32, which is defined for unsigned integers, so each run tests the
    // same bit patterns. Used as raw bits they spread over the exponents, from tiny to huge, where
    // even steps in value would not.
    for (int i = 0; i < 200000; ++i) {
        bits = bits * 1664525U + 1013904223U;
        float value = 0.0F;
        // Copying the bytes is the defined way to read an integer's bits as a float; a pointer
        // cast would break the aliasing rules.
        std::memcpy(&value, &bits, sizeof value);
        // NaN and the infinities are written as null, which holds no number to read back.
        if (!std::isfinite(value)) continue;
        const std::string text = json_f32(value);
        // Parsing with strtof rounds once, straight to float; going through double could round
        // twice.
        ASSERT_EQ(std::strtof(text.c_str(), nullptr), value) << text;
        ASSERT_TRUE(json::accept(text)) << text;
    }
}

TEST(JsonString, AlwaysValidJsonWhateverTheBytes) {
    // Quotes, backslashes and control characters are escaped, while U+2028 and the script tag pass
    // through unchanged. The explicit length 2 keeps the NUL in the third case. Bytes that are not
    // UTF-8 are replaced one by one, so \xff\xfe gives two U+FFFD.
    const std::vector<std::pair<std::string_view, std::string_view>> cases{
        {"Escuchando…", "\"Escuchando…\""},
        {"a\"b\\c\n\u2028</script>", "\"a\\\"b\\\\c\\n\u2028</script>\""},
        {std::string_view("\x01\0", 2), "\"\\u0001\\u0000\""},
        // A path from a folder whose name is not UTF-8: its bytes become U+FFFD.
        {"/datos/\xff\xfe/x", "\"/datos/\uFFFD\uFFFD/x\""},
    };
    for (const auto& [text, expected] : cases) {
        const std::string written = json_string(text);
        EXPECT_EQ(written, expected);
        EXPECT_TRUE(json::accept(written)) << written;
    }
}

// ---------------------------------------------------------------------------------------------
// HUD and the accessibility settings opener

class CountingPanel final : public HudPanel {
public:
    void show() override { ++shown; }
    void hide() override { ++hidden; }
    // Counts instead of a visible flag, so that a repeated call can be told from a single one.
    int shown = 0;
    int hidden = 0;
};

TEST_F(InvokeHandler, HudCommandsShowAndHideThePanelBeforeAnswering) {
    EXPECT_EQ(call("show_hud").value(), "null");  // no panel yet: nothing happens
    auto panel = std::make_shared<CountingPanel>();
    // The commands find the panel under this name; the test keeps its own pointer to read the
    // counters.
    app_->panels().add("hud", panel);
    EXPECT_EQ(call("show_hud").value(), "null");
    EXPECT_EQ(panel->shown, 1);
    EXPECT_EQ(call("hide_hud").value(), "null");
    // The second hide reaches the panel too: the command does not skip it because the panel is
    // already hidden.
    EXPECT_EQ(call("hide_hud").value(), "null");
    EXPECT_EQ(panel->hidden, 2);
}

TEST_F(InvokeHandler, AccessibilityIsWhetherKeystrokesReachOtherApplications) {
    EXPECT_EQ(call("accessibility_granted").value(), "true");
    // Flipped between two calls to show that the answer follows the platform's present state and
    // is not remembered from the first call.
    insert_platform_.permitted = false;
    EXPECT_EQ(call("accessibility_granted").value(), "false");
}

// X11 has no Accessibility pane to open: the command starts nothing (not even an opener that is
// there to start) and answers as if the pane had opened, so no page waits on it.
TEST_F(InvokeHandler, OpenAccessibilitySettingsStartsNothingAndAnswersNull) {
    test::TempDir bin;
    for (const char* name : {"xdg-open", "open"}) {
        const auto opener = bin / name;
        // PATH will hold just this folder, so sleep needs its absolute path. The redirections keep
        // a started opener from holding on to the test's own input and output.
        std::ofstream(opener) << "#!/bin/sh\nexec /bin/sleep 30 </dev/null >/dev/null 2>&1\n";
        // Without execute permission a PATH search could not start the script, and the test would
        // pass for the wrong reason.
        std::filesystem::permissions(opener, std::filesystem::perms::owner_all);
    }
    test::TempDir empty;
    // Covers both situations: openers that could be started, and a PATH on which none is found.
    for (const auto& dir : {bin.path(), empty.path()}) {
        SCOPED_TRACE(dir.string());
        test::ScopedEnv path("PATH", dir.string());
        // With no children waitpid gives -1, with a running child it gives 0. The check after the
        // call has a meaning only if there were no children before it.
        ASSERT_EQ(::waitpid(-1, nullptr, WNOHANG), -1) << "the test process has children of its own";
        EXPECT_EQ(call("open_accessibility_settings").value(), "null");
        // A started opener would still be running here (it sleeps 30 s).
        errno = 0;
        // WNOHANG returns at once, so an opener started as a child would give 0 here instead of
        // holding the test for its 30 seconds.
        EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
        EXPECT_EQ(errno, ECHILD) << "a program was started";
    }
}

}  // namespace
}  // namespace sonvar
