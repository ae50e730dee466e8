// The main window's page in the real application on the rig's display: the GTK/WebKit shell, the
// packed pages, the real commands and services, a loopback model mirror. The page is driven from
// inside (clicks, select changes) and from outside (xdotool key presses), and what it did is read
// back from the page, from settings.json and from the X server.
//
// With SONVAR_SCREENSHOT_DIR set, the cases also leave pictures of the pages there (docs/).
#include "tests/app/pages/main_page_fixture.h"

#include "core/keychain/keychain.h"
#include "platform/secret/secret_keyring.h"
#include "tests/fixtures/http_test_server.h"
#include "tests/fixtures/scoped_env.h"
#include "tests/fixtures/speech.h"

namespace sonvar::test {
namespace {

using sonvar::testing::TestHttpServer;
using ::testing::HasSubstr;

TEST_F(MainPageOnTheRig, FirstStartWalksTheWizardAndARestartGoesHome) {
    const std::string model(6U << 20U, 'm');
    TestHttpServer mirror([&](const TestHttpServer::Request& request) {
        auto response = TestHttpServer::serve_range(request, model);
        response.delay_before_response = 50ms;
        return response;
    });
    ScopedEnv base("SONVAR_MODEL_BASE_URL", mirror.url("/"));
    start();
    wait_for_text("Bienvenido a Sonvar Voice");
    screenshot("wizard-es");

    js("await click('Continuar'); await click('Continuar'); await until('model step', () => hasText('Modelo de "
       "voz'));");
    // Every percent the bar shows, as it moves, until the download ends one way or the other.
    const auto seen = js(R"JS(
      const percents = new Set();
      const observer = new MutationObserver(() => {
        const m = text().match(/Descargando… (\d+)%/);
        if (m) percents.add(Number(m[1]));
      });
      observer.observe(document.body, { subtree: true, childList: true, characterData: true });
      await click('Descargar modelo');
      await until('the end of the download', () => hasText('Modelo listo') || hasText('probá de nuevo'), 60000);
      observer.disconnect();
      return { percents: [...percents], text: text() };
    )JS");
    ASSERT_TRUE(seen.is_object());
    EXPECT_GE(seen["percents"].size(), 2U) << "the bar did not move: " << seen.dump();
    EXPECT_GE(mirror.request_count(), 1U);
    // The mirror cannot serve the real model's bytes, so the digest check refuses them: the
    // wizard shows why and offers the download again.
    EXPECT_THAT(seen["text"].get<std::string>(), HasSubstr("probá de nuevo"));

    js("await click('Continuar'); await click('Continuar'); await click('Empezar a dictar');");
    wait_for_text("Listo para dictar");
    screenshot("home-missing-model-es");

    restart();
    wait_for_text("Listo para dictar");
    EXPECT_FALSE(js("return hasText('Bienvenido a Sonvar Voice');").get<bool>());
}

TEST_F(MainPageOnTheRig, SettingsReachTheFileAndACapturedShortcutTheXServer) {
    place_model();
    write_settings({{"hotkey", "Control+Shift+Space"}});
    start();
    wait_for_text("Listo para dictar");
    js(R"JS(
      await click('Ajustes');
      const s = await until('the settings', () => select('Modo de inserción'));
      s.value = 'Type';
      s.dispatchEvent(new Event('change', { bubbles: true }));
    )JS");
    ASSERT_TRUE(pump_until([&] { return stored_settings().value("insert_mode", "") == "Type"; }, 10s))
        << read_file(dir_ / "settings.json");

    js("await click('Cambiar atajo'); await until('capture', () => hasText('Presioná la combinación…'));");
    focus_main_window();
    ASSERT_EQ(std::system("xdotool key ctrl+alt+k"), 0);
    wait_for_text("Atajo guardado");
    EXPECT_EQ(stored_settings().value("hotkey", ""), "Control+Alt+KeyK");
    EXPECT_TRUE(js("return hasText('Ctrl + Alt + K');").get<bool>());
    EXPECT_TRUE(grabbed_by_someone_else("k", ControlMask | Mod1Mask)) << "the X server does not hold the new shortcut";
    EXPECT_FALSE(grabbed_by_someone_else("space", ControlMask | ShiftMask)) << "the old shortcut is still held";
}

TEST_F(MainPageOnTheRig, EnglishSurvivesARestart) {
    place_model();
    start();
    wait_for_text("Listo para dictar");
    choose_english();
    wait_for_text("Ready to dictate");
    restart();
    wait_for_text("Ready to dictate");
    EXPECT_EQ(js("return document.documentElement.lang;"), "en");
}

TEST_F(MainPageOnTheRig, ARealDictationShowsOnTheHistoryPage) {
    // The keyring daemon serves its own bus; the shell's other clients are content with it too.
    ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", std::getenv("SONVAR_KEYRING_BUS"));
    TestHttpServer provider([](const TestHttpServer::Request&) {
        return TestHttpServer::Response{.body = R"({"text":"hola mundo desde el micrófono"})"};
    });
    ScopedEnv base("SONVAR_OPENAI_BASE_URL", provider.url());
    SecretKeyring keyring;
    ASSERT_TRUE(store_api_key(keyring, "openai", "sk-e2e").has_value());
    auto speech = speak("hola mundo desde el micrófono", "es", dir_.path(), "speech");
    ASSERT_TRUE(speech.has_value()) << speech.error();
    place_model();
    write_settings({{"stt_mode", "cloud"}, {"cloud_stt_provider", "openai"}, {"hotkey", "Control+Alt+Space"}});
    start();
    wait_for_text("Listo para dictar");

    // No key left down by an earlier program on the display may add itself to the chord.
    ASSERT_EQ(std::system("xdotool keyup ctrl alt shift super space"), 0);
    ASSERT_EQ(std::system("xdotool keydown ctrl+alt+space"), 0);
    wait_for_text("Escuchando…");
    const std::string play = "paplay --device=virtual_mic_sink '" + speech->wav.string() + "'";
    EXPECT_EQ(std::system(play.c_str()), 0);
    EXPECT_EQ(std::system("xdotool keyup space"), 0);
    // The hand lets go of the key first: the app takes that release while the modifiers are still
    // down (on failure the modifiers still go up, for the cases that follow).
    EXPECT_TRUE(pump_until([] { return !KEY_HELD.load(); }, 30s)) << "the shortcut's release was not taken";
    EXPECT_EQ(std::system("xdotool keyup ctrl+alt"), 0);
    ASSERT_TRUE(pump_until([&] { return !BUSY.load() && provider.request_count() == 1; }, 60s))
        << "the dictation did not end";

    js("await click('Historial'); await until('the row', () => hasText('hola mundo desde el micrófono'));");
    EXPECT_TRUE(js("return /· \\d+\\.\\ds/.test(text());").get<bool>()) << "the meta line shows the audio length";
    screenshot("history-dictation-es");
    EXPECT_TRUE(remove_api_key(keyring, "openai").has_value());
}

TEST_F(MainPageOnTheRig, PagesInBothLanguagesAndTheFirstDraw) {
    place_model();
    write_settings({{"hotkey", "Control+Shift+Space"}, {"mic_device", nullptr}});
    start();
    wait_for_text("Listo para dictar");
    const auto first_draw = js("return performance.getEntriesByName('sonvar-main-layout')[0]?.startTime ?? null;");
    ASSERT_TRUE(first_draw.is_number()) << first_draw.dump();
    RecordProperty("main_layout_first_draw_ms", std::to_string(first_draw.get<double>()));
    std::printf("main layout first drawn %.1f ms after the page load began\n", first_draw.get<double>());

    // A few stored dictations, written by another program while the app runs.
    const std::string rows =
        "sqlite3 '" + (dir_ / "history.db").string() +
        "' \"INSERT INTO dictations (text, engine, audio_secs, created_at) VALUES "
        "('Recordame llamar a Marta mañana a las diez.', 'whisper-local/large-v3-turbo-q5_0', 3.2, 1765890000000),"
        "('El informe queda listo para el viernes; lo reviso con el equipo y te aviso.', "
        "'whisper-local/large-v3-turbo-q5_0', 6.96, 1765893600000);\"";
    ASSERT_EQ(std::system(rows.c_str()), 0);

    screenshot("home-es");
    js("await click('Ajustes'); await until('settings', () => select('Modo de inserción'));");
    screenshot("settings-es");
    js("await click('Historial'); await until('rows', () => hasText('Recordame llamar'));");
    screenshot("history-es");

    choose_english();
    wait_for_text("Clear all");
    screenshot("history-en");
    js("await click('Settings'); await until('settings', () => select('Insertion mode'));");
    screenshot("settings-en");
    js("await click('Home'); await until('home', () => hasText('Ready to dictate'));");
    screenshot("home-en");
}

TEST_F(MainPageOnTheRig, TheWizardInEnglish) {
    start();
    wait_for_text("Bienvenido a Sonvar Voice");
    ASSERT_TRUE(js_raw("localStorage.setItem('sv_lang', 'en'); setTimeout(() => location.reload(), 0); return true;"));
    ASSERT_TRUE(pump_until(
        [&] { return js_raw("return document.body.innerText.includes('Welcome to Sonvar Voice')") == "true"; }, 30s));
    screenshot("wizard-en");
}

}  // namespace
}  // namespace sonvar::test
