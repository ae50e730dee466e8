// The HUD through real dictations, driven as a user would: xdotool holds the shortcut on the rig's
// display while speech plays into the virtual microphone, a loopback server answers as the cloud
// provider, and another program's text field has the focus throughout. With
// SONVAR_SCREENSHOT_DIR set, the HUD's recording and error phases and the main window are saved
// there as PNG files, taken from the X display.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <gdk/gdk.h>

#include <climits>
#include <cstdlib>
#include <thread>

#include "app/dictation/phases.h"
#include "app/state/app_state.h"
#include "core/keychain/keychain.h"
#include "platform/secret/secret_keyring.h"
#include "tests/app/shell/shell_fixture.h"
#include "tests/fixtures/http_test_server.h"
#include "tests/fixtures/run_process.h"
#include "tests/fixtures/speech.h"

namespace sonvar::test {
namespace {

using json = nlohmann::json;
using sonvar::testing::TestHttpServer;

struct XWindow {
    std::string id;
    int x = 0, y = 0, width = 0, height = 0;
    bool mapped = false;
};

// The window titled "Sonvar Voice" with the HUD's size, as the X server reports it.
std::optional<XWindow> hud_window() {
    std::istringstream ids(shell_out("xdotool search --name '^Sonvar Voice$' 2>/dev/null"));
    for (std::string id; std::getline(ids, id);) {
        const std::string info = shell_out("xwininfo -id " + id);
        XWindow w{id,
                  info_field(info, "Absolute upper-left X:"),
                  info_field(info, "Absolute upper-left Y:"),
                  info_field(info, "Width: "),
                  info_field(info, "Height: "),
                  info.find("Map State: IsViewable") != std::string::npos};
        if (w.width == 320 && w.height == 64) return w;
    }
    return std::nullopt;
}

bool hud_mapped() {
    const auto w = hud_window();
    return w && w->mapped;
}

// Saves a region of the screen, as the X server shows it, when screenshots are asked for.
void screenshot(const std::string& name, int x, int y, int width, int height) {
    const char* dir = std::getenv("SONVAR_SCREENSHOT_DIR");
    if (dir == nullptr || dir[0] == '\0') return;
    GdkPixbuf* shot = gdk_pixbuf_get_from_window(gdk_get_default_root_window(), x, y, width, height);
    ASSERT_NE(shot, nullptr);
    const std::string path = std::string(dir) + "/" + name;
    EXPECT_TRUE(gdk_pixbuf_save(shot, path.c_str(), "png", nullptr, nullptr)) << path;
    g_object_unref(shot);
}

class HudDictationTest : public ShellTest {
protected:
    void SetUp() override {
        // The keyring daemon serves its own bus; the app's Secret Service client uses it.
        ::setenv("DBUS_SESSION_BUS_ADDRESS", std::getenv("SONVAR_KEYRING_BUS"), 1);
        ShellTest::SetUp();
        BUSY = false;
        KEY_HELD = false;
        ASSERT_TRUE(store_api_key(keyring_, "openai", "sk-hud").has_value());
        desktop_->app()->state().settings.with([](CoreSettings& s) {
            s.stt_mode = SttMode::Cloud;
            s.cloud_stt_provider = "openai";
        });
        auto speech = speak("hola mundo, esto es un dictado de prueba", "es", home_.path(), "speech");
        ASSERT_TRUE(speech.has_value()) << speech.error();
        speech_wav_ = speech->wav;
        if (std::getenv("SONVAR_SCREENSHOT_DIR") != nullptr) {
            // The main window as it first appears.
            std::istringstream ids(shell_out("xdotool search --onlyvisible --name '^Sonvar Voice$'"));
            std::string id;
            std::getline(ids, id);
            (void)pump_until([] { return false; }, 1500ms);
            const std::string info = shell_out("xwininfo -id " + id);
            screenshot("main-window.png", info_field(info, "Absolute upper-left X:"),
                       info_field(info, "Absolute upper-left Y:"), 860, 640);
        }
        // The user's text field has the focus, as it would while dictating into another app.
        ASSERT_TRUE(target_.start());
        focused_ = shell_out("xdotool getwindowfocus");
    }

