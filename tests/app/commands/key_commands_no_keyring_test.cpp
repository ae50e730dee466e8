// The API-key commands on a session bus where no Secret Service runs (the rig's `session_bus`):
// a key the user saves is refused with the reason, logged at warning level without the key, and
// stored nowhere.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/app/commands/commands_fixture.h"
#include "tests/fixtures/run_process.h"

namespace sonvar {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using json = nlohmann::json;

class KeyCommandsNoKeyring : public test::CommandsTest {};

TEST_F(KeyCommandsNoKeyring, ASavedKeyIsRefusedWithTheReasonAndAWarning) {
    const struct {
        const char* provider;
        const char* key;
    } cases[] = {{"openai", "sk-proj-no-keyring-0123456789"}, {"groq", "gsk_no_keyring_abcdef"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.provider);
        test::LogCapture log;
        const auto reply = call("set_api_key", json{{"provider", c.provider}, {"key", c.key}});
        ASSERT_FALSE(reply.ok()) << reply.value();
        EXPECT_THAT(reply.error(), StartsWith("error de configuración: keychain set: no Secret Service available: "));

        const std::string warning = std::string("WARN sonvar_voice_lib::commands: no se guardó la API key de ") +
                                    c.provider + ": keychain set: no Secret Service available: ";
        EXPECT_THAT(log.text(), HasSubstr(warning));
        EXPECT_THAT(log.text(), Not(HasSubstr(c.key)));

        EXPECT_EQ(call("has_api_key", json{{"provider", c.provider}}).value(), "false");
        const auto lookup = test::run_process(
            {"secret-tool", "lookup", "service", "com.talvex.sonvarVoice", "account", c.provider});
        EXPECT_NE(lookup.exit_code, 0);
        EXPECT_EQ(lookup.out, "") << "another Secret Service client finds a key";
    }
}

}  // namespace
}  // namespace sonvar
