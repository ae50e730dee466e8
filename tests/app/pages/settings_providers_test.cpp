// The settings page's provider choices in the real application on the rig: chosen in the page,
// they reach settings.json and the live settings, and the page shows them after a restart.
#include "tests/app/pages/main_page_fixture.h"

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

}  // namespace
}  // namespace sonvar::test
