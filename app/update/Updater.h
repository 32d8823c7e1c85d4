#pragma once
// The application's side of self-update. Once started, a loop on the main thread wakes
// every 60 seconds (on a clock that counts through sleep), checks the feed when the last
// check is 21,600 seconds old or more, publishes the offer, and installs it by itself
// when nobody uses the application; the user can install at once. Installing replaces
// the bundle beside the running copy, starts the new copy and quits through the shell.
//
// Threads: everything but the static bundle operations runs on the main thread; the
// feed's network work and the bundle replacement run on a worker thread, and only the
// proceed test hops back to the main thread, right before the swap.
#include <QObject>
#include <chrono>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/update/UpdateClock.h"
#include "app/update/UpdaterShell.h"
#include "kit/update/UpdateFeed.h"

namespace vzupdate {

// Base64 of the Ed25519 key that signs release bundles, built into this copy; no
// setting or environment variable replaces it.
extern const char* const publisherKey;

// What a test may put in place of the application's own.
struct UpdaterOptions {
  std::string publisherKey = vzupdate::publisherKey;  // tests sign with a key of their own
  std::optional<std::filesystem::path> bundle;         // the running copy; the main bundle when absent
  std::string platform = zuzoze::UpdateFeed::platformKey();
  std::shared_ptr<UpdateClock> clock;                  // the system's clocks when absent
};

class Updater : public QObject {
  Q_OBJECT

 public:
  // A refusal of the bundle replacement, with its user-facing text.
  class Failure : public std::exception {
   public:
    explicit Failure(std::string description) : description_(std::move(description)) {}
    const std::string& description() const { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

   private:
    std::string description_;
  };
  // The proceed test said no right before the swap.
  struct Postponed : std::exception {
    const char* what() const noexcept override { return "postponed"; }
  };

  using Options = UpdaterOptions;

  explicit Updater(UpdaterShell* shell, Options options = {}, QObject* parent = nullptr);
  ~Updater() override;

  // The application's one updater; the shell attaches itself before `start()`.
  static Updater& shared();
  void setShell(UpdaterShell* shell) { shell_ = shell; }

  // Starts the loop once; later calls do nothing.
  void start();
  // Installs the current offer. With `whenIdle` the swap happens only if the application
  // is still idle right before it; without, regardless (the user's install action).
  // `done` runs on the main thread when the attempt has ended.
  void install(bool whenIdle, std::function<void()> done = {});

  const std::optional<zuzoze::UpdateOffer>& offer() const { return offer_; }
  bool installing() const { return installing_; }
  const std::optional<std::string>& problem() const { return problem_; }

  // The version line of the running copy for the status views and menus.
  std::string versionLine() const;
  // The version line of the copy in `bundle`; without one, the version this copy was built as.
  static std::string versionLine(const std::optional<std::filesystem::path>& bundle,
                                 std::optional<std::string_view> channelSetting);

  // Downloads the offer, unpacks it beside the running copy `bundle`, checks that it is
  // one bundle of this application, of the offered build, signed with `publisherKey`;
  // asks `proceed` (any thread may call it) and swaps it in, keeping the previous copy
  // in the returned work folder. Throws Failure, Postponed, the feed's errors, or
  // std::filesystem::filesystem_error. Blocking: call it off the main thread.
  static std::filesystem::path replaceBundle(const zuzoze::UpdateOffer& offer, const zuzoze::UpdateFeed& feed,
                                             const std::function<bool()>& proceed,
                                             const std::filesystem::path& bundle, std::string_view publisherKey);
  // Nothing when the bundle `update` carries a valid signature by `publisherKey`.
  static void checkSignature(const std::filesystem::path& update, std::string_view publisherKey);

  // How the new copy is started: /bin/sh waits for `pid` to end, removes the work
  // folder, sends its output where this process's went, and execs the bundle's
  // executable with `arguments`; the environment gets VUZORUD_RELAUNCH=quiet when the
  // client window is not to be shown, and loses it otherwise.
  struct RelaunchPlan {
    std::string program;
    std::vector<std::string> arguments;
    std::vector<std::string> environment;
  };
  struct RelaunchContext {
    int pid = 0;
    std::vector<std::string> arguments;      // this process's, without its own name
    std::optional<std::string> stdoutPath;   // only when output goes to a regular file
    std::optional<std::string> stderrPath;
    std::vector<std::string> environment;    // "NAME=value"
    static RelaunchContext current();
  };
  static RelaunchPlan relaunchPlan(const std::filesystem::path& workFolder, bool showWindow,
                                   const std::filesystem::path& bundle, const RelaunchContext& context);
  // Starts the plan for this process and returns at once; throws std::system_error.
  static void relaunch(const std::filesystem::path& workFolder, bool showWindow, const std::filesystem::path& bundle);

 signals:
  void offerChanged();
  void installingChanged();
  void problemChanged();

 private:
  void loopPass();
  void loopWait();
  void check(std::function<void()> done);
  void afterCheck(std::function<void()> done);
  std::optional<zuzoze::UpdateFeed> feed() const;
  bool idle() const;
  std::optional<std::filesystem::path> bundlePath() const;
  void log(const std::string& line);
  void setOffer(std::optional<zuzoze::UpdateOffer> offer);
  void setInstalling(bool installing);
  void setProblem(std::optional<std::string> problem);
  // Runs `work` on a worker thread and `then` with its outcome on the main thread
  // (dropped when this updater is gone by then).
  void offMain(std::function<void()> work, std::function<void()> then);

  UpdaterShell* shell_;
  Options options_;
  std::shared_ptr<UpdateClock> clock_;
  std::optional<zuzoze::UpdateOffer> offer_;
  bool installing_ = false;
  std::optional<std::string> problem_;
  bool started_ = false;
  std::optional<std::chrono::system_clock::time_point> lastCheck_;  // the loop's alone
};

}  // namespace vzupdate
