#pragma once
// The saved hosts' ids and names for the tray menu's connect items, kept in the
// user defaults under "hostShortcuts" (a JSON array of {"id","name"}), so that
// the menu lists them without opening the client's keychain. With a state folder
// they are read from the folder's saved hosts and kept in memory only.
//
// Threads: main thread.
#include <QObject>
#include <optional>
#include <string>
#include <vector>

#include "app/client/store/PlimStore.h"

namespace vzclient {

class HostShortcuts : public QObject {
  Q_OBJECT

 public:
  struct Entry {
    std::string id;
    std::string name;
    bool operator==(const Entry&) const = default;
  };

  // Loaded on first use, from the process's state folder or the user defaults.
  static HostShortcuts& shared();
  // What a first use finds: the folder's saved hosts, or without a folder the user defaults
  // (empty when unreadable).
  static std::vector<Entry> stored(const std::optional<std::string>& stateDirectory);
  const std::vector<Entry>& entries() const { return entries_; }
  // Rebuilds the entries from the model's hosts; stores them when they changed.
  static void save(const std::vector<PlimHost>& hosts);

  static std::vector<Entry> decode(const std::string& json);
  static std::string encode(const std::vector<Entry>& entries);

 signals:
  void changed();

 private:
  HostShortcuts();
  std::vector<Entry> entries_;
};

}  // namespace vzclient
