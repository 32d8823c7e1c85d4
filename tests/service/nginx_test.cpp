// Two service processes behind nginx with the documented configuration: the consistent hash
// on the room in the path brings a host and the clients of its room to the same process, and
// rooms spread over both.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>

#include "link/src/identity.h"
#include "link/src/util.h"
#include "tests/service/NginxProcess.h"
#include "tests/service/ServiceProcess.h"
#include "tests/service/WsClient.h"

namespace {

namespace fs = std::filesystem;
using derurid::identity::Identity;
using nlohmann::json;
using vztest::ServiceProcess;
using vztest::WsClient;

}  // namespace

TEST(ServiceBehindNginx, ClientsOfARoomReachItsHostAndRoomsSpreadOverBothProcesses) {
  if (!vztest::haveNginx()) GTEST_SKIP() << "nginx is not installed";
  // Every user here shares 127.0.0.1: lift the per-address limits.
  const std::vector<std::string> args{"--trust-forwarded", "--rooms-per-address", "100", "--joins-per-address", "100",
                                      "--attempt-burst", "200"};
  ServiceProcess one(args), two(args);
  vztest::Nginx nginx(one.port(), two.port());
  ASSERT_TRUE(nginx.ready()) << nginx.log();

  constexpr int rooms = 16;
  struct Room {
    Identity id = Identity::generate();
    WsClient host, first, second;
  };
  std::vector<std::unique_ptr<Room>> all;
  for (int i = 0; i < rooms; ++i) {
    auto r = std::make_unique<Room>();
    const std::string base = "/v1/rooms/" + r->id.id().room();
    const auto auth = r->id.host_auth(derurid::util::now_ms() / 1000);
    auto refused = r->host.connect(nginx.port(), base + "/host", auth);
    ASSERT_FALSE(refused) << refused->status << " " << refused->body;
    for (WsClient* c : {&r->first, &r->second}) {
      refused = c->connect(nginx.port(), base + "/join");
      ASSERT_FALSE(refused) << "room " << i << ": " << refused->status << " " << refused->body;
      const json joined = json::parse(c->recv_text().data);
      ASSERT_EQ(joined["t"], "joined");
      // The host hears of the client: both are on the same process.
      const json join = json::parse(r->host.recv_text().data);
      EXPECT_EQ(join["t"], "join");
      EXPECT_EQ(join["peer"], joined["peer"]);
    }
    all.push_back(std::move(r));
  }

  std::regex online("host online in room");
  auto count = [&](const std::string& log) {
    return std::distance(std::sregex_iterator(log.begin(), log.end(), online), std::sregex_iterator());
  };
  const auto onOne = count(one.log()), onTwo = count(two.log());
  EXPECT_EQ(onOne + onTwo, rooms);
  EXPECT_GT(onOne, 0);
  EXPECT_GT(onTwo, 0);
}

// Every relayed session holds four of nginx's connections (two sockets, each from the user
// and on to a process): 4,096 connections refused sessions from the 1,024th on.
TEST(ServiceBehindNginx, HoldsMoreThanAThousandSessionsOfSockets) {
  if (!vztest::haveNginx()) GTEST_SKIP() << "nginx is not installed";
  constexpr int sockets = 2100;  // 4,200 of nginx's connections
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  if (files.rlim_max < 5 * sockets) GTEST_SKIP() << "this machine allows too few descriptors";
  files.rlim_cur = files.rlim_max;  // for this test's sockets, and inherited by the services
  ::setrlimit(RLIMIT_NOFILE, &files);
  const std::vector<std::string> args{"--trust-forwarded", "--rooms-per-address", "5000", "--attempt-burst", "5000"};
  ServiceProcess one(args), two(args);
  vztest::Nginx nginx(one.port(), two.port());
  ASSERT_TRUE(nginx.ready()) << nginx.log();
  std::vector<std::unique_ptr<WsClient>> hosts;
  for (int i = 0; i < sockets; ++i) {
    const Identity id = Identity::generate();
    hosts.push_back(std::make_unique<WsClient>());
    auto refused = hosts.back()->connect(nginx.port(), "/v1/rooms/" + id.id().room() + "/host",
                                         id.host_auth(derurid::util::now_ms() / 1000));
    ASSERT_FALSE(refused) << "socket " << i << ": " << refused->status << " " << refused->body << "\n"
                          << nginx.log().substr(0, 2000);
  }
}
