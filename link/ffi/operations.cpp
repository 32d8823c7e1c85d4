// What each exported operation does inside the library.
#include <atomic>
#include <cctype>

#include "link/ffi/bridge.h"
#include "link/src/identity.h"
#include "link/src/log.h"
#include "link/src/util.h"

namespace derurid::ffi {

namespace {

bool valid_level(std::string_view l) {
  for (std::string_view v : {"trace", "debug", "info", "warn", "warning", "error", "critical", "off"})
    if (l == v) return true;
  return false;
}

bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  for (char c : t)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != ':' && c != '-' && c != '.') return false;
  return true;
}

}  // namespace

// A filter-directive string: comma-separated "target=level", "level" or "target".
bool valid_filter(std::string_view filter) {
  bool any = false;
  while (true) {
    const auto comma = filter.find(',');
    auto item = util::trim_ascii(filter.substr(0, comma));
    if (!item.empty()) {
      any = true;
      const auto eq = item.find('=');
      if (eq == std::string_view::npos) {
        if (!valid_level(item) && !valid_target(item)) return false;
      } else if (!valid_target(util::trim_ascii(item.substr(0, eq))) ||
                 !valid_level(util::trim_ascii(item.substr(eq + 1)))) {
        return false;
      }
    }
    if (comma == std::string_view::npos) break;
    filter.remove_prefix(comma + 1);
  }
  return any;
}

namespace impl {

Result<std::string> fn_device_id(BYTES secret) {
  auto id = derurid::device_id(secret);
  util::wipe(secret);
  return id;
}

void fn_enable_logging(TEXT filter) {
  static std::atomic<bool> installed{false};
  const std::string chosen = valid_filter(filter) ? filter : "derurid=info";
  if (installed.exchange(true)) return;
  log::set_filter(chosen);
}

Identity fn_generate_identity() {
  auto g = derurid::generate_identity();
  Identity out;
  out.secret.assign(g.secret.data(), g.secret.data() + g.secret.size());
  out.device_id = g.device_id;
  return out;
}

void session_close(std::shared_ptr<ExportedSession> self) { self->session.close(); }

PairedDevice session_peer(std::shared_ptr<ExportedSession> self) {
  auto p = self->session.peer();
  return PairedDevice{p.device_id, p.name};
}

void session_send_control(PendingRef p, std::shared_ptr<ExportedSession> self, BYTES data) {
  // Queued within the call, so that messages keep the order of the calls that sent them.
  self->session.queue_control(std::move(data), [p](Result<void> r) {
    p->complete(r.ok() ? Outcome::success() : Outcome::error(r.error()));
  });
}

void session_send_datagram(std::shared_ptr<ExportedSession> self, BYTES data) { self->session.send_datagram(data); }

VideoSend session_send_video_frame(std::shared_ptr<ExportedSession> self, FRAME data, BOOL keyframe) {
  // Within the call and without waiting: the sender copies the lent frame into its queue or
  // refuses it.
  const auto r = self->session.send_video_frame(data.view, keyframe);
  return r == session::VideoSend::Sent ? VideoSend::Sent : VideoSend::Dropped;
}

void session_set_delegate(std::shared_ptr<ExportedSession> self, CallbackHandle delegate) {
  self->cell->set(delegate);
}

SessionStats session_stats(std::shared_ptr<ExportedSession> self) {
  const auto s = self->session.stats();
  return SessionStats{to_wire(s.path), s.rtt_ms, s.bytes_sent, s.bytes_received};
}

}  // namespace impl

}  // namespace derurid::ffi
