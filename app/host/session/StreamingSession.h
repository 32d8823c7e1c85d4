#pragma once
// The host's side of one connected client: admits it by its hello, negotiates features, starts
// the stream, hands the client's control messages and datagrams to the host services and adapts
// the stream every second.
//
// Parts. `VideoStream` owns the picture path (the source it streams, encoder, numbering, send
// loop, drop feedback, bitrate); `DisplayFollower` the display streamed (display choice, the
// display list, screen watching, following the pointer and the window in use); `SessionStream`
// the client's stream settings and the source picked for the display chosen, which it asks the
// video stream to start, restart or resize; `SessionServices` the cursor, clipboard, text focus,
// windows, previews and sound; `SessionInput` the client's input on its way to the injector;
// `SessionStatistics` the statistics of each second and the budget of lines about the client's
// bad input; `SessionFeatures` what the host offers, what the client agreed to and what each
// control message needs.
// The session admits the client, routes its messages to the parts through one table of what
// each needs, and ends them. The parts reach it through the written interfaces they declare;
// the host controller is its `SessionHost`.
//
// Threads. `start()` runs four threads: the receive loop (every control message is taken
// there, one at a time, in order; it never sleeps and never waits on the desktop but for the
// hello), the send loop (encoded frames to the link), the one-second statistics loop and the
// outbox drain (control messages to the link, in the order queued). The client's input goes to
// the input thread (`SessionInput`'s worker), the one thread that posts it into the desktop; the
// clipboard's trust is asked there too. Window lists, actions and pictures and the sound and
// microphone's turning on and off run on the services' sequence (`SessionServices`), so pings
// never wait behind the desktop's window calls or the sound server.
// Every change of the stream (its start, restarts, resizes, display and source switches) runs
// on the stream sequence, one at a time, whoever asks: the receive loop queues the messages that
// change the stream there, each behind the ones before it, and waits only for the hello, whose
// outcome (the features agreed) the messages after it need, or once 64 of the client's wait; the
// follower's watchers and the host controller queue theirs. Input, pings and the bye never wait
// for a change.
// Capture sources deliver to the video stream on their own threads, the encoder on its own.
// The host controller's callbacks, the display catalogue, the window manager and the cursor
// tracker are reached on the main actor (MainActor.h). `lock_` guards the mutable state; it is
// held only for short reads and writes, never while calling a source, the encoder, the link,
// the injector or the main actor. Development builds check that the stream's changes run on
// the sequence, the input on the input thread and the main actor's work on the main thread
// (base/ThreadRole.h).
//
// Ownership. The host controller holds the session (shared); the receive loop keeps it alive
// until the link's event stream has ended and `finish` has run. The session owns its link
// session and closes it when it ends.
#include <QImage>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/host/capture/CaptureSource.h"
#include "app/host/capture/DisplayCatalog.h"
#include "app/host/session/DisplayFollower.h"
#include "app/host/session/SessionCount.h"
#include "app/host/session/SessionCovers.h"
#include "app/host/session/SessionFeatures.h"
#include "app/host/session/SessionRoles.h"
#include "platform/DesktopEnvironment.h"
#include "app/host/session/SessionServices.h"
#include "app/host/session/SessionStatistics.h"
#include "app/host/session/SessionStream.h"
#include "app/host/session/SessionThreads.h"
#include "app/host/session/StreamSequence.h"
#include "app/host/session/SessionInput.h"
#include "app/host/session/SessionOutbox.h"
#include "app/host/common/HostLog.h"
#include "app/host/common/HostOptions.h"
#include "app/host/services/HostSound.h"
#include "app/host/input/InputInjector.h"
#include "app/host/services/PowerAssertion.h"
#include "app/host/video/VideoEncoder.h"
#include "app/host/video/VideoStream.h"
#include "kit/input/Datagram.h"
#include "kit/link/LinkSession.h"
#include "kit/protocol/WakeInfo.h"
#include "kit/protocol/ClientHello.h"
#include "kit/protocol/ControlMessage.h"
#include "kit/protocol/StatsReport.h"
#include "kit/protocol/StreamDescription.h"
#include "kit/protocol/StreamQuality.h"
#include "kit/protocol/StreamRegion.h"
#include "kit/protocol/Viewport.h"

