// The API-key commands when the rig's keyring holds its default collection locked.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/app/commands/commands_fixture.h"

namespace sonvar {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using json = nlohmann::json;

// Runs the three key commands against a locked keyring: the query answers false instead of
// failing, while saving and deleting return a configuration error, and the failed save also logs a
// warning.
class KeyCommandsLocked : public test::CommandsTest {};

TEST_F(KeyCommandsLocked, ALockedKeyringLooksKeylessButRefusesChanges) {
    const auto name = unique_name("openai");
    EXPECT_EQ(call("has_api_key", json{{"provider", name}}).value(), "false");
    // Capturing starts after the query and is read before the delete, so the warning found comes
    // from set_api_key.
    test::LogCapture log;
    EXPECT_THAT(call("set_api_key", json{{"provider", name}, {"key", "sk-x"}}).error(),
                StartsWith("error de configuración: keychain"));
    EXPECT_THAT(log.text(),
                HasSubstr("WARN sonvar_voice_lib::commands: no se guardó la API key de " + name + ": keychain"));
    EXPECT_THAT(call("delete_api_key", json{{"provider", name}}).error(),
                StartsWith("error de configuración: keychain"));
}

}  // namespace
}  // namespace sonvar
