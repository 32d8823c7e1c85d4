#include "app/client/model/ModelConnecting.h"

#include "app/QueuedWork.h"
#include "app/client/common/PlimLog.h"
#include "app/client/model/ModelCards.h"
#include "app/client/model/ModelExtras.h"
#include "app/client/session/PlimSession.h"
#include "base/ThreadRole.h"
#include "kit/link/ClientLink.h"
#include "kit/link/LinkCloseReason.h"
#include "kit/link/LinkError.h"
#include "kit/link/WakeOnLAN.h"

namespace vzclient {

using namespace zuzoze;

const ReconnectPolicy ModelConnecting::reconnectPolicy{{0.5, 1, 2, 4, 8}};

namespace {

std::optional<LinkError> linkError(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const LinkError& e) {
    return e;
  } catch (...) {
    return std::nullopt;
  }
}

bool asleep(std::exception_ptr error) {
  auto e = linkError(error);
  return e && (e->kind() == LinkError::Kind::hostOffline || e->kind() == LinkError::Kind::timedOut);
}

}  // namespace

ModelConnecting::~ModelConnecting() { *alive_ = false; }

// Runs `onMain(async)` on the main thread once the link's result is in, if the model still exists.
template <class T, class F>
void ModelConnecting::whenDone(Async<T> async, F onMain) {
  std::weak_ptr<bool> alive = alive_;
  async.onComplete([alive, onMain = std::move(onMain)](const Async<T>& done) {
    vzapp::queueOnAppThread([alive, onMain, done] {
      if (auto a = alive.lock(); a && *a) onMain(done);
    });
  });
}

std::shared_ptr<ModelConnecting::Task> ModelConnecting::begin() {
  task_ = std::make_shared<Task>();
  return task_;
}

void ModelConnecting::stop() {
  VZ_MAIN_THREAD();
  if (task_) task_->cancelled = true;
  task_.reset();
}

void ModelConnecting::pair(const std::string& link) {
  VZ_MAIN_THREAD();
  auto task = begin();
  whenDone(owner_.link()->pair(link), [this, task](const Async<SavedHost>& done) {
    if (auto error = done.error()) return fail(error, task);
    auto saved = done.get();
    owner_.store().paired(saved);
    owner_.refreshHosts();
    for (auto& h : owner_.hosts())
      if (h.saved.id == saved.id) {
        PlimLog::line("pairing: paired with " + h.displayName());
        open(h, task);
        return;
      }
  });
}

void ModelConnecting::connect(const PlimHost& host) {
  VZ_MAIN_THREAD();
  if (auto session = owner_.session()) {
    if (session->host().id() == host.id()) return owner_.resume();
    session->onEnded = nullptr;  // its late end must not move the screen
    session->close();
    owner_.leaveView();
    owner_.setSession(nullptr);
    owner_.extras().closeAll(true);
  }
  if (owner_.stowed()) owner_.resume();
  owner_.setScreen({ModelScreen::Kind::connecting, host.displayName()});
  owner_.setMessage(std::nullopt);
  open(host, begin());
}

void ModelConnecting::open(const PlimHost& host, std::shared_ptr<Task> task) {
  start(host, task, [this, host, task](std::exception_ptr error) {
    if (!error) return;
    if (asleep(error) && wakePlan(host)) return wake(host, error, task);
    fail(error, task);
  });
}

void ModelConnecting::start(const PlimHost& host, std::shared_ptr<Task> task, Done done) {
  whenDone(owner_.link()->connect(host.saved),
           [this, host, task, done](const Async<std::shared_ptr<LinkSession>>& result) {
             if (auto error = result.error()) return done(error);
             auto link = result.get();
             if (task->cancelled) {
               link->close();
               return done(nullptr);
             }
             auto session = owner_.makeSession(host, link);
             std::weak_ptr<PlimSession> weak = session;
             session->onEnded = [this, weak, host](const std::string& message, const std::string& reason) {
               ended(weak, host, message, reason);
             };
             session->onSettingsChanged = [this] {
               for (auto& extra : owner_.extras().list())
                 if (auto s = extra->session()) s->resendSettings();
             };
             owner_.setSession(session);
             owner_.setScreen({ModelScreen::Kind::session, {}});
             owner_.store().connected(host.id(), std::nullopt);
             owner_.refreshHosts();
             owner_.extras().watchFirstDisplays(session);
             session->start();
             done(nullptr);
           });
}

void ModelConnecting::fail(std::exception_ptr error, const std::shared_ptr<Task>& task) {
  if (task->cancelled) return;
  auto text = errorText(error);
  PlimLog::line("could not connect: " + text);
  owner_.setScreen({ModelScreen::Kind::start, {}});
  owner_.setMessage("Could not connect: " + text);
}

std::optional<WakePlan> ModelConnecting::wakePlan(const PlimHost& host) const {
  return WakePlan::make(host.saved.wake, host.saved.serviceURL, owner_.interfaces());
}

