#include "link-bindings/DerUrid/DerUrid.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "link/ffi/derurid_ffi.h"
#include "link/ffi/handle_map.h"

namespace DerUrid {

namespace ffi = derurid::ffi;

namespace {

std::string_view caseName(LinkError::Kind k) {
  switch (k) {
    case LinkError::Kind::HostOffline: return "HostOffline";
    case LinkError::Kind::Rejected: return "Rejected";
    case LinkError::Kind::ServiceUnreachable: return "ServiceUnreachable";
    case LinkError::Kind::TimedOut: return "TimedOut";
    case LinkError::Kind::Closed: return "Closed";
    case LinkError::Kind::Invalid: return "Invalid";
  }
  return "?";
}

}  // namespace

LinkError::LinkError(Kind kind, std::string payload) : kind_(kind), payload_(std::move(payload)) {
  description_ = "DerUrid.LinkError." + std::string(caseName(kind_));
  const auto field = wire::kLinkErrorPayload[static_cast<std::size_t>(kind_) - 1];
  if (field != "NONE") description_ += "(" + std::string(field) + ": \"" + payload_ + "\")";
}

namespace detail {

void fatal(const std::string& message) {
  std::fprintf(stderr, "DerUrid: %s\n", message.c_str());
  std::fflush(stderr);
  std::abort();
}

namespace {

using derurid::ffi::HandleMap;

using Continuation = std::function<void(std::int8_t)>;

HandleMap<HostDelegate>& hostDelegates() {
  static auto* m = new HandleMap<HostDelegate>();
  return *m;
}
HandleMap<SessionDelegate>& sessionDelegates() {
  static auto* m = new HandleMap<SessionDelegate>();
  return *m;
}
HandleMap<Continuation>& continuations() {
  static auto* m = new HandleMap<Continuation>();
  return *m;
}

std::span<const std::uint8_t> view(const DerBuffer& b) { return {b.data, static_cast<std::size_t>(b.len)}; }

struct FreeOnExit {
  DerBuffer b;
  ~FreeOnExit() { derurid_ffi_buffer_free(b); }
};

void setUnexpected(DerCallStatus* status, const std::string& message) {
  status->code = DER_CALL_UNEXPECTED;
  status->error = derurid_ffi_buffer_alloc(message.size());
  if (!message.empty()) std::memcpy(status->error.data, message.data(), message.size());
  status->error.len = message.size();
}

// ---- Serving callbacks ----

template <class Cb, class Iface, class F>
void serve(HandleMap<Iface>& map, std::uint64_t handle, DerBuffer args, DerCallStatus* status, F method) {
  *status = DerCallStatus{DER_CALL_SUCCESS, {0, 0, nullptr}};
  auto target = map.get(handle);
  if (!target) {
    setUnexpected(status, std::string(Cb::label) + ": unknown callback handle " + std::to_string(handle));
    return;
  }
  typename Cb::Args a;
  try {
    ffi::Reader r(view(args));
    std::size_t i = 1;
    std::apply([&](auto&... x) { ((x = r.get<std::remove_cvref_t<decltype(x)>>(Cb::arg_names[i++])), ...); }, a);
    r.finish(Cb::label);
  } catch (const std::exception& e) {
    setUnexpected(status, std::string(Cb::label) + ": " + e.what());
    return;
  }
  try {
    std::apply([&](auto&... x) { method(*target, std::move(x)...); }, a);
  } catch (const std::exception& e) {
    setUnexpected(status, std::string(Cb::label) + " threw: " + e.what());
  } catch (...) {
    setUnexpected(status, std::string(Cb::label) + " threw");
  }
}

template <class Iface>
void releaseIn(HandleMap<Iface>& map, std::uint64_t h) {
  (void)map.take(h);  // an unknown handle is ignored
}

template <class Iface>
std::uint64_t cloneIn(HandleMap<Iface>& map, std::uint64_t h, const char* iface) {
  const auto n = map.clone(h);
  if (n == 0) fatal(std::string(iface) + ": clone of unknown callback handle " + std::to_string(h));
  return n;
}

extern "C" {
static void hostRelease(std::uint64_t h) { releaseIn(hostDelegates(), h); }
static std::uint64_t hostClone(std::uint64_t h) { return cloneIn(hostDelegates(), h, "HostDelegate"); }
static void hostOnStatus(std::uint64_t h, DerBuffer a, DerCallStatus* s) {
  serve<wire::Cb_host_delegate_on_status>(hostDelegates(), h, a, s,
                                           [](HostDelegate& d, HostStatus st) { d.onStatus(std::move(st)); });
}
static void hostOnPairRequest(std::uint64_t h, DerBuffer a, DerCallStatus* s) {
  serve<wire::Cb_host_delegate_on_pair_request>(
      hostDelegates(), h, a, s,
      [](HostDelegate& d, PairedDevice dev, std::string code) { d.onPairRequest(std::move(dev), std::move(code)); });
}
static void hostOnPaired(std::uint64_t h, DerBuffer a, DerCallStatus* s) {
  serve<wire::Cb_host_delegate_on_paired>(hostDelegates(), h, a, s,
                                           [](HostDelegate& d, PairedDevice dev) { d.onPaired(std::move(dev)); });
}
static void hostOnSession(std::uint64_t h, DerBuffer a, DerCallStatus* s) {
  serve<wire::Cb_host_delegate_on_session>(
      hostDelegates(), h, a, s, [](HostDelegate& d, ffi::ObjectHandle session) { d.onSession(Session(session.value)); });
}
static void sessionRelease(std::uint64_t h) { releaseIn(sessionDelegates(), h); }
static std::uint64_t sessionClone(std::uint64_t h) { return cloneIn(sessionDelegates(), h, "SessionDelegate"); }
static void sessionOnControl(std::uint64_t h, DerBuffer a, DerCallStatus* s) {
  serve<wire::Cb_session_delegate_on_control>(sessionDelegates(), h, a, s,
                                               [](SessionDelegate& d, Bytes b) { d.onControl(std::move(b)); });
}
static void sessionOnVideoFrame(std::uint64_t h, DerBuffer a, DerCallStatus* s) {
  serve<wire::Cb_session_delegate_on_video_frame>(
      sessionDelegates(), h, a, s, [](SessionDelegate& d, ffi::LentBytes b, bool key) {
        // The frame's one copy: out of the library's event, lent for this call.
        d.onVideoFrame(Bytes(b.view.begin(), b.view.end()), key);
      });
}
static void sessionOnDatagram(std::uint64_t h, DerBuffer a, DerCallStatus* s) {
  serve<wire::Cb_session_delegate_on_datagram>(sessionDelegates(), h, a, s,
                                                [](SessionDelegate& d, Bytes b) { d.onDatagram(std::move(b)); });
}
static void sessionOnPath(std::uint64_t h, DerBuffer a, DerCallStatus* s) {
  serve<wire::Cb_session_delegate_on_path>(sessionDelegates(), h, a, s,
                                            [](SessionDelegate& d, PathKind p) { d.onPath(p); });
}
static void sessionOnClosed(std::uint64_t h, DerBuffer a, DerCallStatus* s) {
  serve<wire::Cb_session_delegate_on_closed>(sessionDelegates(), h, a, s,
                                              [](SessionDelegate& d, std::string r) { d.onClosed(std::move(r)); });
}
}  // extern "C"

const DerHostDelegateTable kHostTable{
    .release = &hostRelease,
    .clone = &hostClone,
    .on_status = &hostOnStatus,
    .on_pair_request = &hostOnPairRequest,
    .on_paired = &hostOnPaired,
    .on_session = &hostOnSession,
};
const DerSessionDelegateTable kSessionTable{
    .release = &sessionRelease,
    .clone = &sessionClone,
    .on_control = &sessionOnControl,
    .on_video_frame = &sessionOnVideoFrame,
    .on_datagram = &sessionOnDatagram,
    .on_path = &sessionOnPath,
    .on_closed = &sessionOnClosed,
};

// ---- The interface check ----

std::vector<std::pair<std::string, std::uint32_t>> ownChecksums() {
  std::vector<std::pair<std::string, std::uint32_t>> v;
#define DERURID_OWN_OP(owner, name, camel, mode, result, errors, secrets) \
  v.emplace_back(std::string(wire::Op_##owner##_##name::label), wire::Op_##owner##_##name::checksum);
#define DERURID_OWN_CB(iface, name, camel) \
  v.emplace_back(std::string(wire::Cb_##iface##_##name::label), wire::Cb_##iface##_##name::checksum);
  DERURID_OPERATIONS(DERURID_OWN_OP)
  DERURID_CALLBACKS(DERURID_OWN_CB)
#undef DERURID_OWN_OP
#undef DERURID_OWN_CB
  return v;
}

struct CheckState {
  std::once_flag once;
  std::optional<std::string> failure;
  std::mutex mu;
  std::optional<LibraryView> testView;
};
CheckState& checkState() {
  static auto* s = new CheckState();
  return *s;
}

std::atomic<std::uint64_t> resumes{0};

}  // namespace

LibraryView libraryView() {
  LibraryView v;
  v.contractVersion = &derurid_ffi_contract_version;
#define DERURID_LIB_OP(owner, name, camel, mode, result, errors, secrets) \
  v.checksums.emplace_back(std::string(wire::Op_##owner##_##name::label), &derurid_ffi_checksum_##owner##_##name);
#define DERURID_LIB_CB(iface, name, camel) \
  v.checksums.emplace_back(std::string(wire::Cb_##iface##_##name::label), &derurid_ffi_checksum_##iface##_##name);
  DERURID_OPERATIONS(DERURID_LIB_OP)
  DERURID_CALLBACKS(DERURID_LIB_CB)
#undef DERURID_LIB_OP
#undef DERURID_LIB_CB
  return v;
}

std::optional<std::string> checkInterface(const LibraryView& library) {
  const auto theirs = library.contractVersion();
  if (theirs != DERURID_CONTRACT_VERSION)
    return "contract version mismatch: the library has " + std::to_string(theirs) + ", the bindings " +
           std::to_string(DERURID_CONTRACT_VERSION);
  const auto own = ownChecksums();
  if (library.checksums.size() != own.size())
    return "interface checksum mismatch: the library has " + std::to_string(library.checksums.size()) +
           " checksums, the bindings " + std::to_string(own.size());
  for (std::size_t i = 0; i < own.size(); ++i) {
    const auto value = library.checksums[i].second();
    if (value != own[i].second)
      return "interface checksum mismatch for " + own[i].first + ": the library has " + std::to_string(value) +
             ", the bindings " + std::to_string(own[i].second);
  }
  return std::nullopt;
}

void useLibraryViewForTesting(LibraryView view) {
  std::lock_guard lk(checkState().mu);
  checkState().testView = std::move(view);
}

void ensureInterface() {
  auto& st = checkState();
  std::call_once(st.once, [&st] {
    LibraryView view;
    {
      std::lock_guard lk(st.mu);
      view = st.testView ? *st.testView : libraryView();
    }
    st.failure = checkInterface(view);
    if (st.failure) return;
    derurid_ffi_register_host_delegate(&kHostTable);
    derurid_ffi_register_session_delegate(&kSessionTable);
  });
  if (st.failure) fatal("the networking library does not belong to these bindings: " + *st.failure);
}

std::size_t hostDelegateCount() { return hostDelegates().size(); }
std::size_t sessionDelegateCount() { return sessionDelegates().size(); }
std::size_t continuationCount() { return continuations().size(); }
std::uint64_t resumeCount() { return resumes.load(); }

ObjectHandle::~ObjectHandle() {
  if (h_) free_(h_);
}

std::uint64_t ObjectHandle::clone() const {
  if (h_ == 0) fatal("an operation on an object without a handle");
  return clone_(h_);
}

namespace {

// ---- Calls ----

template <class Op, class... A>
DerBuffer encodeArgs(const A&... args) {
  static_assert(std::is_same_v<std::tuple<A...>, typename Op::Args>, "arguments differ from the description");
  ffi::Writer w;
  (w.put(args), ...);
  auto& bytes = w.bytes();
  DerBuffer in = derurid_ffi_buffer_alloc(bytes.size());
  if (!bytes.empty()) std::memcpy(in.data, bytes.data(), bytes.size());
  in.len = bytes.size();
  if constexpr (Op::wipe) std::memset(bytes.data(), 0, bytes.size());
  return in;
}

// The bindings could not carry the outcome: an error for operations that declare errors, the
// end of the program for those that declare none.
template <class Op>
[[noreturn]] void broken(const std::string& message) {
  if constexpr (Op::throws) {
    throw InternalError(std::string(Op::label) + ": " + message);
  } else {
    fatal(std::string(Op::label) + " declares no error, yet: " + message);
  }
}

LinkError readError(std::span<const std::uint8_t> bytes) {
  ffi::Reader r(bytes);
  const auto n = r.u32("LinkError");
  if (n == 0 || n > 6) throw ffi::ConversionError("LinkError: unknown case number " + std::to_string(n));
  const auto field = wire::kLinkErrorPayload[n - 1];
  std::string payload;
  if (field != "NONE") payload = r.get<std::string>("LinkError." + std::string(field));
  r.finish("LinkError");
  switch (static_cast<LinkError::Kind>(n)) {
    case LinkError::Kind::HostOffline: return LinkError::hostOffline();
    case LinkError::Kind::Rejected: return LinkError::rejected(payload);
    case LinkError::Kind::ServiceUnreachable: return LinkError::serviceUnreachable(payload);
    case LinkError::Kind::TimedOut: return LinkError::timedOut();
    case LinkError::Kind::Closed: return LinkError::closed(payload);
    case LinkError::Kind::Invalid: return LinkError::invalid(payload);
  }
  return LinkError::invalid(payload);
}

template <class Op>
typename Op::Result finish(const DerCallStatus& status, DerBuffer out) {
  using R = typename Op::Result;
  FreeOnExit f1{out}, f2{status.error};
  switch (status.code) {
    case DER_CALL_SUCCESS:
      try {
        ffi::Reader r(view(out));
        if constexpr (std::is_void_v<R>) {
          r.finish(Op::label);
          return;
        } else {
          R v = r.get<R>("result");
          r.finish(Op::label);
          return v;
        }
      } catch (const ffi::ConversionError& e) {
        broken<Op>(std::string("a result that cannot be read: ") + e.what());
      }
    case DER_CALL_ERROR: {
      std::optional<LinkError> e;
      try {
        e = readError(view(status.error));
      } catch (const ffi::ConversionError& ce) {
        broken<Op>(std::string("an error that cannot be read: ") + ce.what());
      }
      if constexpr (Op::throws) {
        throw *e;
      } else {
        fatal(std::string(Op::label) + " declares no error, yet the library reported " + e->description());
      }
    }
    case DER_CALL_UNEXPECTED:
      broken<Op>(std::string(reinterpret_cast<const char*>(status.error.data), status.error.len));
    default:
      fatal(std::string(Op::label) + ": the library reported a cancelled call");
  }
}

template <class Op, class... A>
typename Op::Result callSync(DerBuffer (*entry)(std::uint64_t, DerBuffer, DerCallStatus*), std::uint64_t handle,
                             const A&... args) {
  DerBuffer in = encodeArgs<Op>(args...);
  DerCallStatus status{};
  DerBuffer out = entry(handle, in, &status);
  return finish<Op>(status, out);
}

extern "C" void notifyContinuation(std::uint64_t data, std::int8_t poll) {
  // Only the first notification for a request finds it: the task resumes exactly once.
  if (auto c = continuations().take(data)) (*c)(poll);
}

template <class Op, class T, class Convert>
struct Waiter : std::enable_shared_from_this<Waiter<Op, T, Convert>> {
  std::uint64_t op = 0;
  zuzoze::Promise<T> promise;
  Convert convert;

  explicit Waiter(Convert c) : convert(std::move(c)) {}

  void request() {
    auto self = this->shared_from_this();
    // Registered before the request: the library may answer before the request returns.
    const auto id = continuations().insert(std::make_shared<Continuation>([self](std::int8_t p) { self->resume(p); }));
    derurid_ffi_pending_poll(op, &notifyContinuation, id);
  }

  void resume(std::int8_t poll) {
    if (poll != DER_POLL_READY) {
      request();
      return;
    }
    ++resumes;
    DerCallStatus status{};
    DerBuffer out = derurid_ffi_pending_complete(op, &status);
    derurid_ffi_pending_free(op);
    try {
      if constexpr (std::is_void_v<T>) {
        finish<Op>(status, out);
        promise.resolve();
      } else {
        promise.resolve(convert(finish<Op>(status, out)));
      }
    } catch (...) {
      promise.reject(std::current_exception());
    }
  }
};

struct Same {
  template <class V>
  V operator()(V v) const {
    return v;
  }
};

template <class Op, class T, class Convert, class... A>
zuzoze::Async<T> callAsync(std::uint64_t (*entry)(std::uint64_t, DerBuffer), std::uint64_t handle, Convert convert,
                           const A&... args) {
  DerBuffer in = encodeArgs<Op>(args...);
  auto w = std::make_shared<Waiter<Op, T, Convert>>(std::move(convert));
  w->op = entry(handle, in);
  auto result = w->promise.async();
  w->request();
  return result;
}

void freeSession(std::uint64_t h) {
  DerCallStatus st{};
  derurid_ffi_session_free(h, &st);
  derurid_ffi_buffer_free(st.error);
}
std::uint64_t cloneChecked(std::uint64_t (*clone)(std::uint64_t, DerCallStatus*), std::uint64_t h, const char* what) {
  DerCallStatus st{};
  const auto n = clone(h, &st);
  if (st.code != DER_CALL_SUCCESS) {
    std::string message(reinterpret_cast<const char*>(st.error.data), st.error.len);
    derurid_ffi_buffer_free(st.error);
    fatal(std::string(what) + ": " + message);
  }
  return n;
}
std::uint64_t cloneSession(std::uint64_t h) { return cloneChecked(&derurid_ffi_session_clone, h, "Session"); }
void freeHostNode(std::uint64_t h) {
  DerCallStatus st{};
  derurid_ffi_host_node_free(h, &st);
  derurid_ffi_buffer_free(st.error);
}
std::uint64_t cloneHostNode(std::uint64_t h) { return cloneChecked(&derurid_ffi_host_node_clone, h, "HostNode"); }

std::uint64_t forCall(const std::shared_ptr<const ObjectHandle>& h) {
  ensureInterface();
  if (!h) fatal("an operation on an object without a handle");
  return h->clone();
}

}  // namespace
}  // namespace detail

using detail::callAsync;
using detail::callSync;
using detail::forCall;

// ---- Session ----

Session::Session(std::uint64_t handle)
    : h_(handle ? std::make_shared<const detail::ObjectHandle>(handle, &detail::freeSession, &detail::cloneSession)
                : nullptr) {}

void Session::close() { callSync<wire::Op_session_close>(&derurid_ffi_session_close, forCall(h_)); }

PairedDevice Session::peer() { return callSync<wire::Op_session_peer>(&derurid_ffi_session_peer, forCall(h_)); }

zuzoze::Async<void> Session::sendControl(Bytes data) {
  return callAsync<wire::Op_session_send_control, void>(&derurid_ffi_session_send_control, forCall(h_),
                                                        detail::Same{}, data);
}

void Session::sendDatagram(Bytes data) {
  callSync<wire::Op_session_send_datagram>(&derurid_ffi_session_send_datagram, forCall(h_), data);
}

zuzoze::Async<VideoSend> Session::sendVideoFrame(Bytes data, bool keyframe) {
  // Lent for the call: the library copies the frame into its send queue, or refuses it,
  // before it returns, so the result is ready at once.
  return zuzoze::Async<VideoSend>::ready(callSync<wire::Op_session_send_video_frame>(
      &derurid_ffi_session_send_video_frame, forCall(h_), ffi::LentBytes{data}, keyframe));
}

void Session::setDelegate(std::shared_ptr<SessionDelegate> delegate) {
  const auto h = forCall(h_);
  const ffi::CallbackHandle d{detail::sessionDelegates().insert(std::move(delegate))};
  callSync<wire::Op_session_set_delegate>(&derurid_ffi_session_set_delegate, h, d);
}

SessionStats Session::stats() { return callSync<wire::Op_session_stats>(&derurid_ffi_session_stats, forCall(h_)); }

// ---- HostNode ----

HostNode::HostNode(HostConfig config, std::shared_ptr<HostDelegate> delegate) {
  detail::ensureInterface();
  const ffi::CallbackHandle d{detail::hostDelegates().insert(std::move(delegate))};
  const auto h = callSync<wire::Op_host_node_new>(&derurid_ffi_host_node_new, 0, config, d);
  h_ = std::make_shared<const detail::ObjectHandle>(h.value, &detail::freeHostNode, &detail::cloneHostNode);
}

void HostNode::approvePairing(std::string deviceId) {
  callSync<wire::Op_host_node_approve_pairing>(&derurid_ffi_host_node_approve_pairing, forCall(h_), deviceId);
}
std::string HostNode::beginPairing() {
  return callSync<wire::Op_host_node_begin_pairing>(&derurid_ffi_host_node_begin_pairing, forCall(h_));
}
void HostNode::cancelPairing() {
  callSync<wire::Op_host_node_cancel_pairing>(&derurid_ffi_host_node_cancel_pairing, forCall(h_));
}
void HostNode::denyPairing(std::string deviceId) {
  callSync<wire::Op_host_node_deny_pairing>(&derurid_ffi_host_node_deny_pairing, forCall(h_), deviceId);
}
void HostNode::setKeepOlderSessions(bool keep) {
  callSync<wire::Op_host_node_set_keep_older_sessions>(&derurid_ffi_host_node_set_keep_older_sessions, forCall(h_),
                                                       keep);
}
void HostNode::setPaired(std::vector<PairedDevice> devices) {
  callSync<wire::Op_host_node_set_paired>(&derurid_ffi_host_node_set_paired, forCall(h_), devices);
}
void HostNode::shutdown() { callSync<wire::Op_host_node_shutdown>(&derurid_ffi_host_node_shutdown, forCall(h_)); }
HostStatus HostNode::status() {
  return callSync<wire::Op_host_node_status>(&derurid_ffi_host_node_status, forCall(h_));
}

// ---- Free functions ----

zuzoze::Async<Session> connect(ClientConfig config, std::shared_ptr<SessionDelegate> delegate) {
  detail::ensureInterface();
  const ffi::CallbackHandle d{detail::sessionDelegates().insert(std::move(delegate))};
  return callAsync<wire::Op_fn_connect, Session>(
      &derurid_ffi_fn_connect, 0, [](ffi::ObjectHandle h) { return Session(h.value); }, config, d);
}

std::string deviceId(Bytes secret) {
  detail::ensureInterface();
  auto id = callSync<wire::Op_fn_device_id>(&derurid_ffi_fn_device_id, 0, secret);
  std::memset(secret.data(), 0, secret.size());
  return id;
}

void enableLogging(std::string filter) {
  detail::ensureInterface();
  callSync<wire::Op_fn_enable_logging>(&derurid_ffi_fn_enable_logging, 0, filter);
}

Identity generateIdentity() {
  detail::ensureInterface();
  return callSync<wire::Op_fn_generate_identity>(&derurid_ffi_fn_generate_identity, 0);
}

std::string pairCode(std::string hostId, std::string clientId) {
  detail::ensureInterface();
  return callSync<wire::Op_fn_pair_code>(&derurid_ffi_fn_pair_code, 0, hostId, clientId);
}

PairLink parsePairLink(std::string link) {
  detail::ensureInterface();
  return callSync<wire::Op_fn_parse_pair_link>(&derurid_ffi_fn_parse_pair_link, 0, link);
}

}  // namespace DerUrid
