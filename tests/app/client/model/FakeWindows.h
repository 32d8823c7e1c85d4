#pragma once
// Stand-ins for the windows around the client model: an extra-display window,
// the stow controller and a session view, each noting what was asked of it.
#include <string>
#include <vector>

#include "app/client/model/PlimModel.h"
#include "app/client/model/ViewHooks.h"

namespace vztest {

using namespace vzclient;
using zuzoze::ClientLink;

struct FakeExtra : ExtraDisplayControl {
  FakeExtra(std::uint32_t id, std::string name) : id_(id), name_(std::move(name)) {}
  std::uint32_t displayID() const override { return id_; }
  const std::string& name() const override { return name_; }
  std::shared_ptr<PlimSession> session() const override { return nullptr; }
  SessionViewControl* view() const override { return shownView; }
  bool isKeyWindow() const override { return key; }
  void open(const PlimHost&, const std::string& host, std::shared_ptr<ClientLink>, double a, bool s, int p) override {
    hostName = host, aspect = a, stowed = s, place = p;
  }
  void close() override { ++closes; }
  void orderOut() override { hidden = true; }
  void orderFront() override { hidden = false; }
  void closeWindow() override { onClosed(*this, std::nullopt, false); }
  std::uint32_t id_;
  std::string name_, hostName;
  double aspect = 0;
  bool stowed = false, hidden = false;
  int place = -1, closes = 0;
  bool key = false;
  vzclient::SessionViewControl* shownView = nullptr;
};

struct FakeStow : StowControl {
  bool hasWindow() const override { return window; }
  bool isStowed() const override { return stowed; }
  void stow(PlimModel&) override { stowed = true; }
  void unstow(bool show) override {
    stowed = false;
    shown.push_back(show);
  }
  void testClose() override { actions.push_back("close"); }
  void testResume() override { actions.push_back("resume"); }
  void testDrag(double dx, double dy, double s) override {
    actions.push_back("drag " + std::to_string(int(dx)) + "," + std::to_string(int(dy)) + " " + std::to_string(s));
  }
  std::vector<std::string> actions;
  bool window = true, stowed = false;
  std::vector<bool> shown;
};

struct FakeView : SessionViewControl {
  void leave() override {}
  void perform(zuzoze::PlimCommand command) override { commands.push_back(command); }
  void setCaptured(bool on, bool) override { isCaptured = on; }
  bool captured() const override { return isCaptured; }
  std::vector<zuzoze::PlimCommand> commands;
  bool isCaptured = false;
};

}  // namespace vztest
