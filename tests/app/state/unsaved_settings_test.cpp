// Settings that cannot reach the disk, on real filesystems that refuse them (a full tmpfs, a
// read-only bind of the data folder) and the rig's X server: the commands say so and change
// nothing, and start-up's shortcut fallback never writes over a settings.json it did not read.
// A save whose file is in place but whose folder then fails to sync has happened, and says so.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <random>

#include "app/commands/settings_commands.h"
#include "app/hotkey/hotkey.h"
#include "app/lib/setup.h"
#include "app/shell/app_services.h"
#include "app/shell/glib_app_handle.h"
#include "app/state/app_state.h"
#include "platform/autostart/launch_at_login.h"
#include "platform/pulse/pulse_audio_input.h"
#include "platform/secret/secret_keyring.h"
#include "platform/shortcut/x11_global_shortcut.h"
#include "tests/fakes/fake_insert_platform.h"
#include "tests/fakes/recording_app.h"
#include "tests/fixtures/log_capture.h"
#include "tests/fixtures/run_process.h"
#include "tests/fixtures/scoped_env.h"
#include "tests/fixtures/small_filesystem.h"
#include "tests/fixtures/temp_dir.h"

// No filesystem of the rig fails a folder's sync alone, so this binary's fsync does when told to:
// for folders only, with EIO, as a failing disk would. Everything else reaches the kernel's.
std::atomic<bool> g_folder_sync_fails{false};

extern "C" int fsync(int fd) {
    struct stat st {};
    if (g_folder_sync_fails.load() && ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        errno = EIO;
        return -1;
    }
    return static_cast<int>(::syscall(SYS_fsync, fd));
}

