#pragma once
// The client's settings that the user changes in the interface ("user defaults"),
// kept in a typed settings store under the XDG config folder, and the two
// in-memory overrides a separate instance (with a state folder) uses instead.
//
// Threads: main thread only.
#include <QSettings>
#include <QString>
#include <cstdint>
#include <memory>
#include <optional>

#include "kit/protocol/StreamQuality.h"

namespace vzclient {

// The typed store. Reads tell a missing key, or one of another type, from a value.
class UserDefaults {
 public:
  // The user's own store ($XDG_CONFIG_HOME/vuzorud/client.conf).
  static UserDefaults& standard();
  // Points `standard()` at another file (tests); an empty path goes back to the user's store.
  static void useFile(const QString& path);

  std::optional<bool> boolean(const QString& key) const;
  std::optional<std::int64_t> integer(const QString& key) const;
  std::optional<double> number(const QString& key) const;
  std::optional<QString> text(const QString& key) const;
  void set(const QString& key, bool value);
  void set(const QString& key, std::int64_t value);
  void set(const QString& key, double value);
  void set(const QString& key, const QString& value);
  void remove(const QString& key);

  explicit UserDefaults(std::unique_ptr<QSettings> settings) : settings_(std::move(settings)) {}

 private:
  std::unique_ptr<QSettings> settings_;
};

struct PlimSettings {
  // "frameRate" when it is one of FrameRates::choices, else 60.
  static std::int64_t frameRate();
  // qualityOverride when set, else "bitrate" and "scale" (0 or missing: automatic), normalised.
  static zuzoze::StreamQuality quality();
  // "sound"; true when missing or not a boolean.
  static bool sound();
  // Full colour (4:4:4): chroma444Override when set, else "chroma444" read plainly.
  static bool fullColour();
  // A boolean key read as the switches read it: true when missing or not a boolean.
  static bool switchOn(const QString& key);
  // A boolean key read plainly: false when missing.
  static bool flag(const QString& key);

  static std::optional<zuzoze::StreamQuality> qualityOverride;
  static std::optional<bool> chroma444Override;
};

}  // namespace vzclient
