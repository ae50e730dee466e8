// A locked keyring (the `keyring_locked` fixture: gnome-keyring whose login collection was
// locked after one entry, service "sonvar-test-rig" account "locked", was stored in it). Nothing
// here may read as "no entry": the entry may well be there.
#include "platform/secret/secret_keyring.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/keychain/keychain.h"

namespace sonvar {
namespace {

using ::testing::HasSubstr;

TEST(SecretKeyringLocked, AnEntryBehindTheLockIsAFailure) {
    const SecretKeyring keyring;
    auto read = keyring.read("sonvar-test-rig", "locked");
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().kind, KeyringErrorKind::Failure);
    EXPECT_EQ(read.error().description, "the keyring holding this entry is locked");

    auto write = keyring.write("sonvar-test-rig", "locked", "new");
    ASSERT_FALSE(write.has_value());
    EXPECT_EQ(write.error().description, "the keyring holding this entry is locked");

    auto removed = keyring.remove("sonvar-test-rig", "locked");
    ASSERT_FALSE(removed.has_value());
    EXPECT_EQ(removed.error().description, "the keyring holding this entry is locked");
}

TEST(SecretKeyringLocked, AMissInALockedKeyringIsAFailureToo) {
    const SecretKeyring keyring;
    auto read = keyring.read("sonvar-test-rig", "never-stored");
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().kind, KeyringErrorKind::Failure);
    EXPECT_EQ(read.error().description, "the default keyring is locked");

    auto removed = keyring.remove("sonvar-test-rig", "never-stored");
    ASSERT_FALSE(removed.has_value());
    EXPECT_EQ(removed.error().kind, KeyringErrorKind::Failure);
}

TEST(SecretKeyringLocked, ApiKeyOperationsReportTheLock) {
    const SecretKeyring keyring;
    auto key = get_api_key(keyring, "openai");
    ASSERT_FALSE(key.has_value());
    EXPECT_EQ(core_error_display(key.error()), "error de configuración: keychain get: the default keyring is locked");

    auto stored = store_api_key(keyring, "openai", "sk-1");
    ASSERT_FALSE(stored.has_value());
    EXPECT_THAT(core_error_display(stored.error()),
                HasSubstr("error de configuración: keychain set: storing the secret failed: "));

    auto removed = remove_api_key(keyring, "openai");
    ASSERT_FALSE(removed.has_value());
    EXPECT_EQ(core_error_display(removed.error()),
              "error de configuración: keychain delete: the default keyring is locked");
}

}  // namespace
}  // namespace sonvar
