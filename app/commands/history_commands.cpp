#include "app/commands/history_commands.h"

#include <algorithm>
#include <string>

#include "app/commands/json_reply.h"
#include "core/keychain/keychain.h"
#include "core/log.h"
#include "core/utf8.h"

namespace sonvar {

namespace {

// A provider name as a log line can hold it: the page's text, cut short and without line breaks.
std::string loggable(std::string_view name) {
    std::string text = utf8_lossy(name.substr(0, 64));
    std::ranges::replace_if(
        text, [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }, ' ');
    return text;
}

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
    auto stored = store_api_key(keyring, provider, key);
    // The page shows the refusal too; the log keeps it (never the key) for whoever looks later.
    if (!stored)
        log_warn(COMMANDS_LOG_TARGET, "no se guardó la API key de {}: {}", loggable(provider), stored.error().message());
    return null_or_error(stored);
}

CommandReply delete_api_key(const Keyring& keyring, std::string_view provider) {
    return null_or_error(remove_api_key(keyring, provider));
}

}  // namespace sonvar
