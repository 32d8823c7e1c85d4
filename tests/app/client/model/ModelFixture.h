#pragma once
// A client model over a scripted client link and a state folder, with a manual
// clock; the test decides what each connect answers.
#include <QTemporaryDir>
#include <cmath>
#include <deque>
#include <variant>

#include "app/client/model/PlimModel.h"
#include "kit/link/FakeLinkSession.h"
#include "kit/link/LinkError.h"
#include "tests/app/client/session/SessionFixture.h"

namespace vztest {

using namespace zuzoze;
using namespace vzclient;


// Answers each connect with the next scripted result and notes when it was asked.
class ScriptedLink : public ClientLink {
 public:
  explicit ScriptedLink(std::shared_ptr<ManualClock> clock) : clock_(std::move(clock)) {}
  std::string pairCode(const std::string&) override { return "123456"; }
  Async<SavedHost> pair(const std::string&) override { return Async<SavedHost>::failed(LinkError::pairingDenied()); }
  Async<std::shared_ptr<LinkSession>> connect(const SavedHost&) override {
    asked.push_back(clock_->now());
    if (results.empty()) return Async<std::shared_ptr<LinkSession>>::failed(LinkError::hostOffline());
    auto r = results.front();
    results.pop_front();
    if (auto* e = std::get_if<LinkError>(&r)) return Async<std::shared_ptr<LinkSession>>::failed(*e);
    return Async<std::shared_ptr<LinkSession>>::ready(std::get<std::shared_ptr<FakeLinkSession>>(r));
  }
  std::deque<std::variant<std::shared_ptr<FakeLinkSession>, LinkError>> results;
  std::vector<PlimClock::TimePoint> asked;

 private:
  std::shared_ptr<ManualClock> clock_;
};

class ModelTest : public testing::Test {
 protected:
  ModelTest() {
    UserDefaults::useFile(dir.path() + "/client.conf");
    store()->paired(saved());
  }
  ~ModelTest() override {
    model.reset();
    UserDefaults::useFile({});
  }
  std::unique_ptr<PlimStore> store() { return std::make_unique<PlimStore>(dir.path().toStdString() + "/state", nullptr); }
  static SavedHost saved() {
    SavedHost h;
    h.id = "host-1";
    h.name = "Studio";
    h.address = "127.0.0.1:1";
    return h;
  }
  void make(PlimOptions options = {}) {
    PlimModel::Services s;
    s.link = link;
    s.store = store();
    s.session.clock = clock;
    s.session.makeSound = vztest::SessionFixture::quietSound;
    s.session.holdsWakeLock = false;
    s.wake.sendPacket = [this](Bytes, std::string target) { packets.push_back(target); };
    s.wake.ask = [this](std::string, std::string) {
      ++asks;
      return Async<bool>::ready(false);
    };
    model = std::make_unique<PlimModel>(options, std::move(s));
  }
  // Lets the link's answers reach the main thread.
  void settle() {
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
  }
  // Steps the clock in small steps, handling what each step starts.
  void advance(double seconds) {
    for (double t = 0; t < seconds - 1e-9; t += 0.05) {
      clock->advance(0.05);
      settle();
    }
  }
  // The host's welcome with `features` and a list of `displays` (display 2 without a height),
  // delivered on `fake`; waits until the model's session has taken the list.
  void welcomeWithDisplays(FakeLinkSession& fake, std::vector<std::string> features, int displays,
                           std::uint32_t current = 1) {
    StreamDescription s;
    s.codec = "hevc", s.width = 1920, s.height = 1080;
    fake.deliver(LinkEvent::control(
        ControlMessage::welcome(HostWelcome(1, "Studio", s, "inject", std::move(features), "macos")).encoded()));
    DisplayList list;
    for (int i = 1; i <= displays; ++i)
      list.displays.push_back({std::uint32_t(i), "D" + std::to_string(i), 0, 0, 1600, i == 2 ? 0.0 : 1000, i == 1});
    list.current = current;
    fake.deliver(LinkEvent::control(ControlMessage::displays(list).encoded()));
    ASSERT_TRUE(pumpUntil([&] { return model->session() && model->session()->displays().list().has_value(); }));
  }
  std::vector<double> askedAfter(PlimClock::TimePoint origin) {
    std::vector<double> out;
    for (auto t : link->asked) out.push_back(std::round(std::chrono::duration<double>(t - origin).count() * 100) / 100);
    return out;
  }

  QTemporaryDir dir;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<ScriptedLink> link = std::make_shared<ScriptedLink>(clock);
  std::unique_ptr<PlimModel> model;
  std::vector<std::string> packets;
  int asks = 0;
};


}  // namespace vztest
