// The shortcut setting against a real X server: the X11 shortcut service, a second X client that
// holds combinations, and keys pressed through XTest (xdotool) as a keyboard would.
#include "app/hotkey/hotkey.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
// Xlib's macros must come after GoogleTest's templates.
#include <X11/Xlib.h>
#include <glib.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string_view>
#include <thread>

#include "app/lib/setup.h"
#include "app/shell/app_services.h"
#include "app/shell/glib_app_handle.h"
#include "app/state/app_state.h"
#include "core/log.h"
#include "platform/pulse/pulse_audio_input.h"
#include "platform/secret/secret_keyring.h"
#include "platform/shortcut/x11_global_shortcut.h"
#include "tests/fakes/fake_insert_platform.h"
#include "tests/fakes/recording_app.h"
#include "tests/fixtures/log_capture.h"
#include "tests/fixtures/temp_dir.h"
#include "tests/platform/x11/physical_keys.h"

namespace sonvar {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

class SetHotkeyTest : public ::testing::Test {
protected:
    void SetUp() override { start_shortcuts(); }

    // The app's shortcut service as it starts, on the keyboard the display has then.
    void start_shortcuts() {
        services_.shortcuts = nullptr;
        shortcuts_.reset();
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

// A shortcut whose key the keyboard lacks (F20 has none in the XFree86 numbering, keycode 198
// in the evdev one), met at start-up or through the command; then the keyboard gets the key.
// Only the shortcut the settings name is held and fires: one the user was told was refused, or
// has replaced since, never does.
TEST_F(SetHotkeyTest, WhenAMissingKeyAppearsOnlyTheStoredShortcutIsGrabbed) {
    struct Case {
        const char* layout;
        const char* stored;  // in settings.json at start-up
        const char* picked;  // then given to set_hotkey, when not null
        const char* answer;  // set_hotkey's error, null for success
        const char* holds;   // the shortcut the settings name at the end
    };
    const Case cases[] = {
        {"de", "Control+Alt+F20", nullptr, nullptr, "Control+Alt+F20"},
        {"es", "Control+Alt+F20", "Control+Alt+KeyJ", nullptr, "Control+Alt+KeyJ"},
        {"fr", "Control+Alt+KeyJ", "Control+Alt+F20", "atajo_ocupado", "Control+Alt+KeyJ"},
        {"us", "Control+Alt+F20", "Control+Alt+F20", "atajo_ocupado", "Control+Alt+F20"},
    };
    struct Key {
        const char* accelerator;
        KeyCode evdev;
    };
    const Key keys[] = {{"Control+Alt+F20", 198}, {"Control+Alt+KeyJ", test::keycode::kKeyJ}};
    const auto notices = [&] {
        const std::string text = log_text();
        std::size_t n = 0;
        for (auto at = text.find("mapa del teclado nuevo"); at != std::string::npos;
             at = text.find("mapa del teclado nuevo", at + 1)) {
            ++n;
        }
        return n;
    };
    const auto pump_until = [](const std::function<bool()>& done) {
        const auto until = std::chrono::steady_clock::now() + 20s;
        while (!done()) {
            if (std::chrono::steady_clock::now() > until) return false;
            while (g_main_context_iteration(nullptr, FALSE)) {}
            std::this_thread::sleep_for(2ms);
        }
        return true;
    };
    log_.capture_every_level();
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.layout) + ": " + c.stored + " then " + (c.picked ? c.picked : "nothing"));
        const test::ScopedKeyboardLayout xfree86(std::string("-keycodes xfree86 ") + c.layout);
        start_shortcuts();
        CoreSettings settings = core_settings_default();
        settings.hotkey = c.stored;
        ASSERT_TRUE(save_settings(dir_.path(), settings).has_value());
        auto state = AppState::create(dir_.path());
        ASSERT_TRUE(state.has_value());
        state_ = std::move(*state);
        GlibAppHandle app(*state_, services_);
        const std::size_t lines_before = log_text().size();
        register_stored_shortcut(app);
        if (std::string_view(c.stored) == "Control+Alt+F20") {
            EXPECT_THAT(log_text().substr(lines_before),
                        HasSubstr("ERROR sonvar_voice_lib: no se pudo registrar el atajo global de dictado "
                                  "(Control+Alt+F20): la tecla F20 no está en este teclado"));
        }
        if (c.picked != nullptr) {
            const auto answer = set_hotkey(app, c.picked);
            EXPECT_EQ(answer.has_value() ? "" : answer.error(), c.answer != nullptr ? c.answer : "");
        }

        const std::size_t before = notices();
        ASSERT_EQ(std::system((std::string("setxkbmap -keycodes evdev ") + c.layout).c_str()), 0);
        ASSERT_TRUE(pump_until([&] { return notices() > before; })) << log_text();
        for (const Key& key : keys) {
            SCOPED_TRACE(key.accelerator);
            const bool stored = std::string_view(key.accelerator) == c.holds;
            const bool held = test::held_by_another_client(key.evdev, ControlMask | Mod1Mask);
            EXPECT_EQ(held, stored);
            if (!stored || !held) continue;
            pressed_.clear();
            test::press_chord({test::keycode::kControlLeft, test::keycode::kAltLeft, key.evdev});
            EXPECT_TRUE(pump_until([&] { return !pressed_.empty(); })) << "the stored shortcut does not fire";
            EXPECT_THAT(pressed_, ::testing::ElementsAre(key.accelerator));
        }
        EXPECT_EQ(stored_hotkey(), c.holds);
        EXPECT_EQ(saved_hotkey(), c.holds);
    }
}

}  // namespace
}  // namespace sonvar
