#pragma once
// The library half of the exported interface: its records, handle maps, pending operations,
// callback tables, exported objects and the operations they run. Internal to derurid_ffi,
// except `export_session`, which tests use to hand a session they made to the bindings.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "link/ffi/derurid_ffi.h"
#include "link/ffi/handle_map.h"
#include "link/ffi/values.h"
#include "link/src/lib.h"
#include "link/src/rt.h"
#include "link/src/session.h"

namespace derurid::ffi {

namespace lib {
DERURID_FFI_DEFINE_WIRE(S)
}  // namespace lib

// An outcome on its way across: status code and the bytes that go with it.
struct Outcome {
  std::int8_t code = DER_CALL_SUCCESS;
  std::vector<std::uint8_t> bytes;

  template <class R>
  static Outcome success(const R& value) {
    Writer w;
    w.put(value);
    return {DER_CALL_SUCCESS, std::move(w.bytes())};
  }
  static Outcome success() { return {}; }
  static Outcome error(const Error& e);
  static Outcome unexpected(std::string_view message) {
    return {DER_CALL_UNEXPECTED, std::vector<std::uint8_t>(message.begin(), message.end())};
  }
};

// One asynchronous call's state: completed once by the library, polled and taken once by
// the caller.
class Pending {
 public:
  ~Pending();
  void complete(Outcome o);
  void poll(DerPendingNotify notify, std::uint64_t data);
  // The outcome, once; an unexpected failure when not finished or already taken.
  Outcome take();
  bool done() const;

 private:
  mutable std::mutex mu_;
  bool done_ = false;
  bool taken_ = false;
  Outcome outcome_;
  DerPendingNotify notify_ = nullptr;
  std::uint64_t data_ = 0;
};

// A delegate method reported anything but success: the pump that called it stops.
struct CallbackFault : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Calls into the application's registered tables. Each throws CallbackFault on a broken
// contract (no table, an error status, a failure).
void call_host_delegate(std::size_t slot, std::string_view label, CallbackHandle h, Writer& args);
void call_session_delegate(std::size_t slot, std::string_view label, CallbackHandle h, Writer& args);
void release_host_delegate(CallbackHandle h);
void release_session_delegate(CallbackHandle h);

template <class Cb, class... A>
void send_callback(void (*call)(std::size_t, std::string_view, CallbackHandle, Writer&), std::size_t slot,
                   CallbackHandle h, const A&... args) {
  static_assert(std::is_same_v<std::tuple<A...>, typename Cb::Args>, "callback arguments differ from the description");
  Writer w;
  (w.put(args), ...);
  call(slot, Cb::label, h, w);
}

// The watch cell that holds a session's delegate (see the session pump).
class DelegateCell {
 public:
  DelegateCell();
  ~DelegateCell();
  // Sets or replaces the delegate; once the pump has ended the new one is released at once.
  void set(CallbackHandle d);
  // The Session object is gone: a waiting pump ends, the delegate is released.
  void owner_released();
  // Pump side.
  rt::Task<bool> wait_for_delegate();
  // Calls the delegate with the event under the cell's read lock. False when the pump must end.
  bool deliver(const session::SessionEvent& ev);
  void pump_ended();

 private:
  std::shared_mutex rw_;  // held for reading during a callback
  std::mutex mu_;
  std::optional<CallbackHandle> handle_;
  bool owner_gone_ = false;
  bool ended_ = false;
  rt::Signal changed_;
};

struct ExportedSession {
  session::Session session;
  std::shared_ptr<DelegateCell> cell;
  ~ExportedSession() {
    if (cell) cell->owner_released();
  }
};

struct ExportedHostNode;

HandleMap<ExportedSession>& sessions();
HandleMap<ExportedHostNode>& host_nodes();
HandleMap<Pending>& pendings();

// Takes the session's events and starts its pump; the delegate waits to be set.
std::shared_ptr<ExportedSession> wrap_session(session::Session s);

// Wraps a session and returns a handle to it, as onSession and connect hand them out.
std::uint64_t export_session(session::Session s);

lib::PathKind to_wire(PathKind p);

// The operations, one per entry point (names and arguments as the description has them).
namespace impl {
using namespace lib;
using PendingRef = std::shared_ptr<Pending>;

void fn_connect(PendingRef p, ClientConfig config, CallbackHandle delegate);
Result<std::string> fn_device_id(BYTES secret);
void fn_enable_logging(TEXT filter);
Identity fn_generate_identity();
Result<std::string> fn_pair_code(TEXT host_id, TEXT client_id);
Result<PairLink> fn_parse_pair_link(TEXT link);

Result<ObjectHandle> host_node_new(HostConfig config, CallbackHandle delegate);
void host_node_approve_pairing(std::shared_ptr<ExportedHostNode> self, TEXT device_id);
std::string host_node_begin_pairing(std::shared_ptr<ExportedHostNode> self);
void host_node_cancel_pairing(std::shared_ptr<ExportedHostNode> self);
void host_node_deny_pairing(std::shared_ptr<ExportedHostNode> self, TEXT device_id);
void host_node_set_keep_older_sessions(std::shared_ptr<ExportedHostNode> self, BOOL keep);
void host_node_set_paired(std::shared_ptr<ExportedHostNode> self, LIST_PairedDevice devices);
void host_node_shutdown(std::shared_ptr<ExportedHostNode> self);
HostStatus host_node_status(std::shared_ptr<ExportedHostNode> self);

void session_close(std::shared_ptr<ExportedSession> self);
PairedDevice session_peer(std::shared_ptr<ExportedSession> self);
void session_send_control(PendingRef p, std::shared_ptr<ExportedSession> self, BYTES data);
void session_send_datagram(std::shared_ptr<ExportedSession> self, BYTES data);
VideoSend session_send_video_frame(std::shared_ptr<ExportedSession> self, FRAME data, BOOL keyframe);
void session_set_delegate(std::shared_ptr<ExportedSession> self, CallbackHandle delegate);
SessionStats session_stats(std::shared_ptr<ExportedSession> self);
}  // namespace impl

}  // namespace derurid::ffi
