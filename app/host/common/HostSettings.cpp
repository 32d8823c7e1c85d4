#include "app/host/common/HostSettings.h"

#include <cstdlib>
#include <filesystem>

#include "app/host/common/HostOptions.h"

namespace vzhost::HostSettings {

std::unique_ptr<QSettings> open(const std::optional<std::string>& stateDirectory) {
  const QString organisation = QString::fromUtf8(applicationIdentifier);
  if (stateDirectory)
    return std::make_unique<QSettings>(QSettings::NativeFormat, QSettings::UserScope, organisation,
                                       organisation + ".host.scratch");
  return std::make_unique<QSettings>(QSettings::NativeFormat, QSettings::UserScope, organisation, "host");
}

QSettings& defaults() {
  static std::unique_ptr<QSettings> settings = open(HostOptions::current().stateDirectory);
  return *settings;
}

bool keepAwakeEnabled(QSettings& settings) {
  const QVariant v = settings.value("keepAwakeEnabled");
  if (v.typeId() == QMetaType::Bool) return v.toBool();
  // Settings files store booleans as text.
  if (v.typeId() == QMetaType::QString) {
    const QString s = v.toString();
    if (s == "true") return true;
    if (s == "false") return false;
  }
  return true;
}

bool keepAwakeEnabled() { return keepAwakeEnabled(defaults()); }

std::string stateFolder(const std::optional<std::string>& stateDirectory) {
  if (stateDirectory) return *stateDirectory;
  if (const char* state = std::getenv("XDG_STATE_HOME"); state && *state)
    return (std::filesystem::path(state) / applicationIdentifier).string();
  if (const char* home = std::getenv("HOME"); home && *home)
    return (std::filesystem::path(home) / ".local/state" / applicationIdentifier).string();
  return {};
}

}  // namespace vzhost::HostSettings
