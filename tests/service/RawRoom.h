// A room of a WsClient host with one raw joiner, for tests.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "link/src/identity.h"
#include "link/src/util.h"
#include "tests/service/RawClient.h"
#include "tests/service/ServiceProcess.h"
#include "tests/service/WsClient.h"

namespace vztest {

// A host in its room through WsClient, and a raw joiner, admitted by the host unless asked not
// to be.
struct RawRoom {
  derurid::identity::Identity id = derurid::identity::Identity::generate();
  WsClient host;
  RawClient joiner;
  std::string peer, peer_bytes;
  std::string status;

  // `extra` goes out with the joiner's upgrade request.
  void open(const ServiceProcess& svc, const std::string& extra = {}, bool admit = true) {
    using nlohmann::json;
    const std::string room = "/v1/rooms/" + id.id().room();
    ASSERT_FALSE(host.connect(svc.port(), room + "/host", id.host_auth(derurid::util::now_ms() / 1000)));
    status = joiner.open(svc.port(), room + "/join", extra);
    ASSERT_EQ(status, "HTTP/1.1 101 Switching Protocols");
    auto joined = joiner.next();
    ASSERT_TRUE(joined.ok);
    peer = json::parse(joined.payload)["peer"];
    auto b = derurid::util::unhex_n<4>(peer);
    peer_bytes.assign(reinterpret_cast<const char*>(b->data()), 4);
    ASSERT_EQ(json::parse(host.recv_text().data)["t"], "join");
    if (admit) host.send_text(json{{"t", "admit"}, {"peer", peer}}.dump());
    host.send_text("ping");
    ASSERT_EQ(host.recv_text().data, "pong");
  }
};

}  // namespace vztest
