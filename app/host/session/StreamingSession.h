#pragma once
// The host's side of one connected client: admits it by its hello, negotiates features, starts
// the stream, hands the client's control messages and datagrams to the host services and adapts
// the stream every second.
//
// Parts. `VideoStream` owns the picture path (the source it streams, encoder, numbering, send
// loop, drop feedback, bitrate); `DisplayFollower` the display streamed (display choice, the
// display list, screen watching, following the pointer and the window in use); the session
// keeps the client's settings, picks the source for the display chosen and asks the video
// stream to start, restart or resize it, and dispatches the client's messages to the parts and
// the host services.
//
// Threads. `start()` runs four threads: the receive loop (every control message is handled
// there, one at a time, in order), the send loop (encoded frames to the link), the one-second
// statistics loop and the outbox drain (control messages to the link, in the order queued).
// Every change of the stream (its start, restarts, resizes, display and source switches) runs
// on the stream sequence, one at a time, whoever asks: the receive loop waits there for the
// messages that change the stream, the follower's watchers and the host controller queue theirs.
// Capture sources deliver to the video stream on their own threads, the encoder on its own.
// The host controller's callbacks, the display catalogue, the window manager and the cursor
// tracker are reached on the main actor (MainActor.h). `lock_` guards the mutable state; it is
// held only for short reads and writes, never while calling a source, the encoder, the link,
// the injector or the main actor.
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
#include "app/host/session/StreamSequence.h"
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

class CursorTracker;
class ClipboardWatcher;
class TextFocusWatcher;

class StreamingSession : public std::enable_shared_from_this<StreamingSession> {
  // Counts the sessions not yet wholly taken down. Declared first, so destroyed last: after the
  // members that close the session's displays, devices and threads.
  struct Remaining {
    Remaining();
    ~Remaining();
    Remaining(const Remaining&) = delete;
    Remaining& operator=(const Remaining&) = delete;
  } remaining_;

