#include "app/host/common/HostSettings.h"

#include "app/host/common/HostOptions.h"
#include "kit/link/KeptIdentity.h"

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
  auto folder = zuzoze::userStateFolder(applicationIdentifier);
  return folder ? folder->string() : std::string();
}

}  // namespace vzhost::HostSettings
