#pragma once
// A recording stand-in for CoverWindows: the covers that exist, where, and whether shown.
#include <map>

#include "platform/CoverWindows.h"

namespace platform {

class FakeCoverWindows final : public CoverWindows {
 public:
  struct Cover {
    int x = 0, y = 0, width = 0, height = 0;
    bool shown = false;
  };
  struct State {
    std::map<std::uint32_t, Cover> covers;
    std::uint32_t next = 100;
    bool changed = false;  // what the next pump() answers
  };
  explicit FakeCoverWindows(std::shared_ptr<State> state) : s_(std::move(state)) {}

  std::uint32_t create(int x, int y, int w, int h) override {
    const auto id = s_->next++;
    s_->covers[id] = {x, y, w, h, false};
    return id;
  }
  void move(std::uint32_t id, int x, int y, int w, int h) override {
    if (auto it = s_->covers.find(id); it != s_->covers.end()) it->second = {x, y, w, h, it->second.shown};
  }
  void show(std::uint32_t id) override {
    if (auto it = s_->covers.find(id); it != s_->covers.end()) it->second.shown = true;
  }
  void close(std::uint32_t id) override { s_->covers.erase(id); }
  int fd() const override { return -1; }
  bool pump() override { return std::exchange(s_->changed, false); }

 private:
  std::shared_ptr<State> s_;
};

}  // namespace platform
