// The launch hand-over between copies: what a later launch may send, the lock that lets one copy
// run, and the checks that keep other users out on both ends of the socket.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <atomic>
#include <latch>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "app/InstanceGate.h"
#include "app/LaunchHandOff.h"
#include "app/client/common/PlimOptions.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vzapp::InstanceGate;
using Strings = std::vector<std::string>;

namespace {

constexpr uid_t kNobody = 65534;

struct Folder {
  fs::path path;
  Folder() {
    std::string pattern = (fs::temp_directory_path() / "gate-XXXXXX").string();
    path = ::mkdtemp(pattern.data());
  }
  ~Folder() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
};

// Runs the event loop until `done`, at most `limit`; `longest`, the longest turn of the loop.
bool spinUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s,
               std::chrono::steady_clock::duration* longest = nullptr) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    const auto start = std::chrono::steady_clock::now();
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    if (longest) *longest = std::max(*longest, std::chrono::steady_clock::now() - start);
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// A running copy of `folder` in this process: the launches it took, in order.
struct RunningCopy {
  InstanceGate gate;
  std::vector<Strings> taken;
  explicit RunningCopy(const fs::path& folder) : gate(folder) {
    gate.accepts = [](const Strings& m) { return vzapp::readHandOff(m).has_value(); };
    EXPECT_EQ(gate.claim(), InstanceGate::Claim::first) << gate.error();
    EXPECT_TRUE(gate.listen()) << gate.error();
    gate.setOnLaunch([this](Strings m) { taken.push_back(std::move(m)); });
  }
};

// Sends `bytes` on the socket as a launch would, without its checks; the answer.
std::string sendRaw(const fs::path& socket, const std::string& bytes, bool close = true) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, socket.c_str(), sizeof a.sun_path - 1);
  std::string answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    (void)!::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (close) ::shutdown(fd, SHUT_WR);
    char buffer[64];
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, std::size_t(n));
  }
  ::close(fd);
  return answer;
}