namespace vzhost {

class SessionHost;

class StreamingSession : public std::enable_shared_from_this<StreamingSession> {
  // Counts the sessions not yet wholly taken down. Declared first, so destroyed last: after the
  // members that close the session's displays, devices and threads.
  SessionCount remaining_;

 public:
  // Sessions of this process still being taken down, wherever their last owner let go (often a
  // thread of their own); a quitting host waits for none to be left.
  static int remaining() { return SessionCount::remaining(); }

  // The host controller's answer to a hello.
  struct Admission {
    enum class Kind { extra, refused, main };
    Kind kind = Kind::main;
    std::uint32_t display = 0;  // extra
    std::string reason;         // refused
    static Admission extra(std::uint32_t id) { return {Kind::extra, id, {}}; }
    static Admission refused(std::string why) { return {Kind::refused, 0, std::move(why)}; }
    static Admission main() { return {Kind::main, 0, {}}; }
  };

  // What the status interface shows of a session.
  struct Summary {
    std::string clientName;
    std::optional<zuzoze::StreamDescription> stream;
    double fps = 0;
    double kbps = 0;
    std::int64_t droppedSends = 0;
    std::optional<zuzoze::StatsReport> clientStats;
    zuzoze::LinkPath path = zuzoze::LinkPath::devTCP;
    std::optional<double> rttMs;
    bool videoPaused = false;
    bool soundOn = false;
    std::optional<std::string> micDevice;
  };

  // What the session needs of the host; tests replace parts of it.
  struct Environment {
    // The host's desktop object (the cursor and the clipboard watched are its), and its windows
    // as the session's window requests read them.
    std::shared_ptr<platform::DesktopEnvironment> desktop;
    std::shared_ptr<HostWindows::Desk> desk;
    // The roles are all set, but `covers`.
    std::shared_ptr<SessionDisplays> displays;
    // How often the displays are looked at for changes (X11 reports a monitor set by nobody).
    std::chrono::milliseconds displayPoll{2000};
    std::shared_ptr<SessionClock> clock;
    std::shared_ptr<SessionSound> sound;
    std::shared_ptr<HostIdentity> identity;
    // Whether the host's cursor, clipboard and text focus are watched (an X display and an
    // accessibility bus are there).
    bool watchCursor = true;
    bool watchClipboard = true;
    bool watchTextFocus = true;
    // What the desktop lets the session offer: its windows' list.
    bool windows = true;
    // Whether the desktop can make a virtual display (on Wayland only GNOME's compositor can).
    bool makesDisplays = true;
    std::shared_ptr<PrivacyCovers> covers;  // none: never offered
    // The host controller's part of the display choice; none in tests that make no display.
    std::weak_ptr<DisplayHost> displayHost;
    // The host controller's part of admission, status and the end; none admits every hello.
    std::weak_ptr<SessionHost> sessionHost;
    // The roles of `desktop`, the displays waiting for its grant.
    static Environment system(std::shared_ptr<platform::DesktopEnvironment> desktop);
  };

  StreamingSession(std::shared_ptr<zuzoze::LinkSession> link, HostOptions options, CaptureSourceKind sourceKind,
                   std::shared_ptr<InputInjector> injector, Environment environment);
  ~StreamingSession();
  StreamingSession(const StreamingSession&) = delete;
  StreamingSession& operator=(const StreamingSession&) = delete;

  std::atomic<bool> admitsExtras{false};

  const std::shared_ptr<zuzoze::LinkSession>& link() const { return link_; }
  std::optional<std::uint32_t> extraDisplay() const;
  const std::shared_ptr<InputInjector>& injector() const { return injector_; }

  void start();
  // Says "bye" with the reason and closes the link; the end follows when the link reports it.
  void close(const std::string& reason);
  Summary summary() const;
  void switchSource(CaptureSourceKind kind);
  // Calls `then` on a session thread once what the client sent so far has been handled: the
  // stream's changes and the services' work queued before it have run (dropped when the session
  // ends first). Tests wait so for what they asked.
  void afterQueued(std::function<void()> then);
  // The negotiated features (for tests and the status interface).
  std::set<std::string> features() const;
  bool hasEnded() const;

