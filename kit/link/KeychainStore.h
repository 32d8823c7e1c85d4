#pragma once
// Small secrets and lists kept as items of the user's secret store, all under one
// service name, one item per account. Never fails loudly: reads give nothing,
// writes give false. The storage is injected (platform/ implements it over the
// Secret Service); where none answers, KeptIdentity keeps the role's items in a folder.
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "kit/protocol/Bytes.h"
#include "kit/protocol/Json.h"

namespace zuzoze {

// What the platform's secret store offers, keyed by service and account.
class KeychainBackend {
 public:
  // `locked`: the item is there but cannot be read now (a locked collection);
  // `failed`: the store cannot answer at all (not running, no session bus).
  enum class Status { found, notFound, locked, failed };
  struct Lookup {
    Status status = Status::notFound;
    Bytes data;  // the item's bytes exactly, when found
  };

  virtual ~KeychainBackend() = default;
  virtual Lookup read(const std::string& service, const std::string& account) = 0;
  // Replaces any earlier data of the same item; true when the store reported success.
  virtual bool write(const std::string& service, const std::string& account, ByteView data) = 0;
  virtual void remove(const std::string& service, const std::string& account) = 0;
};

// Items in this process's memory, gone when it ends.
class MemoryKeychainBackend : public KeychainBackend {
 public:
  Lookup read(const std::string& service, const std::string& account) override {
    std::lock_guard lock(mutex_);
    auto it = items_.find({service, account});
    if (it == items_.end()) return {Status::notFound, {}};
    return {Status::found, it->second};
  }
  bool write(const std::string& service, const std::string& account, ByteView data) override {
    std::lock_guard lock(mutex_);
    items_[{service, account}] = Bytes(data.begin(), data.end());
    return true;
  }
  void remove(const std::string& service, const std::string& account) override {
    std::lock_guard lock(mutex_);
    items_.erase({service, account});
  }

 protected:
  mutable std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, Bytes> items_;
};

class KeychainStore {
 public:
  KeychainStore(std::string service, std::shared_ptr<KeychainBackend> backend)
      : service_(std::move(service)), backend_(std::move(backend)) {}

  const std::string& service() const { return service_; }

  // The item's data; nothing when there is no item or it cannot be read.
  std::optional<Bytes> read(const std::string& account) const {
    auto l = lookup(account);
    if (l.status != KeychainBackend::Status::found) return std::nullopt;
    return std::move(l.data);
  }
  // Tells a missing item from one that is locked and from a store that cannot answer,
  // so that no caller replaces a secret (an identity) only because it could not be read.
  KeychainBackend::Lookup lookup(const std::string& account) const {
    if (!backend_) return {KeychainBackend::Status::failed, {}};
    return backend_->read(service_, account);
  }
  bool write(ByteView data, const std::string& account) const {
    return backend_ && backend_->write(service_, account, data);
  }
  // Removes the item if there is one and reports nothing.
  void remove(const std::string& account) const {
    if (backend_) backend_->remove(service_, account);
  }
  // From now on the items are this process's only, in memory: the keychain is never read or
  // written again. For a run whose identity is temporary, at start-up before any item is used.
  void keepForThisRunOnly() const { backend_ = std::make_shared<MemoryKeychainBackend>(); }

  // Decodes the item as JSON into T (a record or a list of records); nothing when
  // there is no item or it does not decode.
  template <class T>
  std::optional<T> readJSON(const std::string& account) const {
    auto bytes = read(account);
    if (!bytes) return std::nullopt;
    try {
      return json::value<T>(json::parse(*bytes));
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  // False when encoding fails (the stored item is left untouched) or the write fails.
  template <class T>
  bool writeJSON(const T& value, const std::string& account) const {
    Bytes bytes;
    try {
      bytes = json::dumpBytes(json::toJson(value));
    } catch (const std::exception&) {
      return false;
    }
    return write(bytes, account);
  }

 private:
  std::string service_;
  mutable std::shared_ptr<KeychainBackend> backend_;
};

}  // namespace zuzoze
