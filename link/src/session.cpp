#include "link/src/session.h"

#include <array>
#include <atomic>
#include <map>
#include <mutex>

#include "link/src/log.h"

namespace derurid::session {

namespace {

constexpr std::string_view kLog = "derurid::session";
constexpr std::uint64_t kNone = UINT64_MAX;  // "no frame queued yet"
constexpr std::size_t kFrameHeader = 17;
constexpr std::size_t kInFrameCapacity = 64;
constexpr std::size_t kMaxWaiting = 32;
constexpr auto kJoinLimit = std::chrono::seconds(2);
constexpr std::size_t kControlBatch = 256;    // control messages in one write, at most
constexpr std::size_t kInlineControl = 4096;  // payloads up to this are copied into the batch
constexpr std::size_t kControlCost = 64;      // what a queued message costs beside its payload

using Events = rt::Sender<SessionEvent>;

std::array<std::uint8_t, 8> be64(std::uint64_t v) {
  std::array<std::uint8_t, 8> b{};
  for (int i = 7; i >= 0; --i, v >>= 8) b[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v);
  return b;
}

std::uint64_t read_be64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = v << 8 | p[i];
  return v;
}

// The video sender's state; a plain lock, never held across a wait.
struct VideoState {
  std::mutex mu;
  std::uint64_t next_sequence = 0;
  std::uint64_t last_queued = kNone;
  std::uint32_t frames_in_flight = 0;
  std::uint64_t bytes_in_flight = 0;
  bool need_keyframe = true;
};

struct OutFrame {
  Bytes frame;
  std::array<std::uint8_t, 8> sequence;
  std::array<std::uint8_t, 8> previous;
  bool keyframe;
};

struct InFrame {
  Bytes frame;
  std::uint64_t sequence;
  std::uint64_t previous;
  bool keyframe;
};

// Gives one frame's share of the budget back.
void release(VideoState& st, std::size_t len) {
  std::lock_guard lk(st.mu);
  st.frames_in_flight = st.frames_in_flight > 0 ? st.frames_in_flight - 1 : 0;
  st.bytes_in_flight = st.bytes_in_flight > len ? st.bytes_in_flight - len : 0;
}

// The session's closed error, from its connection.
Error closed_error_of(const quic::Connection& conn) {
  if (auto end = conn.end()) return Error::closed(describe(*end));
  return Error::closed("the control stream ended");
}

// One queued control message. Its completion runs exactly once: with the outcome of its
// write, or with a closed error when it is dropped unwritten (its writer is gone).
// Its bytes count against the session's queue from the call until that completion.
class ControlOut {
 public:
  ControlOut(Bytes p, std::size_t cost, Session::ControlDone d, std::shared_ptr<std::atomic<std::size_t>> queued)
      : payload(std::move(p)), size_(cost), done_(std::move(d)), queued_(std::move(queued)) {}
  ControlOut(ControlOut&& o) noexcept
      : payload(std::move(o.payload)), size_(o.size_), done_(std::exchange(o.done_, nullptr)),
        queued_(std::move(o.queued_)) {}
  ControlOut& operator=(ControlOut&&) = delete;
  ~ControlOut() { finish(Error::closed("the control stream ended")); }
  void finish(Result<void> r) {
    auto d = std::exchange(done_, nullptr);
    if (!d) return;
    if (queued_) queued_->fetch_sub(size_);
    d(std::move(r));
  }
  Bytes payload;

