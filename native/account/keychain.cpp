#include "keychain.h"

#include <libsecret/secret.h>

#include <algorithm>
#include <vector>

namespace quorvelle::keychain {
namespace {

// Items we create carry this schema name; lookups ignore it (a null schema matches on
// the attributes alone), so items stored by other tools are found just the same.
const SecretSchema session_schema = {
    "app.quorvelle.desktop.Session",
    SECRET_SCHEMA_NONE,
    {
        {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
    },
    0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

// Owns a GError and frees it however the function leaves.
struct ErrorSlot {
    GError* error = nullptr;
    ~ErrorSlot() {
        if (error) g_error_free(error);
    }
    GError** out() { return &error; }
    explicit operator bool() const { return error != nullptr; }
};

// One reference to a GObject (service, collection, item).
template <class T>
struct Ref {
    T* object = nullptr;
    Ref() = default;
    explicit Ref(T* adopted) : object(adopted) {}
    Ref(Ref&& other) noexcept : object(other.object) { other.object = nullptr; }
    Ref& operator=(Ref&& other) noexcept {
        std::swap(object, other.object);
        return *this;
    }
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    ~Ref() {
        if (object) g_object_unref(object);
    }
    T* get() const { return object; }
    explicit operator bool() const { return object != nullptr; }
};

struct ValueRef {
    SecretValue* value;
    ~ValueRef() {
        if (value) secret_value_unref(value);
    }
};

struct AttributesRef {
    GHashTable* table;
    explicit AttributesRef(const Query& query) : table(g_hash_table_new(g_str_hash, g_str_equal)) {
        // The table borrows the strings: the query outlives every call that reads it.
        g_hash_table_insert(table, const_cast<char*>("service"), const_cast<char*>(query.service.c_str()));
        g_hash_table_insert(table, const_cast<char*>("account"), const_cast<char*>(query.account.c_str()));
    }
    ~AttributesRef() { g_hash_table_unref(table); }
};

// The keychain status closest to what a Secret Service failure means to the caller.
Status status_of(const GError* error) {
    if (error->domain == SECRET_ERROR) {
        switch (error->code) {
            case SECRET_ERROR_IS_LOCKED: return status::interaction_not_allowed;
            case SECRET_ERROR_NO_SUCH_OBJECT: return status::item_not_found;
            default: return status::internal_component;
        }
    }
    if (error->domain == G_DBUS_ERROR) {
        switch (error->code) {
            case G_DBUS_ERROR_SERVICE_UNKNOWN:
            case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
            case G_DBUS_ERROR_NO_SERVER:
            case G_DBUS_ERROR_DISCONNECTED:
            case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
            case G_DBUS_ERROR_SPAWN_FORK_FAILED:
            case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
            case G_DBUS_ERROR_SPAWN_CHILD_SIGNALED:
            case G_DBUS_ERROR_SPAWN_FAILED:
            case G_DBUS_ERROR_SPAWN_SETUP_FAILED:
            case G_DBUS_ERROR_SPAWN_CONFIG_INVALID:
            case G_DBUS_ERROR_SPAWN_SERVICE_INVALID:
            case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
            case G_DBUS_ERROR_SPAWN_PERMISSIONS_INVALID:
            case G_DBUS_ERROR_SPAWN_FILE_INVALID:
            case G_DBUS_ERROR_SPAWN_NO_MEMORY:
                return status::not_available;
            case G_DBUS_ERROR_INVALID_ARGS: return status::param;
            default: return status::internal_component;
        }
    }
    if (error->domain == G_IO_ERROR &&
        (error->code == G_IO_ERROR_CLOSED || error->code == G_IO_ERROR_CONNECTION_CLOSED ||
         error->code == G_IO_ERROR_BROKEN_PIPE || error->code == G_IO_ERROR_NOT_FOUND)) {
        return status::not_available;  // the bus went away underneath us
    }
    return status::internal_component;
}

struct Matches {
    Status status = status::success;
    std::vector<Ref<SecretItem>> items;
};

}  // namespace

struct Keychain::Connection {
    Ref<SecretService> service;

    // Every matching item in any collection, after asking the service to unlock the
    // locked ones. A match that stays locked fails the whole search: a locked item
    // must never read as "no item", and an update or delete must not skip it.
    Matches search(const Query& query, bool load_secrets) {
        AttributesRef attributes(query);
        auto flags = static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK |
                                                    (load_secrets ? SECRET_SEARCH_LOAD_SECRETS : 0));
        ErrorSlot error;
        GList* found = secret_service_search_sync(service.get(), nullptr, attributes.table, flags, nullptr,
                                                  error.out());
        Matches matches;
        for (GList* node = found; node; node = node->next) matches.items.emplace_back(SECRET_ITEM(node->data));
        g_list_free(found);
        if (error) {
            matches.status = status_of(error.error);
            return matches;
        }
        if (matches.items.empty()) {
            matches.status = status::item_not_found;
            return matches;
        }
        for (const auto& item : matches.items) {
            if (secret_item_get_locked(item.get())) {
                matches.status = status::interaction_not_allowed;
                break;
            }
        }
        return matches;
    }

    // The collection new items go to: the service's default alias, which must be a
    // persistent collection, not the in-memory session collection.
    Status default_collection(Ref<SecretCollection>& out) {
        ErrorSlot error;
        Ref<SecretCollection> collection(secret_collection_for_alias_sync(
            service.get(), SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, error.out()));
        if (error) return status_of(error.error);
        if (!collection) return status::no_default_keychain;

        ErrorSlot session_error;
        Ref<SecretCollection> session(secret_collection_for_alias_sync(
            service.get(), SECRET_COLLECTION_SESSION, SECRET_COLLECTION_NONE, nullptr, session_error.out()));
        const char* path = g_dbus_proxy_get_object_path(G_DBUS_PROXY(collection.get()));
        if (session && g_strcmp0(path, g_dbus_proxy_get_object_path(G_DBUS_PROXY(session.get()))) == 0) {
            return status::no_default_keychain;
        }
        if (g_strcmp0(path, "/org/freedesktop/secrets/collection/session") == 0) {
            return status::no_default_keychain;
        }
        out = std::move(collection);
        return status::success;
    }
};

Keychain::Keychain(std::unique_ptr<Connection> connection) : connection_(std::move(connection)) {}
Keychain::~Keychain() = default;

std::unique_ptr<Keychain> Keychain::connect(Status& failure) {
    ErrorSlot error;
    // A private connection (not the process-wide shared one) with an encrypted session,
    // so secrets never cross the bus in the clear.
    Ref<SecretService> service(secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION,
                                                        nullptr, error.out()));
    if (error || !service) {
        failure = status::not_available;
        return nullptr;
    }
    auto connection = std::make_unique<Connection>();
    connection->service = std::move(service);
    failure = status::success;
    return std::unique_ptr<Keychain>(new Keychain(std::move(connection)));
}

Found Keychain::copy_matching(const Query& query) {
    Matches matches = connection_->search(query, true);
    if (matches.status != status::success) return {matches.status, std::nullopt};
    // Several items can match when other programs stored their own copies; the one
    // changed last holds the newest session.
    const auto& newest = *std::max_element(matches.items.begin(), matches.items.end(), [](const auto& a, const auto& b) {
        return secret_item_get_modified(a.get()) < secret_item_get_modified(b.get());
    });
    ValueRef value{secret_item_get_secret(newest.get())};
    if (!value.value) return {status::success, std::nullopt};
    gsize length = 0;
    const gchar* bytes = secret_value_get(value.value, &length);
    return {status::success, std::string(bytes, length)};
}

Status Keychain::update(const Query& query, std::string_view data) {
    Matches matches = connection_->search(query, false);
    if (matches.status != status::success) return matches.status;
    ValueRef value{secret_value_new(data.data(), static_cast<gssize>(data.size()), "application/octet-stream")};
    for (const auto& item : matches.items) {
        ErrorSlot error;
        if (!secret_item_set_secret_sync(item.get(), value.value, nullptr, error.out())) {
            return error ? status_of(error.error) : status::internal_component;
        }
    }
    return status::success;
}

Status Keychain::add(const Query& query, std::string_view data, const std::string& label) {
    Matches existing = connection_->search(query, false);
    if (existing.status == status::success) return status::duplicate_item;
    if (existing.status != status::item_not_found) return existing.status;

    Ref<SecretCollection> collection;
    if (Status found = connection_->default_collection(collection); found != status::success) return found;
    if (secret_collection_get_locked(collection.get())) {
        // Ask for the unlock prompt; if it is dismissed or cannot be shown, the create
        // below fails as locked.
        GList* objects = g_list_append(nullptr, collection.get());
        ErrorSlot unlock_error;
        secret_service_unlock_sync(connection_->service.get(), objects, nullptr, nullptr, unlock_error.out());
        g_list_free(objects);
        if (unlock_error) return status_of(unlock_error.error);
    }

    AttributesRef attributes(query);
    ValueRef value{secret_value_new(data.data(), static_cast<gssize>(data.size()), "application/octet-stream")};
    ErrorSlot error;
    Ref<SecretItem> item(secret_item_create_sync(collection.get(), &session_schema, attributes.table, label.c_str(),
                                                 value.value, SECRET_ITEM_CREATE_NONE, nullptr, error.out()));
    if (error) return status_of(error.error);
    if (!item) return status::internal_component;
    return status::success;
}

Status Keychain::remove(const Query& query) {
    Matches matches = connection_->search(query, false);
    if (matches.status != status::success) return matches.status;
    for (const auto& item : matches.items) {
        ErrorSlot error;
        if (!secret_item_delete_sync(item.get(), nullptr, error.out())) {
            return error ? status_of(error.error) : status::internal_component;
        }
    }
    return status::success;
}

}  // namespace quorvelle::keychain
