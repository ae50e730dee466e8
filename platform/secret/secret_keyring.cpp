#include "platform/secret/secret_keyring.h"

#include <libsecret/secret.h>

#include <mutex>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "core/unique_c_ptr.h"
#include "core/utf8.h"

namespace sonvar {
namespace {

// The generic-password schema; its name is not matched, only the two attributes.
const SecretSchema kSchema = {
    "org.freedesktop.Secret.Generic",
    SECRET_SCHEMA_DONT_MATCH_NAME,
    {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
     {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
     {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
    0,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

void free_item_list(GList* items) { g_list_free_full(items, g_object_unref); }

using ErrorPtr = UniqueCPtr<GError, g_error_free>;
using ServicePtr = UniqueCPtr<SecretService, g_object_unref>;
using CollectionPtr = UniqueCPtr<SecretCollection, g_object_unref>;
using AttributesPtr = UniqueCPtr<GHashTable, g_hash_table_unref>;
using ValuePtr = UniqueCPtr<SecretValue, secret_value_unref>;
using ItemListPtr = UniqueCPtr<GList, free_item_list>;

// The one place where libsecret's GError results are turned into our failures: `what` says
// which step failed, the GError's message says why.
class Call {
public:
    GError** out() { return &raw_; }
    [[nodiscard]] bool failed() const { return raw_ != nullptr; }
    [[nodiscard]] KeyringError failure(std::string_view what) {
        ErrorPtr error{std::exchange(raw_, nullptr)};
        return KeyringError::failure(fmt::format("{}: {}", what, error != nullptr ? error->message : "unknown error"));
    }
    Call() = default;
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;
    ~Call() { ErrorPtr drop{raw_}; }

private:
    GError* raw_ = nullptr;
};

KeyringResult<ServicePtr> open_service() {
    Call call;
    ServicePtr service{secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, call.out())};
    if (call.failed() || service == nullptr) {
        return std::unexpected(call.failure("no Secret Service available"));
    }
    return service;
}

// One Secret Service connection and session, kept between calls: opening them costs a D-Bus
// connection and a key exchange, several milliseconds on every dictation. A call that fails on
// a kept connection is tried once more on a fresh one, so a keyring daemon restarted after the
// app is found again.
std::mutex g_kept_mutex;
ServicePtr g_kept;  // guarded by g_kept_mutex

struct Connection {
    ServicePtr service;
    bool kept = false;  // came from g_kept, not opened for this call
};

KeyringResult<Connection> connect() {
    {
        std::lock_guard lock(g_kept_mutex);
        if (g_kept) {
            return Connection{ServicePtr{static_cast<SecretService*>(g_object_ref(g_kept.get()))}, true};
        }
    }
    auto fresh = open_service();
    if (!fresh) {
        return std::unexpected(std::move(fresh.error()));
    }
    std::lock_guard lock(g_kept_mutex);
    g_kept.reset(static_cast<SecretService*>(g_object_ref(fresh->get())));
    return Connection{std::move(*fresh), false};
}

// Forgets the kept connection, and libsecret's own shared one, so the next call opens anew.
void forget_connection(SecretService* failed) {
    ServicePtr dropped;
    {
        std::lock_guard lock(g_kept_mutex);
        if (g_kept.get() == failed) {
            dropped = std::move(g_kept);
        }
    }
    dropped.reset();
    secret_service_disconnect();
}

// Runs `body` on the kept connection; a failure there is retried once on a fresh connection.
template <typename T, typename Body>
KeyringResult<T> with_service(Body body) {
    auto connection = connect();
    if (!connection) {
        return std::unexpected(std::move(connection.error()));
    }
    auto result = body(connection->service);
    if (result || !connection->kept || result.error().kind == KeyringErrorKind::NoEntry) {
        return result;
    }
    forget_connection(connection->service.get());
    connection = connect();
    if (!connection) {
        return std::unexpected(std::move(connection.error()));
    }
    return body(connection->service);
}

AttributesPtr attributes(std::string_view service, std::string_view account) {
    AttributesPtr table{g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free)};
    g_hash_table_insert(table.get(), g_strdup("service"), g_strndup(service.data(), service.size()));
    g_hash_table_insert(table.get(), g_strdup("account"), g_strndup(account.data(), account.size()));
    return table;
}

// Every matching item of every collection, locked ones included, without unlocking anything.
KeyringResult<ItemListPtr> find(SecretService* service, GHashTable* attrs) {
    Call call;
    ItemListPtr items{secret_service_search_sync(service, &kSchema, attrs, SECRET_SEARCH_ALL, nullptr, call.out())};
    if (call.failed()) {
        return std::unexpected(call.failure("searching the keyring failed"));
    }
    return items;
}

// Some Secret Services hide the items of a locked collection from searches. A miss only
// means "no entry" when the collection new entries go to is open.
KeyringError miss(SecretService* service) {
    Call call;
    CollectionPtr collection{secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT,
                                                              SECRET_COLLECTION_NONE, nullptr, call.out())};
    if (call.failed()) {
        return call.failure("reading the default keyring failed");
    }
    if (collection != nullptr && secret_collection_get_locked(collection.get()) != FALSE) {
        return KeyringError::failure("the default keyring is locked");
    }
    return KeyringError::no_entry();
}

KeyringResult<void> check_name(std::string_view which, std::string_view name) {
    // Attribute values travel as D-Bus strings: UTF-8 without NUL.
    if (name.find('\0') != std::string_view::npos) {
        return std::unexpected(KeyringError::failure(fmt::format("the {} name holds a NUL character", which)));
    }
    if (!is_valid_utf8(name)) {
        return std::unexpected(KeyringError::failure(fmt::format("the {} name is not valid UTF-8", which)));
    }
    return {};
}

KeyringResult<void> check_entry_names(std::string_view service, std::string_view account) {
    if (auto ok = check_name("service", service); !ok) {
        return ok;
    }
    return check_name("account", account);
}

// The items named (service, account), with the connection that found them.
struct Matches {
    ServicePtr service;
    AttributesPtr attrs;
    ItemListPtr items;

    [[nodiscard]] bool none() const { return items == nullptr; }

    // The one item a read or a change applies to; several matches or a locked item fail.
    [[nodiscard]] KeyringResult<SecretItem*> single_open_item() const {
        if (items->next != nullptr) {
            return std::unexpected(KeyringError::failure("more than one keyring entry matches"));
        }
        auto* item = static_cast<SecretItem*>(items->data);
        if (secret_item_get_locked(item) != FALSE) {
            return std::unexpected(locked());
        }
        return item;
    }

    static KeyringError locked() { return KeyringError::failure("the keyring holding this entry is locked"); }
};

KeyringResult<Matches> look_up(const ServicePtr& connection, std::string_view service, std::string_view account) {
    if (auto ok = check_entry_names(service, account); !ok) {
        return std::unexpected(std::move(ok.error()));
    }
    Matches matches{ServicePtr{static_cast<SecretService*>(g_object_ref(connection.get()))},
                    attributes(service, account), nullptr};
    auto items = find(matches.service.get(), matches.attrs.get());
    if (!items) {
        return std::unexpected(std::move(items.error()));
    }
    matches.items = std::move(*items);
    return matches;
}

// The operations, on a given connection.
KeyringResult<std::string> read_on(const ServicePtr& connection, std::string_view service, std::string_view account);
KeyringResult<void> write_on(const ServicePtr& connection, std::string_view service, std::string_view account,
                             std::string_view secret);
KeyringResult<void> remove_on(const ServicePtr& connection, std::string_view service, std::string_view account);

}  // namespace

KeyringResult<void> SecretKeyring::check_names(std::string_view service, std::string_view account) const {
    return check_entry_names(service, account);
}

KeyringResult<std::string> SecretKeyring::read(std::string_view service, std::string_view account) const {
    return with_service<std::string>([&](const ServicePtr& connection) { return read_on(connection, service, account); });
}

KeyringResult<void> SecretKeyring::write(std::string_view service, std::string_view account,
                                         std::string_view secret) const {
    return with_service<void>(
        [&](const ServicePtr& connection) { return write_on(connection, service, account, secret); });
}

KeyringResult<void> SecretKeyring::remove(std::string_view service, std::string_view account) const {
    return with_service<void>([&](const ServicePtr& connection) { return remove_on(connection, service, account); });
}

namespace {

KeyringResult<std::string> read_on(const ServicePtr& connection, std::string_view service, std::string_view account) {
    auto matches = look_up(connection, service, account);
    if (!matches) {
        return std::unexpected(std::move(matches.error()));
    }
    if (matches->none()) {
        return std::unexpected(miss(matches->service.get()));
    }
    auto item = matches->single_open_item();
    if (!item) {
        return std::unexpected(std::move(item.error()));
    }
    Call call;
    if (secret_item_load_secret_sync(*item, nullptr, call.out()) == FALSE || call.failed()) {
        return std::unexpected(call.failure("reading the secret failed"));
    }
    ValuePtr value{secret_item_get_secret(*item)};
    if (value == nullptr) {
        return std::unexpected(KeyringError::failure("the keyring entry holds no secret"));
    }
    gsize length = 0;
    const gchar* bytes = secret_value_get(value.get(), &length);
    return std::string(bytes, length);
}

KeyringResult<void> write_on(const ServicePtr& connection, std::string_view service, std::string_view account,
                             std::string_view secret) {
    auto matches = look_up(connection, service, account);
    if (!matches) {
        return std::unexpected(std::move(matches.error()));
    }
    ValuePtr value{
        secret_value_new(secret.empty() ? "" : secret.data(), static_cast<gssize>(secret.size()), "text/plain")};
    Call call;
    if (matches->none()) {
        const std::string label = fmt::format("{} ({})", account, service);
        if (secret_service_store_sync(matches->service.get(), &kSchema, matches->attrs.get(), SECRET_COLLECTION_DEFAULT,
                                      label.c_str(), value.get(), nullptr, call.out()) == FALSE ||
            call.failed()) {
            return std::unexpected(call.failure("storing the secret failed"));
        }
        return {};
    }
    auto item = matches->single_open_item();
    if (!item) {
        return std::unexpected(std::move(item.error()));
    }
    if (secret_item_set_secret_sync(*item, value.get(), nullptr, call.out()) == FALSE || call.failed()) {
        return std::unexpected(call.failure("storing the secret failed"));
    }
    return {};
}

KeyringResult<void> remove_on(const ServicePtr& connection, std::string_view service, std::string_view account) {
    auto matches = look_up(connection, service, account);
    if (!matches) {
        return std::unexpected(std::move(matches.error()));
    }
    if (matches->none()) {
        return std::unexpected(miss(matches->service.get()));
    }
    // All or nothing as far as can be told beforehand: a locked duplicate stops the whole delete.
    for (GList* i = matches->items.get(); i != nullptr; i = i->next) {
        if (secret_item_get_locked(static_cast<SecretItem*>(i->data)) != FALSE) {
            return std::unexpected(Matches::locked());
        }
    }
    // Every duplicate goes, so that deleting always leaves the provider without a key.
    for (GList* i = matches->items.get(); i != nullptr; i = i->next) {
        Call call;
        if (secret_item_delete_sync(static_cast<SecretItem*>(i->data), nullptr, call.out()) == FALSE || call.failed()) {
            return std::unexpected(call.failure("deleting the entry failed"));
        }
    }
    return {};
}

}  // namespace

}  // namespace sonvar