 private:
  std::size_t size_;
  Session::ControlDone done_;
  std::shared_ptr<std::atomic<std::size_t>> queued_;
};

// The one writer of the control stream: messages go out in the order they were queued, each
// whole. What is queued meanwhile goes out together in one write.
rt::Task<> write_control(quic::Connection conn, quic::SendStream tx, rt::Receiver<ControlOut> rx) {
  std::vector<ControlOut> batch;
  for (;;) {
    auto first = co_await rx.recv();
    if (!first) co_return;
    batch.clear();
    batch.push_back(std::move(*first));
    while (batch.size() < kControlBatch) {
      auto more = rx.try_recv();
      if (!more) break;
      batch.push_back(std::move(*more));
    }
    // Small payloads are copied next to their length; large ones go as pieces of their own.
    std::vector<Bytes> pieces;
    Bytes small;
    for (auto& m : batch) {
      const auto n = static_cast<std::uint32_t>(m.payload.size());
      const std::uint8_t len[4] = {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                                   static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
      small.insert(small.end(), len, len + 4);
      if (m.payload.size() <= kInlineControl) {
        small.insert(small.end(), m.payload.begin(), m.payload.end());
      } else {
        pieces.push_back(std::exchange(small, Bytes()));
        pieces.push_back(std::move(m.payload));
      }
    }
    if (!small.empty()) pieces.push_back(std::move(small));
    const auto err = co_await tx.write(std::move(pieces));
    for (auto& m : batch) m.finish(err ? Result<void>(closed_error_of(conn)) : Result<void>());
  }
}

rt::Task<> read_control(quic::RecvStream rx, Events tx) {
  ControlDecoder dec;
  std::vector<std::uint8_t> buf(65536);
  for (;;) {
    auto r = co_await rx.read(std::span<std::uint8_t>(buf));
    if (r.error || r.fin) co_return;  // ended, also in the middle of a message, or reset
    dec.feed(ByteView(buf.data(), r.n));
    for (;;) {
      auto msg = dec.next();
      if (!msg) break;
      bool ok = co_await tx.send(SessionEvent::control(std::move(*msg)));
      if (!ok) co_return;
    }
    if (auto bad = dec.too_long()) {
      log::warn(kLog, "the peer sent a {} byte control message: stopping the stream", *bad);
      rx.stop(1);
      co_return;
    }
  }
}

rt::Task<> read_datagrams(quic::Connection conn, Events tx) {
  for (;;) {
    auto d = co_await conn.read_datagram();
    if (!d) co_return;
    // Datagrams never wait: a full (or closed) event channel discards them.
    (void)tx.try_send(SessionEvent::datagram(std::move(*d)));
  }
}

rt::Task<> forward_path(rt::WatchReceiver<PathKind> rx, Events tx) {
  PathKind last = rx.borrow_and_update();
  bool ok = co_await tx.send(SessionEvent::path_changed(last));
  if (!ok) co_return;
  for (;;) {
    bool alive = co_await rx.changed();
    if (!alive) co_return;
    PathKind now = rx.borrow();
    if (now == last) continue;
    last = now;
    ok = co_await tx.send(SessionEvent::path_changed(now));
    if (!ok) co_return;
  }
}

rt::Task<> close_watcher(std::vector<rt::TaskHandle> readers, quic::Connection conn,
                         std::shared_ptr<rt::OnceText> reason_override, rt::TaskHandle forward,
                         std::function<void()> on_close, Events tx) {
  quic::ConnEnd end = co_await conn.closed();
  log::debug(kLog, "connection closed: {}", end.text());
  std::optional<std::string> over = reason_override ? reason_override->get() : std::nullopt;
  std::string reason = over ? *over : describe(end);
  for (auto& h : readers) co_await rt::timeout(kJoinLimit, h.join());
  forward.cancel();
  if (on_close) on_close();
  co_await tx.send(SessionEvent::closed(std::move(reason)));
}

// --- receiving video ----------------------------------------------------------------------------

rt::Task<> frame_reader(quic::RecvStream rx, rt::Sender<InFrame> tx) {
  auto head = co_await rx.read_exact(kFrameHeader);
  if (!head) co_return;
  auto body = co_await rx.read_to_end(kMaxFrame);
  if (body.too_long) {
    rx.stop(2);
    co_return;
  }
  if (body.error) co_return;
  InFrame f{std::move(body.data), read_be64(head->data()), read_be64(head->data() + 8), ((*head)[16] & 1) != 0};
  co_await tx.send(std::move(f));
}

rt::Task<> order_video(rt::Receiver<InFrame> rx, Events tx) {
  std::map<std::uint64_t, InFrame> waiting;  // by `previous`
  std::uint64_t next = kNone;
  bool need_keyframe = true;
  for (;;) {
    auto in = co_await rx.recv();
    if (!in) co_return;
    std::uint64_t prev = in->previous;
    waiting.insert_or_assign(prev, std::move(*in));
    if (waiting.size() > kMaxWaiting) {
      // The predecessor is lost: restart at the oldest waiting chain, from a keyframe.
      next = waiting.begin()->first;
      need_keyframe = true;
    }
    for (;;) {
      auto it = waiting.find(next);
      if (it == waiting.end()) break;
      InFrame f = std::move(it->second);
      waiting.erase(it);
      next = f.sequence;
      bool contiguous = f.previous == kNone || f.sequence == f.previous + 1;
      if (!contiguous) need_keyframe = true;
      if (!need_keyframe || f.keyframe) {
        need_keyframe = false;
        bool ok = co_await tx.send(SessionEvent::video(std::move(f.frame), f.keyframe));
        if (!ok) co_return;
      }
    }
  }
}

rt::Task<> read_video(quic::Connection conn, Events tx) {
  auto [ftx, frx] = rt::channel<InFrame>(kInFrameCapacity);
  rt::TaskHandle order = rt::spawn(order_video(std::move(frx), tx));
  tx.reset();
  std::vector<rt::TaskHandle> readers;
  for (;;) {
    auto stream = co_await conn.accept_uni();
    if (!stream) break;
    readers.push_back(rt::spawn(frame_reader(std::move(*stream), ftx)));
    std::erase_if(readers, [](const rt::TaskHandle& h) { return h.finished(); });
  }
  ftx.reset();
  for (auto& h : readers) h.cancel();
  co_await order.join();
}

// --- sending video -----------------------------------------------------------------------------

rt::Task<> completion_waiter(quic::SendStream s, std::shared_ptr<VideoState> st, std::size_t len) {
  co_await s.done();
  release(*st, len);
}

rt::Task<> write_video(quic::Connection conn, rt::Receiver<OutFrame> rx, std::shared_ptr<VideoState> st) {
  for (;;) {
    auto f = co_await rx.recv();
    if (!f) co_return;
    const std::size_t len = f->frame.size();
    auto s = co_await conn.open_uni();
    if (!s) {
      release(*st, len);
      continue;
    }
    Bytes header;
    header.reserve(kFrameHeader);
    header.insert(header.end(), f->sequence.begin(), f->sequence.end());
    header.insert(header.end(), f->previous.begin(), f->previous.end());
    header.push_back(f->keyframe ? 1 : 0);
    std::vector<Bytes> pieces;
    pieces.push_back(std::move(header));
    pieces.push_back(std::move(f->frame));
    auto err = co_await s->write(std::move(pieces));
    if (!err) err = s->finish();
    if (err) {
      s->reset(0);
      release(*st, len);
      continue;
    }
    rt::detach(completion_waiter(std::move(*s), st, len));
  }
}

}  // namespace

void ControlDecoder::feed(ByteView data) {
  if (bad_) return;
  if (pos_ > 0 && pos_ == buf_.size()) {
    buf_.clear();
    pos_ = 0;
  }
  buf_.insert(buf_.end(), data.begin(), data.end());
}

std::optional<Bytes> ControlDecoder::next() {
  if (bad_ || buf_.size() - pos_ < 4) return std::nullopt;
  const std::uint8_t* p = buf_.data() + pos_;
  const std::uint32_t len = static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
                            static_cast<std::uint32_t>(p[2]) << 8 | p[3];
  if (len > kMaxControl) {
    bad_ = len;
    buf_.clear();
    pos_ = 0;
    return std::nullopt;
  }
  if (buf_.size() - pos_ - 4 < len) return std::nullopt;
  Bytes msg(p + 4, p + 4 + len);
  pos_ += 4 + len;
  if (pos_ > 1'048'576 && pos_ * 2 > buf_.size()) {  // keep the buffer from growing without bound
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(pos_));
    pos_ = 0;
  }
  return msg;
}

