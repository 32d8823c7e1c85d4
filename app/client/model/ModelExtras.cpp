#include "app/client/model/ModelExtras.h"

#include <algorithm>

#include "app/client/common/PlimLog.h"
#include "app/client/session/PlimSession.h"
#include "base/ThreadRole.h"
#include "kit/protocol/Feature.h"

namespace vzclient {

using namespace zuzoze;

ModelExtras::~ModelExtras() {
  *alive_ = false;
  QObject::disconnect(firstDisplays_);
}

void ModelExtras::watchFirstDisplays(const std::shared_ptr<PlimSession>& session) {
  VZ_MAIN_THREAD();
  QObject::disconnect(firstDisplays_);
  auto wanted = wanted_;
  std::weak_ptr<PlimSession> weak = session;
  firstDisplays_ = QObject::connect(session.get(), &PlimSession::changed, &context_, [this, weak, wanted] {
    auto s = weak.lock();
    if (!s || !s->displays().list()) return;
    QObject::disconnect(firstDisplays_);
    if (s != owner_.session()) return;
    std::vector<std::uint32_t> ids;
    if (owner_.everyOtherDisplay()) {
      for (auto& d : s->displays().list()->displays)
        if (d.id != s->displays().list()->current) ids.push_back(d.id);
    } else {
      ids = wanted;
    }
    if (ids.empty()) return;
    QMetaObject::invokeMethod(
        &context_, [this, ids] {
          for (auto id : ids) open(id);
        },
        Qt::QueuedConnection);
  });
}

bool ModelExtras::canShowMore() const {
  VZ_MAIN_THREAD();
  const auto& session = owner_.session();
  return session && session->core().hostHas(Feature::extraDisplays) && session->displays().list() &&
         session->displays().list()->displays.size() > 1;
}

bool ModelExtras::showsInOwnWindow(std::uint32_t display) const {
  VZ_MAIN_THREAD();
  for (auto& e : extras_)
    if (e->displayID() == display) return true;
  return false;
}

void ModelExtras::open(std::uint32_t d) {
  const auto& session = owner_.session();
  if (!session || !make) return;
  if (!session->core().hostHas(Feature::extraDisplays) || showsInOwnWindow(d)) return;
  if (!session->displays().list()) return;
  const DisplayInfo* display = nullptr;
  for (auto& info : session->displays().list()->displays)
    if (info.id == d) display = &info;
  if (!display) return;
  if (extras_.size() >= static_cast<std::size_t>(limit)) {
    session->setNotice("No more than " + std::to_string(limit) + " displays in windows of their own.");
    return;
  }
  auto extra = make(d, display->name);
  if (!extra) return;
  const double aspect = display->height > 0 ? display->width / display->height : 16.0 / 9.0;
  std::weak_ptr<bool> alive = alive_;
  extra->onClosed = [this, alive](ExtraDisplayControl& e, std::optional<std::string> message, bool lost) {
    if (auto a = alive.lock(); a && *a) closed(e, std::move(message), lost);
  };
  extras_.push_back(extra);
  if (std::find(wanted_.begin(), wanted_.end(), d) == wanted_.end()) wanted_.push_back(d);
  owner_.announce();
  extra->open(session->host(), session->hostName(), owner_.link(), aspect, owner_.stowed(),
              static_cast<int>(extras_.size()) - 1);
}

void ModelExtras::closed(ExtraDisplayControl& extra, std::optional<std::string> message, bool lost) {
  const auto id = extra.displayID();
  const auto name = extra.name();
  std::erase_if(extras_, [&](auto& e) { return e.get() == &extra; });
  owner_.announce();
  if (lost && retries_[id] < retriesLimit) {
    ++retries_[id];
    std::weak_ptr<PlimSession> main = owner_.session();
    owner_.later(2, [this, main, id] {
      auto s = main.lock();
      if (!s || s != owner_.session()) return;
      if (std::find(wanted_.begin(), wanted_.end(), id) == wanted_.end()) return;
      PlimLog::line("extra display " + std::to_string(id) + ": lost by itself; opening it again");
      open(id);
    });
    return;
  }
  std::erase(wanted_, id);
  if (message && owner_.session()) owner_.session()->setNotice("The window of " + name + " closed: " + *message);
}

void ModelExtras::toggle(std::uint32_t d) {
  VZ_MAIN_THREAD();
  auto it = std::find_if(extras_.begin(), extras_.end(), [&](auto& e) { return e->displayID() == d; });
  if (it == extras_.end()) return open(d);
  std::erase(wanted_, d);
  auto extra = *it;
  extras_.erase(it);
  owner_.announce();
  extra->close();
}

void ModelExtras::toggleAll() {
  VZ_MAIN_THREAD();
  const auto& session = owner_.session();
  if (!session || !session->displays().list()) return;
  if (!extras_.empty()) return closeAll(true);
  auto list = *session->displays().list();
  for (auto& d : list.displays)
    if (d.id != list.current) open(d.id);
}

void ModelExtras::closeAll(bool forget, const std::optional<std::string>& hostBye) {
  VZ_MAIN_THREAD();
  auto taken = std::exchange(extras_, {});
  if (!taken.empty()) owner_.announce();
  for (auto& e : taken) {
    if (auto session = e->session(); session && hostBye) session->endedByHost(*hostBye);
    e->close();
  }
  if (forget) {
    wanted_.clear();
    retries_.clear();
  }
}

}  // namespace vzclient