 public:
  // Sessions of this process still being taken down, wherever their last owner let go (often a
  // thread of their own); a quitting host waits for none to be left.
  static int remaining();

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
    std::string xDisplay;  // "" for $DISPLAY
    std::function<std::vector<HostDisplay>(int testDisplays)> listDisplays;
    // How often the displays are looked at for changes (X11 reports a monitor set by nobody).
    std::chrono::milliseconds displayPoll{2000};
    std::function<std::shared_ptr<CaptureSource>(std::uint32_t displayID, bool hdr, bool fullChroma)> displaySource;
    std::function<double()> uptime;  // seconds, monotonic
    std::function<void(std::chrono::milliseconds)> sleep;  // the waits of the display choice
    std::function<std::int64_t()> wallMicros;
    std::function<std::optional<zuzoze::WakeInfo>()> wakeInfo;
    std::function<std::string()> hostName;
    std::function<std::optional<OutputDevice>(const std::optional<std::string>& name)> micOutput;
    std::function<std::unique_ptr<MicOutput>(const OutputDevice&)> makeMicOutput;
    std::function<std::unique_ptr<ComputerSound>(bool testTone, int bitrate, SoundSend send)> makeSound;
    // A real display's picture opens the screen, which may wait for the desktop's sharing dialog.
    std::function<QImage(const HostDisplay&, int maxWidth)> displayPicture;
    // Whether opening the screen now would wait for that dialog; never waits.
    std::function<bool()> sharingAwaited;
    // Whether the host's cursor, clipboard and text focus are watched (an X display and an
    // accessibility bus are there).
    bool watchCursor = true;
    bool watchClipboard = true;
    bool watchTextFocus = true;
    // What the desktop lets the session offer: its windows' list and a pen.
    bool windows = true;
    bool penTablet = true;
    // Whether the desktop can make a virtual display (on Wayland only GNOME's compositor can).
    bool makesDisplays = true;
    // The privacy covers (ScreenCovers): whether they can be offered, and their session steps,
    // each run on the main actor.
    std::function<bool()> canCover;
    std::function<void(bool dryRun)> coversBegin;
    std::function<void()> coversEnd;
    std::function<void()> otherSessionEnded;
    // The host controller's part of the display choice; none in tests that make no display.
    std::weak_ptr<DisplayHost> displayHost;
    static Environment system(const std::string& xDisplay = {});
  };

  using AdmitCallback = std::function<Admission(const std::shared_ptr<StreamingSession>&, const zuzoze::ClientHello&)>;
  using EndedCallback = std::function<void(const std::shared_ptr<StreamingSession>&)>;

  StreamingSession(std::shared_ptr<zuzoze::LinkSession> link, HostOptions options, CaptureSourceKind sourceKind,
                   std::shared_ptr<InputInjector> injector, Environment environment = Environment::system());
  ~StreamingSession();
  StreamingSession(const StreamingSession&) = delete;
  StreamingSession& operator=(const StreamingSession&) = delete;

  // Callbacks, set by the host controller before start(); each runs on the main actor.
  AdmitCallback admit;
  EndedCallback onEnded;
  std::function<void()> onUpdate;
  std::atomic<bool> admitsExtras{false};

  const std::shared_ptr<zuzoze::LinkSession>& link() const { return link_; }
  std::optional<std::uint32_t> extraDisplay() const;
  const std::shared_ptr<InputInjector>& injector() const { return injector_; }

  void start();
  // Says "bye" with the reason and closes the link; the end follows when the link reports it.
  void close(const std::string& reason);
  Summary summary() const;
  void switchSource(CaptureSourceKind kind);
  // The negotiated features (for tests and the status interface).
  std::set<std::string> features() const;
  bool hasEnded() const;

  // The frame-rate ceiling of a display: its refresh rate (RandR), at least 1; absent when unknown.
  static std::optional<int> maximumFPS(const HostDisplay& display);
  // The hello's features that the offer also has, in the client's order.
  static std::vector<std::string> negotiate(const std::vector<std::string>& offer,
                                            const std::optional<std::vector<std::string>>& asked);
  // Whether a picture differs from a known fingerprint enough to be sent again.
  static bool fingerprintChanged(const std::vector<std::uint8_t>& known, const std::vector<std::uint8_t>& now);
  static std::vector<std::uint8_t> fingerprint(const QImage& picture);
  // The statistics log line of one second (without the "stats: " checks of the caller).
  static std::string statsLine(const std::string& streamText, double fps, double kbps, std::optional<double> encodeMs,
                               std::int64_t dropped, std::optional<double> rttMs,
                               const std::optional<zuzoze::StatsReport>& client);

 private:
  // --- core, outbox, end (StreamingSession.cpp) ---
  void send(const zuzoze::ControlMessage& message);
  void finish();
  void statsLoop();
  void spawn(std::function<void(std::shared_ptr<StreamingSession>)> work);
  double now() const { return env_.uptime(); }

  // --- dispatch (StreamingSessionDispatch.cpp) ---
  void receiveLoop();
  void handle(const zuzoze::ControlMessage& message);
  void handle(const zuzoze::Datagram& datagram);
  void handleDatagramBytes(const zuzoze::Bytes& bytes);
  // Whether handling the message changes the stream (it then runs on the stream sequence).
  static bool changesStream(zuzoze::ControlMessage::Kind kind);
  bool negotiated(std::string_view feature) const;
  // Logs a line about the client's bad input within the budget; `reportWithheld` logs how
  // many were held back (all of them when the session is over).
  void logBadInput(const std::string& line);
  void reportWithheld(bool all);

  // --- hello (StreamingSessionHello.cpp) ---
  void handleHello(const zuzoze::ClientHello& hello);
  std::vector<std::string> offer(bool extra) const;

  // --- stream set-up and restarts (StreamingSessionStream.cpp) ---
  // What the video stream is asked for this viewport, from the client's settings (lock_ held).
  VideoStream::Plan planLocked(const zuzoze::Viewport& viewport) const;
  void announceStream();
  void logStreamNow(const zuzoze::StreamDescription& stream);
  void resetCursor();
  // Starts the source again for the current viewport, announces the stream and resets the
  // cursor; false (and nothing done) without a viewport or while the video is paused.
  bool restart();
  void startSource(CaptureSourceKind kind, const zuzoze::Viewport& viewport);
  // Waits on a thread of its own for the user's answer at the desktop's sharing dialog, then
  // restarts the stream on the sequence; the session's threads never wait for the dialog.
  void awaitApproval(std::shared_ptr<CaptureSource> source);
  std::vector<HostDisplay> listDisplays() { return follower_.listDisplays(); }
  zuzoze::Rect mainDisplayBounds() { return follower_.mainDisplayBounds(); }
  void configure(const zuzoze::Viewport& viewport, bool announce);
  void restartForVirtualDisplay(const zuzoze::Viewport& viewport);
  void restartStream(const std::string& change, const std::function<bool()>& apply);
  // Client requests.
  void setRegion(const zuzoze::StreamRegion& region);
  void setQuality(const zuzoze::StreamQuality& quality);
  void setDataSaver(bool on);
  void setVirtualDisplay(bool wanted);
  void setVideoPaused(bool paused);

  // --- cursor, focus, windows, previews, sound (StreamingSessionServices.cpp) ---
  void startCursorTracking();
  void stopWatchers();
  void sendWindows();
  void selectWindow(std::uint64_t id);
  void actOnWindow(const zuzoze::WindowAction& action);
  void previewWindow(const zuzoze::WindowPreviewRequest& request);
  void setPreviews(const zuzoze::DisplayPreviewRequest& request);
  void setSound(bool on);
  void setMicrophone(bool on);
  void receiveClipboard(const zuzoze::ClipboardContent& content);

  // Set once at creation.
  const std::shared_ptr<zuzoze::LinkSession> link_;
  const HostOptions options_;
  const std::shared_ptr<InputInjector> injector_;
  const Environment env_;
  PowerAssertion power_{PowerAssertion::Kind::display};
  const std::shared_ptr<zuzoze::AsyncStream<zuzoze::Bytes>> outbox_;
  VideoStream video_;          // locks on its own
  // What the follower asks of this session.
  class FollowerPort final : public StreamControl {
   public:
    explicit FollowerPort(StreamingSession& session) : s_(session) {}
    bool restart() override;
    bool streaming() override;
    void forgetRegion() override;
    void close(const std::string& reason) override;
    bool ended() override;
    bool displaysNegotiated() override;
    void send(const zuzoze::ControlMessage& message) override;
    void spawn(std::function<void()> work) override;

   private:
    StreamingSession& s_;
  };
  FollowerPort followerPort_{*this};
  DisplayFollower follower_;   // locks on its own
  // The client's input goes through the feature gate and the focus note to the injector.
  FocusNote focusNote_;
  FeatureGate input_;
  // Every change of the stream runs here; closed first by `finish` (and, declared after the
  // parts it changes, before they go).
  StreamSequence sequence_{"vz.stream"};

  mutable std::mutex lock_;  // guards everything below, except where noted
  CaptureSourceKind sourceKind_;
  std::optional<zuzoze::Viewport> viewport_;
  std::string clientName_ = "client";
  std::optional<zuzoze::StatsReport> clientStats_;
  zuzoze::DatagramSequencer sequencer_;
  std::optional<std::uint16_t> lastAbsoluteSequence_;
  LogBudget badInputLines_{5, 10.0};
  bool ended_ = false;
  bool videoPaused_ = false;
  std::set<std::string> features_;
  bool dataSaver_ = false;
  zuzoze::StreamQuality quality_;
  std::optional<zuzoze::StreamRegion> region_;
  std::shared_ptr<std::atomic<bool>> previewCancel_;  // the display-preview task's cancel flag
  std::shared_ptr<std::atomic<bool>> windowPreviewCancel_;
  std::shared_future<void> windowPreviewChain_;  // the newest window-preview task
  int windowPreviewsWaiting_ = 0;
  std::shared_ptr<ComputerSound> sound_;
  std::shared_ptr<MicOutput> microphone_;
  bool virtualWanted_ = false;
  std::optional<int> requestedFPS_;
  std::optional<int> displayMaxFPS_;
  bool hdrWanted_ = false;
  bool fullChromaWanted_ = false;
  bool coversScreens_ = false;
  bool approvalAwaited_ = false;  // a thread waits for the sharing dialog's answer

  // Main actor only.
  std::shared_ptr<CursorTracker> cursorTracker_;
  std::shared_ptr<ClipboardWatcher> clipboard_;
  std::shared_ptr<TextFocusWatcher> focusWatcher_;

  std::condition_variable statsWake_;  // with lock_: the end wakes the statistics loop
  std::mutex threadsLock_;
  std::vector<std::thread> threads_;
  std::thread previews_;  // the display-preview task; the receive loop's only
  // Set when the session ends or goes: the waits of its own threads give up.
  const std::shared_ptr<std::atomic<bool>> ending_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace vzhost
