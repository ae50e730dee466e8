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

TEST_F(MainPageOnTheRig, ProviderChoicesReachTheSettingsFileAndSurviveARestart) {
    place_model();
    start();
    wait_for_text("Listo para dictar");
    js(std::string(kOpenSettings) + R"JS(
      const change = async (label, value) => {
        const s = await until('the select ' + label, () => select(label));
        s.value = value;
        s.dispatchEvent(new Event('change', { bubbles: true }));
      };
      await change('Motor de transcripción', 'cloud');
      await change('Nube — requiere API key', 'groq');
      const toggle = await until('the enhancement switch', () => [...document.querySelectorAll('label')]
        .find((l) => l.textContent.trim() === 'Mejorar el texto dictado con IA'));
      toggle.querySelector('input[type="checkbox"]').click();
      await change('Mejorar el texto dictado con IA', 'anthropic');
    )JS");
    const auto saved = [&] {
        const auto s = stored_settings();
        return s.is_object() && s.value("stt_mode", "") == "cloud" && s.value("cloud_stt_provider", "") == "groq" &&
               s.value("enhance_enabled", false) && s.value("enhance_provider", "") == "anthropic";
    };
    ASSERT_TRUE(pump_until(saved, 30s)) << read_file(dir_ / "settings.json");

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
