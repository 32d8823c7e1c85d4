#pragma once
// DerUrid: the application's bindings of the networking library's exported interface, over
// its C ABI (link/ffi/derurid_ffi.h), built from the same interface description.
//
// Values cross by copy; `HostNode` and `Session` each own one library handle (copies share
// it); delegates are held by the bindings' handle maps for as long as the library holds a
// handle to them. The first use of any operation runs the interface check; a library built
// from another description stops the program with a message naming the difference.
//
// Threads: everything may be used from any thread. Delegate methods are called on the
// library's worker threads, one at a time per delegate: they must only hand events on.
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "kit/link/Async.h"
#include "link/ffi/values.h"

namespace DerUrid {

namespace wire {
DERURID_FFI_DEFINE_WIRE(C)
}  // namespace wire

using Bytes = std::vector<std::uint8_t>;
using wire::ClientConfig;
using wire::HostConfig;
using wire::HostStatus;
using wire::Identity;
using wire::PairedDevice;
using wire::PairLink;
using wire::PathKind;
using wire::SessionStats;
using wire::VideoSend;

// The library's own error (module-qualified everywhere: the kit has a LinkError too).
class LinkError : public std::exception {
 public:
  enum class Kind : std::uint32_t { HostOffline = 1, Rejected, ServiceUnreachable, TimedOut, Closed, Invalid };

  static LinkError hostOffline() { return {Kind::HostOffline, {}}; }
  static LinkError rejected(std::string reason) { return {Kind::Rejected, std::move(reason)}; }
  static LinkError serviceUnreachable(std::string message) { return {Kind::ServiceUnreachable, std::move(message)}; }
  static LinkError timedOut() { return {Kind::TimedOut, {}}; }
  static LinkError closed(std::string reason) { return {Kind::Closed, std::move(reason)}; }
  static LinkError invalid(std::string message) { return {Kind::Invalid, std::move(message)}; }

  Kind kind() const { return kind_; }
  // The reason or message; empty for the cases without one.
  const std::string& payload() const { return payload_; }
  // The debug rendering: type, case and payload, e.g. DerUrid.LinkError.Rejected(reason: "room_full").
  const std::string& description() const { return description_; }
  const char* what() const noexcept override { return description_.c_str(); }
  bool operator==(const LinkError& o) const { return kind_ == o.kind_ && payload_ == o.payload_; }

 private:
  LinkError(Kind kind, std::string payload);
  Kind kind_;
  std::string payload_;
  std::string description_;
};

// The bindings' internal error: a value that could not be rebuilt, or an unexpected failure
// that the library reported for an operation that declares errors.
class InternalError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Session;

class HostDelegate {
 public:
  virtual ~HostDelegate() = default;
  virtual void onStatus(HostStatus status) = 0;
  virtual void onPairRequest(PairedDevice device, std::string pairCode) = 0;
  virtual void onPaired(PairedDevice device) = 0;
  virtual void onSession(Session session) = 0;
};

class SessionDelegate {
 public:
  virtual ~SessionDelegate() = default;
  virtual void onControl(Bytes data) = 0;
  virtual void onVideoFrame(Bytes data, bool keyframe) = 0;
  virtual void onDatagram(Bytes data) = 0;
  virtual void onPath(PathKind path) = 0;
  virtual void onClosed(std::string reason) = 0;
};

// The operations of a Session, in declaration order; the session adapter holds its session
// through this, so any implementation can serve it.
class SessionProtocol {
 public:
  virtual ~SessionProtocol() = default;
  virtual void close() = 0;
  virtual PairedDevice peer() = 0;
  // Fails with DerUrid::LinkError (Invalid over 1,048,576 bytes, Closed on a failed write).
  virtual zuzoze::Async<void> sendControl(Bytes data) = 0;
  virtual void sendDatagram(Bytes data) = 0;
  virtual zuzoze::Async<VideoSend> sendVideoFrame(Bytes data, bool keyframe) = 0;
  virtual void setDelegate(std::shared_ptr<SessionDelegate> delegate) = 0;
  virtual SessionStats stats() = 0;
};

class HostNodeProtocol {
 public:
  virtual ~HostNodeProtocol() = default;
  virtual void approvePairing(std::string deviceId) = 0;
  virtual std::string beginPairing() = 0;
  virtual void cancelPairing() = 0;
  virtual void denyPairing(std::string deviceId) = 0;
  virtual void setKeepOlderSessions(bool keep) = 0;
  virtual void setPaired(std::vector<PairedDevice> devices) = 0;
  virtual void shutdown() = 0;
  virtual HostStatus status() = 0;
};

namespace detail {
// One library handle; released when the last reference goes.
class ObjectHandle {
 public:
  using Free = void (*)(std::uint64_t);
  using Clone = std::uint64_t (*)(std::uint64_t);
  ObjectHandle(std::uint64_t h, Free free, Clone clone) : h_(h), free_(free), clone_(clone) {}
  ObjectHandle(const ObjectHandle&) = delete;
  ObjectHandle& operator=(const ObjectHandle&) = delete;
  ~ObjectHandle();
  std::uint64_t raw() const { return h_; }
  // A fresh clone for one call (the call consumes it).
  std::uint64_t clone() const;

