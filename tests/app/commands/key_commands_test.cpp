// The API-key commands against the rig's gnome-keyring. Each case works on providers of its own:
// the daemon is shared with other tests.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/keychain/keychain.h"
#include "tests/app/commands/commands_fixture.h"
#include "tests/fixtures/run_process.h"

namespace sonvar {
namespace {

using json = nlohmann::json;

class KeyCommands : public test::CommandsTest {
protected:
    // What another Secret Service client reads for the provider.
    static std::string stored(const std::string& name) {
        return test::run_process({"secret-tool", "lookup", "service", std::string(KEYCHAIN_SERVICE), "account", name}).out;
    }
};

TEST_F(KeyCommands, SetThenHasThenDelete) {
    const auto name = unique_name("groq");
    EXPECT_EQ(call("has_api_key", json{{"provider", name}}).value(), "false");
    EXPECT_EQ(call("delete_api_key", json{{"provider", name}}).value(), "null");  // nothing to delete
    EXPECT_EQ(call("set_api_key", json{{"provider", name}, {"key", "  gsk_clave con espacios \t"}}).value(), "null");
    EXPECT_EQ(call("has_api_key", json{{"provider", name}}).value(), "true");
    EXPECT_EQ(stored(name), "  gsk_clave con espacios \t");  // byte for byte, blanks and all
    EXPECT_EQ(call("set_api_key", json{{"provider", name}, {"key", ""}}).value(), "null");
    EXPECT_EQ(call("has_api_key", json{{"provider", name}}).value(), "true");  // an empty key is a key
    EXPECT_EQ(call("delete_api_key", json{{"provider", name}}).value(), "null");
    EXPECT_EQ(call("has_api_key", json{{"provider", name}}).value(), "false");
    EXPECT_EQ(stored(name), "");
}

}  // namespace
}  // namespace sonvar
