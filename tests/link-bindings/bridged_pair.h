#pragma once
// Two library sessions on one QUIC connection over loopback (host side sends video), each
// handed to the bindings as an exported Session, as the host node and connect hand them out.
#include <chrono>
#include <memory>

#include "kit/link/AsyncStream.h"
#include "link-bindings/ZuzOzeLink/DerUridSession.h"
#include "link/ffi/bridge.h"
#include "tests/link/quic_pair.h"

namespace bridgetest {

using namespace std::chrono_literals;

struct BridgedPair {
  derurid::test::Pair p;
  derurid::quic::Connection hc, cc;
  derurid::session::Session host_core, client_core;
  std::shared_ptr<DerUrid::Session> host, client;  // the bindings' objects

  BridgedPair() {
    using namespace derurid;
    auto [h, c] = p.connect(p.client_id.id(), p.host_id.id());
    hc = h;
    cc = c;
    EXPECT_EQ(test::run(cc.established()), std::nullopt);
    auto ctl = test::run(session::open_control_stream(cc));
    auto hctl = test::run(session::accept_control_stream(hc));
    EXPECT_TRUE(ctl && hctl);
    host_core = session::Session::start({hc, hctl->first, hctl->second, {p.client_id.id().to_hex(), "client"},
                                         rt::watch(PathKind::Loopback).second, nullptr,
                                         std::make_shared<rt::OnceText>(), nullptr, session::VideoBudget{}});
    client_core = session::Session::start({cc, ctl->first, ctl->second, {p.host_id.id().to_hex(), "host"},
                                           rt::watch(PathKind::Relay).second, nullptr,
                                           std::make_shared<rt::OnceText>(), nullptr, std::nullopt});
    host = std::make_shared<DerUrid::Session>(ffi::export_session(host_core));
    client = std::make_shared<DerUrid::Session>(ffi::export_session(client_core));
  }
  ~BridgedPair() {
    host_core.close();
    client_core.close();
  }

  // A kit session over one side, its sink set as the delegate first.
  static std::shared_ptr<zuzoze::DerUridSession> adapt(std::shared_ptr<DerUrid::Session> core,
                                                       std::chrono::milliseconds grace = 3000ms) {
    auto sink = std::make_shared<zuzoze::SessionEventSink>();
    core->setDelegate(sink);
    return std::make_shared<zuzoze::DerUridSession>(core, sink, grace);
  }
};

inline zuzoze::LinkEvent next(const std::shared_ptr<zuzoze::AsyncStream<zuzoze::LinkEvent>>& s,
                              std::chrono::seconds limit = 10s) {
  auto e = s->next(limit);
  if (!e) throw std::runtime_error("no event");
  return std::move(*e);
}

// The next event of type T, skipping the others (a close ends the search with an exception).
template <class T>
T nextOf(const std::shared_ptr<zuzoze::AsyncStream<zuzoze::LinkEvent>>& s) {
  for (;;) {
    auto e = next(s);
    if (auto* v = e.as<T>()) return *v;
    if (e.as<zuzoze::LinkEvent::Closed>()) throw std::runtime_error("closed: " + e.as<zuzoze::LinkEvent::Closed>()->reason);
  }
}

}  // namespace bridgetest
