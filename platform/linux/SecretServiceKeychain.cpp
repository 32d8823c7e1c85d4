#include "platform/SecretServiceKeychain.h"

#include <libsecret/secret.h>

namespace platform {

namespace {
using zuzoze::ByteView;
using zuzoze::Bytes;
using zuzoze::KeychainBackend;

const SecretSchema* schema() {
  static const SecretSchema s = {"org.vuzorud.KeychainItem",
                                 SECRET_SCHEMA_NONE,
                                 {
                                     {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                     {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                     {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                 },
                                 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &s;
}

struct ErrorOwner {
  GError* error = nullptr;
  ~ErrorOwner() {
    if (error) g_error_free(error);
  }
};

template <class T, void (*Free)(T*)>
struct Owned {
  T* p = nullptr;
  ~Owned() {
    if (p) Free(p);
  }
};
void freeItems(GList* items) { g_list_free_full(items, g_object_unref); }
void freeValue(SecretValue* value) { secret_value_unref(value); }
using OwnedItems = Owned<GList, freeItems>;
using OwnedAttributes = Owned<GHashTable, g_hash_table_unref>;
using OwnedValue = Owned<SecretValue, freeValue>;

// Nothing here unlocks anything: libsecret's lookup and store unlock what they need, and a locked
// collection then brings up the keyring's unlock prompt and waits on the user. Items are found
// with a search that only reads what is open, and written only into an open default collection.
class SecretServiceKeychain final : public KeychainBackend {
 public:
  Lookup read(const std::string& service, const std::string& account) override {
    ErrorOwner e;
    OwnedItems items{search(service, account, SECRET_SEARCH_LOAD_SECRETS, &e.error)};
    if (e.error) return {Status::failed, {}};
    bool locked = false;
    for (GList* i = items.p; i; i = i->next) {
      auto* item = static_cast<SecretItem*>(i->data);
      if (secret_item_get_locked(item)) {
        locked = true;
        continue;
      }
      OwnedValue value{secret_item_get_secret(item)};
      if (!value.p) continue;
      gsize length = 0;
      const auto* data = reinterpret_cast<const std::uint8_t*>(secret_value_get(value.p, &length));
      return {Status::found, Bytes(data, data + length)};
    }
    // An item that is there but could not be read counts as locked: it must not pass for none.
    if (locked || items.p) return {Status::locked, {}};
    return {Status::notFound, {}};
  }

  bool write(const std::string& service, const std::string& account, ByteView data) override {
    ErrorOwner e;
    SecretService* secrets = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &e.error);
    if (!secrets) return false;
    // No default collection, or a locked one: making or unlocking it asks the user. Not at start.
    auto* collection =
        secret_collection_for_alias_sync(secrets, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &e.error);
    g_object_unref(secrets);
    if (!collection) return false;
    const bool open = !secret_collection_get_locked(collection);
    bool ok = false;
    if (open) {
      OwnedAttributes attributes{
          secret_attributes_build(schema(), "service", service.c_str(), "account", account.c_str(), nullptr)};
      OwnedValue value{secret_value_new(reinterpret_cast<const gchar*>(data.data()),
                                        static_cast<gssize>(data.size()), "application/octet-stream")};
      const std::string label = service + " " + account;
      SecretItem* item = secret_item_create_sync(collection, schema(), attributes.p, label.c_str(), value.p,
                                                 SECRET_ITEM_CREATE_REPLACE, nullptr, &e.error);
      ok = item && !e.error;
      if (item) g_object_unref(item);
    }
    g_object_unref(collection);
    return ok;
  }

  // Removes the items that are open; a locked one stays (removing it would ask to unlock).
  void remove(const std::string& service, const std::string& account) override {
    ErrorOwner e;
    OwnedItems items{search(service, account, SECRET_SEARCH_NONE, &e.error)};
    for (GList* i = items.p; i; i = i->next) {
      auto* item = static_cast<SecretItem*>(i->data);
      ErrorOwner gone;
      if (!secret_item_get_locked(item)) secret_item_delete_sync(item, nullptr, &gone.error);
    }
  }

 private:
  // Every item of the service and account, locked or not, with the open ones' secrets when asked.
  static GList* search(const std::string& service, const std::string& account, SecretSearchFlags flags,
                       GError** error) {
    SecretService* secrets = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, error);
    if (!secrets) return nullptr;
    OwnedAttributes attributes{
        secret_attributes_build(schema(), "service", service.c_str(), "account", account.c_str(), nullptr)};
    // Not by the schema's name: a locked gnome-keyring collection shows its items under a
    // generic one, so a search by name would miss the very items that are locked.
    GList* items = secret_service_search_sync(secrets, nullptr, attributes.p,
                                              static_cast<SecretSearchFlags>(flags | SECRET_SEARCH_ALL), nullptr,
                                              error);
    g_object_unref(secrets);
    return items;
  }
};
}  // namespace

std::shared_ptr<KeychainBackend> makeSecretServiceKeychain() { return std::make_shared<SecretServiceKeychain>(); }

}  // namespace platform
