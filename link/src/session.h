#pragma once
// One connected peer: a QUIC connection, already authenticated by pinned TLS, carrying
// length-prefixed control messages on one bidirectional stream, one unidirectional stream
// per video frame (host to client) and datagrams of at most 1,100 bytes. Everything the
// peer sends, path changes and the end arrive as one ordered stream of events.
//
// A `Session` is a cheap handle; copies share one session. The session's tasks hold only
// the connection and the channel ends they need: dropping the last handle ends the video
// writer, not the connection (call `close`).
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "link/src/lib.h"
#include "link/src/quic/quic.h"
#include "link/src/rt.h"

namespace derurid::mux {
class Mux;
}

namespace derurid::session {

inline constexpr std::uint8_t kPreamble = 0xD1;            // first byte of the control stream
inline constexpr std::size_t kMaxControl = 1'048'576;      // largest control message
inline constexpr std::size_t kControlQueueLimit = 16 * kMaxControl;  // control bytes waiting to be sent, at most
inline constexpr std::size_t kMaxDatagram = 1100;          // largest datagram payload
inline constexpr std::size_t kMaxFrame = 33'554'432;       // largest video frame a receiver takes
inline constexpr std::size_t kEventCapacity = 512;
inline constexpr std::chrono::seconds kControlStreamLimit{15};

// QUIC application close codes.
inline constexpr std::uint64_t kCodeClosed = 0;
inline constexpr std::uint64_t kCodeError = 1;
inline constexpr std::uint64_t kCodeNotPaired = 2;
inline constexpr std::uint64_t kCodeReplaced = 3;
inline constexpr std::uint64_t kCodeHostShutdown = 4;

// Splits the bytes of one direction of the control stream into messages: a 4-byte
// big-endian length, then that many bytes. A length over kMaxControl ends the stream.
class ControlDecoder {
 public:
  // Appends received bytes.
  void feed(ByteView data);
  // The next complete message, if one is buffered and no bad length came before it.
  std::optional<Bytes> next();
  // The announced length that was over the limit, once seen.
  std::optional<std::uint32_t> too_long() const { return bad_; }

 private:
  Bytes buf_;
  std::size_t pos_ = 0;
  std::optional<std::uint32_t> bad_;
};

struct SessionEvent {
  enum class Kind { Control, Video, Datagram, Path, Closed };
  Kind kind;
  Bytes data;               // Control, Video, Datagram
  bool keyframe = false;    // Video
  PathKind path{};          // Path
  std::string reason;       // Closed

  static SessionEvent control(Bytes b) { return {Kind::Control, std::move(b)}; }
  static SessionEvent video(Bytes b, bool key) { return {Kind::Video, std::move(b), key}; }
  static SessionEvent datagram(Bytes b) { return {Kind::Datagram, std::move(b)}; }
  static SessionEvent path_changed(PathKind p) { return {Kind::Path, {}, false, p}; }
  static SessionEvent closed(std::string r) { return {Kind::Closed, {}, false, {}, std::move(r)}; }
};

enum class VideoSend { Sent, Dropped };

struct SessionStats {
  PathKind path{};
  std::uint32_t rtt_ms = 0;
  std::uint64_t bytes_sent = 0;
  std::uint64_t bytes_received = 0;
};

// The sender's budget of video in flight (frames and payload bytes until acknowledged).
struct VideoBudget {
  std::uint32_t max_frames = 30;
  std::uint64_t max_bytes = 4'194'304;
};

struct StartParams {
  quic::Connection conn;
  quic::SendStream control_tx;  // the control stream, its preamble already handled
  quic::RecvStream control_rx;
  PairedDevice peer;
  rt::WatchReceiver<PathKind> path;
  std::shared_ptr<mux::Mux> mux;  // kept alive as long as the session; never called
  std::shared_ptr<rt::OnceText> reason_override;
  std::function<void()> on_close;  // runs once after the connection has ended
  std::optional<VideoBudget> video_budget;  // present: this side sends video and reads none
};

struct Shared;

class Session {
 public:
  // Spawns the session's tasks on the runtime.
  static Session start(StartParams params);

  // The event receiver, on the first call only.
  std::optional<rt::Receiver<SessionEvent>> take_events();
  // Queues one control message behind every one queued before it and returns at once: the
  // order of the calls is the order on the wire. `done` runs once, on a runtime worker, when
  // the transport has taken the bytes or the write failed (or at once for an oversized one,
  // or when kControlQueueLimit bytes already wait for a peer that does not take them).
  using ControlDone = std::function<void(Result<void>)>;
  void queue_control(Bytes payload, ControlDone done);
  // queue_control, then waits for `done`. The message takes its place when the task starts.
  rt::Task<Result<void>> send_control(Bytes payload);
  // Never waits; Dropped means the next frame must be a keyframe.
  VideoSend send_video_frame(ByteView frame, bool keyframe);
  // Sends or silently drops.
  void send_datagram(ByteView payload);
  SessionStats stats() const;
  PairedDevice peer() const;
  // Closes with code 0 and the reason "closed".
  void close();
  Error closed_error() const;

  const quic::Connection& connection() const;

 private:
  std::shared_ptr<Shared> s_;
};

// The snake-case close reason of a connection's end.
std::string describe(const quic::ConnEnd& end);

// Client side: opens the session's bidirectional stream and writes the preamble.
// Nothing when opening or writing fails.
rt::Task<std::optional<std::pair<quic::SendStream, quic::RecvStream>>> open_control_stream(quic::Connection conn);
// Host side: accepts the first bidirectional stream and reads exactly the preamble, within
// `limit`. On a time-out, a failure or another byte the connection is closed with code 1
// and "no control stream", and nothing is returned.
rt::Task<std::optional<std::pair<quic::SendStream, quic::RecvStream>>> accept_control_stream(
    quic::Connection conn, rt::Duration limit = kControlStreamLimit);

}  // namespace derurid::session
