#include "core/keychain/keychain.h"

#include <utility>

#include "core/utf8.h"

namespace sonvar {
namespace {

std::unexpected<CoreError> settings_error(std::string_view prefix, const KeyringError& error) {
    std::string message(prefix);
    message += error.description;
    return std::unexpected(CoreError::settings(std::move(message)));
}

}  // namespace

KeyringResult<std::string> KeychainEntry::read_password() const {
    auto secret = keyring_->read(KEYCHAIN_SERVICE, account_);
    if (secret && !is_valid_utf8(*secret)) {
        return std::unexpected(KeyringError::failure("the stored key is not valid UTF-8"));
    }
    return secret;
}

KeyringResult<void> KeychainEntry::set_password(std::string_view password) const {
    // Anything stored must read back, and reading refuses what is not UTF-8.
    if (!is_valid_utf8(password)) {
        return std::unexpected(KeyringError::failure("the key is not valid UTF-8"));
    }
    return keyring_->write(KEYCHAIN_SERVICE, account_, password);
}

KeyringResult<void> KeychainEntry::delete_password() const { return keyring_->remove(KEYCHAIN_SERVICE, account_); }

CoreResult<KeychainEntry> keychain_entry(const Keyring& keyring, std::string_view provider) {
    if (auto ok = keyring.check_names(KEYCHAIN_SERVICE, provider); !ok) {
        return settings_error("keychain: ", ok.error());
    }
    return KeychainEntry(keyring, std::string(provider));
}

CoreResult<std::optional<std::string>> get_api_key(const Keyring& keyring, std::string_view provider) {
    auto entry = keychain_entry(keyring, provider);
    if (!entry) {
        return std::unexpected(std::move(entry.error()));
    }
    auto key = entry->read_password();
    if (key) {
        return std::optional<std::string>(std::move(*key));
    }
    if (key.error().kind == KeyringErrorKind::NoEntry) {
        return std::optional<std::string>();
    }
    return settings_error("keychain get: ", key.error());
}

CoreResult<void> store_api_key(const Keyring& keyring, std::string_view provider, std::string_view key) {
    auto entry = keychain_entry(keyring, provider);
    if (!entry) {
        return std::unexpected(std::move(entry.error()));
    }
    if (auto ok = entry->set_password(key); !ok) {
        return settings_error("keychain set: ", ok.error());
    }
    return {};
}

CoreResult<void> remove_api_key(const Keyring& keyring, std::string_view provider) {
    auto entry = keychain_entry(keyring, provider);
    if (!entry) {
        return std::unexpected(std::move(entry.error()));
    }
    if (auto ok = entry->delete_password(); !ok && ok.error().kind != KeyringErrorKind::NoEntry) {
        return settings_error("keychain delete: ", ok.error());
    }
    return {};
}

}  // namespace sonvar
