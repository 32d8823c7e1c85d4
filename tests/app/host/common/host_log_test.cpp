#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QThread>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <sys/stat.h>
#include <thread>

#include "app/QueuedWork.h"
#include "app/host/common/HostLog.h"

using namespace vzhost;
namespace fs = std::filesystem;

namespace {
std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct TempDir {
  fs::path path = fs::temp_directory_path() / ("vz-hostlog-" + std::to_string(::getpid()));
  TempDir() { fs::create_directories(path); }
  ~TempDir() { fs::remove_all(path); }
};
}  // namespace

TEST(HostLog, FileIsTruncatedOwnerOnlyAndHoldsWholeLines) {
  TempDir dir;
  auto file = dir.path / "host.log";
  { std::ofstream(file) << "old content\n"; }
  ::chmod(file.c_str(), 0644);
  HostLog::shared().openFile(file.string());
  EXPECT_EQ(slurp(file), "");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  HostLog::shared().log("encoder: one %s %n");
  // A peer's text cannot start a line of its own: breaks are indented, controls shown as \xNN.
  HostLog::shared().log("two\n12:00:00.000 forged\r\x1b");
  auto text = slurp(file);
  EXPECT_TRUE(std::regex_match(
      text, std::regex(R"(\d\d:\d\d:\d\d\.\d\d\d encoder: one %s %n\n\d\d:\d\d:\d\d\.\d\d\d two\n    12:00:00\.000 forged\\x0d\\x1b\n)")))
      << text;

  // Missing folder: no file; logging still works and the old file gets nothing more.
  HostLog::shared().openFile((dir.path / "missing" / "x.log").string());
  HostLog::shared().log("after");
  EXPECT_EQ(slurp(file), text);
  EXPECT_FALSE(fs::exists(dir.path / "missing"));
}

// Anything but a regular file of this user's is left as it is, with the reason; a FIFO without a
// reader does not hold up the open.
TEST(HostLog, RefusesWhatIsNoRegularFileWithTheReason) {
  TempDir dir;
  auto target = dir.path / "target";
  { std::ofstream(target) << "keep\n"; }
  fs::create_symlink(target, dir.path / "link.log");
  ASSERT_EQ(::mkfifo((dir.path / "fifo.log").c_str(), 0600), 0);
  const struct {
    fs::path path;
    std::string why;
  } cases[] = {
      {dir.path / "link.log", "is a symbolic link"},
      {dir.path / "fifo.log", "is not a regular file"},
      {dir.path, "is not a regular file"},
      {dir.path / "none" / "y", "cannot be opened (No such file or directory)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HostLog::shared().openFile(c.path.string()), c.why) << c.path;
    HostLog::shared().log("x");
  }
  EXPECT_EQ(slurp(target), "keep\n");
  EXPECT_EQ(HostLog::shared().openFile(target.string()), "");
  HostLog::shared().openFile((dir.path / "none" / "y").string());
}

TEST(HostLog, OnLineRunsOnTheMainThreadInOrder) {
  std::vector<std::string> lines;
  bool mainThread = true;
  HostLog::shared().setOnLine([&](const std::string& line) {
    mainThread = mainThread && QThread::currentThread() == QCoreApplication::instance()->thread();
    lines.push_back(line);
  });
  std::thread([] {
    HostLog::shared().log("a");
    HostLog::shared().log("b");
  }).join();
  QCoreApplication::processEvents();
  HostLog::shared().setOnLine(nullptr);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(mainThread);
  EXPECT_EQ(lines[0].substr(12), " a");
  EXPECT_EQ(lines[1].substr(12), " b");
}

TEST(QueuedWork, RunsOnTheApplicationsThreadInOrderAndIsDroppedWithoutOne) {
  std::vector<int> ran;
  bool mainThread = true;
  auto* app = QCoreApplication::instance();
  std::thread([&] {
    for (int i = 1; i <= 3; ++i)
      vzapp::queueOnAppThread(app, [&, i] {
        mainThread = mainThread && QThread::currentThread() == app->thread();
        ran.push_back(i);
      });
    // As at the end of the process, once the application is gone.
    vzapp::queueOnAppThread(nullptr, [&] { ran.push_back(0); });
  }).join();
  QCoreApplication::processEvents();
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
  EXPECT_TRUE(mainThread);
}
