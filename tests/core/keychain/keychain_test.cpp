// API keys against a real gnome-keyring on a private session bus (the `keyring` fixture).
#include "core/keychain/keychain.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "platform/secret/secret_keyring.h"
#include "tests/fixtures/run_process.h"

namespace sonvar {
namespace {

using ::testing::Optional;

class KeychainTest : public ::testing::Test {
protected:
    // Every test case shares the daemon, so each works on providers of its own.
    static std::string provider(std::string_view name) {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        return fmt::format("{}-{}-{}", name, info->name(), getpid());
    }

    static std::optional<std::string> key_of(const Keyring& keyring, const std::string& name) {
        auto key = get_api_key(keyring, name);
        EXPECT_TRUE(key.has_value()) << (key ? "" : core_error_display(key.error()));
        return key ? *key : std::nullopt;
    }

    // How many items any Secret Service client finds for the provider.
    static int items_for(const std::string& name) {
        auto result = test::run_process(
            {"secret-tool", "search", "--all", "service", std::string(KEYCHAIN_SERVICE), "account", name});
        int count = 0;
        for (std::size_t at = result.out.find("label = "); at != std::string::npos;
             at = result.out.find("label = ", at + 1)) {
            ++count;
        }
        return count;
    }

    SecretKeyring keyring_;
};

TEST_F(KeychainTest, NeverSetProviderHasNoKeyAndDeletesFine) {
    const auto name = provider("openai");
    auto key = get_api_key(keyring_, name);
    ASSERT_TRUE(key.has_value()) << core_error_display(key.error());
    EXPECT_EQ(*key, std::nullopt);

    auto entry = keychain_entry(keyring_, name);
    ASSERT_TRUE(entry.has_value());
    auto read = entry->read_password();
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().kind, KeyringErrorKind::NoEntry);
    auto deleted = entry->delete_password();
    ASSERT_FALSE(deleted.has_value());
    EXPECT_EQ(deleted.error().kind, KeyringErrorKind::NoEntry);

