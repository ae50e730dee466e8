// SecretKeyring against a real gnome-keyring on a private session bus (the `keyring` fixture),
// side by side with another Secret Service client (secret-tool, dbus-send).
#include "platform/secret/secret_keyring.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

#include <fmt/format.h>

#include "tests/fixtures/run_process.h"

namespace sonvar {
namespace {

using ::testing::HasSubstr;

constexpr std::string_view kService = "com.talvex.sonvarVoice.test";

std::string account(std::string_view name) {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    return fmt::format("{}-{}-{}", name, info->name(), getpid());
}

test::ProcessResult secret_tool(std::vector<std::string> args, std::string_view input = {}) {
    args.insert(args.begin(), "secret-tool");
    return test::run_process(args, input);
}

// Object paths of the items matching (service, account), as the Secret Service lists them.
std::string search_items(std::string_view acct) {
    auto result = test::run_process({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.secrets",
                                     "/org/freedesktop/secrets", "org.freedesktop.Secret.Service.SearchItems",
                                     fmt::format("dict:string:string:service,{},account,{}", kService, acct)});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    return result.out;
}

TEST(SecretKeyring, EntriesAreGenericItemsInTheDefaultCollection) {
    const SecretKeyring keyring;
    const auto acct = account("openai");
    ASSERT_TRUE(keyring.write(kService, acct, "sk-1").has_value());

    auto lookup = secret_tool({"lookup", "service", std::string(kService), "account", acct});
    EXPECT_EQ(lookup.out, "sk-1");
    auto search = secret_tool({"search", "--all", "service", std::string(kService), "account", acct});
    EXPECT_THAT(search.out, HasSubstr("label = " + acct + " (" + std::string(kService) + ")"));
    // secret-tool lists the attributes on its error output.
    EXPECT_THAT(search.err, HasSubstr("attribute.service = " + std::string(kService)));
    EXPECT_THAT(search.err, HasSubstr("attribute.account = " + acct));
    // The login collection is the default one here; the item lives there.
    EXPECT_THAT(search_items(acct), HasSubstr("object path \"/org/freedesktop/secrets/collection/login/"));
}

TEST(SecretKeyring, EntriesOfOtherClientsAreReadReplacedInPlaceAndDeleted) {
    const SecretKeyring keyring;
    const auto acct = account("groq");
    ASSERT_EQ(
        secret_tool({"store", "--label=made elsewhere", "service", std::string(kService), "account", acct}, "gsk-a").exit_code,
        0);
    EXPECT_EQ(keyring.read(kService, acct), std::string("gsk-a"));

    ASSERT_TRUE(keyring.write(kService, acct, "gsk-b").has_value());
    auto search = secret_tool({"search", "--all", "service", std::string(kService), "account", acct});
    EXPECT_THAT(search.out, HasSubstr("label = made elsewhere"));  // the same item, new secret
    EXPECT_THAT(search.out, HasSubstr("secret = gsk-b"));

    ASSERT_TRUE(keyring.remove(kService, acct).has_value());
    EXPECT_EQ(secret_tool({"lookup", "service", std::string(kService), "account", acct}).exit_code, 1);
    EXPECT_EQ(keyring.read(kService, acct).error().kind, KeyringErrorKind::NoEntry);
}

TEST(SecretKeyring, DuplicatesInTwoCollectionsAreAmbiguousUntilDeleted) {
    const SecretKeyring keyring;
    const auto acct = account("anthropic");
    ASSERT_TRUE(keyring.write(kService, acct, "in-login").has_value());
    auto other = secret_tool(
        {"store", "--label=dup", "--collection=session", "service", std::string(kService), "account", acct},
        "in-session");
    ASSERT_EQ(other.exit_code, 0) << other.err;

    auto read = keyring.read(kService, acct);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().kind, KeyringErrorKind::Failure);
    EXPECT_EQ(read.error().description, "more than one keyring entry matches");
    auto write = keyring.write(kService, acct, "x");
    ASSERT_FALSE(write.has_value());
    EXPECT_EQ(write.error().description, "more than one keyring entry matches");

    // Deleting clears every copy, so the user can always get back to a clean state.
    ASSERT_TRUE(keyring.remove(kService, acct).has_value());
    EXPECT_EQ(keyring.read(kService, acct).error().kind, KeyringErrorKind::NoEntry);
    ASSERT_TRUE(keyring.write(kService, acct, "fresh").has_value());
    EXPECT_EQ(keyring.read(kService, acct), std::string("fresh"));
}

TEST(SecretKeyring, ServiceAndAccountBothNameTheEntry) {
    const SecretKeyring keyring;
    const auto acct = account("openai");
    const std::string other_service = std::string(kService) + ".other";
    ASSERT_TRUE(keyring.write(kService, acct, "one").has_value());
    ASSERT_TRUE(keyring.write(other_service, acct, "two").has_value());
    EXPECT_EQ(keyring.read(kService, acct), std::string("one"));
    EXPECT_EQ(keyring.read(other_service, acct), std::string("two"));
    EXPECT_EQ(keyring.read(kService, acct + "x").error().kind, KeyringErrorKind::NoEntry);
    EXPECT_EQ(keyring.read(kService, acct.substr(0, acct.size() - 1)).error().kind, KeyringErrorKind::NoEntry);
}

}  // namespace
}  // namespace sonvar
