// A page that subscribes to the dictation's phase after it changed (the home page opened while a
// dictation runs, or a page still subscribing when the press comes) shows the phase it is in, in
// the real application on the rig's display, pressed from outside with xdotool.
#include "tests/app/pages/main_page_fixture.h"

#include "app/dictation/phases.h"
#include "core/keychain/keychain.h"
#include "platform/secret/secret_keyring.h"
#include "tests/fixtures/http_test_server.h"
#include "tests/fixtures/scoped_env.h"
#include "tests/fixtures/speech.h"

namespace sonvar::test {
namespace {

using sonvar::testing::TestHttpServer;

TEST_F(MainPageOnTheRig, AHomePageOpenedDuringADictationShowsItsPhase) {
    ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", std::getenv("SONVAR_KEYRING_BUS"));
    TestHttpServer provider(
        [](const TestHttpServer::Request&) { return TestHttpServer::Response{.body = R"({"text":"hola mundo"})"}; });
    ScopedEnv base("SONVAR_OPENAI_BASE_URL", provider.url());
    SecretKeyring keyring;
    ASSERT_TRUE(store_api_key(keyring, "openai", "sk-state").has_value());
    auto speech = speak("hola mundo", "es", dir_.path(), "speech");
    ASSERT_TRUE(speech.has_value()) << speech.error();
    place_model();
    write_settings({{"stt_mode", "cloud"}, {"cloud_stt_provider", "openai"}, {"hotkey", "Control+Alt+Space"}});
    start();
    wait_for_text("Listo para dictar");
    // The home page leaves the document and comes back: it subscribes anew, after the last change.
    const auto open_home_again = [this] {
        js("await click('Historial'); await until('the history page', () => hasText('Todavía no hay dictados') "
           "|| hasText('hola mundo')); await click('Inicio');");
    };

    ASSERT_EQ(std::system("xdotool keyup ctrl alt shift super space"), 0);
    ASSERT_EQ(std::system("xdotool keydown ctrl+alt+space"), 0);
    ASSERT_TRUE(pump_until([] { return BUSY.load(); }, 60s)) << "the press never started a dictation";
    open_home_again();
    wait_for_text("Escuchando…");
    EXPECT_FALSE(js("return hasText('Listo para dictar');").get<bool>());

    const std::string play = "paplay --device=virtual_mic_sink '" + speech->wav.string() + "'";
    EXPECT_EQ(std::system(play.c_str()), 0);
    EXPECT_EQ(std::system("xdotool keyup space"), 0);
    EXPECT_EQ(std::system("xdotool keyup ctrl+alt"), 0);
    ASSERT_TRUE(pump_until([&] { return !BUSY.load() && provider.request_count() == 1; }, 60s))
        << "the dictation did not end";
    wait_for_text("Listo para dictar");

    // Opened after the dictation ended, it learns the latest phase, not the one it missed first.
    open_home_again();
    wait_for_text("Listo para dictar");
    EXPECT_FALSE(js("return hasText('Escuchando…');").get<bool>());
    EXPECT_TRUE(remove_api_key(keyring, "openai").has_value());
}

}  // namespace
}  // namespace sonvar::test
