// The users' API keys for the cloud providers: one keyring entry per provider, under the
// application's identifier as service and the provider name ("openai", "groq", "anthropic",
// or any other text) as account. The key text is stored as its UTF-8 bytes, unchanged.
//
//   auto key = get_api_key(keyring, settings.cloud_stt_provider);  // no key is not an error
//   store_api_key(keyring, "groq", key);                             // the set_api_key command
//   remove_api_key(keyring, "groq");                                 // no entry is success
//
// Thread-safe as the Keyring is: each call makes its own entry and drops it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/keychain/keyring.h"

namespace sonvar {

inline constexpr std::string_view KEYCHAIN_SERVICE = "com.talvex.sonvarVoice";

// A handle on the entry (KEYCHAIN_SERVICE, provider). Holding one touches nothing.
class KeychainEntry {
public:
    [[nodiscard]] const std::string& account() const { return account_; }

    // The key, NoEntry, or a Failure (a stored value that is not UTF-8 is one).
    [[nodiscard]] KeyringResult<std::string> read_password() const;
    // Creates the entry or replaces its key. Never NoEntry.
    [[nodiscard]] KeyringResult<void> set_password(std::string_view password) const;
    // Deletes the entry, or NoEntry.
    [[nodiscard]] KeyringResult<void> delete_password() const;

private:
    friend CoreResult<KeychainEntry> keychain_entry(const Keyring& keyring, std::string_view provider);
    KeychainEntry(const Keyring& keyring, std::string account) : keyring_(&keyring), account_(std::move(account)) {}

    const Keyring* keyring_;
    std::string account_;
};

// Fails only when the keyring refuses the names. Error: Settings "keychain: {}".
[[nodiscard]] CoreResult<KeychainEntry> keychain_entry(const Keyring& keyring, std::string_view provider);

// The stored key, or no key when the provider has none. Errors: Settings "keychain: {}",
// "keychain get: {}" (a locked or unreachable keyring is an error, never "no key").
[[nodiscard]] CoreResult<std::optional<std::string>> get_api_key(const Keyring& keyring, std::string_view provider);

// Stores `key` byte for byte, replacing an earlier one. Errors: Settings "keychain: {}",
// "keychain set: {}".
[[nodiscard]] CoreResult<void> store_api_key(const Keyring& keyring, std::string_view provider, std::string_view key);

// Deletes the provider's key; a provider without one is success. Errors: Settings
// "keychain: {}", "keychain delete: {}".
[[nodiscard]] CoreResult<void> remove_api_key(const Keyring& keyring, std::string_view provider);

}  // namespace sonvar
