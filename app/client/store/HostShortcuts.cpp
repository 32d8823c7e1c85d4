#include "app/client/store/HostShortcuts.h"

#include <nlohmann/json.hpp>

#include "app/client/common/PlimOptions.h"
#include "app/client/store/PlimSettings.h"

namespace vzclient {

HostShortcuts& HostShortcuts::shared() {
  static HostShortcuts* instance = new HostShortcuts;  // lives as long as the process
  return *instance;
}

HostShortcuts::HostShortcuts() : entries_(stored(PlimOptions::current().stateDirectory)) {}

namespace {

std::vector<HostShortcuts::Entry> entriesOf(const std::vector<PlimHost>& hosts) {
  std::vector<HostShortcuts::Entry> entries;
  const auto names = distinctNames(hosts);
  for (std::size_t i = 0; i < hosts.size(); ++i) entries.push_back({hosts[i].saved.id, names[i]});
  return entries;
}

}  // namespace

std::vector<HostShortcuts::Entry> HostShortcuts::stored(const std::optional<std::string>& stateDirectory) {
  // A folder's hosts are a file: the tray lists them before the client's window first opens.
  if (stateDirectory) return entriesOf(PlimStore(stateDirectory, nullptr).hosts());
  if (auto text = UserDefaults::standard().text("hostShortcuts")) return decode(text->toStdString());
  return {};
}

std::vector<HostShortcuts::Entry> HostShortcuts::decode(const std::string& text) {
  auto json = nlohmann::json::parse(text, nullptr, false);
  if (!json.is_array()) return {};
  std::vector<Entry> out;
  for (auto& item : json) {
    if (!item.is_object() || !item.contains("id") || !item.contains("name") || !item["id"].is_string() ||
        !item["name"].is_string())
      return {};
    out.push_back({item["id"].get<std::string>(), item["name"].get<std::string>()});
  }
  return out;
}

std::string HostShortcuts::encode(const std::vector<Entry>& entries) {
  auto json = nlohmann::json::array();
  for (auto& e : entries) json.push_back({{"id", e.id}, {"name", e.name}});
  return json.dump();
}

void HostShortcuts::save(const std::vector<PlimHost>& hosts) {
  auto entries = entriesOf(hosts);
  auto& self = shared();
  if (entries == self.entries_) return;
  self.entries_ = std::move(entries);
  emit self.changed();
  if (!PlimOptions::current().stateDirectory)
    UserDefaults::standard().set("hostShortcuts", QString::fromStdString(encode(self.entries_)));
}

}  // namespace vzclient
