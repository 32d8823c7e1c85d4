#pragma once
// The privacy covers: while a session that asked for them runs, an opaque black window lies
// over every display of the host (not the host's own virtual display), so the people in front
// of it do not see what the remote user does; when the last such session has ended the login
// session is locked before the covers come down, and quitting locks it too.
//
// The covers may only become visible where every running display capture leaves them out of
// its picture; a capture that cannot makes them go away again ("the displays are not covered").
// On X11 root-window capture cannot, so canCover() is false there and the session must not
// offer "privacyScreen" (the owner must never believe the screen is covered when it is not,
// and the client must never get black pictures).
//
// The covers publish their window ids in capture's CoverRegistry, where running display capture
// sources register. Everything here belongs to the main thread (checked in development builds).
#include <QObject>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "app/host/capture/DisplayCatalog.h"
#include "platform/CoverWindows.h"

class QSocketNotifier;
class QTimer;

namespace vzhost {

namespace ScreenCovers {

// Whether the host's display capture can leave the covers out, i.e. whether the session may
// offer "privacyScreen".
bool canCover();

// What the covers need of the host; the system's by default, tests pass their own.
struct Environment {
  std::function<std::unique_ptr<platform::CoverWindows>()> openCovers;
  std::function<std::vector<HostDisplay>()> displays;                // the host's real displays
  std::function<std::optional<std::uint32_t>()> virtualDisplay;      // this application's own
  std::function<bool()> hasMainSession;                              // the host controller's
  std::function<bool()> sessionsArriving;                            // connected, not yet admitted
  std::function<void(std::function<void(bool)>)> lock;               // answers on the main thread
  std::function<bool()> lockNow;                                     // blocking
  std::function<void(double, std::function<void()>)> after;          // a main-thread timer, seconds
  std::function<void(double)> sleep;                                 // blocks the calling thread
  bool catchTermination = true;  // lock before SIGTERM ends the process
  static Environment system();
};

// The covers' state machine; one per process (shared()), more in tests. Main thread only.
class Covers : public QObject {
 public:
  explicit Covers(Environment environment);
  ~Covers() override;

  // A covered session starts (dry run: the session's input is dry-run; nothing is ever locked).
  void begin(bool dryRun);
  // A covered session ended.
  void end();
  // A session without covers ended.
  void otherSessionEnded();
  // The host is quitting (also on SIGTERM while covers were in use).
  void hostQuitting();
  // A display capture started while covers exist.
  void sourcesChanged();
  // The host controller's state, which the lock after the last session reads.
  void setHost(std::function<bool()> hasMainSession, std::function<bool()> sessionsArriving);

  int sessions() const { return sessions_; }
  bool held() const { return held_; }
  bool owed() const { return owed_; }
  // Cover window ids by display id.
  std::map<std::uint32_t, std::uint32_t> covers() const;

 private:
  struct Cover {
    std::uint32_t window = 0;
    zuzoze::Rect frame;
  };
  void arrange();
  void showCovers(int generation);
  void closeAll();
  void lockSoon(int ending);
  void lockWhenAdmitted(int ending);
  void finishEnding(int ending);
  void catchTermination();

  Environment env_;
  int sessions_ = 0;
  bool held_ = false, owed_ = false, onlySays_ = false, quitting_ = false;
  int endings_ = 0, generation_ = 0;
  std::map<std::uint32_t, Cover> windows_;
  std::unique_ptr<platform::CoverWindows> platform_;
  std::unique_ptr<QSocketNotifier> observer_;
  std::unique_ptr<QTimer> poll_;  // monitors set by a client announce no change: look every second
  std::vector<HostDisplay> seen_;
};

// The process's covers, made on first use with the system environment (main thread).
Covers& shared();
void begin(bool dryRun);
void end();
void otherSessionEnded();
void hostQuitting();

}  // namespace ScreenCovers
}  // namespace vzhost