 private:
  std::uint64_t h_;
  Free free_;
  Clone clone_;
};
}  // namespace detail

class Session final : public SessionProtocol {
 public:
  // Takes ownership of a library handle; 0 makes an object whose operations must not be called.
  explicit Session(std::uint64_t handle = 0);
  void close() override;
  PairedDevice peer() override;
  zuzoze::Async<void> sendControl(Bytes data) override;
  void sendDatagram(Bytes data) override;
  zuzoze::Async<VideoSend> sendVideoFrame(Bytes data, bool keyframe) override;
  void setDelegate(std::shared_ptr<SessionDelegate> delegate) override;
  SessionStats stats() override;

  std::uint64_t handle() const { return h_ ? h_->raw() : 0; }

 private:
  std::shared_ptr<const detail::ObjectHandle> h_;
};

class HostNode final : public HostNodeProtocol {
 public:
  // Returns once the node has started; throws DerUrid::LinkError (the delegate is then
  // released by the library before the failure arrives).
  HostNode(HostConfig config, std::shared_ptr<HostDelegate> delegate);
  void approvePairing(std::string deviceId) override;
  std::string beginPairing() override;
  void cancelPairing() override;
  void denyPairing(std::string deviceId) override;
  void setKeepOlderSessions(bool keep) override;
  void setPaired(std::vector<PairedDevice> devices) override;
  void shutdown() override;
  HostStatus status() override;

 private:
  std::shared_ptr<const detail::ObjectHandle> h_;
};

// Reaches the host; settles once the session is up, with `delegate` already set on it.
zuzoze::Async<Session> connect(ClientConfig config, std::shared_ptr<SessionDelegate> delegate);
std::string deviceId(Bytes secret);
void enableLogging(std::string filter);
Identity generateIdentity();
std::string pairCode(std::string hostId, std::string clientId);
PairLink parsePairLink(std::string link);

namespace detail {
// What the interface check reads of the library half.
struct LibraryView {
  std::uint32_t (*contractVersion)();
  std::vector<std::pair<std::string, std::uint32_t (*)()>> checksums;  // label, library function
};
LibraryView libraryView();
// Nothing when both halves match; otherwise the message naming the first mismatch.
std::optional<std::string> checkInterface(const LibraryView& library);
// Runs the check once per process (and registers the callback tables when it passes);
// stops the program after a mismatch.
void ensureInterface();
// Tests only, before the first use: the check reads this view instead of the library's.
void useLibraryViewForTesting(LibraryView view);

// Live entries of the handle maps (delegates the library holds; asynchronous calls waiting).
std::size_t hostDelegateCount();
std::size_t sessionDelegateCount();
std::size_t continuationCount();
// Asynchronous calls resumed with their outcome, since the process started.
std::uint64_t resumeCount();

[[noreturn]] void fatal(const std::string& message);
}  // namespace detail

}  // namespace DerUrid
