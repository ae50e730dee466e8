// The settings page's provider choices in the real application on the rig: chosen in the page,
// they reach settings.json and the live settings, and the page shows them after a restart. And
// a provider's API key that the keyring refuses, shown as not saved.
#include "tests/app/pages/main_page_fixture.h"

#include "tests/fixtures/log_capture.h"

namespace sonvar::test {
namespace {

// Opens the settings route and waits for its selects.
constexpr const char* kOpenSettings = R"JS(
  await click('Ajustes');
  await until('the settings', () => select('Motor de transcripción'));
)JS";

// Changes a select of the settings page, as a user's choice does.
std::string choose(const std::string& label, const std::string& value) {
    return "const s = await until('the select " + label + "', () => select(" + nlohmann::json(label).dump() +
           "));"
           "s.value = " +
           nlohmann::json(value).dump() + "; s.dispatchEvent(new Event('change', { bubbles: true }));";
}

TEST_F(MainPageOnTheRig, ProviderChoicesReachTheSettingsFileAndSurviveARestart) {
    place_model();
    start();
    wait_for_text("Listo para dictar");
    js(kOpenSettings);
    // One change at a time, each in the file before the next: a later save must not carry an
    // earlier choice that was only shown.
    const auto stored = [&](const char* key, const nlohmann::json& value) {
        return pump_until(
            [&] {
                const auto s = stored_settings();
                return s.is_object() && s.contains(key) && s[key] == value;
            },
            30s);
    };
    js(choose("Motor de transcripción", "cloud"));
    ASSERT_TRUE(stored("stt_mode", "cloud")) << read_file(dir_ / "settings.json");
    js(choose("Nube — requiere API key", "groq"));
    ASSERT_TRUE(stored("cloud_stt_provider", "groq")) << read_file(dir_ / "settings.json");
    js(R"JS(
      const toggle = await until('the enhancement switch', () => [...document.querySelectorAll('label')]
        .find((l) => l.textContent.trim() === 'Mejorar el texto dictado con IA'));
      toggle.querySelector('input[type="checkbox"]').click();
    )JS");
    ASSERT_TRUE(stored("enhance_enabled", true)) << read_file(dir_ / "settings.json");
    js(choose("Mejorar el texto dictado con IA", "anthropic"));
    ASSERT_TRUE(stored("enhance_provider", "anthropic")) << read_file(dir_ / "settings.json");

    restart();
    wait_for_text("Listo para dictar");
    const auto shown = js(std::string(kOpenSettings) + R"JS(
      return { engine: select('Motor de transcripción').value, cloud: select('Nube — requiere API key').value,
               enhance: select('Mejorar el texto dictado con IA').value };
    )JS");
    EXPECT_EQ(shown, nlohmann::json({{"engine", "cloud"}, {"cloud", "groq"}, {"enhance", "anthropic"}}));
}

// The case's own session bus runs no Secret Service: "Guardar" on a key is refused, and the page
// says so under that provider's row, keeping what was typed.
TEST_F(MainPageOnTheRig, AKeyTheKeyringRefusesIsShownAsNotSaved) {
    place_model();
    LogCapture log;
    start();
    wait_for_text("Listo para dictar");
    js(kOpenSettings);
    const auto shown = js(R"JS(
      const field = await until('the OpenAI field', () => document.querySelector('input[aria-label="OpenAI"]'));
      field.value = 'sk-proj-refused-0123456789';
      field.dispatchEvent(new Event('input', { bubbles: true }));
      // The button acts on the key the page has drawn: the next frame comes after that render.
      await new Promise((drawn) => requestAnimationFrame(drawn));
      document.querySelector('button[aria-label="Guardar OpenAI"]').click();
      const alert = await until('the refusal', () => document.querySelector('[role="alert"]'));
      return { alert: alert.textContent, field: document.querySelector('input[aria-label="OpenAI"]').value,
               inRow: field.parentElement.contains(alert) };
    )JS");
    EXPECT_THAT(shown["alert"].get<std::string>(),
                ::testing::StartsWith("No se guardó la API key: error de configuración: keychain set: no Secret "
                                      "Service available: "));
    EXPECT_EQ(shown["field"], "sk-proj-refused-0123456789");
    EXPECT_EQ(shown["inRow"], true);
    EXPECT_THAT(log.text(), ::testing::HasSubstr("WARN sonvar_voice_lib::commands: no se guardó la API key de openai: "
                                                 "keychain set: no Secret Service available: "));
    EXPECT_THAT(log.text(), ::testing::Not(::testing::HasSubstr("sk-proj-refused")));
}

}  // namespace
}  // namespace sonvar::test
