// A host whose X display holds two monitors side by side (800 by 600 each, the left one the
// primary), sharing that display over the project's rendezvous service and approving every
// pairing: `host->link` pairs with it.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "tests/e2e/HostLink.h"
#include "tests/service/ServiceProcess.h"

namespace vztest {

struct TwoMonitorHost {
  XServer x{1600, 600};
  ServiceProcess service;
  std::unique_ptr<HostProcess> host;

  TwoMonitorHost() {
    if (!x.ready()) return;
    run({"xrandr", "--setmonitor", "LEFT", "800/200x600/150+0+0", "screen"}, {{"DISPLAY", x.name()}});
    run({"xrandr", "--setmonitor", "RIGHT", "800/200x600/150+800+0", "none"}, {{"DISPLAY", x.name()}});
    host = std::make_unique<HostProcess>(x.name(), std::vector<std::string>{"--source", "display",
                                                                            "--auto-approve-pairing"},
                                         std::vector<std::pair<std::string, std::string>>{}, service.base_url());
  }
  // Its pairing link is out, or what went wrong.
  ::testing::AssertionResult ready() const {
    if (!host) return ::testing::AssertionFailure() << "no Xvfb";
    if (!host->link.starts_with("vuzorud://pair?")) return ::testing::AssertionFailure() << (*host)->text();
    return ::testing::AssertionSuccess();
  }
};

}  // namespace vztest
