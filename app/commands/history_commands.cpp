#include "app/commands/history_commands.h"

#include "app/commands/json_reply.h"
#include "core/keychain/keychain.h"

namespace sonvar {

namespace {

CommandReply null_or_error(const CoreResult<void>& result) {
    if (!result) return std::unexpected(core_error_display(result.error()));
    return reply_null();
}

}  // namespace

CommandReply history_list(AppState& state, std::uint32_t limit) {
    auto rows = state.history.with([&](HistoryStore& store) { return history_recent(store, limit); });
    if (!rows) return std::unexpected(core_error_display(rows.error()));
    return history_entries_json(*rows);
}

CommandReply history_delete(AppState& state, std::int64_t id) {
    return null_or_error(state.history.with([&](HistoryStore& store) { return history_remove(store, id); }));
}

CommandReply history_clear(AppState& state) {
    return null_or_error(state.history.with([](HistoryStore& store) { return history_remove_all(store); }));
}

CommandReply has_api_key(const Keyring& keyring, std::string_view provider) {
    const auto key = get_api_key(keyring, provider);
    return reply_bool(key.has_value() && key->has_value());
}

CommandReply set_api_key(const Keyring& keyring, std::string_view provider, std::string_view key) {
    return null_or_error(store_api_key(keyring, provider, key));
}

CommandReply delete_api_key(const Keyring& keyring, std::string_view provider) {
    return null_or_error(remove_api_key(keyring, provider));
}

}  // namespace sonvar
