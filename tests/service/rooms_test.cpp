// The service's room rules, driven without sockets: fake peers stand in for the connections,
// and each row of a table is one thing a host or joiner does with what every peer receives.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "link/src/identity.h"
#include "link/src/util.h"
#include "service/Server.h"

namespace {

using derurid::identity::Identity;

class FakePeer final : public vzsvc::Peer {
 public:
  void send_text(std::string text) override { got.push_back("text " + text); }
  void send_binary(std::string_view prefix, std::string_view bytes) override {
    got.push_back("binary " + derurid::util::hex(derurid::as_bytes(prefix)) + "|" + std::string(bytes));
  }
  void close(std::uint16_t code) override { got.push_back("close " + std::to_string(code)); }
  std::vector<std::string> got;
};

struct World {
  boost::asio::io_context io;
  vzsvc::Server server;
  Identity a = Identity::generate(), b = Identity::generate();
  std::map<std::string, std::shared_ptr<FakePeer>> peers;

  explicit World(vzsvc::Options o) : server(io, std::move(o), nullptr) {}

  // Opens peer `name` from `address` as "host" or "join" of room "a" or "b"; the refusal, or "".
  std::string open(const std::string& name, const std::string& address, const std::string& room,
                   const std::string& role) {
    auto p = std::make_shared<FakePeer>();
    p->address = p->shown = address;
    peers[name] = p;
    const Identity& id = room == "a" ? a : b;
    const auto r = server.on_upgrade(p, "/v1/rooms/" + id.id().room() + "/" + role,
                                     role == "host" ? id.host_auth(derurid::util::now_ms() / 1000) : "");
    return r.status ? std::to_string(r.status) + " " + r.code : "";
  }
  // Peer `name`'s id in texts.
  std::string id(const std::string& name) { return vzsvc::peer_text(peers.at(name)->id); }
  // What each peer received since the last look, with peer names put back for ids.
  std::string take() {
    std::string out;
    for (auto& [name, p] : peers) {
      for (auto& g : p->got) {
        for (auto& [other, q] : peers) {
          const std::string hex = vzsvc::peer_text(q->id);
          if (q->id == vzsvc::PeerId{}) continue;
          for (auto at = g.find(hex); at != std::string::npos; at = g.find(hex)) g.replace(at, hex.size(), other);
        }
        out += name + ": " + g + "; ";
      }
      p->got.clear();
    }
    return out;
  }
};

TEST(ServiceRooms, UpgradesFollowTheRoomRules) {
  vzsvc::Options o;
  o.room_size = 2;
  o.rooms_per_address = 1;
  o.joins_per_address = 2;
  World w(o);
  struct Row {
    const char* name;
    const char* address;
    const char* room;
    const char* role;
    std::string refusal;
    std::string received;
  };
  const Row rows[] = {
      {"j0", "10.0.0.2", "a", "join", "404 host_offline", ""},
      {"h", "10.0.0.1", "a", "host", "", ""},
      {"h2", "10.0.0.1", "b", "host", "429 too_many_rooms", ""},
      {"j1", "10.0.0.2", "a", "join", "", R"(h: text {"peer":"j1","t":"join"}; j1: text {"peer":"j1","t":"joined"}; )"},
      {"j2", "10.0.0.2", "a", "join", "", R"(h: text {"peer":"j2","t":"join"}; j2: text {"peer":"j2","t":"joined"}; )"},
      {"j3", "10.0.0.3", "a", "join", "429 room_full", ""},
      // The same identity from the same address takes the room over: the old host hears 4001,
      // its joiners 4000.
      {"h3", "10.0.0.1", "a", "host", "", "h: close 4001; j1: close 4000; j2: close 4000; "},
      // The closed joiners still count for their address until their sockets are gone.
      {"j4", "10.0.0.2", "a", "join", "429 too_many_joins", ""},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(w.open(r.name, r.address, r.room, r.role), r.refusal) << r.name;
    EXPECT_EQ(w.take(), r.received) << r.name;
  }
  w.server.on_gone(w.peers["j1"]);
  w.server.on_gone(w.peers["j2"]);
  EXPECT_EQ(w.take(), "") << "no leave for joiners of a room that went";
  EXPECT_EQ(w.open("j5", "10.0.0.2", "a", "join"), "");
}

TEST(ServiceRooms, MessagesAndRelayFramesGoWhereTheRulesSay) {
  vzsvc::Options o;
  o.max_unadmitted_texts = 3;
  World w(o);
  ASSERT_EQ(w.open("h", "10.0.0.1", "a", "host"), "");
  ASSERT_EQ(w.open("j1", "10.0.0.2", "a", "join"), "");
  ASSERT_EQ(w.open("j2", "10.0.0.3", "a", "join"), "");
  w.take();
  auto raw = [&](const std::string& name) {
    const auto& id = w.peers.at(name)->id;
    return std::string(reinterpret_cast<const char*>(id.data()), 4);
  };
  struct Row {
    const char* what;
    std::string from;
    bool text;
    std::string data;
    std::string received;
  };
  const Row rows[] = {
      {"the host admits j1", "h", true, R"({"t":"admit","peer":")" + w.id("j1") + R"("})", ""},
      {"a joiner's message reaches the host with its real peer id", "j1", true,
       R"({"t":"msg","peer":"00000000","data":{"k":1}})", R"(h: text {"data":{"k":1},"peer":"j1","t":"msg"}; )"},
      {"so does an unadmitted joiner's", "j2", true, R"({"t":"msg","data":2})",
       R"(h: text {"data":2,"peer":"j2","t":"msg"}; )"},
      {"keep-alive is the service's", "j1", true, "ping", "j1: text pong; "},
      {"a joiner's junk goes nowhere", "j1", true, R"({"t":"kick","peer":")" + w.id("j2") + R"("})", ""},
      {"an admitted joiner relays to the host, stamped", "j1", false, "ab", "h: binary j1|ab; "},
      {"an unadmitted one does not", "j2", false, "ab", ""},
      {"the host relays to a joiner by its id", "h", false, raw("j1") + "xy", "j1: binary |xy; "},
      {"a relay frame shorter than an id goes nowhere", "h", false, "abc", ""},
      {"so does one for a peer not in the room", "h", false, std::string("\0\0\0\0zz", 6), ""},
      {"the host's message reaches the joiner", "h", true, R"({"t":"msg","peer":")" + w.id("j2") + R"(","data":3})",
       R"(j2: text {"data":3,"t":"msg"}; )"},
      {"an unadmitted joiner may say only so much", "j2", true, R"({"t":"msg","data":4})",
       R"(h: text {"data":4,"peer":"j2","t":"msg"}; )"},
      {"", "j2", true, R"({"t":"msg","data":5})", R"(h: text {"data":5,"peer":"j2","t":"msg"}; )"},
      {"past its texts it is evicted", "j2", true, R"({"t":"msg","data":6})", "j2: close 4002; "},
      {"the host kicks", "h", true, R"({"t":"kick","peer":")" + w.id("j1") + R"("})", "j1: close 4003; "},
  };
  for (const auto& r : rows) {
    auto& p = w.peers.at(r.from);
    if (r.text)
      w.server.on_text(p, r.data);
    else
      w.server.on_binary(*p, r.data);
    EXPECT_EQ(w.take(), r.received) << r.what;
  }
  // Sockets that are gone are announced to the host; the host's going closes the room.
  w.server.on_gone(w.peers["j1"]);
  EXPECT_EQ(w.take(), R"(h: text {"peer":"j1","t":"leave"}; )");
  w.server.on_gone(w.peers["h"]);
  EXPECT_EQ(w.take(), "j2: close 4000; ");
  EXPECT_EQ(w.open("j6", "10.0.0.4", "a", "join"), "404 host_offline");
}

}  // namespace