// Runs `body` in a child process as the user nobody; its exit status.
int asNobody(const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(100);
    ::_exit(body());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

TEST(LaunchHandOff, CarriesWhatTheRunningCopyCanActOnAndNamesTheRest) {
  Folder dir;
  const auto file = dir.path / "link.txt";
  std::ofstream(file) << "vuzorud://pair?room=r&secret=s\n";
  const struct {
    Strings args;
    Strings message;
    Strings refused;
  } cases[] = {
      {{}, {}, {}},
      {{"--link"}, {}, {}},  // the desktop entry from the menu, without a link
      {{"--state", "/s", "--link", "vuzorud://pair?x"}, {"--link", "vuzorud://pair?x"}, {}},
      {{"--link-file", file.string()}, {"--link", "vuzorud://pair?room=r&secret=s\n"}, {}},
      {{"--host", "Desk", "--connect", "--show-window"}, {"--host", "Desk", "--connect", "--show-window"}, {}},
      {{"--link", "L", "--source", "display", "--fullscreen", "--fps", "30"}, {"--link", "L"},
       {"--source", "--fullscreen", "--fps"}},
      {{"--tcp-listen", "127.0.0.1:0", "stray"}, {}, {"--tcp-listen", "stray"}},
      {{"--host"}, {}, {"--host"}},
  };
  for (const auto& c : cases) {
    Strings args{"vuzorud"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto h = vzapp::handOff(args);
    EXPECT_EQ(h.message, c.message) << ::testing::PrintToString(c.args);
    EXPECT_EQ(h.refused, c.refused) << ::testing::PrintToString(c.args);
    EXPECT_EQ(h.error, "");
    // What is sent is what the running copy reads back.
    EXPECT_TRUE(vzapp::readHandOff(h.message)) << ::testing::PrintToString(c.args);
  }
  const auto missing = vzapp::handOff({"vuzorud", "--link-file", (dir.path / "none").string()});
  EXPECT_NE(missing.error.find("cannot be read"), std::string::npos) << missing.error;

  for (const Strings& bad : {Strings{"--source", "display"}, Strings{"--link"}, Strings{""}, Strings{"--host"}})
    EXPECT_FALSE(vzapp::readHandOff(bad)) << ::testing::PrintToString(bad);
}

// The secret goes from what every user sees of the process; the other arguments stay, in order.
TEST(LaunchHandOff, HideSecretsTakesTheLinkOutOfTheVisibleArguments) {
  const Strings given{"vuzorud", "--state", "/s", "--link", "vuzorud://pair?secret=XYZ", "--name", "A"};
  std::string block;
  for (const auto& a : given) block.append(a).push_back('\0');
  std::vector<char*> argv;
  for (std::size_t at = 0; at < block.size(); at = block.find('\0', at) + 1) argv.push_back(block.data() + at);
  vzapp::hideSecrets(int(argv.size()), argv.data());
  std::string expected;
  for (const auto& a : Strings{"vuzorud", "--state", "/s", "--name", "A"}) expected.append(a).push_back('\0');
  expected.resize(block.size(), '\0');
  EXPECT_EQ(block, expected);
}

TEST(InstanceGate, OneCopyHoldsTheFolderAndTakesLaterLaunches) {
  Folder dir;
  const auto state = dir.path / "state";
  // A socket left by a copy that died answers nobody: the next copy takes its place.
  {
    fs::create_directories(state);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, (state / "instance.socket").c_str(), sizeof a.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::close(fd);
    InstanceGate later(state);
    EXPECT_EQ(later.handOver({}), InstanceGate::Outcome::notYet);
  }
  RunningCopy copy(state);
  EXPECT_EQ(fs::status(state).permissions() & fs::perms::all, fs::perms::owner_all);

  InstanceGate later(state);
  EXPECT_EQ(later.claim(), InstanceGate::Claim::running);
  EXPECT_EQ(later.handOver({"--link", "vuzorud://pair?a"}), InstanceGate::Outcome::taken);
  EXPECT_EQ(later.handOver({}), InstanceGate::Outcome::taken);
  ASSERT_TRUE(spinUntil([&] { return copy.taken.size() == 2; }));
  EXPECT_EQ(copy.taken[0], (Strings{"--link", "vuzorud://pair?a"}));
  EXPECT_EQ(copy.taken[1], Strings{});
}

// Nothing a peer sends stops the gate: a message cut short, one that is no launch's, one over the
// limit and a launch that never writes are refused or dropped, and the next launch is taken.
TEST(InstanceGate, MalformedAndSilentLaunchesAreRefusedAndTheGateGoesOn) {
  Folder dir;
  RunningCopy copy(dir.path);
  const auto socket = copy.gate.socketPath();
  EXPECT_EQ(sendRaw(socket, std::string("--link\0vuzorud://x", 18)), "refused");  // no closing NUL
  EXPECT_EQ(sendRaw(socket, std::string("--source\0display\0", 17)), "refused");
  EXPECT_EQ(sendRaw(socket, std::string(200 * 1024, 'a')), "refused");
  // A launch that connects and says nothing holds the gate's thread only for a while; the main
  // thread meanwhile runs on.
  std::thread silent([&] { sendRaw(socket, "", false); });
  InstanceGate later(dir.path);
  InstanceGate::Outcome outcome{};
  std::thread next([&] { outcome = later.handOver({"--connect"}); });
  std::chrono::steady_clock::duration longest{};
  EXPECT_TRUE(spinUntil([&] { return copy.taken.size() == 1; }, 10s, &longest));
  next.join();
  silent.join();
  EXPECT_EQ(outcome, InstanceGate::Outcome::taken);
  EXPECT_LT(longest, 1s);  // reading a launch on this thread would hold it up to two seconds
  ASSERT_EQ(copy.taken.size(), 1u);
  EXPECT_EQ(copy.taken[0], Strings{"--connect"});
}

// Of two launches at once, one holds the lock; the other finds it held.
TEST(InstanceGate, TwoLaunchesAtOnceMakeOneCopy) {
  Folder dir;
  for (int round = 0; round < 20; ++round) {
    const auto state = dir.path / std::to_string(round);
    std::atomic<int> first{0}, running{0};
    std::latch claimed(2);
    auto launch = [&] {
      InstanceGate gate(state);
      const auto claim = gate.claim();
      (claim == InstanceGate::Claim::first ? first : running)++;
      claimed.arrive_and_wait();  // both hold their claims at once, however late a thread starts
    };
    std::thread a(launch), b(launch);
    a.join();
    b.join();
    EXPECT_EQ(first, 1) << round;
    EXPECT_EQ(running, 1) << round;
  }
}

// A folder of another user, or one others may change, is refused before any lock or socket.
TEST(InstanceGate, AFolderThatIsNotThisUsersOwnIsRefused) {
  Folder dir;
  const auto open = dir.path / "open";
  fs::create_directories(open);
  ::chmod(open.c_str(), 0777);
  InstanceGate loose(open);
  // A loosened folder of this user's own is made owner-only again, and is then fine.
  EXPECT_EQ(loose.claim(), InstanceGate::Claim::first) << loose.error();
  EXPECT_EQ(fs::status(open).permissions() & fs::perms::all, fs::perms::owner_all);
  if (::geteuid() != 0) GTEST_SKIP() << "another user's folder needs root to make";
  const auto theirs = dir.path / "theirs";
  fs::create_directories(theirs);
  ASSERT_EQ(::chown(theirs.c_str(), kNobody, kNobody), 0);
  InstanceGate gate(theirs);
  EXPECT_EQ(gate.claim(), InstanceGate::Claim::notOurs);
  EXPECT_EQ(gate.error(), "the folder " + theirs.string() + " belongs to another user (uid 65534)");
  EXPECT_EQ(gate.handOver({"--link", "secret"}), InstanceGate::Outcome::notOurs);
  EXPECT_FALSE(fs::exists(theirs / "instance.lock"));
}

// A listener of another user gets nothing: neither when it owns the socket nor when it listens on
// one of this user's. Its process counts what reached it.
TEST(InstanceGate, ALaunchSendsNothingToAnotherUsersListener) {
  if (::geteuid() != 0) GTEST_SKIP() << "another user's process needs root to start";
  for (const bool socketOurs : {false, true}) {
    Folder dir;
    const auto state = dir.path / "state";
    InstanceGate made(state);
    ASSERT_EQ(made.claim(), InstanceGate::Claim::first);  // the folder, made as this user's
    const auto socket = state / "instance.socket";
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, socket.c_str(), sizeof a.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    if (!socketOurs) {
      ASSERT_EQ(::chown(socket.c_str(), kNobody, kNobody), 0);
    }
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
      if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(100);
      if (::listen(fd, 4) != 0) ::_exit(102);  // the listener's credentials are the other user's
      (void)!::write(ready[1], "r", 1);
      // Whatever comes within two seconds.
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 2000) <= 0) ::_exit(0);
      const int c = ::accept(fd, nullptr, nullptr);
      char buffer[256];
      pollfd q{c, POLLIN, 0};
      ::_exit(::poll(&q, 1, 1000) > 0 && ::recv(c, buffer, sizeof buffer, 0) > 0 ? 1 : 0);
    }
    char r;
    ASSERT_EQ(::read(ready[0], &r, 1), 1);
    EXPECT_EQ(made.handOver({"--link", "vuzorud://pair?secret=s"}), InstanceGate::Outcome::notOurs) << socketOurs;
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the other user's listener got bytes: " << status;
    ::close(fd);
    ::close(ready[0]);
    ::close(ready[1]);
  }
}

// Another user who reaches the socket (a folder and socket loosened by hand) drives nothing.
TEST(InstanceGate, ALaunchOfAnotherUserIsNotTaken) {
  if (::geteuid() != 0) GTEST_SKIP() << "another user's process needs root to start";
  Folder dir;
  RunningCopy copy(dir.path);
  ::chmod(dir.path.c_str(), 0755);
  ::chmod(copy.gate.socketPath().c_str(), 0777);
  const auto socket = copy.gate.socketPath();
  const int answered = asNobody([&] {
    return sendRaw(socket, std::string("--link\0vuzorud://pair?x\0", 24)).empty() ? 0 : 1;
  });
  EXPECT_EQ(answered, 0);
  // The gate is still there for this user.
  InstanceGate later(dir.path);
  EXPECT_EQ(later.handOver({}), InstanceGate::Outcome::taken);
  ASSERT_TRUE(spinUntil([&] { return copy.taken.size() == 1; }));
  EXPECT_EQ(copy.taken[0], Strings{});
}
