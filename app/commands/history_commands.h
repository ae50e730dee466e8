// The history page's commands and the API-key commands of the settings page. The history ones
// hold the history lock only around the database call; none looks at the store's enabled switch.
#pragma once

#include <cstdint>
#include <string_view>

#include "app/commands/command_reply.h"
#include "app/state/app_state.h"
#include "core/keychain/keyring.h"

namespace sonvar {

// At most `limit` rows, newest first, members id, text, engine, audio_secs, created_at.
[[nodiscard]] CommandReply history_list(AppState& state, std::uint32_t limit);
// An id that is not there is no error.
[[nodiscard]] CommandReply history_delete(AppState& state, std::int64_t id);
[[nodiscard]] CommandReply history_clear(AppState& state);

// True when the provider has a key (even an empty one); every failure answers false.
[[nodiscard]] CommandReply has_api_key(const Keyring& keyring, std::string_view provider);
// Stores `key` byte for byte.
[[nodiscard]] CommandReply set_api_key(const Keyring& keyring, std::string_view provider, std::string_view key);
// A provider without a key is success.
[[nodiscard]] CommandReply delete_api_key(const Keyring& keyring, std::string_view provider);

}  // namespace sonvar
