// A host whose X display holds two monitors side by side (800 by 600 each, the left one the
// primary), sharing that display over the project's rendezvous service and approving every
// pairing: `host->link` pairs with it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "tests/e2e/HostLink.h"
#include "tests/service/ServiceProcess.h"
#include "tests/support/Wait.h"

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
  // After `app` was asked to quit: it ends with status 0 within 5 s, and the host has heard a bye
  // from each of its `sessions`.
  void expectQuitWithByes(LineProcess& app, std::size_t sessions) {
    const auto asked = std::chrono::steady_clock::now();
    const auto status = app.wait(std::chrono::seconds(10));
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
    ASSERT_TRUE(status) << "still running 10 s after the quit\n" << app.text();
    EXPECT_EQ(*status, 0) << app.text();
    EXPECT_LT(took, 5.0) << app.text();
    const auto byes = [&] {
      return (*host)->count([](const std::string& l) { return l.find("session: client said bye (") != l.npos; });
    };
    waitUntil([&] { return byes() >= sessions; }, std::chrono::seconds(5));
    EXPECT_EQ(byes(), sessions) << (*host)->text();
  }
};

}  // namespace vztest
