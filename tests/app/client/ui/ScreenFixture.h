#pragma once
// A client window showing a running session's screen, over a fake host link and
// the model's manual clock: the test plays the host, delivers its messages and
// reads what the controls sent.
#include <QApplication>
#include <QWidget>

#include "app/client/ui/ClientViews.h"
#include "app/client/ui/SessionScreen.h"
#include "app/client/ui/StowController.h"
#include "tests/app/client/model/ModelFixture.h"

namespace vztest {

class ScreenFixture : public ModelTest {
 protected:
  // Connects and delivers a welcome with the features and a 1920 x 1080 stream.
  void connectWith(std::vector<std::string> features, std::optional<std::string> platform = "macos") {
    fake = std::make_shared<FakeLinkSession>("Studio");
    link->results.push_back(fake);
    if (!model) make();
    model->connecting().connect(model->hosts().front());
    ASSERT_TRUE(pumpUntil([&] { return model->session() != nullptr; }));
    StreamDescription s;
    s.codec = "hevc", s.width = 1920, s.height = 1080, s.desktopWidth = 1920, s.desktopHeight = 1080;
    s.fps = 60, s.bitrate = 20000000;
    deliver(ControlMessage::welcome(HostWelcome(1, "Studio", s, "inject", std::move(features), platform)));
    ASSERT_TRUE(pumpUntil([&] { return model->session()->core().welcome().has_value(); }));
  }
  // Delivers a host message and waits until the session handled it.
  void deliver(const ControlMessage& m) {
    fake->deliver(LinkEvent::control(m.encoded()));
    WindowInfo marker;
    marker.id = ++markers;
    fake->deliver(LinkEvent::control(ControlMessage::windows({{marker}}).encoded()));
    ASSERT_TRUE(pumpUntil([&] {
      auto& s = model->session();
      return s && !s->displays().windows().empty() && s->displays().windows()[0].id == markers;
    }));
  }
  // Two displays side by side ("Left", the main one, and "Right"), or three with "Third" below.
  void deliverDisplays(std::uint32_t current, int count = 2) {
    DisplayList list{{DisplayInfo{1, "Left", 0, 0, 1920, 1080, true}, DisplayInfo{2, "Right", 1920, 0, 1280, 1024}},
                     current};
    if (count > 2) list.displays.push_back(DisplayInfo{3, "Third", 0, 1080, 1920, 1080});
    deliver(ControlMessage::displays(list));
  }
  // A window (1000 x 800 unless told) holding the client window's content.
  void openWindow(QSize size = {1000, 800}) {
    window = std::make_unique<QWidget>();
    window->setWindowTitle("Kuv Plim");
    content = new ClientWindowContent(*model, window.get());
    window->resize(size);
    content->resize(size);
    window->show();
    QApplication::setActiveWindow(window.get());
    ASSERT_TRUE(pumpUntil([&] { return window->isActiveWindow() && (!model->session() || screen()); }));
  }
  vzclient::SessionScreen* screen() const {
    return content ? qobject_cast<vzclient::SessionScreen*>(content->current()) : nullptr;
  }
  std::vector<ControlMessage> sentOf(ControlMessage::Kind kind) {
    std::vector<ControlMessage> out;
    for (auto& b : fake->sentControls())
      if (auto m = ControlMessage::decode(b); m.kind() == kind) out.push_back(m);
    return out;
  }
  std::size_t countOf(ControlMessage::Kind kind) { return sentOf(kind).size(); }
  void TearDown() override {
    if (vzclient::StowController::shared().isStowed()) vzclient::StowController::shared().unstow(false);
    window.reset();
  }

  std::shared_ptr<FakeLinkSession> fake;
  std::unique_ptr<QWidget> window;
  vzclient::ClientWindowContent* content = nullptr;
  std::uint64_t markers = 5000;
};

}  // namespace vztest
