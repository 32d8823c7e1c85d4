// The exported host node: its constructor starts the library's host node and a pump that
// hands the node's events, one call at a time and in order, to the application's delegate.
#include "link/ffi/bridge.h"
#include "link/src/host.h"
#include "link/src/log.h"
#include "link/src/util.h"

namespace derurid::ffi {

struct ExportedHostNode {
  host::HostNode node;
};

HandleMap<ExportedHostNode>& host_nodes() {
  static auto* m = new HandleMap<ExportedHostNode>();
  return *m;
}

namespace {

constexpr std::string_view kLog = "derurid::ffi";

// Slots of the HostDelegate table, in declaration order.
enum HostSlot : std::size_t { kOnStatus, kOnPairRequest, kOnPaired, kOnSession };

lib::HostStatus to_wire(const host::HostStatus& s) {
  return lib::HostStatus{s.service_connected, s.pairing_open, s.sessions, s.service_error};
}

lib::PairedDevice to_wire(const PairedDevice& d) { return lib::PairedDevice{d.device_id, d.name}; }

void deliver(const host::HostEvent& ev, CallbackHandle h) {
  using HE = host::HostEvent;
  if (auto* s = ev.as<HE::Status>()) {
    send_callback<lib::Cb_host_delegate_on_status>(call_host_delegate, kOnStatus, h, to_wire(s->status));
  } else if (auto* r = ev.as<HE::PairRequest>()) {
    send_callback<lib::Cb_host_delegate_on_pair_request>(call_host_delegate, kOnPairRequest, h, to_wire(r->device),
                                                         r->code);
  } else if (auto* p = ev.as<HE::Paired>()) {
    send_callback<lib::Cb_host_delegate_on_paired>(call_host_delegate, kOnPaired, h, to_wire(p->device));
  } else if (auto* n = ev.as<HE::Session>()) {
    const ObjectHandle session{export_session(n->session)};
    try {
      send_callback<lib::Cb_host_delegate_on_session>(call_host_delegate, kOnSession, h, session);
    } catch (...) {
      (void)sessions().take(session.value);  // nobody holds it: the session's handle goes
      throw;
    }
  }
  // The end of a pending pairing request has no callback.
}

// Runs until the node's event channel ends (the node and its tasks are gone) or a callback
// breaks its contract; then the delegate is released.
rt::Task<> host_pump(rt::Receiver<host::HostEvent> rx, CallbackHandle delegate) {
  for (;;) {
    auto ev = co_await rx.recv();
    if (!ev) break;
    bool ok = true;
    try {
      deliver(*ev, delegate);
    } catch (const std::exception& e) {
      log::error(kLog, "host pump stopped: {}", e.what());
      ok = false;
    }
    if (!ok) break;
  }
  release_host_delegate(delegate);
}

}  // namespace

namespace impl {

Result<ObjectHandle> host_node_new(HostConfig config, CallbackHandle delegate) {
  host::HostConfig c;
  c.service_url = std::move(config.service_url);
  c.identity_secret = SecretBytes(config.identity_secret);
  util::wipe(config.identity_secret);
  c.device_name = std::move(config.device_name);
  for (auto& d : config.paired) c.paired.push_back(derurid::PairedDevice{std::move(d.device_id), std::move(d.name)});
  c.allow_loopback = config.allow_loopback;
  c.force_relay = config.force_relay;
  c.auto_approve_pairing = config.auto_approve_pairing;

  (void)rt::context();  // the node opens its socket and starts its tasks on the runtime
  auto started = host::HostNode::start(std::move(c));
  if (!started.ok()) {
    // No callback reaches a delegate whose node did not start.
    release_host_delegate(delegate);
    return started.error();
  }
  auto& [node, events] = started.value();
  rt::detach(host_pump(std::move(events), delegate));
  return ObjectHandle{host_nodes().insert(std::make_shared<ExportedHostNode>(ExportedHostNode{std::move(node)}))};
}

void host_node_approve_pairing(std::shared_ptr<ExportedHostNode> self, TEXT device_id) {
  self->node.approve_pairing(device_id);
}
std::string host_node_begin_pairing(std::shared_ptr<ExportedHostNode> self) { return self->node.begin_pairing(); }
void host_node_cancel_pairing(std::shared_ptr<ExportedHostNode> self) { self->node.cancel_pairing(); }
void host_node_deny_pairing(std::shared_ptr<ExportedHostNode> self, TEXT device_id) {
  self->node.deny_pairing(device_id);
}
void host_node_set_keep_older_sessions(std::shared_ptr<ExportedHostNode> self, BOOL keep) {
  self->node.set_keep_older_sessions(keep);
}
void host_node_set_paired(std::shared_ptr<ExportedHostNode> self, LIST_PairedDevice devices) {
  std::vector<derurid::PairedDevice> list;
  for (auto& d : devices) list.push_back(derurid::PairedDevice{std::move(d.device_id), std::move(d.name)});
  self->node.set_paired(list);
}
void host_node_shutdown(std::shared_ptr<ExportedHostNode> self) { self->node.shutdown(); }
HostStatus host_node_status(std::shared_ptr<ExportedHostNode> self) { return to_wire(self->node.status()); }

}  // namespace impl

}  // namespace derurid::ffi
