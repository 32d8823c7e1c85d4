#pragma once
// Fixtures of the updater tests: bundles of builds N and N+1 signed by a test publisher,
// their archives, a feed that offers them, a fake shell and a manual clock.
#include <sys/stat.h>

#include <QCoreApplication>
#include <atomic>
#include <thread>
#include <nlohmann/json.hpp>

#include "app/update/BundleSignature.h"
#include "app/update/Updater.h"
#include "tests/support/UpdateFixtures.h"
#include "tests/support/Wait.h"

namespace vztest {

namespace fs = std::filesystem;

inline const std::string kIdentifier = "org.vuzorud.vuzorud";

// A test executable's line that notes how it was started in `launched`, two folders above it
// (beside its bundle): written whole and then renamed, so a test that sees the file reads all of it.
inline const std::string kNoteLaunch =
    "{ echo \"args:$*\"; echo \"relaunch:${VUZORUD_RELAUNCH-unset}\"; } > \"$(dirname \"$0\")/../../launched.part\" && "
    "mv \"$(dirname \"$0\")/../../launched.part\" \"$(dirname \"$0\")/../../launched\"\n";

// Runs the event loop until `done` holds or `ms` have passed.
inline bool pumpUntil(const std::function<bool()>& done, int ms = 10000) {
  return waitUntil(done, std::chrono::milliseconds(ms),
                   [] {
                     QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
                     std::this_thread::sleep_for(std::chrono::milliseconds(2));
                   });
}

// A bundle folder: information file, an executable and a library, signed by `publisher`
// unless it is null.
inline void makeBundle(const fs::path& dir, const std::string& build, const SigningKey* publisher,
                       const std::string& identifier = kIdentifier,
                       const std::string& executable = "#!/bin/sh\necho old copy\n") {
  nlohmann::json info = {{"identifier", identifier}, {"version", "1." + build}, {"build", build}};
  writeFile(dir / "bundle-info.json", info.dump());
  writeFile(dir / "bin/vuzorud", executable);
  fs::permissions(dir / "bin/vuzorud", fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec,
                  fs::perm_options::add);
  writeFile(dir / "lib/libvz.so.1.0", "library " + build);
  fs::create_symlink("libvz.so.1.0", dir / "lib/libvz.so.1");
  if (publisher) vzupdate::BundleSignature::sign(dir, publisher->sk);
}

// A gzip tar archive of the items of `folder` (their names at its top level).
inline std::string packTar(const fs::path& folder) {
  const fs::path out = folder.parent_path() / (folder.filename().string() + ".tar.gz");
  const std::string command = "tar -czf '" + out.string() + "' -C '" + folder.string() + "' .";
  if (std::system(command.c_str()) != 0) std::abort();
  return readFile(out);
}

// A loopback feed that signs what it publishes.
struct TestFeed {
  HttpFileServer server;
  SigningKey manifestKey;
  const std::string root = "/v1/updates/";

  // Offers `archive` as build `build` for this machine's platform.
  zuzoze::UpdateOffer publish(const std::string& archive, std::int64_t build, const std::string& file = "vz.tar.gz") {
    server.put(root + "files/" + file, archive);
    zuzoze::UpdateArtifact artifact{file, sha256Hex(archive), static_cast<std::int64_t>(archive.size())};
    nlohmann::json m = {{"format", 1},
                        {"version", "1." + std::to_string(build)},
                        {"build", build},
                        {"artifacts", {{zuzoze::UpdateFeed::platformKey(),
                                        {{"file", file}, {"sha256", artifact.sha256}, {"size", artifact.size}}}}}};
    const std::string text = m.dump();
    server.put(root + "manifest.json", text);
    server.put(root + "manifest.sig", manifestKey.sign(text));
    return {"1." + std::to_string(build), build, "", artifact};
  }
  zuzoze::UpdateFeed feed() const { return *zuzoze::UpdateFeed::make(server.url(), manifestKey.publicBase64(), std::nullopt); }
  std::size_t manifestFetches() const { return server.count(root + "manifest.json"); }
  std::size_t downloads(const std::string& file = "vz.tar.gz") const { return server.count(root + "files/" + file); }
};

// The application around the updater, as the tests set it.
class FakeShell : public vzupdate::UpdaterShell {
 public:
  std::string service;
  std::optional<std::string> channel;
  vzupdate::IdleFacts facts;
  std::atomic<bool> sessionArrives{false};  // set from a server thread: a host session starts
  std::vector<std::string> lines;
  int quits = 0;

  std::string serviceURL() const override { return service; }
  std::string defaultServiceURL() const override { return "https://default.example.invalid"; }
  std::optional<std::string> channelSetting() const override { return channel; }
  vzupdate::IdleFacts idleFacts() const override {
    auto f = facts;
    if (sessionArrives) f.hostSession = true;
    return f;
  }
  void log(const std::string& line) override { lines.push_back(line); }
  void quit() override { ++quits; }
  bool logged(const std::string& line) const { return std::count(lines.begin(), lines.end(), line) > 0; }
};

// Wall time set by the test; waits are held until the test fires them.
class ManualClock : public vzupdate::UpdateClock {
 public:
  std::chrono::system_clock::time_point time{std::chrono::hours(24 * 365 * 50)};
  std::chrono::seconds lastWait{0};

  std::chrono::system_clock::time_point now() const override { return time; }
  void wait(std::chrono::seconds duration, std::function<void()> done) override {
    lastWait = duration;
    pending_ = std::move(done);
  }
  bool waiting() const { return static_cast<bool>(pending_); }
  // Lets the pending wait end, after moving the wall clock by `step`.
  void fire(std::chrono::seconds step = std::chrono::seconds(60)) {
    time += step;
    std::exchange(pending_, nullptr)();
  }

 private:
  std::function<void()> pending_;
};

// Temporary files of the process go to a folder of the test's own.
class TempDirectory {
 public:
  TempDirectory() {
    fs::create_directories(tmp());
    setenv("TMPDIR", tmp().c_str(), 1);
  }
  ~TempDirectory() { unsetenv("TMPDIR"); }
  fs::path tmp() const { return folder.path() / "tmp"; }
  TempDir folder;
};

}  // namespace vztest