struct VideoOut {
  std::shared_ptr<VideoState> st;
  rt::Sender<OutFrame> tx;
  VideoBudget budget;
};

struct Shared {
  PairedDevice peer;
  quic::Connection conn;
  rt::WatchReceiver<PathKind> path;
  std::shared_ptr<mux::Mux> mux;
  rt::Sender<ControlOut> control;  // to the control writer
  // Bytes of control messages queued and not yet taken by the transport.
  std::shared_ptr<std::atomic<std::size_t>> control_queued = std::make_shared<std::atomic<std::size_t>>(0);
  std::optional<VideoOut> video;
  std::mutex events_mu;
  std::optional<rt::Receiver<SessionEvent>> events;

  Shared(StartParams& p) : peer(p.peer), conn(p.conn), path(p.path), mux(p.mux) {}
};

Session Session::start(StartParams p) {
  auto [tx, rx] = rt::channel<SessionEvent>(kEventCapacity);
  Session s;
  s.s_ = std::make_shared<Shared>(p);
  s.s_->events.emplace(std::move(rx));
  auto [ctx, crx] = rt::unbounded<ControlOut>();
  rt::detach(write_control(p.conn, p.control_tx, std::move(crx)));
  s.s_->control = std::move(ctx);

  std::vector<rt::TaskHandle> readers;
  readers.push_back(rt::spawn(read_control(std::move(p.control_rx), tx)));
  readers.push_back(rt::spawn(read_datagrams(p.conn, tx)));
  if (!p.video_budget) readers.push_back(rt::spawn(read_video(p.conn, tx)));
  rt::TaskHandle forward = rt::spawn(forward_path(p.path, tx));
  if (p.video_budget) {
    auto [otx, orx] = rt::unbounded<OutFrame>();
    auto st = std::make_shared<VideoState>();
    rt::detach(write_video(p.conn, std::move(orx), st));
    s.s_->video.emplace(VideoOut{st, std::move(otx), *p.video_budget});
  }
  rt::detach(close_watcher(std::move(readers), p.conn, p.reason_override, std::move(forward), std::move(p.on_close),
                           std::move(tx)));
  return s;
}

