#pragma once
// A recording stand-in for MonitorBlanking: the areas asked to be blank, and the answer.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/MonitorBlanking.h"

namespace platform {

class FakeMonitorBlanking final : public MonitorBlanking {
 public:
  struct State {
    std::vector<Area> blank;  // what is blank now
    bool refuses = false;     // cover() fails
    bool changed = false;     // what the next pump() answers
  };
  explicit FakeMonitorBlanking(std::shared_ptr<State> state) : s_(std::move(state)) {}
  ~FakeMonitorBlanking() override { uncover(); }

  int cover(const std::vector<Area>& areas, std::string* why) override {
    if (s_->refuses) {
      if (why) *why = "refused";
      return -1;
    }
    s_->blank = areas;
    return static_cast<int>(areas.size());
  }
  void uncover() override { s_->blank.clear(); }
  int restoredAtOpen() const override { return 0; }
  std::vector<std::string> takeNotes() override { return {}; }
  int fd() const override { return -1; }
  bool pump() override { return std::exchange(s_->changed, false); }

 private:
  std::shared_ptr<State> s_;
};

}  // namespace platform
