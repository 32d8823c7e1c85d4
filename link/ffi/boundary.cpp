// The C entry points of the exported interface: buffers, the interface check's values, object
// handles, pending operations, callback tables, and one entry point per operation, each of
// which reads its arguments as the description has them and runs the operation in bridge.h.
// No exception leaves an entry point: a fault becomes an unexpected-failure status.
#include <cstdlib>
#include <cstring>
#include <exception>

#include "link/ffi/bridge.h"
#include "link/src/util.h"

namespace derurid::ffi {

// ---- Outcomes and buffers ----

Outcome Outcome::error(const Error& e) {
  Writer w;
  w.u32(static_cast<std::uint32_t>(e.kind()) + 1);
  if (lib::kLinkErrorPayload[static_cast<std::size_t>(e.kind())] != "NONE") w.put(e.payload());
  return {DER_CALL_ERROR, std::move(w.bytes())};
}

namespace {

DerBuffer to_buffer(const std::vector<std::uint8_t>& bytes) {
  DerBuffer b = derurid_ffi_buffer_alloc(bytes.size());
  if (!bytes.empty()) std::memcpy(b.data, bytes.data(), bytes.size());
  b.len = bytes.size();
  return b;
}

// Writes an outcome out: the result buffer on success, the error buffer otherwise.
DerBuffer deliver(Outcome o, DerCallStatus* status) {
  DerCallStatus local{};
  if (!status) status = &local;
  status->code = o.code;
  status->error = DerBuffer{0, 0, nullptr};
  if (o.code == DER_CALL_SUCCESS) return to_buffer(o.bytes);
  status->error = to_buffer(o.bytes);
  if (status == &local) derurid_ffi_buffer_free(local.error);
  return DerBuffer{0, 0, nullptr};
}

// Owns an argument buffer for the length of a call; wipes it first when it carries secrets.
struct ArgBuffer {
  DerBuffer b;
  bool wipe;
  ~ArgBuffer() {
    if (wipe && b.data) util::wipe(b.data, b.capacity);
    derurid_ffi_buffer_free(b);
  }
  std::span<const std::uint8_t> view() const { return {b.data, static_cast<std::size_t>(b.len)}; }
};

template <class Op>
typename Op::Args read_args(std::span<const std::uint8_t> in) {
  Reader r(in);
  typename Op::Args args;
  std::size_t i = 1;
  std::apply([&](auto&... a) { ((a = r.get<std::remove_cvref_t<decltype(a)>>(Op::arg_names[i++])), ...); }, args);
  r.finish(Op::label);
  return args;
}

struct NoObject {};

template <class Obj>
std::shared_ptr<Obj> take_object(std::uint64_t handle) {
  std::shared_ptr<Obj> obj;
  if constexpr (std::is_same_v<Obj, ExportedSession>) obj = sessions().take(handle);
  if constexpr (std::is_same_v<Obj, ExportedHostNode>) obj = host_nodes().take(handle);
  if (!obj) throw ConversionError("unknown object handle " + std::to_string(handle));
  return obj;
}

template <class Op, class R>
Outcome to_outcome(R&& r) {
  using Res = typename Op::Result;
  if constexpr (Op::throws) {
    if (!r.ok()) return Outcome::error(r.error());
    if constexpr (std::is_void_v<Res>) {
      return Outcome::success();
    } else {
      return Outcome::success<Res>(r.value());
    }
  } else {
    return Outcome::success<Res>(r);
  }
}

template <class Op, class Object, class F>
DerBuffer call_sync(std::uint64_t handle, DerBuffer args, DerCallStatus* status, F f) {
  // The constructor makes its object instead of taking one.
  using Obj = std::conditional_t<std::is_same_v<Op, lib::Op_host_node_new>, NoObject, Object>;
  ArgBuffer owned{args, Op::wipe};
  try {
    auto a = read_args<Op>(owned.view());
    if constexpr (std::is_same_v<Obj, NoObject>) {
      if constexpr (std::is_void_v<decltype(std::apply(f, a))>) {
        std::apply(f, std::move(a));
        return deliver(Outcome::success(), status);
      } else {
        return deliver(to_outcome<Op>(std::apply(f, std::move(a))), status);
      }
    } else {
      auto self = take_object<Obj>(handle);
      auto full = std::tuple_cat(std::make_tuple(std::move(self)), std::move(a));
      if constexpr (std::is_void_v<decltype(std::apply(f, full))>) {
        std::apply(f, std::move(full));
        return deliver(Outcome::success(), status);
      } else {
        return deliver(to_outcome<Op>(std::apply(f, std::move(full))), status);
      }
    }
  } catch (const ConversionError& e) {
    return deliver(Outcome::unexpected(std::string(Op::label) + ": argument " + e.what()), status);
  } catch (const std::exception& e) {
    return deliver(Outcome::unexpected(std::string(Op::label) + ": " + e.what()), status);
  } catch (...) {
    return deliver(Outcome::unexpected(std::string(Op::label) + ": an unknown fault"), status);
  }
}

template <class Op, class Obj, class F>
std::uint64_t call_async(std::uint64_t handle, DerBuffer args, F f) {
  auto p = std::make_shared<Pending>();
  const auto id = pendings().insert(p);
  ArgBuffer owned{args, Op::wipe};
  try {
    auto a = read_args<Op>(owned.view());
    if constexpr (std::is_same_v<Obj, NoObject>) {
      std::apply(f, std::tuple_cat(std::make_tuple(p), std::move(a)));
    } else {
      auto self = take_object<Obj>(handle);
      std::apply(f, std::tuple_cat(std::make_tuple(p, std::move(self)), std::move(a)));
    }
  } catch (const ConversionError& e) {
    p->complete(Outcome::unexpected(std::string(Op::label) + ": argument " + e.what()));
  } catch (const std::exception& e) {
    p->complete(Outcome::unexpected(std::string(Op::label) + ": " + e.what()));
  } catch (...) {
    p->complete(Outcome::unexpected(std::string(Op::label) + ": an unknown fault"));
  }
  return id;
}

// ---- Callback tables ----

struct Tables {
  std::mutex mu;
  std::optional<DerHostDelegateTable> host;
  std::optional<DerSessionDelegateTable> session;
};
Tables& tables() {
  static Tables* t = new Tables();
  return *t;
}

void check_status(DerCallStatus& st, std::string_view label) {
  if (st.code == DER_CALL_SUCCESS) return;
  std::string message;
  if (st.error.data) message.assign(reinterpret_cast<const char*>(st.error.data), st.error.len);
  derurid_ffi_buffer_free(st.error);
  if (st.code == DER_CALL_ERROR)
    throw CallbackFault(std::string(label) + " returned an unexpected error");
  if (st.code == DER_CALL_UNEXPECTED) throw CallbackFault(std::string(label) + " failed: " + message);
  throw CallbackFault(std::string(label) + " returned an unknown status " + std::to_string(st.code));
}

template <class Table>
void call_table(const std::optional<Table>& table, std::string_view iface, std::size_t slot, std::string_view label,
                CallbackHandle h, Writer& args) {
  if (!table) throw CallbackFault(std::string("the ") + std::string(iface) + " callback table is not set");
  // The methods follow release and clone in the table, in declaration order.
  DerCallbackMethod methods[sizeof(Table) / sizeof(void*)];
  static_assert(sizeof(Table) % sizeof(void*) == 0);
  std::memcpy(methods, &*table, sizeof(Table));
  DerCallbackMethod m = methods[2 + slot];
  auto& bytes = args.bytes();
  DerBuffer b{bytes.size(), bytes.size(), bytes.data()};
  DerCallStatus st{};
  m(h.value, b, &st);
  check_status(st, label);
}

}  // namespace

void call_host_delegate(std::size_t slot, std::string_view label, CallbackHandle h, Writer& args) {
  std::optional<DerHostDelegateTable> t;
  {
    std::lock_guard lk(tables().mu);
    t = tables().host;
  }
  call_table(t, "HostDelegate", slot, label, h, args);
}

void call_session_delegate(std::size_t slot, std::string_view label, CallbackHandle h, Writer& args) {
  std::optional<DerSessionDelegateTable> t;
  {
    std::lock_guard lk(tables().mu);
    t = tables().session;
  }
  call_table(t, "SessionDelegate", slot, label, h, args);
}

void release_host_delegate(CallbackHandle h) {
  DerCallbackRelease r = nullptr;
  {
    std::lock_guard lk(tables().mu);
    if (tables().host) r = tables().host->release;
  }
  if (r) r(h.value);
}

void release_session_delegate(CallbackHandle h) {
  DerCallbackRelease r = nullptr;
  {
    std::lock_guard lk(tables().mu);
    if (tables().session) r = tables().session->release;
  }
  if (r) r(h.value);
}

// ---- Pending operations ----

Pending::~Pending() = default;

void Pending::complete(Outcome o) {
  DerPendingNotify n = nullptr;
  std::uint64_t d = 0;
  {
    std::lock_guard lk(mu_);
    if (done_) return;
    done_ = true;
    outcome_ = std::move(o);
    n = std::exchange(notify_, nullptr);
    d = data_;
  }
  if (n) n(d, DER_POLL_READY);
}

void Pending::poll(DerPendingNotify notify, std::uint64_t data) {
  DerPendingNotify earlier = nullptr;
  std::uint64_t earlier_data = 0;
  bool ready;
  {
    std::lock_guard lk(mu_);
    ready = done_;
    if (!ready) {
      earlier = std::exchange(notify_, notify);
      earlier_data = std::exchange(data_, data);
    }
  }
  // Every request is answered once: a replaced one learns that it should ask again.
  if (earlier) earlier(earlier_data, DER_POLL_MAYBE_READY);
  if (ready) notify(data, DER_POLL_READY);
}

Outcome Pending::take() {
  std::lock_guard lk(mu_);
  if (!done_) return Outcome::unexpected("the operation has not finished");
  if (taken_) return Outcome::unexpected("the outcome was already taken");
  taken_ = true;
  return std::move(outcome_);
}

bool Pending::done() const {
  std::lock_guard lk(mu_);
  return done_;
}

HandleMap<Pending>& pendings() {
  static auto* m = new HandleMap<Pending>();
  return *m;
}

}  // namespace derurid::ffi

