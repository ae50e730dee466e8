// The HUD through real dictations, driven as a user would: xdotool holds the shortcut on the rig's
// display while speech plays into the virtual microphone, a loopback server answers as the cloud
// provider, and another program's text field has the focus throughout. With
// SONVAR_SCREENSHOT_DIR set, the HUD's recording and error phases (the two longest messages
// too) and the main window are saved there as PNG files, taken from the X display.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <gdk/gdk.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "app/commands/json_reply.h"
#include "app/dictation/phases.h"
#include "app/state/app_state.h"
#include "core/audio/capture.h"
#include "core/keychain/keychain.h"
#include "platform/secret/secret_keyring.h"
#include "tests/app/shell/shell_fixture.h"
#include "tests/fixtures/http_test_server.h"
#include "tests/fixtures/log_capture.h"
#include "tests/fixtures/private_sound_server.h"
#include "tests/fixtures/run_process.h"
#include "tests/fixtures/speech.h"
#include "tests/fixtures/window_search.h"

namespace sonvar::test {
namespace {

using json = nlohmann::json;
using sonvar::testing::TestHttpServer;
using ::testing::HasSubstr;

// The two longest messages, each with the advice of what to do.
const std::string kMicrophoneAdvice =
    "No se pudo acceder al micrófono. Revisá que PulseAudio o PipeWire esté en marcha y haya un micrófono elegido "
    "como entrada.";
const std::string kCutAdvice =
    "Se cortó el dictado: se perdió el audio del sistema. Se insertó lo grabado hasta ahí; revisá el texto y dictá "
    "de nuevo lo que falte.";

// Every sentence a failed dictation can show, as the app words them; the missing key's sentence
// for each provider the settings page offers.
const std::vector<std::string> kDictationMessages = {
    kMicrophoneAdvice,
    "Falló la captura de audio del micrófono.",
    "Se cortó el dictado: se perdió el audio del sistema antes de grabar algo. Volvé a intentarlo.",
    kCutAdvice,
    "El motor en la nube necesita una API key de openai. Configurala en Sonvar Voice → Ajustes.",
    "El motor en la nube necesita una API key de groq. Configurala en Sonvar Voice → Ajustes.",
    "Falló la transcripción en la nube. Revisá tu conexión y tu API key.",
    "Falta descargar el modelo de voz. Abrí Sonvar Voice → Ajustes y descargalo.",
    "No se pudo cargar el modelo de voz. Revisalo en Sonvar Voice → Ajustes.",
    "No se pudo cargar el modelo de voz.",
    "No se pudo transcribir el dictado.",
    "No se pudieron enviar teclas a la app activa: se necesita una sesión X11 con XTEST. En Wayland, elegí una "
    "sesión Xorg.",
    "No se pudo insertar el texto en la app activa.",
};

struct XWindow {
    std::string id;
    int x = 0, y = 0, width = 0, height = 0;
    bool mapped = false;
};

// The window titled "Sonvar Voice" with the HUD's size, as the X server reports it.
std::optional<XWindow> hud_window() {
    for (const std::string& id : search_windows({"--name", "^Sonvar Voice$"})) {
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

bool screenshots_wanted() {
    const char* dir = std::getenv("SONVAR_SCREENSHOT_DIR");
    return dir != nullptr && dir[0] != '\0';
}

using Rgb = std::array<int, 3>;

// A colour as a page's computed style gives it ("rgb(r, g, b)" or "rgba(r, g, b, a)").
std::optional<Rgb> css_colour(const std::string& text) {
    Rgb c{};
    if (std::sscanf(text.c_str(), "rgb%*[a](%d, %d, %d", &c[0], &c[1], &c[2]) == 3) return c;
    if (std::sscanf(text.c_str(), "rgb(%d, %d, %d", &c[0], &c[1], &c[2]) == 3) return c;
    return std::nullopt;
}

// The colour the X server shows at a point of the screen.
Rgb screen_pixel(int x, int y) {
    GdkPixbuf* shot = gdk_pixbuf_get_from_window(gdk_get_default_root_window(), x, y, 1, 1);
    if (shot == nullptr) return {-1, -1, -1};
    const guchar* p = gdk_pixbuf_read_pixels(shot);
    const Rgb c{p[0], p[1], p[2]};
    g_object_unref(shot);
    return c;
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
        if (screenshots_wanted()) {
            // The main window as it first appears, once its first page is on screen: laid out, its
            // transitions ended, its first button drawn in its own colour.
            const auto shown = visible_main_windows();
            const std::string id = shown.empty() ? std::string() : shown.front();
            const std::string button =
                "[...document.querySelectorAll('button')].find((b) => b.textContent.trim() === 'Continuar')";
            ASSERT_EQ(
                js("main",
                   "const end = Date.now() + 30000;"
                   " while (!(" +
                       button +
                       ") && Date.now() < end) await new Promise((r) => setTimeout(r, 20));"
                       " const ending = document.getAnimations().filter((a) => a.effect?.getTiming().iterations !== "
                       "Infinity);"
                       " await Promise.all(ending.map((a) => a.finished.catch(() => {})));"
                       " return !!(" +
                       button + ");",
                   40s),
                json(true));
            const std::string info = shell_out("xwininfo -id " + id);
            const int x = info_field(info, "Absolute upper-left X:");
            const int y = info_field(info, "Absolute upper-left Y:");
            EXPECT_TRUE(screen_shows("main", button, x, y, true));
            screenshot("main-window.png", x, y, 860, 640);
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

    // The pill as the page has laid it out: its text and look, the label's box against the lines
    // of its text, and the pill's box in the panel's view.
    json hud_layout() {
        return js("hud", R"(
            const label = document.getElementById('label');
            const pill = document.querySelector('.hud');
            const text = document.createRange();
            text.selectNodeContents(label);
            const lines = text.getBoundingClientRect(), box = label.getBoundingClientRect();
            const p = pill.getBoundingClientRect();
            return {label: label.textContent, look: pill.className,
                    scroll_height: label.scrollHeight, client_height: label.clientHeight,
                    text_bottom: lines.bottom, label_bottom: box.bottom,
                    pill: [p.left, p.top, p.right, p.bottom], view: [innerWidth, innerHeight],
                    font_px: parseFloat(getComputedStyle(label).fontSize)};)")
            .value_or(json());
    }

    // The panel shows `sentence` whole: no line clamped away (so no ellipsis), the pill inside the
    // 320 x 64 view, the type no smaller than 10 px. The view takes the panel's size when the
    // panel is first shown, a moment after the page's first layout: that is waited for.
    ::testing::AssertionResult shows_whole(const std::string& sentence) {
        json l;
        (void)pump_until(
            [&] {
                l = hud_layout();
                return l.value("label", "") == sentence && l["view"] == json::array({320, 64});
            },
            10s);
        const auto fail = [&](const char* what) { return ::testing::AssertionFailure() << what << ": " << l.dump(); };
        if (l.value("label", "") != sentence) return fail("another text");
        if (l.value("scroll_height", 0) > l.value("client_height", 0)) return fail("lines cut off");
        if (l.value("text_bottom", 0.0) > l.value("label_bottom", 0.0) + 0.5) return fail("text below the label");
        if (l["view"] != json::array({320, 64})) return fail("not the panel's view");
        const json& p = l["pill"];
        if (p[0] < 0 || p[1] < 0 || p[2] > 320 || p[3] > 64) return fail("the pill leaves the panel");
        if (l.value("font_px", 0.0) < 10.0) return fail("type too small to read");
        return ::testing::AssertionSuccess();
    }

    // Whether `expression` holds in the main window's page; false while the page cannot answer
    // (it is being loaded again).
    bool main_page_holds(const std::string& expression) {
        std::optional<std::expected<std::string, std::string>> result;
        desktop_->shell().run_javascript("main", "return !!(" + expression + ");",
                                         [&](std::expected<std::string, std::string> r) { result = std::move(r); });
        return pump_until([&] { return result.has_value(); }, 10s) && *result && **result == "true";
    }

    // The main window's page past the first-start wizard, on the home page, which shows the phase.
    void open_home_page() {
        ASSERT_TRUE(js("main",
                       "localStorage.setItem('sv_onboarded', '1'); window.sonvarOldPage = true;"
                       " setTimeout(() => location.reload(), 0); return true;"));
        ASSERT_TRUE(pump_until(
            [&] {
                return main_page_holds(
                    "!window.sonvarOldPage && document.readyState === 'complete' &&"
                    " window.__SONVAR__ && document.querySelector('nav')");
            },
            30s))
            << "the home page after a reload";
    }

    bool home_page_shows(const std::string& text) {
        return main_page_holds("document.body.innerText.includes(" + json(text).dump() + ")");
    }

    bool hud_shows_error() { return hud_state().value("dot", "").find("error") != std::string::npos; }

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
        // The hand lets go of the key first: the app takes that release while the modifiers are
        // still down (on failure the modifiers still go up, for the cases that follow).
        EXPECT_EQ(run_process({"xdotool", "keyup", "space"}).exit_code, 0);
        EXPECT_TRUE(pump_until([] { return !KEY_HELD.load(); }, 30s)) << "the shortcut's release was not taken";
        EXPECT_EQ(run_process({"xdotool", "keyup", "ctrl", "shift"}).exit_code, 0);
    }

    // Waits until the screen shows, inside the page element `element` (a script expression) of a
    // window whose page starts at (x, y), the element's own background colour: with `exact`, that
    // colour; else its strongest channel leading (a colour drawn with a changing opacity).
    ::testing::AssertionResult screen_shows(const std::string& label, const std::string& element, int x, int y,
                                            bool exact) {
        const json found = js(label, "const e = " + element +
                                         "; const r = e.getBoundingClientRect();"
                                         " return {x: Math.round(r.left + Math.min(6, r.width / 4)),"
                                         " y: Math.round((r.top + r.bottom) / 2),"
                                         " colour: getComputedStyle(e).backgroundColor};")
                               .value_or(json());
        const auto want = css_colour(found.value("colour", ""));
        if (!want) return ::testing::AssertionFailure() << "no colour for " << element << ": " << found.dump();
        const int px = x + found.value("x", 0);
        const int py = y + found.value("y", 0);
        const auto strongest = static_cast<std::size_t>(std::ranges::max_element(*want) - want->begin());
        Rgb seen{};
        const bool shown = pump_until(
            [&] {
                seen = screen_pixel(px, py);
                if (exact) {
                    for (std::size_t i = 0; i < 3; ++i) {
                        if (std::abs(seen[i] - (*want)[i]) > 8) return false;
                    }
                    return true;
                }
                for (std::size_t i = 0; i < 3; ++i) {
                    if (i != strongest && seen[i] + 10 > seen[strongest]) return false;
                }
                return true;
            },
            20s);
        if (shown) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure()
               << element << " not on screen at " << px << "," << py << ": want " << found.dump()
               << ", the screen shows " << seen[0] << "," << seen[1] << "," << seen[2];
    }

    // Saves the panel as the X server shows it, when pictures are wanted, once the screen holds
    // what the page drew: the dot's colour where the page put the dot.
    void hud_screenshot(const std::string& name) {
        if (!screenshots_wanted()) return;
        const auto w = hud_window();
        if (!w || !w->mapped) return;
        EXPECT_TRUE(screen_shows("hud", "document.getElementById('dot')", w->x, w->y, false));
        screenshot(name, w->x, w->y, w->width, w->height);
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
        hud_screenshot("hud-recording.png");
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
    hud_screenshot("hud-error.png");
    ASSERT_TRUE(pump_until([] { return !hud_mapped(); }, 15s)) << "the reset returns to idle and hides the HUD";
}

// No sound server to record from: the whole advice shows in the panel, and in the log and on the
// home page too.
TEST_F(HudDictationTest, WithoutASoundServerTheWholeMicrophoneAdviceShows) {
    const std::string& advice = kMicrophoneAdvice;
    open_home_page();
    const LogCapture log;
    const ScopedEnv no_server("PULSE_SERVER", "unix:" + (home_.path() / "no-sound-server").string());
    ASSERT_EQ(run_process({"xdotool", "keydown", "ctrl+shift+space"}).exit_code, 0);
    ASSERT_TRUE(pump_until([&] { return hud_shows_error(); }, 30s)) << hud_state();
    ASSERT_EQ(run_process({"xdotool", "keyup", "space", "ctrl", "shift"}).exit_code, 0);
    EXPECT_TRUE(hud_mapped());
    EXPECT_TRUE(shows_whole(advice));
    EXPECT_EQ(shell_out("xdotool getwindowfocus"), focused_);
    hud_screenshot("hud-no-microphone.png");
    EXPECT_TRUE(pump_until([&] { return home_page_shows(advice); }, 10s));
    EXPECT_THAT(log.text(), HasSubstr("ERROR sonvar_voice_lib::state: dictado: " + advice));
    ASSERT_TRUE(pump_until([] { return !hud_mapped(); }, 15s)) << "the reset returns to idle and hides the HUD";
}

// The sound server dies while the shortcut is held: what was heard is inserted, and the panel
// shows the whole advice to check the text and dictate the rest again.
TEST_F(HudDictationTest, ASoundServerLostMidDictationShowsTheWholeCutAdvice) {
    const std::string& advice = kCutAdvice;
    PrivateSoundServer sound;
    ASSERT_TRUE(sound.started());
    const ScopedEnv pulse("PULSE_SERVER", sound.address());
    TestHttpServer provider(
        [](const TestHttpServer::Request&) { return TestHttpServer::Response{.body = R"({"text":"hola mundo"})"}; });
    const ScopedEnv base("SONVAR_OPENAI_BASE_URL", provider.url());
    open_home_page();
    const LogCapture log;

    // The recording's state, as the capture keeps it: seconds recorded, and whether its stream failed.
    const auto recording = [this] {
        return desktop_->app()->state().recording.with([](std::optional<CaptureHandle>& capture) {
            if (!capture || !capture->shared) return std::pair(0.0, false);
            collect_captured_samples(*capture->shared);
            const bool failed = capture_stream_failed(*capture->shared);
            const std::lock_guard lock(capture->shared->samples_mutex);
            return std::pair(static_cast<double>(capture->shared->samples.size()) / 16000.0, failed);
        });
    };
    ASSERT_EQ(run_process({"xdotool", "keydown", "ctrl+shift+space"}).exit_code, 0);
    ASSERT_TRUE(pump_until([&] { return recording().first >= 0.6; }, 30s)) << "a recording under way";
    ASSERT_TRUE(sound.kill());
    ASSERT_TRUE(pump_until([&] { return recording().second; }, 30s)) << "the capture sees its server go";
    ASSERT_EQ(run_process({"xdotool", "keyup", "space", "ctrl", "shift"}).exit_code, 0);
    ASSERT_TRUE(pump_until([&] { return hud_shows_error(); }, 60s)) << hud_state();
    EXPECT_EQ(target_.wait_for_text("hola mundo"), "hola mundo") << "what was heard is in";
    EXPECT_TRUE(hud_mapped());
    EXPECT_TRUE(shows_whole(advice));
    hud_screenshot("hud-dictation-cut.png");
    EXPECT_TRUE(pump_until([&] { return home_page_shows(advice); }, 10s));
    EXPECT_THAT(log.text(), HasSubstr("ERROR sonvar_voice_lib::state: dictado: " + advice));
    ASSERT_TRUE(pump_until([] { return !hud_mapped(); }, 15s)) << "the reset returns to idle and hides the HUD";
}

// Each message a failed dictation can send, through the events the controller sends, on the
// panel as it shows: each fits whole.
TEST_F(HudDictationTest, EveryDictationMessageFitsWholeInThePanel) {
    const auto& app = desktop_->app();
    for (const std::string& sentence : kDictationMessages) {
        SCOPED_TRACE(sentence);
        ASSERT_TRUE(app->emit("phase_error", json_string(sentence)).has_value());
        set_phase(app, Phase::Error);
        ASSERT_TRUE(pump_until([&] { return hud_state().value("label", "") == sentence; }, 10s)) << hud_state();
        EXPECT_TRUE(hud_mapped());
        EXPECT_TRUE(shows_whole(sentence));
    }
    // A short message after a long one takes the roomy look again.
    set_phase(app, Phase::Recording);
    ASSERT_TRUE(pump_until([&] { return hud_state().value("label", "") == "Escuchando…"; }, 10s));
    EXPECT_EQ(hud_layout().value("look", ""), "hud");
    set_phase(app, Phase::Idle);
    ASSERT_TRUE(pump_until([] { return !hud_mapped(); }, 10s));
}

}  // namespace
}  // namespace sonvar::test
