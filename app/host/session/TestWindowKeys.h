#pragma once
// With test displays, Command-Tab from the client brings the next fake window forward, as the
// window manager would on a real desktop, before the key goes on.
#include <functional>

#include "app/host/input/InputSink.h"

namespace vzhost {

class TestWindowKeys final : public InputSink {
 public:
  // `on` only with test displays; `next` brings the next fake window forward.
  TestWindowKeys(bool on, InputSink& sink, std::function<void()> next)
      : on_(on), sink_(sink), next_(std::move(next)) {}
  void handle(const HostInputEvent& event) override;

 private:
  const bool on_;
  InputSink& sink_;
  const std::function<void()> next_;
};

}  // namespace vzhost
