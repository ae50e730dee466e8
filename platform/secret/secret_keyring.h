// SecretKeyring: the Keyring on the freedesktop Secret Service (gnome-keyring, KWallet,
// KeePassXC...) of the session bus, through libsecret.
//
// Entries are items with the attributes `service` and `account` (the generic-password schema,
// matched by attributes only, so items made by secret-tool or a password manager are found
// too); new ones go to the default collection. Reads and deletes search every collection.
//
// Nothing is connected at construction. The first call opens a connection and session, which
// later calls share (opening them costs a D-Bus round trip and a key exchange); a call that fails
// on the kept connection is tried once more on a fresh one, so a keyring daemon started after the
// app, or restarted, is simply found on the next call. Every call blocks until
// the service answers; the calls never show an unlock prompt, so a locked collection is reported
// as a failure instead of a wait. Safe from any thread: libsecret runs each synchronous call on a
// private main context.
#pragma once

#include "core/keychain/keyring.h"

namespace sonvar {

class SecretKeyring final : public Keyring {
public:
    [[nodiscard]] KeyringResult<void> check_names(std::string_view service, std::string_view account) const override;
    [[nodiscard]] KeyringResult<std::string> read(std::string_view service, std::string_view account) const override;
    [[nodiscard]] KeyringResult<void> write(std::string_view service, std::string_view account,
                                            std::string_view secret) const override;
    [[nodiscard]] KeyringResult<void> remove(std::string_view service, std::string_view account) const override;
};

}  // namespace sonvar