void ModelConnecting::wake(const PlimHost& host, std::exception_ptr error, std::shared_ptr<Task> task) {
  auto plan = wakePlan(host);
  if (!plan) return;
  owner_.setScreen({ModelScreen::Kind::waiting, host.displayName() + " is asleep or off. Waking it…"});
  std::string parts;
  if (plan->target) parts = "magic packets to " + *plan->target;
  if (plan->token) parts += (parts.empty() ? "" : ", ") + std::string("asking its wake key");
  PlimLog::line("wake: " + parts);
  wakeAttempt(host, task, 1, false, errorText(error));
}

void ModelConnecting::wakeAttempt(const PlimHost& host, std::shared_ptr<Task> task, int attempt, bool told,
                                  std::string lastError) {
  auto plan = wakePlan(host);
  const auto& policy = WakeOnLAN::retryPolicy;
  auto giveUp = [this, task](const std::string& text) {
    if (task->cancelled) return;
    owner_.setScreen({ModelScreen::Kind::start, {}});
    owner_.setMessage("Could not connect: " + text);
  };
  whenDone(plan->send(attempt, told, owner_.wakeSenders()), [=, this](const Async<bool>& sent) {
    bool toldNow = sent.error() ? told : sent.get();
    if (toldNow && !told) PlimLog::line("wake: its wake key was told");
    if (task->cancelled) return;
    if (attempt == 2 && !plan->target && !toldNow) {
      PlimLog::line("wake: no wake key is listening");
      return giveUp(lastError);
    }
    owner_.later(policy.delay(attempt).value_or(1), [=, this] {
      if (task->cancelled) return;
      start(host, task, [=, this](std::exception_ptr error) {
        if (!error) return;
        auto text = errorText(error);
        if (asleep(error) && attempt < policy.attempts()) return wakeAttempt(host, task, attempt + 1, toldNow, text);
        giveUp(text);
      });
    });
  });
}

void ModelConnecting::ended(const std::weak_ptr<PlimSession>& weak, const PlimHost& host, const std::string& message,
                            const std::string& reason) {
  auto session = weak.lock();
  if (!session || session != owner_.session()) return;
  if (linkCloseReasonFrom(reason) == LinkCloseReason::timedOut && !owner_.quitting()) reconnect(host);
  else endSession(message, reason == "bye" ? session->bye() : std::nullopt);
}

void ModelConnecting::reconnect(const PlimHost& host) {
  owner_.leaveView();
  owner_.extras().closeAll(false);
  owner_.setScreen({ModelScreen::Kind::waiting, "The connection to " + host.displayName() +
                                                          " was lost. Reconnecting (1 of " +
                                                          std::to_string(reconnectPolicy.attempts()) + ")…"});
  owner_.setSession(nullptr);
  owner_.announce();
  PlimLog::line("session: lost; reconnecting");
  reconnectAttempt(host, begin(), 1);
}

void ModelConnecting::reconnectAttempt(const PlimHost& host, std::shared_ptr<Task> task, int attempt) {
  const int attempts = reconnectPolicy.attempts();
  owner_.setScreen({ModelScreen::Kind::waiting, "The connection to " + host.displayName() +
                                                          " was lost. Reconnecting (" + std::to_string(attempt) +
                                                          " of " + std::to_string(attempts) + ")…"});
  owner_.later(reconnectPolicy.delay(attempt).value_or(1), [=, this] {
    if (task->cancelled) return;
    start(host, task, [=, this](std::exception_ptr error) {
      if (!error) {
        PlimLog::line("session: reconnected at attempt " + std::to_string(attempt));
        return;
      }
      auto e = linkError(error);
      if (e && e->kind() == LinkError::Kind::notPaired) {
        if (task->cancelled) return;
        owner_.setScreen({ModelScreen::Kind::start, {}});
        owner_.setMessage("This computer is no longer paired with " + host.displayName() + ": " + e->text());
        return;
      }
      if (attempt == attempts) {
        if (task->cancelled) return;
        owner_.setScreen({ModelScreen::Kind::start, {}});
        owner_.setMessage("Could not reconnect to " + host.displayName() + ". " + errorText(error));
        return;
      }
      reconnectAttempt(host, task, attempt + 1);
    });
  });
}

void ModelConnecting::endSession(const std::string& message, const std::optional<std::string>& hostBye) {
  owner_.leaveView();
  owner_.extras().closeAll(true, hostBye);
  owner_.setSession(nullptr);
  owner_.cards().setShowQuality(false);
  owner_.cards().setShowWindows(false);
  owner_.setScreen({ModelScreen::Kind::start, {}});
  owner_.setMessage(message);
  owner_.refreshHosts();
}

void ModelConnecting::cancel() {
  VZ_MAIN_THREAD();
  stop();
  owner_.setScreen({ModelScreen::Kind::start, {}});
}

}  // namespace vzclient
