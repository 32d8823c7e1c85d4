#pragma once
// What the host's views show of the self-update: the offered build, an install under way or
// failed, and the running version. The shell adapts the updater to this; without one there is
// never an offer.
#include <QObject>
#include <optional>
#include <string>

namespace vzhost {

struct UpdateOfferText {
  std::string version;
  std::string notes;
};

class HostUpdates : public QObject {
  Q_OBJECT

 public:
  virtual std::optional<UpdateOfferText> offer() const { return std::nullopt; }
  virtual bool installing() const { return false; }
  virtual std::optional<std::string> problem() const { return std::nullopt; }
  // "1.2 (build 34)"; "?" for what the build does not know.
  virtual std::string versionLine() const { return "? (build ?)"; }
  // Installs the offer now (not waiting for idle).
  virtual void install() {}

 signals:
  void changed();
};

}  // namespace vzhost
