#pragma once
// The privacy covers: while a session that asked for them runs, every monitor of the host (not
// the host's own virtual display) shows black, so the people in front of it do not see what the
// remote user does; when the last such session has ended the login session is locked before the
// monitors come back, and quitting locks it too.
//
// The covers blank what the monitors show, not what capture reads (platform::MonitorBlanking:
// on X11 the CRTCs' gamma ramps go to zero), so the client still sees the real desktop and no
// capture needs to leave anything out. canCover() is decided once at start, by asking the
// desktop; where it is false the session does not offer "privacyScreen" (the owner must never
// believe the screen is covered when it is not, and the client must never get black pictures).
// Where it is true, each session's grant is decided when it begins: another host may cover the
// display's monitors by then.
//
// Everything here belongs to the main thread (checked in development builds), but canCover().
#include <QObject>
#include <cstdint>
#include <functional>
#include <string>
#include <memory>
#include <optional>
#include <vector>

#include "app/host/capture/DisplayCatalog.h"
#include "platform/DesktopEnvironment.h"
#include "platform/MonitorBlanking.h"

class QSocketNotifier;
class QTimer;

namespace vzhost {

namespace ScreenCovers {

// Whether the monitors can be covered while capture still sees the desktop, i.e. whether the
// session may offer "privacyScreen": false until open() has asked the desktop. Any thread.
bool canCover();

// What the covers need of the host: the system's over the host's desktop object; tests pass
// their own.
struct Environment {
  // Null (with the reason) where the monitors cannot be blanked apart from the capture.
  std::function<std::unique_ptr<platform::MonitorBlanking>(std::string* why)> openBlanking;
  std::function<std::vector<HostDisplay>()> displays;                // the host's real displays
  std::function<std::optional<std::uint32_t>()> virtualDisplay;      // this application's own
  std::function<bool()> hasMainSession;                              // the host controller's
  std::function<bool()> sessionsArriving;                            // connected, not yet admitted
  std::function<void(std::function<void(bool)>)> lock;               // answers on the main thread
  std::function<bool()> lockNow;                                     // blocking
  std::function<void(double, std::function<void()>)> after;          // a main-thread timer, seconds
  std::function<void(double)> sleep;                                 // blocks the calling thread
  std::function<void()> desktopQuits;                                // the desktop object's hostQuits()
  bool catchTermination = true;  // lock before SIGTERM ends the process
  static Environment system(std::shared_ptr<platform::DesktopEnvironment> desktop);
};

// The covers' state machine; one per process (open()), more in tests. Main thread only.
class Covers : public QObject {
 public:
  explicit Covers(Environment environment);
  ~Covers() override;

  // A covered session starts (dry run: the session's input is dry-run; nothing is ever locked).
  // False, with the reason logged, where the monitors cannot be covered now: then it is no
  // covered session (and, as with any refusal, covers up for others go too).
  bool begin(bool dryRun);
  // A covered session ended.
  void end();
  // A session without covers ended.
  void otherSessionEnded();
  // The host is quitting (also on SIGTERM while covers were in use).
  void hostQuitting();
  // The host controller's state, which the lock after the last session reads.
  void setHost(std::function<bool()> hasMainSession, std::function<bool()> sessionsArriving);

  int sessions() const { return sessions_; }
  bool held() const { return held_; }
  bool owed() const { return owed_; }
  // The displays covered now.
  const std::vector<std::uint32_t>& covered() const { return covered_; }
  // Asks the desktop whether the monitors can be covered (and puts back what a previous host
  // left blank); the answer is what canCover() gives from now on.
  bool checkAtStart();

 private:
  void arrange();
  void uncover();
  void sayWhatItFound(platform::MonitorBlanking& blanking);
  void lockSoon(int ending);
  void lockWhenAdmitted(int ending);
  void finishEnding(int ending);
  void catchTermination();

  Environment env_;
  int sessions_ = 0;
  bool held_ = false, owed_ = false, onlySays_ = false, quitting_ = false;
  bool refused_ = false;  // the latest arrangement could not cover
  int endings_ = 0;
  std::vector<std::uint32_t> covered_;
  std::unique_ptr<platform::MonitorBlanking> platform_;
  std::unique_ptr<QSocketNotifier> observer_;
  // Monitors set by a client announce no change, and another program may set the ramps: the
  // covers look again every second.
  std::unique_ptr<QTimer> poll_;
};

// The process's covers over the host's desktop object, made at the first call (the host
// controller's, at launch) with the system environment, which asks the desktop at once
// (checkAtStart()); later calls answer the same covers. Main thread.
Covers& open(std::shared_ptr<platform::DesktopEnvironment> desktop);
// The process's covers as open() made them; before that no session is covered (begin answers
// false) and the rest does nothing.
bool begin(bool dryRun);
void end();
void otherSessionEnded();
void hostQuitting();

}  // namespace ScreenCovers
}  // namespace vzhost