std::optional<rt::Receiver<SessionEvent>> Session::take_events() {
  std::lock_guard lk(s_->events_mu);
  auto out = std::move(s_->events);
  s_->events.reset();
  return out;
}

void Session::queue_control(Bytes payload, ControlDone done) {
  if (payload.size() > kMaxControl) {
    done(Error::invalid("a control message is at most " + std::to_string(kMaxControl) + " bytes"));
    return;
  }
  // A caller that queues faster than the peer takes the messages meets the limit: the
  // message is refused, never held in memory without bound.
  const std::size_t cost = payload.size() + kControlCost;
  auto& queued = *s_->control_queued;
  std::size_t before = queued.load();
  do {
    if (before + cost > kControlQueueLimit) {
      done(Error::invalid("the control queue is full (" + std::to_string(before) + " bytes wait for the peer)"));
      return;
    }
  } while (!queued.compare_exchange_weak(before, before + cost));
  // Only a writer that is gone refuses now, and the message's completion reports that.
  (void)s_->control.try_send(ControlOut(std::move(payload), cost, std::move(done), s_->control_queued));
}

rt::Task<Result<void>> Session::send_control(Bytes payload) {
  struct Outcome {
    std::mutex mu;
    std::optional<Result<void>> r;
    rt::Signal done;
  };
  auto o = std::make_shared<Outcome>();
  queue_control(std::move(payload), [o](Result<void> r) {
    {
      std::lock_guard lk(o->mu);
      o->r.emplace(std::move(r));
    }
    o->done.notify();
  });
  co_await o->done.wait();
  std::lock_guard lk(o->mu);
  co_return std::move(*o->r);
}

