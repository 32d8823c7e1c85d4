#pragma once
// The cards over a running session's picture: the display switcher, the window picker and the
// picture-quality card (at most one of the three is shown), and the statistics. A few keys act
// on a shown card before they go to the host; the main session view asks the cards itself.
//
// Threads: main thread only.
// Ownership: the client model's. It acts on the model's current session.
#include <QObject>
#include <functional>

namespace vzclient {

class PlimSession;

class ModelCards : public QObject {
  Q_OBJECT

 public:
  // `session` gives the model's current session, or null.
  explicit ModelCards(std::function<PlimSession*()> session);

  bool showStats() const { return showStats_; }
  bool showDisplays() const { return showDisplays_; }
  bool showWindows() const { return showWindows_; }
  bool showQuality() const { return showQuality_; }
  // One of the three cards is shown.
  bool anyShown() const { return showDisplays_ || showWindows_ || showQuality_; }
  // Each change is logged once; showing a card hides the other two.
  void setShowDisplays(bool on);
  void setShowWindows(bool on);
  void setShowQuality(bool on);
  void setShowStats(bool on);
  // The three cards go, in the order displays, quality, windows.
  void hideAll();
  // A key-down while a card is shown; true when the card took it (the key then stays here).
  bool key(int usage);

 signals:
  void changed();

 private:
  // Sets a card's flag and logs the change; false when it already had that value.
  bool change(bool& flag, bool on, const char* what);

  std::function<PlimSession*()> session_;
  bool showStats_ = false;
  bool showDisplays_ = false;
  bool showWindows_ = false;
  bool showQuality_ = false;
};

}  // namespace vzclient