    EXPECT_TRUE(remove_api_key(keyring_, name).has_value());
}

TEST_F(KeychainTest, SettingTwiceLeavesOneEntryWithTheSecondKey) {
    const auto name = provider("groq");
    ASSERT_TRUE(store_api_key(keyring_, name, "gsk-first").has_value());
    ASSERT_TRUE(store_api_key(keyring_, name, "gsk-second").has_value());
    EXPECT_THAT(key_of(keyring_, name), Optional(std::string("gsk-second")));
    EXPECT_EQ(items_for(name), 1);

    ASSERT_TRUE(remove_api_key(keyring_, name).has_value());
    EXPECT_EQ(key_of(keyring_, name), std::nullopt);
    EXPECT_EQ(items_for(name), 0);
    EXPECT_TRUE(remove_api_key(keyring_, name).has_value());
}

TEST_F(KeychainTest, ProvidersAreIndependentEntries) {
    const auto openai = provider("openai");
    const auto groq = provider("groq");
    const auto anthropic = provider("anthropic");
    ASSERT_TRUE(store_api_key(keyring_, openai, "sk-openai").has_value());
    ASSERT_TRUE(store_api_key(keyring_, groq, "gsk-groq").has_value());
    ASSERT_TRUE(store_api_key(keyring_, anthropic, "sk-ant").has_value());

    ASSERT_TRUE(remove_api_key(keyring_, groq).has_value());
    EXPECT_THAT(key_of(keyring_, openai), Optional(std::string("sk-openai")));
    EXPECT_EQ(key_of(keyring_, groq), std::nullopt);
    EXPECT_THAT(key_of(keyring_, anthropic), Optional(std::string("sk-ant")));

    ASSERT_TRUE(store_api_key(keyring_, openai, "sk-openai-2").has_value());
    EXPECT_THAT(key_of(keyring_, anthropic), Optional(std::string("sk-ant")));
}

TEST_F(KeychainTest, KeysAreKeptByteForByte) {
    const std::vector<std::string> keys = {
        "  sk-with-blanks  ", "\tsk\n", "", "ñandú 東京 😀", std::string("a\0b", 3), std::string(4096, 'k'),
    };
    const auto name = provider("openai");
    for (const auto& key : keys) {
        ASSERT_TRUE(store_api_key(keyring_, name, key).has_value());
        EXPECT_THAT(key_of(keyring_, name), Optional(key));
    }
    // Other Secret Service clients see the very same bytes, under the application's identifier.
    ASSERT_TRUE(store_api_key(keyring_, name, "  sk-with-blanks  ").has_value());
    auto lookup = test::run_process({"secret-tool", "lookup", "service", "com.talvex.sonvarVoice", "account", name});
    EXPECT_EQ(lookup.exit_code, 0) << lookup.err;
    EXPECT_EQ(lookup.out, "  sk-with-blanks  ");
}

TEST_F(KeychainTest, AnyProviderTextIsAnEntryButTheKeyringRefusesWhatItCannotName) {
    for (const std::string& name : {std::string(), provider("con espacios/y ü")}) {
        ASSERT_TRUE(store_api_key(keyring_, name, "k").has_value()) << name;
        EXPECT_THAT(key_of(keyring_, name), Optional(std::string("k")));
        ASSERT_TRUE(remove_api_key(keyring_, name).has_value());
    }

    const struct {
        std::string provider;
        std::string message;
    } refused[] = {
        {"open\xFF"
         "ai",
         "keychain: the account name is not valid UTF-8"},
        {std::string("open\0ai", 7), "keychain: the account name holds a NUL character"},
    };
    for (const auto& c : refused) {
        auto entry = keychain_entry(keyring_, c.provider);
        ASSERT_FALSE(entry.has_value());
        EXPECT_EQ(entry.error(), CoreError::settings(c.message));
        auto key = get_api_key(keyring_, c.provider);
        ASSERT_FALSE(key.has_value());
        EXPECT_EQ(core_error_display(key.error()), "error de configuración: " + c.message);
        auto stored = store_api_key(keyring_, c.provider, "k");
        ASSERT_FALSE(stored.has_value());
        EXPECT_EQ(stored.error(), CoreError::settings(c.message));
        auto removed = remove_api_key(keyring_, c.provider);
        ASSERT_FALSE(removed.has_value());
        EXPECT_EQ(removed.error(), CoreError::settings(c.message));
    }
    // "open" was never touched by the truncated name.
    EXPECT_EQ(key_of(keyring_, "open"), std::nullopt);
}

TEST_F(KeychainTest, AStoredValueThatIsNotUtf8IsAnErrorNotAKey) {
    const auto name = provider("openai");
    // Written by another client: the keyring itself holds any bytes.
    auto stored = test::run_process(
        {"secret-tool", "store", "--label=raw", "service", std::string(KEYCHAIN_SERVICE), "account", name},
        "sk-\xFF\xFE");
    ASSERT_EQ(stored.exit_code, 0) << stored.err;
    auto key = get_api_key(keyring_, name);
    ASSERT_FALSE(key.has_value());
    EXPECT_EQ(core_error_display(key.error()),
              "error de configuración: keychain get: the stored key is not valid UTF-8");

    auto set = store_api_key(keyring_, name, "sk-\xC3");
    ASSERT_FALSE(set.has_value());
    EXPECT_EQ(set.error(), CoreError::settings("keychain set: the key is not valid UTF-8"));

    // A good key replaces the bad one.
    ASSERT_TRUE(store_api_key(keyring_, name, "sk-good").has_value());
    EXPECT_THAT(key_of(keyring_, name), Optional(std::string("sk-good")));
}

// The app makes one keyring at start-up; the main thread (commands) and the dictation worker
// use it at the same time.
TEST_F(KeychainTest, OneKeyringServesSeveralThreadsAtOnce) {
    constexpr int kThreads = 6;
    constexpr int kRounds = 5;
    std::vector<std::string> failures(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            const auto name = provider(fmt::format("thread{}", t));
            for (int r = 0; r < kRounds; ++r) {
                const auto key = fmt::format("key-{}-{}", t, r);
                auto stored = store_api_key(keyring_, name, key);
                auto got = get_api_key(keyring_, name);
                if (!stored || !got || *got != std::optional<std::string>(key)) {
                    failures[static_cast<std::size_t>(t)] = fmt::format("round {}: {}", r,
                                                                        !stored ? core_error_display(stored.error())
                                                                        : !got  ? core_error_display(got.error())
                                                                                : "wrong key");
                    return;
                }
            }
            if (auto removed = remove_api_key(keyring_, name); !removed) {
                failures[static_cast<std::size_t>(t)] = core_error_display(removed.error());
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(failures[static_cast<std::size_t>(t)], "") << "thread " << t;
    }
}

}  // namespace
}  // namespace sonvar
