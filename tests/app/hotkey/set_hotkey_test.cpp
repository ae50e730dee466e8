// The shortcut setting against a real X server: the X11 shortcut service, a second X client that
// holds combinations, and keys pressed through XTest (xdotool) as a keyboard would.
#include "app/hotkey/hotkey.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
// Xlib's macros must come after GoogleTest's templates.
#include <X11/Xlib.h>
#include <glib.h>

#include <cstdio>
#include <fstream>
#include <thread>

#include "app/shell/app_services.h"
#include "app/state/app_state.h"
#include "core/log.h"
#include "platform/pulse/pulse_audio_input.h"
#include "platform/secret/secret_keyring.h"
#include "platform/shortcut/x11_global_shortcut.h"
#include "tests/fakes/fake_insert_platform.h"
#include "tests/fakes/recording_app.h"
#include "tests/fixtures/log_capture.h"
#include "tests/fixtures/temp_dir.h"

namespace sonvar {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

class SetHotkeyTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto shortcuts = X11GlobalShortcut::create([this](const Accelerator& a, ShortcutState s) {
            if (s == ShortcutState::Pressed) pressed_.push_back(accelerator_text(a));
        });
        ASSERT_TRUE(shortcuts.has_value()) << shortcuts.error();
        shortcuts_ = std::move(*shortcuts);
        services_.shortcuts = shortcuts_.get();
    }

    void start_with_stored(const std::string& hotkey) {
        CoreSettings s = core_settings_default();
        s.hotkey = hotkey;
        ASSERT_TRUE(save_settings(dir_.path(), s).has_value());
        auto state = AppState::create(dir_.path());
        ASSERT_TRUE(state.has_value());
        state_ = std::move(*state);
        app_ = std::make_shared<test::RecordingApp>(*state_, services_);
        // What start-up does with the stored shortcut.
        (void)shortcuts_->register_shortcut(parse_hotkey_or_default(*shortcuts_, hotkey));
    }

    // Presses a chord through XTest and says whether our service saw it.
    bool fires(const std::string& xdotool_keys) {
        pressed_.clear();
        const std::string command = "xdotool key " + xdotool_keys;
        EXPECT_EQ(std::system(command.c_str()), 0);
        // Generous for a loaded machine; a chord that fires arrives in milliseconds.
        const auto until = std::chrono::steady_clock::now() + 1500ms;
        while (std::chrono::steady_clock::now() < until && pressed_.empty()) {
            while (g_main_context_iteration(nullptr, FALSE)) {}
            std::this_thread::sleep_for(2ms);
        }
        return !pressed_.empty();
    }

    std::string stored_hotkey() { return state_->clone_settings().hotkey; }
    std::string saved_hotkey() {
        std::ifstream in(dir_ / "settings.json");
        const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        return read_settings_text(text).value().hotkey;
    }
    std::string log_text() { return log_.text(); }

    test::LogCapture log_;
    test::TempDir dir_;
    PulseAudioInput audio_input_;
    SecretKeyring keyring_;
    fakes::FakeInsertPlatform insert_platform_;
    AppServices services_{.audio_input = audio_input_, .keyring = keyring_, .insert_platform = insert_platform_};
    std::unique_ptr<X11GlobalShortcut> shortcuts_;
    std::unique_ptr<AppState> state_;
    std::shared_ptr<test::RecordingApp> app_;
    std::vector<std::string> pressed_;
};

TEST_F(SetHotkeyTest, TrimmedTextIsRegisteredStoredAndSaved) {
    for (const char* typed : {" Control+Shift+KeyU ", "\u00a0Control+Shift+KeyU\u3000", "\tControl+Shift+KeyU\n"}) {
        SCOPED_TRACE(typed);
        start_with_stored("Alt+KeyY");
        ASSERT_TRUE(fires("alt+y"));
        ASSERT_TRUE(set_hotkey(*app_, typed).has_value());
        EXPECT_EQ(stored_hotkey(), "Control+Shift+KeyU");
        EXPECT_EQ(saved_hotkey(), "Control+Shift+KeyU");
        EXPECT_TRUE(fires("ctrl+shift+u"));
        EXPECT_FALSE(fires("alt+y")) << "the old shortcut is unregistered";
        (void)shortcuts_->unregister_shortcut(*parse_accelerator("Control+Shift+KeyU"));
    }
}

TEST_F(SetHotkeyTest, SettingTheRegisteredShortcutAgainSucceeds) {
    start_with_stored("Alt+KeyY");
    ASSERT_TRUE(set_hotkey(*app_, "Alt+KeyY").has_value());
    EXPECT_TRUE(fires("alt+y"));
    EXPECT_EQ(saved_hotkey(), "Alt+KeyY");
}

TEST_F(SetHotkeyTest, AnUnparsableTextChangesNothing) {
    start_with_stored("Alt+KeyY");
    const std::string before = log_text();
    const auto result = set_hotkey(*app_, "Alt+Nada");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "atajo_invalido");
    EXPECT_EQ(log_text(), before) << "no log line";
    EXPECT_TRUE(fires("alt+y"));
    EXPECT_EQ(stored_hotkey(), "Alt+KeyY");
}

TEST_F(SetHotkeyTest, ACombinationHeldByAnotherClientIsRefusedAndTheOldOneStillWorks) {
    start_with_stored("Alt+KeyY");
    Display* other = XOpenDisplay(nullptr);
    ASSERT_NE(other, nullptr);
    XGrabKey(other, XKeysymToKeycode(other, XStringToKeysym("o")), ControlMask | Mod1Mask, DefaultRootWindow(other),
             True, GrabModeAsync, GrabModeAsync);
    XSync(other, False);

    const auto result = set_hotkey(*app_, " Control+Alt+KeyO ");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "atajo_ocupado");
    EXPECT_THAT(log_text(),
                HasSubstr("WARN sonvar_voice_lib::commands: atajo Control+Alt+KeyO rechazado por el sistema: "));
    EXPECT_TRUE(fires("alt+y")) << "the old shortcut was registered again";
    EXPECT_EQ(stored_hotkey(), "Alt+KeyY");
    EXPECT_EQ(saved_hotkey(), "Alt+KeyY");
    XCloseDisplay(other);
}

TEST_F(SetHotkeyTest, AnUnparsableStoredShortcutFallsBackToTheDefault) {
    start_with_stored("Hyper+Nada");
    EXPECT_THAT(log_text(),
                HasSubstr("WARN sonvar_voice_lib: atajo inválido en settings (Hyper+Nada); usando el default "
                          "del sistema"));
    EXPECT_EQ(parse_hotkey_or_default(*shortcuts_, "Hyper+Nada"), *parse_accelerator("Alt+Space"));
    // The rig's window manager, like most Linux desktops, keeps Alt+Space for its window menu, so
    // the default cannot be pressed here; the new shortcut still replaces it.
    ASSERT_TRUE(set_hotkey(*app_, "Control+Alt+KeyP").has_value());
    EXPECT_TRUE(fires("ctrl+alt+p"));
    EXPECT_EQ(saved_hotkey(), "Control+Alt+KeyP");
}

}  // namespace
}  // namespace sonvar
