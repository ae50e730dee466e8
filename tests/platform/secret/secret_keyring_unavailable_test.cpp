// No Secret Service at all: run once on a session bus where none runs (the `session_bus`
// fixture) and once with the bus address pointing nowhere. Every operation must fail clearly;
// none may pass for "no key" or "deleted".
#include "platform/secret/secret_keyring.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/keychain/keychain.h"

namespace sonvar {
namespace {

using ::testing::StartsWith;

TEST(SecretKeyringUnavailable, EveryOperationFailsWithoutASecretService) {
    const SecretKeyring keyring;
    auto read = keyring.read("com.talvex.sonvarVoice", "openai");
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().kind, KeyringErrorKind::Failure);
    EXPECT_THAT(read.error().description, StartsWith("no Secret Service available: "));
    auto write = keyring.write("com.talvex.sonvarVoice", "openai", "sk");
    ASSERT_FALSE(write.has_value());
    EXPECT_THAT(write.error().description, StartsWith("no Secret Service available: "));
    auto removed = keyring.remove("com.talvex.sonvarVoice", "openai");
    ASSERT_FALSE(removed.has_value());
    EXPECT_EQ(removed.error().kind, KeyringErrorKind::Failure);
}

TEST(SecretKeyringUnavailable, ApiKeyOperationsSayTheKeyringIsUnreachable) {
    const SecretKeyring keyring;
    // Making the entry does not touch the service.
    EXPECT_TRUE(keychain_entry(keyring, "openai").has_value());

    auto key = get_api_key(keyring, "openai");
    ASSERT_FALSE(key.has_value());
    EXPECT_THAT(core_error_display(key.error()),
                StartsWith("error de configuración: keychain get: no Secret Service available: "));
    auto stored = store_api_key(keyring, "openai", "sk");
    ASSERT_FALSE(stored.has_value());
    EXPECT_THAT(core_error_display(stored.error()),
                StartsWith("error de configuración: keychain set: no Secret Service available: "));
    auto removed = remove_api_key(keyring, "openai");
    ASSERT_FALSE(removed.has_value());
    EXPECT_THAT(core_error_display(removed.error()),
                StartsWith("error de configuración: keychain delete: no Secret Service available: "));
}

}  // namespace
}  // namespace sonvar