namespace sonvar::test {
namespace {

using ::testing::HasSubstr;
namespace fs = std::filesystem;

std::string bytes_of(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_bytes(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// What a later look at the file could tell apart: its bytes and when it was last written.
struct FileState {
    std::string bytes;
    timespec modified{};
    friend bool operator==(const FileState& a, const FileState& b) {
        return a.bytes == b.bytes && a.modified.tv_sec == b.modified.tv_sec && a.modified.tv_nsec == b.modified.tv_nsec;
    }
};

FileState file_state(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return {.bytes = bytes_of(path), .modified = st.st_mtim};
}

// Whether the combination is held by some other client: a second connection cannot have it.
bool held_elsewhere(const char* accelerator) {
    auto other = X11GlobalShortcut::create([](const Accelerator&, ShortcutState) {});
    EXPECT_TRUE(other.has_value());
    if (!other) return false;
    const Accelerator parsed = *parse_accelerator(accelerator);
    if ((*other)->register_shortcut(parsed)) {
        (void)(*other)->unregister_shortcut(parsed);
        return false;
    }
    return true;
}

// The rig display's keyboard layout for one scope; "us" again afterwards.
class ScopedLayout {
public:
    explicit ScopedLayout(const std::string& layout) {
        EXPECT_EQ(run_process({"setxkbmap", "-display", std::getenv("DISPLAY"), layout}).exit_code, 0);
    }
    ~ScopedLayout() { (void)run_process({"setxkbmap", "-display", std::getenv("DISPLAY"), "us"}); }
    ScopedLayout(const ScopedLayout&) = delete;
    ScopedLayout& operator=(const ScopedLayout&) = delete;
};

class UnsavedSettings : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(in_private_mount_namespace()) << in_private_mount_namespace().error();
        auto shortcuts = X11GlobalShortcut::create([](const Accelerator&, ShortcutState) {});
        ASSERT_TRUE(shortcuts.has_value()) << shortcuts.error();
        shortcuts_ = std::move(*shortcuts);
        services_.shortcuts = shortcuts_.get();
        services_.launch_at_login = &login_;
    }

    // The app as it stands after a start with `stored` in settings.json, in `dir`.
    void start_in(const fs::path& dir, const CoreSettings& stored) {
        ASSERT_TRUE(save_settings(dir, stored).has_value());
        auto state = AppState::create(dir);
        ASSERT_TRUE(state.has_value());
        state_ = std::move(*state);
        app_ = std::make_shared<RecordingApp>(*state_, services_);
        ASSERT_TRUE(shortcuts_->register_shortcut(*parse_accelerator(stored.hotkey)));
    }

    TempDir config_;
    ScopedEnv xdg_config_{"XDG_CONFIG_HOME", config_.path().string()};
    XdgAutostart login_{"Sonvar Voice", "/usr/bin/true"};
    PulseAudioInput audio_input_;
    SecretKeyring keyring_;
    fakes::FakeInsertPlatform insert_platform_;
    AppServices services_{.audio_input = audio_input_, .keyring = keyring_, .insert_platform = insert_platform_};
    std::unique_ptr<X11GlobalShortcut> shortcuts_;
    std::unique_ptr<AppState> state_;
    std::shared_ptr<RecordingApp> app_;
};

TEST_F(UnsavedSettings, ACommandWhoseSaveFailsAnswersTheFailureAndChangesNothing) {
    struct Case {
        const char* name;
        const char* cause;  // the system's text for the refused write
        // Makes the data folder refuse writes, and keeps it so while the returned guard lives.
        std::function<std::shared_ptr<void>(SmallFilesystem&)> refuse;
    };
    const Case cases[] = {
        {"full_disk", "No space left on device",
         [](SmallFilesystem& disk) -> std::shared_ptr<void> {
             EXPECT_TRUE(disk.fill());
             return nullptr;
         }},
        {"read_only_folder", "Read-only file system",
         [](SmallFilesystem& disk) -> std::shared_ptr<void> {
             auto bind = std::make_shared<ReadOnlyBind>(disk.path());
             EXPECT_TRUE(bind->mounted()) << bind->mounted().error();
             return bind;
         }},
    };
    CoreSettings stored = core_settings_default();
    stored.hotkey = "Control+Alt+KeyY";
    stored.stt_mode = SttMode::Cloud;

    for (const Case& c : cases) {
        for (const char* layout : {"us", "de"}) {
            SCOPED_TRACE(std::string(c.name) + " under " + layout);
            const ScopedLayout keyboard(layout);
            SmallFilesystem disk(256U << 10U);
            ASSERT_TRUE(disk.mounted()) << disk.mounted().error();
            start_in(disk.path(), stored);
            const FileState before = file_state(disk / "settings.json");
            const auto refusal = c.refuse(disk);
            LogCapture log;
            const std::string failure = std::string("error de configuración: no se pudieron guardar los ajustes: ") +
                                        c.cause;

            CoreSettings changed = stored;
            changed.insert_mode = InsertMode::Type;
            changed.history_enabled = false;
            changed.launch_at_login = true;
            const CommandReply settings_reply = set_settings(*app_, *state_, changed);
            ASSERT_FALSE(settings_reply.has_value());
            EXPECT_EQ(settings_reply.error(), failure);
            EXPECT_EQ(state_->clone_settings(), stored) << "the live settings stay as the file holds them";
            state_->history.with([](HistoryStore& h) { EXPECT_TRUE(h.enabled) << "the history switch stays"; });
            EXPECT_FALSE(fs::exists(login_.entry_path())) << "no login item was made";

            const auto hotkey_reply = set_hotkey(*app_, "Control+Alt+KeyU");
            ASSERT_FALSE(hotkey_reply.has_value());
            EXPECT_EQ(hotkey_reply.error(), failure);
            EXPECT_EQ(state_->clone_settings().hotkey, "Control+Alt+KeyY");
            EXPECT_TRUE(held_elsewhere("Control+Alt+KeyY")) << "the old shortcut is registered again";
            EXPECT_FALSE(held_elsewhere("Control+Alt+KeyU")) << "the new one is let go";

            EXPECT_TRUE(file_state(disk / "settings.json") == before) << "settings.json was written";
            EXPECT_THAT(log.text(), HasSubstr("ERROR sonvar_voice_lib::state: no se pudieron guardar los ajustes: " +
                                              std::string(c.cause)));
            (void)shortcuts_->unregister_shortcut(*parse_accelerator("Control+Alt+KeyY"));
            app_.reset();
            state_.reset();
        }
    }
}

// The data folder's sync fails after settings.json.tmp was renamed over settings.json: the file
// already holds the new values, so the commands answer success and the app lives by them.
TEST_F(UnsavedSettings, ASaveWhoseFolderFailsToSyncAfterTheRenameHasHappened) {
    CoreSettings stored = core_settings_default();
    stored.hotkey = "Control+Alt+KeyY";
    for (const char* layout : {"us", "fr"}) {
        SCOPED_TRACE(layout);
        const ScopedLayout keyboard(layout);
        TempDir dir;
        start_in(dir.path(), stored);
        LogCapture log;
        g_folder_sync_fails = true;

        CoreSettings changed = stored;
        changed.insert_mode = InsertMode::Type;
        changed.history_enabled = false;
        const CommandReply settings_reply = set_settings(*app_, *state_, changed);
        EXPECT_TRUE(settings_reply.has_value()) << settings_reply.error();
        EXPECT_EQ(state_->clone_settings(), changed);
        state_->history.with([](HistoryStore& h) { EXPECT_FALSE(h.enabled); });

        const auto hotkey_reply = set_hotkey(*app_, "Control+Alt+KeyU");
        g_folder_sync_fails = false;
        EXPECT_TRUE(hotkey_reply.has_value()) << hotkey_reply.error();
        EXPECT_EQ(state_->clone_settings().hotkey, "Control+Alt+KeyU");
        EXPECT_TRUE(held_elsewhere("Control+Alt+KeyU")) << "the new shortcut is registered";
        EXPECT_FALSE(held_elsewhere("Control+Alt+KeyY")) << "the old one is let go";

        const auto on_disk = read_settings_text(bytes_of(dir.path() / "settings.json"));
        ASSERT_TRUE(on_disk.has_value());
        changed.hotkey = "Control+Alt+KeyU";
        EXPECT_EQ(*on_disk, changed) << "the file holds what the app lives by";
        const std::string text = log.text();
        EXPECT_THAT(text, HasSubstr("WARN sonvar_voice_lib::state: ajustes guardados sin sincronizar la carpeta: "
                                    "Input/output error"));
        EXPECT_THAT(text, ::testing::Not(HasSubstr("ERROR"))) << text;
        (void)shortcuts_->unregister_shortcut(*parse_accelerator("Control+Alt+KeyU"));
        app_.reset();
        state_.reset();
    }
}

// Start-up with the default Alt+Space, which the rig's window manager holds: the app falls back
// to Control+Shift+Space, and stores it only where that keeps the user's file.
TEST_F(UnsavedSettings, TheStartUpFallbackNeverWritesOverAFileItDidNotRead) {
    std::mt19937 random(18);
    std::string junk(5U << 20U, '\0');
    for (char& byte : junk) byte = static_cast<char>(random());
    const std::string not_utf8 =
        "{\"stt_mode\": \"cloud\", \"cloud_stt_provider\": \"groq\", \"mic_device\": \"Micr\xf3"
        "fono\"}";
    const std::string readable = "{\"stt_mode\": \"cloud\"}";

    struct Case {
        const char* name;
        std::string file;
        bool full_disk;
        bool kept;  // settings.json keeps its bytes
        std::string warning;
    };
    const std::string replaced =
        "WARN sonvar_voice_lib: atajo Alt+Space ocupado por el escritorio; se usa "
        "Control+Shift+Space en su lugar";
    const Case cases[] = {
        {"junk_5mb", junk, false, true,
         replaced + " solo en esta sesión: settings.json no se pudo leer y se deja como está"},
        {"not_utf8", not_utf8, false, true,
         replaced + " solo en esta sesión: settings.json no se pudo leer y se deja como está"},
        {"full_disk", readable, true, true,
         replaced +
             " solo en esta sesión: error de configuración: no se pudieron guardar los ajustes: No space left on "
             "device"},
        {"readable", readable, false, false, replaced + "\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SmallFilesystem disk(8U << 20U);
        ASSERT_TRUE(disk.mounted()) << disk.mounted().error();
        const fs::path dir = disk / "data";
        fs::create_directories(dir / "models");
        write_bytes(dir / "settings.json", c.file);
        const FileState before = file_state(dir / "settings.json");
        if (c.full_disk) {
            ASSERT_TRUE(disk.fill());
        }

        LogCapture log;
        auto app = std::make_shared<GlibAppHandle>(services_);
        ASSERT_TRUE(setup(SetupParts{.app = app, .data_dir = [dir] { return dir; }}));

        EXPECT_EQ(app->state().clone_settings().hotkey, "Control+Shift+Space");
        EXPECT_TRUE(held_elsewhere("Control+Shift+Space")) << "the fallback is registered for this run";
        EXPECT_THAT(log.text(), HasSubstr(c.warning));
        if (c.kept) {
            EXPECT_TRUE(file_state(dir / "settings.json") == before) << "settings.json was written";
        } else {
            const auto saved = read_settings_text(bytes_of(dir / "settings.json"));
            ASSERT_TRUE(saved.has_value());
            EXPECT_EQ(saved->hotkey, "Control+Shift+Space");
            EXPECT_EQ(saved->stt_mode, SttMode::Cloud) << "the rest of the user's settings stay";
        }
        if (c.full_disk) {
            EXPECT_EQ(app->state().clone_settings().stt_mode, SttMode::Cloud) << "what was read is live";
        }
        (void)shortcuts_->unregister_shortcut(*parse_accelerator("Control+Shift+Space"));
    }
}

}  // namespace
}  // namespace sonvar::test