 private:
  // --- core, end (StreamingSession.cpp) ---
  void send(const zuzoze::ControlMessage& message) { outbox_.send(message); }
  void finish();
  void spawn(std::function<void(std::shared_ptr<StreamingSession>)> work);
  // Tells the host controller that the summary changed; waits for the main actor.
  void updated();

  // --- dispatch (StreamingSessionDispatch.cpp) ---
  void receiveLoop();
  // Handles one message, logging what it throws.
  void handleReporting(const zuzoze::ControlMessage& message);
  void handle(const zuzoze::ControlMessage& message);
  void handleDatagramBytes(const zuzoze::Bytes& bytes);

  // --- hello (StreamingSessionHello.cpp) ---
  void handleHello(const zuzoze::ClientHello& hello);
  SessionFeatures::Offer offer() const;

  std::vector<HostDisplay> listDisplays() { return follower_.listDisplays(); }

  // Set once at creation.
  const std::shared_ptr<zuzoze::LinkSession> link_;
  const HostOptions options_;
  const std::shared_ptr<InputInjector> injector_;
  const Environment env_;
  PowerAssertion power_{PowerAssertion::Kind::display};
  SessionOutbox outbox_;
  SessionCovers covers_;
  VideoStream video_;          // locks on its own
  SessionFeatures features_;   // locks on its own
  // What the follower, the services and the stream ask of this session.
  class Port final : public StreamControl, public ServiceOwner, public StreamOwner {
   public:
    explicit Port(StreamingSession& session) : s_(session) {}
    bool restart() override;
    bool streaming() override;
    void forgetRegion() override;
    void close(const std::string& reason) override;
    bool ended() override;
    bool displaysNegotiated() override;
    void send(const zuzoze::ControlMessage& message) override;
    void spawn(std::function<void()> work) override;
    bool negotiated(std::string_view feature) const override;
    std::shared_ptr<void> keep() override;
    void changed() override;
    std::shared_ptr<const std::atomic<bool>> ending() override;
    void adopt(std::thread thread) override;

   private:
    StreamingSession& s_;
  };
  Port port_{*this};
  DisplayFollower follower_;   // locks on its own
  SessionServices services_;   // locks on its own
  SessionStream stream_;       // locks on its own
  SessionInput input_;         // locks on its own
  SessionStatistics stats_;    // locks on its own
  // The client's changes queued on the sequence and not yet begun; past the limit the receive
  // loop waits.
  static constexpr int kChangesWaiting = 64;
  std::atomic<int> changesWaiting_{0};
  // Every change of the stream runs here; closed first by `finish` (and, declared after the
  // parts it changes, before they go).
  StreamSequence sequence_{"vz.stream"};

  mutable std::mutex lock_;  // guards everything below, except where noted
  std::string clientName_ = "client";
  bool ended_ = false;
  // Who ended the session, for its log: this host's bye (its reason), or the client's.
  std::optional<std::string> hostBye_, clientBye_;

  SessionThreads threads_;  // joined when the session goes
  // Set when the session ends or goes: the waits of its own threads give up.
  const std::shared_ptr<std::atomic<bool>> ending_ = std::make_shared<std::atomic<bool>>(false);
};

// What the host controller does for its sessions. Each call comes on the main actor, the
// session making the hop; the controller keeps no session alive through it.
class SessionHost {
 public:
  virtual ~SessionHost() = default;
  // A client said hello: refuse it, make it the main session (the controller ends the one
  // before) or add it as a display of the main session's device.
  virtual StreamingSession::Admission admit(const std::shared_ptr<StreamingSession>& session,
                                            const zuzoze::ClientHello& hello) = 0;
  // What the session's summary shows changed.
  virtual void updated(const std::shared_ptr<StreamingSession>& session) = 0;
  // The session ended, once; the controller lets it go.
  virtual void ended(const std::shared_ptr<StreamingSession>& session) = 0;
};

}  // namespace vzhost
