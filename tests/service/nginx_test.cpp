// Two service processes behind nginx with the documented configuration: the consistent hash
// on the room in the path brings a host and the clients of its room to the same process, and
// rooms spread over both.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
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
#include "tests/service/ServiceProcess.h"
#include "tests/service/WsClient.h"

namespace {

namespace fs = std::filesystem;
using derurid::identity::Identity;
using nlohmann::json;
using vztest::ServiceProcess;
using vztest::WsClient;

std::uint16_t freePort() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof a;
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &n);
  ::close(s);
  return ntohs(a.sin_port);
}

std::string readFile(const fs::path& p) {
  std::ifstream f(p);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// nginx in the foreground with the repository's configuration, its placeholders filled in.
class Nginx {
 public:
  Nginx(std::uint16_t service1, std::uint16_t service2) {
    char dir[] = "/tmp/vz-nginx-XXXXXX";
    prefix_ = ::mkdtemp(dir);
    port_ = freePort();
    std::string conf = readFile(VZ_NGINX_CONF);
    auto fill = [&](const std::string& name, const std::string& value) {
      conf = std::regex_replace(conf, std::regex("@" + name + "@"), value);
    };
    fill("PREFIX", prefix_.string());
    fill("LISTEN", "127.0.0.1:" + std::to_string(port_));
    fill("SERVICE1", "127.0.0.1:" + std::to_string(service1));
    fill("SERVICE2", "127.0.0.1:" + std::to_string(service2));
    std::ofstream(prefix_ / "nginx.conf") << conf;
    const std::string c = (prefix_ / "nginx.conf").string(), e = (prefix_ / "error.log").string(),
                      p = prefix_.string() + "/";
    std::vector<std::string> args{VZ_NGINX, "-p", p, "-c", c, "-e", e, "-g", "daemon off;"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (::posix_spawn(&pid_, VZ_NGINX, nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
    for (int i = 0; i < 100 && !ready(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ~Nginx() {
    if (pid_ > 0) {
      ::kill(pid_, SIGQUIT);
      ::waitpid(pid_, nullptr, 0);
    }
    std::error_code ec;
    fs::remove_all(prefix_, ec);
  }
  bool ready() const {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port_);
    const bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(s);
    return ok;
  }
  std::uint16_t port() const { return port_; }
  std::string log() const { return readFile(prefix_ / "error.log"); }

 private:
  fs::path prefix_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
};

bool haveNginx() { return std::string_view(VZ_NGINX).size() > 0; }

}  // namespace

TEST(ServiceBehindNginx, ClientsOfARoomReachItsHostAndRoomsSpreadOverBothProcesses) {
  if (!haveNginx()) GTEST_SKIP() << "nginx is not installed";
  // Every user here shares 127.0.0.1: lift the per-address limits.
  const std::vector<std::string> args{"--trust-forwarded", "--rooms-per-address", "100", "--joins-per-address", "100",
                                      "--attempt-burst", "200"};
  ServiceProcess one(args), two(args);
  Nginx nginx(one.port(), two.port());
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