    void TearDown() override {
        (void)run_process({"xdotool", "keyup", "space", "ctrl", "shift"});
        (void)pump_until([] { return !BUSY.load(); }, 30s);
        (void)remove_api_key(keyring_, "openai");
        ShellTest::TearDown();
    }

    json hud_state() {
        return js("hud",
                  "return {label: document.getElementById('label').textContent,"
                  " dot: document.getElementById('dot').className};")
            .value_or(json());
    }

    // Holds the shortcut while the speech plays, checking the HUD as the user sees it, then lets go.
    void dictate(const std::function<void()>& while_recording) {
        ASSERT_FALSE(hud_mapped()) << "hidden before the dictation";
        ASSERT_EQ(run_process({"xdotool", "keydown", "ctrl+shift+space"}).exit_code, 0);
        ASSERT_TRUE(pump_until(hud_mapped, 10s)) << "the press shows the HUD";
        std::thread player([&] {
            EXPECT_EQ(run_process({"paplay", "--device=virtual_mic_sink", speech_wav_.string()}).exit_code, 0);
        });
        // The user's window keeps the keyboard focus while the HUD is up.
        EXPECT_EQ(shell_out("xdotool getwindowfocus"), focused_);
        if (while_recording) while_recording();
        player.join();
        std::thread hand([] {
            EXPECT_EQ(run_process({"xdotool", "keyup", "space"}).exit_code, 0);
            std::this_thread::sleep_for(100ms);
            EXPECT_EQ(run_process({"xdotool", "keyup", "ctrl", "shift"}).exit_code, 0);
        });
        (void)pump_until([] { return false; }, 150ms);
        hand.join();
    }

    SecretKeyring keyring_;
    TextTarget target_;
    std::filesystem::path speech_wav_;
    std::string focused_;
};

TEST_F(HudDictationTest, ShownWhileDictatingWithoutTakingTheFocusAndHiddenAfter) {
    TestHttpServer provider(
        [](const TestHttpServer::Request&) { return TestHttpServer::Response{.body = R"({"text":"hola mundo"})"}; });
    ScopedEnv base("SONVAR_OPENAI_BASE_URL", provider.url());
    dictate([&] {
        ASSERT_TRUE(pump_until([&] { return hud_state().value("label", "") == "Escuchando…"; }, 5s)) << hud_state();
        (void)pump_until([] { return false; }, 400ms);
        if (const auto w = hud_window()) screenshot("hud-recording.png", w->x, w->y, w->width, w->height);
    });
    ASSERT_TRUE(pump_until([] { return !BUSY.load(); }, 60s)) << "the dictation ends";
    ASSERT_TRUE(pump_until([] { return !hud_mapped(); }, 10s)) << "idle hides the HUD";
    EXPECT_EQ(shell_out("xdotool getwindowfocus"), focused_);
    EXPECT_EQ(target_.wait_for_text("hola mundo"), "hola mundo");
}

TEST_F(HudDictationTest, FailedDictationShowsTheRedDotAndMessageUntilTheReset) {
    TestHttpServer provider([](const TestHttpServer::Request&) {
        return TestHttpServer::Response{.status = 500, .body = R"({"error":{"message":"caído"}})"};
    });
    ScopedEnv base("SONVAR_OPENAI_BASE_URL", provider.url());
    dictate({});
    ASSERT_TRUE(pump_until([&] { return hud_state().value("dot", "").find("error") != std::string::npos; }, 60s))
        << hud_state();
    const json state = hud_state();
    EXPECT_NE(state.value("label", ""), "Escuchando…");
    EXPECT_FALSE(state.value("label", "").empty());
    EXPECT_TRUE(hud_mapped()) << "the error stays on screen until the reset";
    EXPECT_EQ(shell_out("xdotool getwindowfocus"), focused_);
    (void)pump_until([] { return false; }, 400ms);
    if (const auto w = hud_window(); w && w->mapped) screenshot("hud-error.png", w->x, w->y, w->width, w->height);
    ASSERT_TRUE(pump_until([] { return !hud_mapped(); }, 15s)) << "the reset returns to idle and hides the HUD";
}

}  // namespace
}  // namespace sonvar::test
