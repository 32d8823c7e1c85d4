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

class SecretServiceKeychain final : public KeychainBackend {
 public:
  Lookup read(const std::string& service, const std::string& account) override {
    ErrorOwner e;
    SecretValue* value = secret_password_lookup_binary_sync(schema(), nullptr, &e.error, "service", service.c_str(),
                                                             "account", account.c_str(), nullptr);
    if (value) {
      gsize length = 0;
      const gchar* data = secret_value_get(value, &length);
      Lookup found{Status::found, Bytes(reinterpret_cast<const std::uint8_t*>(data),
                                        reinterpret_cast<const std::uint8_t*>(data) + length)};
      secret_value_unref(value);
      return found;
    }
    // Nothing came back: there is no item, or one we may not read now (a locked collection),
    // or no store answers. A search that unlocks nothing tells them apart.
    ErrorOwner e2;
    GList* items = secret_password_search_sync(schema(), SECRET_SEARCH_ALL, nullptr, &e2.error, "service",
                                               service.c_str(), "account", account.c_str(), nullptr);
    if (e2.error) return {Status::failed, {}};
    const bool exists = items != nullptr;
    g_list_free_full(items, g_object_unref);
    if (exists) return {Status::locked, {}};
    return {e.error ? Status::failed : Status::notFound, {}};
  }

  bool write(const std::string& service, const std::string& account, ByteView data) override {
    SecretValue* value = secret_value_new(reinterpret_cast<const gchar*>(data.data()),
                                          static_cast<gssize>(data.size()), "application/octet-stream");
    const std::string label = service + " " + account;
    ErrorOwner e;
    const gboolean ok = secret_password_store_binary_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value,
                                                          nullptr, &e.error, "service", service.c_str(), "account",
                                                          account.c_str(), nullptr);
    secret_value_unref(value);
    return ok && !e.error;
  }

  void remove(const std::string& service, const std::string& account) override {
    ErrorOwner e;
    secret_password_clear_sync(schema(), nullptr, &e.error, "service", service.c_str(), "account", account.c_str(),
                               nullptr);
  }
};
}  // namespace

std::shared_ptr<KeychainBackend> makeSecretServiceKeychain() { return std::make_shared<SecretServiceKeychain>(); }

}  // namespace platform