VideoSend Session::send_video_frame(ByteView frame, bool keyframe) {
  if (!s_->video) return VideoSend::Dropped;
  if (s_->conn.end()) return VideoSend::Dropped;
  auto& v = *s_->video;
  OutFrame out;
  {
    std::lock_guard lk(v.st->mu);
    auto& st = *v.st;
    const std::uint64_t sequence = st.next_sequence++;
    if (!keyframe && st.need_keyframe) return VideoSend::Dropped;
    if (st.frames_in_flight != 0 &&
        (st.frames_in_flight >= v.budget.max_frames || st.bytes_in_flight + frame.size() > v.budget.max_bytes)) {
      st.need_keyframe = true;
      return VideoSend::Dropped;
    }
    out.previous = be64(st.last_queued);
    out.sequence = be64(sequence);
    st.need_keyframe = false;
    st.last_queued = sequence;
    st.frames_in_flight += 1;
    st.bytes_in_flight += frame.size();
  }
  out.frame.assign(frame.begin(), frame.end());
  out.keyframe = keyframe;
  if (v.tx.try_send(std::move(out)) != rt::TrySend::Sent) return VideoSend::Dropped;
  return VideoSend::Sent;
}

void Session::send_datagram(ByteView payload) {
  if (payload.size() > kMaxDatagram) {
    log::debug(kLog, "dropped a {} byte datagram (too large)", payload.size());
    return;
  }
  (void)s_->conn.send_datagram(payload);
}

SessionStats Session::stats() const {
  auto q = s_->conn.stats();
  SessionStats st;
  st.path = s_->path.borrow();
  st.bytes_sent = q.bytes_sent;
  st.bytes_received = q.bytes_received;
  const auto ms = static_cast<std::uint64_t>(q.rtt.count()) / 1'000'000;
  st.rtt_ms = ms > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(ms);
  return st;
}

PairedDevice Session::peer() const { return s_->peer; }

void Session::close() { s_->conn.close(kCodeClosed, "closed"); }

Error Session::closed_error() const { return closed_error_of(s_->conn); }

const quic::Connection& Session::connection() const { return s_->conn; }

std::string describe(const quic::ConnEnd& end) {
  using K = quic::ConnEnd::Kind;
  switch (end.kind) {
    case K::ApplicationClosed:
      switch (end.code) {
        case kCodeClosed: return "closed_by_peer";
        case kCodeNotPaired: return "not_paired";
        case kCodeReplaced: return "replaced";
        case kCodeHostShutdown: return "host_shutdown";
        default: return "error";
      }
    case K::Reset:
    case K::TimedOut: return "timed_out";
    case K::LocallyClosed: return "closed";
    default:
      log::info(kLog, "session ended: {}", end.text());
      return "error";
  }
}

rt::Task<std::optional<std::pair<quic::SendStream, quic::RecvStream>>> open_control_stream(quic::Connection conn) {
  auto bi = co_await conn.open_bi();
  if (!bi) co_return std::nullopt;
  std::vector<Bytes> pieces;
  pieces.push_back(Bytes{kPreamble});
  auto err = co_await bi->first.write(std::move(pieces));
  if (err) co_return std::nullopt;
  co_return bi;
}

namespace {
rt::Task<std::optional<std::pair<quic::SendStream, quic::RecvStream>>> accept_preamble(quic::Connection conn) {
  auto bi = co_await conn.accept_bi();
  if (!bi) co_return std::nullopt;
  auto first = co_await bi->second.read_exact(1);
  if (!first || (*first)[0] != kPreamble) co_return std::nullopt;
  co_return bi;
}
}  // namespace

rt::Task<std::optional<std::pair<quic::SendStream, quic::RecvStream>>> accept_control_stream(quic::Connection conn,
                                                                                            rt::Duration limit) {
  auto got = co_await rt::timeout(limit, accept_preamble(conn));
  if (got && *got) co_return std::move(*got);
  conn.close(kCodeError, "no control stream");
  co_return std::nullopt;
}

}  // namespace derurid::session
