#include "app/update/Updater.h"

#include <QCoreApplication>
#include <QPointer>
#include <future>
#include <thread>

#include "app/QueuedWork.h"
#include "kit/link/LinkError.h"

#ifndef VZ_PUBLISHER_KEY
#error "the build defines VZ_PUBLISHER_KEY"
#endif

namespace vzupdate {

using zuzoze::UpdateFeed;
using zuzoze::UpdateOffer;

const char* const publisherKey = VZ_PUBLISHER_KEY;

namespace {
constexpr std::chrono::seconds kLoopPeriod{60};

std::optional<std::string> environment(const char* name) {
  if (!qEnvironmentVariableIsSet(name)) return std::nullopt;
  return qEnvironmentVariable(name).toStdString();
}

}  // namespace

Updater::Updater(UpdaterShell* shell, Options options, QObject* parent)
    : QObject(parent), shell_(shell), options_(std::move(options)) {
  clock_ = options_.clock ? options_.clock : systemUpdateClock();
}

Updater::~Updater() = default;

Updater& Updater::shared() {
  static Updater* updater = new Updater(nullptr);  // lives as long as the process
  return *updater;
}

void Updater::start() {
  if (started_) return;
  started_ = true;
  QMetaObject::invokeMethod(this, [this] { loopPass(); }, Qt::QueuedConnection);
}

// One pass: a check when one is due, then the wait, then an install when idle.
void Updater::loopPass() {
  const auto now = clock_->now();
  if (UpdateFeed::checkDue(lastCheck_, now)) {
    lastCheck_ = now;
    check([this] { loopWait(); });
  } else {
    loopWait();
  }
}

void Updater::loopWait() {
  clock_->wait(kLoopPeriod, [this] {
    if (offer_ && !problem_ && idle()) {
      install(true, [this] { loopPass(); });
    } else {
      loopPass();
    }
  });
}

void Updater::check(std::function<void()> done) {
  if (installing_) return done();
  const auto feed = this->feed();
  if (!feed) return done();
  const auto bundle = bundlePath();
  const auto build = bundle ? UpdateFeed::currentBuild(zuzoze::AppBundle::readInfo(*bundle).value_or(zuzoze::BundleInfo{}))
                            : std::nullopt;
  if (!build) return done();
  auto result = std::make_shared<std::optional<UpdateOffer>>();
  auto error = std::make_shared<std::exception_ptr>();
  offMain(
      [feed = *feed, platform = options_.platform, build = *build, result, error] {
        try {
          *result = feed.check(platform, build);
        } catch (...) {
          *error = std::current_exception();
        }
      },
      [this, result, error, build = *build, done = std::move(done)]() mutable {
        if (*error) {
          log("update: check failed: " + zuzoze::errorText(*error));
        } else if (*result != offer_) {
          setOffer(*result);
          setProblem(std::nullopt);
          if (offer_)
            log("update: " + offer_->version + " (build " + std::to_string(offer_->build) + ") is available; this is build " +
                std::to_string(build));
        }
        afterCheck(std::move(done));
      });
}

void Updater::afterCheck(std::function<void()> done) {
  if (offer_ && !problem_ && idle()) return install(true, std::move(done));
  done();
}

std::optional<UpdateFeed> Updater::feed() const {
  std::optional<std::string> service = environment("VUZORUD_UPDATE_URL");
  if (!service) {
    if (!shell_) return std::nullopt;
    service = shell_->serviceURL();
    if (*service == shell_->defaultServiceURL()) service = UpdateFeed::defaultService;
  }
  const std::string key = environment("VUZORUD_UPDATE_KEY").value_or(UpdateFeed::releasePublicKey);
  std::optional<std::string> channel = environment("VUZORUD_UPDATE_CHANNEL");
  if (!channel && shell_) channel = shell_->channelSetting();
  return UpdateFeed::make(*service, key, channel);
}

bool Updater::idle() const {
  if (!shell_) return false;
  const IdleFacts f = shell_->idleFacts();
  return !f.hostSession && f.linkSessionCount == 0 && !f.pairRequests && !f.pairingWindow && !f.clientWindowOpen &&
         !f.sessionStowed;
}

std::optional<std::filesystem::path> Updater::bundlePath() const {
  return options_.bundle ? options_.bundle : zuzoze::AppBundle::mainPath();
}

std::string Updater::versionLine() const {
  return versionLine(bundlePath(), shell_ ? shell_->channelSetting() : std::nullopt);
}

std::string Updater::versionLine(const std::optional<std::filesystem::path>& bundle,
                                 std::optional<std::string_view> channelSetting) {
  auto info = bundle ? zuzoze::AppBundle::readInfo(*bundle).value_or(zuzoze::BundleInfo{}) : zuzoze::BundleInfo{};
  // A copy from the build tree or a system package has no bundle: it shows the version it was built as.
  if (!info.version) info.version = VZ_VERSION;
  if (!info.build && *VZ_BUILD) info.build = VZ_BUILD;
  return UpdateFeed::versionLine(info, channelSetting);
}

void Updater::install(bool whenIdle, std::function<void()> done) {
  if (!done) done = [] {};
  if (!offer_) return done();
  const auto feed = this->feed();
  if (!feed) return done();
  if (installing_) return done();
  setInstalling(true);
  setProblem(std::nullopt);
  const UpdateOffer offer = *offer_;
  log("update: installing " + offer.version + " (build " + std::to_string(offer.build) + ")");
  const bool showWindow = shell_ && shell_->idleFacts().clientWindowOpen;
  const auto bundle = bundlePath();

  QPointer<Updater> self(this);
  // Asked on the worker thread right before the swap; answered on the main thread.
  auto proceed = [self, whenIdle] {
    if (!whenIdle) return true;
    // The worker waits for the answer; no answer (the application gone first) is no.
    auto answer = std::make_shared<std::promise<bool>>();
    auto answered = answer->get_future();
    vzapp::queueOnAppThread([answer, self] { answer->set_value(self && self->idle()); });
    try {
      return answered.get();
    } catch (const std::future_error&) {
      return false;
    }
  };
  auto work = std::make_shared<std::filesystem::path>();
  auto error = std::make_shared<std::exception_ptr>();
  offMain(
      [offer, feed = *feed, proceed, bundle, key = options_.publisherKey, work, error] {
        try {
          if (!bundle) throw Failure("This copy of Kuv Plim is not an app that can be updated.");
          *work = replaceBundle(offer, feed, proceed, *bundle, key);
        } catch (...) {
          *error = std::current_exception();
        }
      },
      [this, offer, work, error, showWindow, bundle, done = std::move(done)] {
        std::exception_ptr failed = *error;
        if (!failed) {
          log("update: installed; starting " + offer.version);
          try {
            relaunch(*work, showWindow, *bundle);
          } catch (...) {
            failed = std::current_exception();
          }
        }
        if (!failed) {
          if (shell_) shell_->quit();  // `installing` stays true: the application ends
          return done();
        }
        try {
          std::rethrow_exception(failed);
        } catch (const Postponed&) {
          setInstalling(false);
          log("update: something connected meanwhile; waiting");
        } catch (...) {
          const std::string text = zuzoze::errorText(failed);
          setProblem(text);
          setInstalling(false);
          log("update: not installed: " + text);
        }
        done();
      });
}

void Updater::offMain(std::function<void()> work, std::function<void()> then) {
  QPointer<Updater> self(this);
  std::thread([work = std::move(work), then = std::move(then), self]() mutable {
    work();
    vzapp::queueOnAppThread([self, then = std::move(then)] {
      if (self) then();
    });
  }).detach();
}

void Updater::log(const std::string& line) {
  if (shell_) shell_->log(line);
}

void Updater::setOffer(std::optional<UpdateOffer> offer) {
  if (offer == offer_) return;
  offer_ = std::move(offer);
  emit offerChanged();
}

void Updater::setInstalling(bool installing) {
  if (installing == installing_) return;
  installing_ = installing;
  emit installingChanged();
}

void Updater::setProblem(std::optional<std::string> problem) {
  if (problem == problem_) return;
  problem_ = std::move(problem);
  emit problemChanged();
}

}  // namespace vzupdate
