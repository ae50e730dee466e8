// accessibility_granted with the desktop's own insertion platform: true on a display with the
// XTEST extension, false on one without it and with no display at all. The binary runs once per
// setup; SONVAR_TEST_EXPECT_XTEST says which answer is right.
#include <gtest/gtest.h>

#include <cstdlib>

#include "app/commands/invoke_handler.h"
#include "app/shell/app_services.h"
#include "app/state/app_state.h"
#include "platform/pulse/pulse_audio_input.h"
#include "platform/secret/secret_keyring.h"
#include "platform/x11/desktop_insert_platform.h"
#include "tests/fakes/recording_app.h"
#include "tests/fixtures/temp_dir.h"

namespace sonvar {
namespace {

TEST(AccessibilityGranted, IsWhetherTheDisplayOffersXtest) {
    const char* expected = std::getenv("SONVAR_TEST_EXPECT_XTEST");
    ASSERT_NE(expected, nullptr);

    test::TempDir data;
    auto state = AppState::create(data.path());
    ASSERT_TRUE(state.has_value());
    PulseAudioInput audio_input;
    SecretKeyring keyring;
    DesktopInsertPlatform desktop;
    AppServices services{.audio_input = audio_input, .keyring = keyring, .insert_platform = desktop};
    auto app = std::make_shared<test::RecordingApp>(**state, services);

    for (int i = 0; i < 2; ++i) {  // the second time from the cached answer of the connection
        std::optional<InvokeResponder::Answer> answer;
        Invocation call{"accessibility_granted", nlohmann::json::object(), "main",
                        InvokeResponder([&](InvokeResponder::Answer a) { answer = std::move(a); })};
        ASSERT_TRUE(invoke_handler(app, call));
        ASSERT_TRUE(answer && answer->has_value());
        EXPECT_EQ(**answer, std::string(expected) == "1" ? "true" : "false");
    }
}

}  // namespace
}  // namespace sonvar
