// Keyring: the secret store the API keys live in, as core sees it. Entries are named by a
// (service, account) pair and hold one secret. platform/secret implements it on the desktop's
// Secret Service; core never sees how.
//
// Implementations keep no per-call state: one instance, made at start-up, may be used from any
// thread, by several threads at once.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace sonvar {

enum class KeyringErrorKind {
    // There is no entry under these names. Only this kind means "nothing stored".
    NoEntry,
    // Anything else: no store reachable, a locked store, several matching entries, a refused
    // name... The entry may well exist.
    Failure,
};

struct KeyringError {
    KeyringErrorKind kind = KeyringErrorKind::Failure;
    std::string description;  // the store's own words, for the user-facing message

    [[nodiscard]] static KeyringError no_entry() {
        return {KeyringErrorKind::NoEntry, "no matching entry in the keyring"};
    }
    [[nodiscard]] static KeyringError failure(std::string description) {
        return {KeyringErrorKind::Failure, std::move(description)};
    }
};

template <typename T>
using KeyringResult = std::expected<T, KeyringError>;

class Keyring {
public:
    virtual ~Keyring() = default;

    // Whether the store can name an entry by this pair at all. Touches no entry.
    [[nodiscard]] virtual KeyringResult<void> check_names(std::string_view service, std::string_view account) const = 0;
    // The stored secret's bytes, or NoEntry.
    [[nodiscard]] virtual KeyringResult<std::string> read(std::string_view service, std::string_view account) const = 0;
    // Replaces the secret of the existing entry, or creates the entry in the user's default
    // collection when there is none.
    [[nodiscard]] virtual KeyringResult<void> write(std::string_view service, std::string_view account,
                                                    std::string_view secret) const = 0;
    // Deletes the entry, or NoEntry.
    [[nodiscard]] virtual KeyringResult<void> remove(std::string_view service, std::string_view account) const = 0;

protected:
    Keyring() = default;
    Keyring(const Keyring&) = default;
    Keyring& operator=(const Keyring&) = default;
};

}  // namespace sonvar