// ---- The C entry points ----

using namespace derurid::ffi;

extern "C" {

DerBuffer derurid_ffi_buffer_alloc(uint64_t len) {
  DerBuffer b{len, 0, nullptr};
  if (len > 0) {
    b.data = static_cast<uint8_t*>(std::malloc(len));
    if (!b.data) std::abort();
  }
  return b;
}

void derurid_ffi_buffer_free(DerBuffer buffer) { std::free(buffer.data); }

uint32_t derurid_ffi_contract_version(void) { return DERURID_CONTRACT_VERSION; }

#define DERURID_FFI_DEFINE_CHECKSUM_OP(owner, name, camel, mode, result, errors, secrets) \
  uint32_t derurid_ffi_checksum_##owner##_##name(void) { return lib::Op_##owner##_##name::checksum; }
#define DERURID_FFI_DEFINE_CHECKSUM_CB(iface, name, camel) \
  uint32_t derurid_ffi_checksum_##iface##_##name(void) { return lib::Cb_##iface##_##name::checksum; }
DERURID_OPERATIONS(DERURID_FFI_DEFINE_CHECKSUM_OP)
DERURID_CALLBACKS(DERURID_FFI_DEFINE_CHECKSUM_CB)

static void set_ok(DerCallStatus* status) {
  if (status) *status = DerCallStatus{DER_CALL_SUCCESS, {0, 0, nullptr}};
}
static void set_unexpected(DerCallStatus* status, const std::string& message) {
  if (status) {
    status->code = DER_CALL_UNEXPECTED;
    status->error = derurid_ffi_buffer_alloc(message.size());
    std::memcpy(status->error.data, message.data(), message.size());
    status->error.len = message.size();
  }
}

uint64_t derurid_ffi_host_node_clone(uint64_t handle, DerCallStatus* status) {
  const auto h = host_nodes().clone(handle);
  if (h == 0) {
    set_unexpected(status, "HostNode: unknown handle " + std::to_string(handle));
  } else {
    set_ok(status);
  }
  return h;
}
void derurid_ffi_host_node_free(uint64_t handle, DerCallStatus* status) {
  set_ok(status);
  (void)host_nodes().take(handle);
}
uint64_t derurid_ffi_session_clone(uint64_t handle, DerCallStatus* status) {
  const auto h = sessions().clone(handle);
  if (h == 0) {
    set_unexpected(status, "Session: unknown handle " + std::to_string(handle));
  } else {
    set_ok(status);
  }
  return h;
}
void derurid_ffi_session_free(uint64_t handle, DerCallStatus* status) {
  set_ok(status);
  (void)sessions().take(handle);
}

#define DERURID_FFI_OBJ_fn NoObject
#define DERURID_FFI_OBJ_host_node ExportedHostNode
#define DERURID_FFI_OBJ_session ExportedSession
#define DERURID_FFI_DEFINE_SYNC(owner, name, obj)                                                   \
  DerBuffer derurid_ffi_##owner##_##name(uint64_t handle, DerBuffer args, DerCallStatus* status) { \
    return call_sync<lib::Op_##owner##_##name, obj>(                                              \
        handle, args, status, [](auto&&... a) { return impl::owner##_##name(std::move(a)...); });   \
  }
#define DERURID_FFI_DEFINE_ASYNC(owner, name, obj)                                                \
  uint64_t derurid_ffi_##owner##_##name(uint64_t handle, DerBuffer args) {                        \
    return call_async<lib::Op_##owner##_##name, obj>(                                             \
        handle, args, [](auto&&... a) { return impl::owner##_##name(std::move(a)...); });          \
  }
#define DERURID_FFI_DEFINE_OP(owner, name, camel, mode, result, errors, secrets) \
  DERURID_FFI_DEFINE_##mode(owner, name, DERURID_FFI_OBJ_##owner)

DERURID_OPERATIONS(DERURID_FFI_DEFINE_OP)

void derurid_ffi_pending_poll(uint64_t op, DerPendingNotify notify, uint64_t data) {
  auto p = pendings().get(op);
  if (!p) {
    // An unknown operation has nothing to wait for: answer at once, and take() reports it.
    notify(data, DER_POLL_READY);
    return;
  }
  p->poll(notify, data);
}

DerBuffer derurid_ffi_pending_complete(uint64_t op, DerCallStatus* status) {
  auto p = pendings().get(op);
  if (!p) return deliver(Outcome::unexpected("unknown pending operation " + std::to_string(op)), status);
  return deliver(p->take(), status);
}

void derurid_ffi_pending_free(uint64_t op) { (void)pendings().take(op); }

void derurid_ffi_register_host_delegate(const DerHostDelegateTable* table) {
  std::lock_guard lk(tables().mu);
  if (table) tables().host = *table;
}

void derurid_ffi_register_session_delegate(const DerSessionDelegateTable* table) {
  std::lock_guard lk(tables().mu);
  if (table) tables().session = *table;
}

}  // extern "C"
