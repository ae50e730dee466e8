#include "app/state/app_state.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <thread>

#include "core/log.h"
#include "tests/fixtures/log_capture.h"
#include "tests/fixtures/temp_dir.h"

namespace sonvar {
namespace {

using ::testing::HasSubstr;
namespace fs = std::filesystem;

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const fs::path& p, std::string_view data) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << data;
}

using test::LogCapture;

CoreSettings with_hotkey(const char* hotkey) {
    CoreSettings s = core_settings_default();
    s.hotkey = hotkey;
    return s;
}

TEST(AppStateStartup, SettingsFileCases) {
    struct Case {
        const char* name;
        std::optional<std::string> file;  // none: no settings.json
        CoreSettings expected;
        bool set_aside;  // moved to settings.json.corrupto, with the error line
        bool unread;     // there, not read: start-up must leave it as it is
    };
    const Case cases[] = {
        {"absent", std::nullopt, core_settings_default(), false, false},
        {"zero_bytes", "", core_settings_default(), true, false},
        {"blanks", " \n\t", core_settings_default(), true, false},
        {"malformed", "{\"model_id\":", core_settings_default(), true, false},
        {"wrong_type", "{\"history_enabled\":\"yes\"}", core_settings_default(), true, false},
        {"repeated_member", "{\"hotkey\":\"F5\",\"hotkey\":\"F6\"}", core_settings_default(), true, false},
        {"only_hotkey", "{\"hotkey\":\"Control+Shift+Space\"}", with_hotkey("Control+Shift+Space"), false, false},
        {"not_utf8", "{\"hotkey\":\"\xff\xfe\"}", core_settings_default(), false, true},
        {"nul_then_junk", std::string("{\"hotkey\":\"F5\"}\0junk", 20), core_settings_default(), true, false},
        {"larger_than_a_mebibyte", "{\"x\":\"" + std::string(1 << 20, 'a') + "\",\"hotkey\":\"F5\"}",
         core_settings_default(), false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        if (c.file) write_file(dir / "settings.json", *c.file);
        LogCapture log;
        auto state = AppState::create(dir.path());
        ASSERT_TRUE(state.has_value());
        EXPECT_EQ((*state)->clone_settings(), c.expected);
        EXPECT_EQ((*state)->settings_file_unread, c.unread);
        EXPECT_EQ(fs::exists(dir / "settings.json.corrupto"), c.set_aside);
        if (c.set_aside) {
            EXPECT_EQ(read_file(dir / "settings.json.corrupto"), *c.file);
            EXPECT_FALSE(fs::exists(dir / "settings.json"));
            EXPECT_THAT(log.text(), HasSubstr("ERROR sonvar_voice_lib::state: settings.json corrupto ("));
            EXPECT_THAT(log.text(), HasSubstr("); se respalda y se usan defaults"));
        } else {
            EXPECT_EQ(log.text(), "");
            // Nothing is written back at start-up.
            EXPECT_EQ(fs::exists(dir / "settings.json"), c.file.has_value());
            if (c.file) {
                EXPECT_EQ(read_file(dir / "settings.json"), *c.file);
            }
        }
        EXPECT_TRUE(fs::exists(dir / "history.db"));
    }
}

// A settings.json that cannot be read is no settings record and no damaged one either: defaults,
// nothing logged, the path left as it is.
TEST(AppStateStartup, AnUnreadableSettingsPathGivesTheDefaults) {
    test::TempDir dir;
    fs::create_directory(dir / "settings.json");
    LogCapture log;
    auto state = AppState::create(dir.path());
    ASSERT_TRUE(state.has_value());
    EXPECT_EQ((*state)->clone_settings(), core_settings_default());
    EXPECT_TRUE((*state)->settings_file_unread);
    EXPECT_EQ(log.text(), "");
    EXPECT_TRUE(fs::is_directory(dir / "settings.json"));
    EXPECT_FALSE(fs::exists(dir / "settings.json.corrupto"));
}

TEST(AppStateStartup, ASecondCorruptFileReplacesTheFirst) {
    test::TempDir dir;
    write_file(dir / "settings.json", "first");
    ASSERT_TRUE(AppState::create(dir.path()).has_value());
    write_file(dir / "settings.json", "second");
    ASSERT_TRUE(AppState::create(dir.path()).has_value());
    EXPECT_EQ(read_file(dir / "settings.json.corrupto"), "second");
}

TEST(AppStateStartup, UnopenableHistoryFallsBackToMemory) {
    test::TempDir dir;
    fs::create_directory(dir / "history.db");  // a folder where the database file should be
    LogCapture log;
    auto state = AppState::create(dir.path());
    ASSERT_TRUE(state.has_value());
    EXPECT_THAT(log.text(),
                HasSubstr("ERROR sonvar_voice_lib::state: no se pudo abrir history.db (error de historial: "));
    EXPECT_THAT(log.text(), HasSubstr("); historial solo en memoria"));
    // The in-memory store works for the run.
    (*state)->history.with([](HistoryStore& store) {
        ASSERT_TRUE(history_add(store, "hola", "whisper-local/x", 1.0F, 5).has_value());
        auto rows = history_recent(store, 10);
        ASSERT_TRUE(rows.has_value());
        EXPECT_EQ(rows->size(), 1u);
    });
}

TEST(AppStateStartup, HistoryFollowsTheLoadedSwitch) {
    test::TempDir dir;
    write_file(dir / "settings.json", "{\"history_enabled\":false}");
    auto state = AppState::create(dir.path());
    ASSERT_TRUE(state.has_value());
    (*state)->history.with([](HistoryStore& store) { EXPECT_FALSE(store.enabled); });
}

TEST(SaveSettings, WritesAllMembersAtomicallyAndReadsBackTheSame) {
    test::TempDir dir;
    write_file(dir / "settings.json", "{\"hotkey\":\"F5\",\"extra\":[1,2]}");
    auto state = AppState::create(dir.path());
    ASSERT_TRUE(state.has_value());
    CoreSettings s = (*state)->clone_settings();
    EXPECT_EQ(s.hotkey, "F5");
    s.mic_device = "Micrófono \"USB\"";
    ASSERT_TRUE(save_settings(dir.path(), s).has_value());
    EXPECT_EQ(read_file(dir / "settings.json"), write_settings_pretty(s));
    EXPECT_FALSE(fs::exists(dir / "settings.json.tmp"));
    auto again = AppState::create(dir.path());
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ((*again)->clone_settings(), s);
}

TEST(SaveSettings, AFailedSaveIsLoggedAndAnsweredAndLeavesTheFileAlone) {
    // A folder in the way of the temporary file fails for every user, root included.
    test::TempDir dir;
    write_file(dir / "settings.json", "{}");
    fs::create_directory(dir / "settings.json.tmp");
    LogCapture log;
    const auto saved = save_settings(dir.path(), with_hotkey("F9"));
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(core_error_display(saved.error()),
              "error de configuración: no se pudieron guardar los ajustes: Is a directory");
    EXPECT_THAT(log.text(),
                HasSubstr("ERROR sonvar_voice_lib::state: no se pudieron guardar los ajustes: Is a directory"));
    EXPECT_EQ(read_file(dir / "settings.json"), "{}");
}

// A process killed at any moment of a save never leaves a settings.json that fails to read.
TEST(SaveSettings, KillNineDuringSavesNeverLeavesABrokenFile) {
    test::TempDir dir;
    std::mt19937 rng(7);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(40);
    int kills = 0;
    for (; kills < 300 && std::chrono::steady_clock::now() < deadline; ++kills) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            CoreSettings s = core_settings_default();
            for (unsigned i = 0;; ++i) {
                s.hotkey = std::string(i % 500, 'x');  // sizes vary, so a torn write would show
                s.mic_device = std::to_string(i);
                (void)save_settings(dir.path(), s);
            }
        }
        std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(200, 3000)(rng)));
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        if (!fs::exists(dir / "settings.json")) continue;  // killed before the first rename
        const auto read = read_settings_text(read_file(dir / "settings.json"));
        ASSERT_TRUE(read.has_value()) << "after kill " << kills << ": " << read.error();
    }
    EXPECT_GE(kills, 100);
}

}  // namespace
}  // namespace sonvar
