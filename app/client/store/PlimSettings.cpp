#include "app/client/store/PlimSettings.h"

#include <QStandardPaths>
#include <algorithm>

#include "base/ThreadRole.h"

namespace vzclient {
namespace {

std::unique_ptr<UserDefaults>& shared() {
  static std::unique_ptr<UserDefaults> defaults;
  return defaults;
}

std::unique_ptr<QSettings> userStore() {
  // QSettings' user scope on Linux is $XDG_CONFIG_HOME (default ~/.config).
  return std::make_unique<QSettings>(QSettings::IniFormat, QSettings::UserScope, "vuzorud", "client");
}

}  // namespace

std::optional<zuzoze::StreamQuality> PlimSettings::qualityOverride;
std::optional<bool> PlimSettings::chroma444Override;

UserDefaults& UserDefaults::standard() {
  VZ_MAIN_THREAD();
  auto& d = shared();
  if (!d) d = std::make_unique<UserDefaults>(userStore());
  return *d;
}

void UserDefaults::useFile(const QString& path) {
  VZ_MAIN_THREAD();
  shared() = std::make_unique<UserDefaults>(path.isEmpty() ? userStore()
                                                           : std::make_unique<QSettings>(path, QSettings::IniFormat));
}

// QSettings' INI files keep no types: values are written with a type tag so that
// a read can tell a boolean from a number or a text.
std::optional<bool> UserDefaults::boolean(const QString& key) const {
  VZ_MAIN_THREAD();
  auto v = settings_->value(key);
  if (!v.isValid()) return std::nullopt;
  auto s = v.toString();
  if (s == "bool:true") return true;
  if (s == "bool:false") return false;
  return std::nullopt;
}

std::optional<std::int64_t> UserDefaults::integer(const QString& key) const {
  VZ_MAIN_THREAD();
  auto s = settings_->value(key).toString();
  if (!s.startsWith("int:")) return std::nullopt;
  bool ok = false;
  auto v = s.mid(4).toLongLong(&ok);
  return ok ? std::optional<std::int64_t>(v) : std::nullopt;
}

std::optional<double> UserDefaults::number(const QString& key) const {
  VZ_MAIN_THREAD();
  auto s = settings_->value(key).toString();
  bool ok = false;
  double v = 0;
  if (s.startsWith("real:")) v = s.mid(5).toDouble(&ok);
  else if (s.startsWith("int:")) v = static_cast<double>(s.mid(4).toLongLong(&ok));
  return ok ? std::optional<double>(v) : std::nullopt;
}

std::optional<QString> UserDefaults::text(const QString& key) const {
  VZ_MAIN_THREAD();
  auto s = settings_->value(key).toString();
  if (!s.startsWith("text:")) return std::nullopt;
  return s.mid(5);
}

void UserDefaults::set(const QString& key, bool value) {
  VZ_MAIN_THREAD();
  settings_->setValue(key, value ? "bool:true" : "bool:false");
  settings_->sync();
}
void UserDefaults::set(const QString& key, std::int64_t value) {
  VZ_MAIN_THREAD();
  settings_->setValue(key, "int:" + QString::number(value));
  settings_->sync();
}
void UserDefaults::set(const QString& key, double value) {
  VZ_MAIN_THREAD();
  settings_->setValue(key, "real:" + QString::number(value, 'g', 17));
  settings_->sync();
}
void UserDefaults::set(const QString& key, const QString& value) {
  VZ_MAIN_THREAD();
  settings_->setValue(key, "text:" + value);
  settings_->sync();
}
void UserDefaults::remove(const QString& key) {
  VZ_MAIN_THREAD();
  settings_->remove(key);
  settings_->sync();
}

std::int64_t PlimSettings::frameRate() {
  VZ_MAIN_THREAD();
  auto v = UserDefaults::standard().integer("frameRate");
  const auto& c = zuzoze::FrameRates::choices;
  if (v && std::find(c.begin(), c.end(), *v) != c.end()) return *v;
  return zuzoze::FrameRates::standard;
}

zuzoze::StreamQuality PlimSettings::quality() {
  VZ_MAIN_THREAD();
  if (qualityOverride) return *qualityOverride;
  auto& d = UserDefaults::standard();
  zuzoze::StreamQuality q;
  if (auto b = d.integer("bitrate"); b && *b > 0) q.bitrate = *b;
  if (auto s = d.number("scale"); s && *s > 0) q.scale = *s;
  return q.normalized();
}

bool PlimSettings::switchOn(const QString& key) { return UserDefaults::standard().boolean(key).value_or(true); }
bool PlimSettings::sound() { return switchOn("sound"); }
bool PlimSettings::flag(const QString& key) { return UserDefaults::standard().boolean(key).value_or(false); }
bool PlimSettings::fullColour() { return chroma444Override.value_or(flag("chroma444")); }

}  // namespace vzclient
