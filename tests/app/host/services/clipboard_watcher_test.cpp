// The clipboard watcher's rules on an in-memory clipboard, then both ways through xclip on Xvfb.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>

#include "tests/app/host/XServer.h"
#include "app/host/services/ClipboardWatcher.h"
#include "tests/support/FakeClipboard.h"
#include "tests/support/TestDesktop.h"

using namespace vzhost;
using Sent = std::vector<std::string>;

namespace {

struct Watched {
  std::shared_ptr<platform::FakeClipboard> clipboard = std::make_shared<platform::FakeClipboard>();
  std::unique_ptr<ClipboardWatcher> watcher;
  Sent sent;
  Watched() {
    clipboard->copy("there before");
    watcher = std::make_unique<ClipboardWatcher>(clipboard);
    watcher->start([this](const zuzoze::ClipboardContent& c) { sent.push_back(c.text); });
  }
};

}  // namespace

TEST(ClipboardWatcher, SendsNewTextButNothingPrivateAndNothingFromBefore) {
  Watched w;
  w.watcher->poll();
  EXPECT_TRUE(w.sent.empty());
  EXPECT_EQ(w.clipboard->reads(), 0);  // an unchanged clipboard costs one count read

  for (const auto& type : ClipboardWatcher::privateTypes()) {
    w.clipboard->copy("hunter2", {"UTF8_STRING", type});
    w.watcher->poll();
  }
  w.clipboard->copy(std::nullopt, {"image/png"});  // not text
  w.watcher->poll();
  w.clipboard->copy("plain");
  w.watcher->poll();
  w.watcher->poll();
  EXPECT_EQ(w.sent, (Sent{"plain"}));

  // Exactly the limit is sent, one byte more is not.
  w.clipboard->copy(std::string(zuzoze::ClipboardContent::maxTextBytes, 'a'));
  w.watcher->poll();
  w.clipboard->copy(std::string(zuzoze::ClipboardContent::maxTextBytes + 1, 'b'));
  w.watcher->poll();
  ASSERT_EQ(w.sent.size(), 2u);
  EXPECT_EQ(w.sent[1].size(), zuzoze::ClipboardContent::maxTextBytes);
}

TEST(ClipboardWatcher, TheClientsTextIsNotEchoedUntilTheUserCopiesSomethingElse) {
  Watched w;
  w.watcher->receive({"from the client"});
  EXPECT_EQ(w.clipboard->text(), "from the client");
  w.watcher->poll();
  w.clipboard->copy("from the client");  // copied again on the host: still the client's own
  w.watcher->poll();
  EXPECT_TRUE(w.sent.empty());

  w.clipboard->copy("mine");
  w.watcher->poll();
  w.clipboard->copy("from the client");  // forgotten: now it is the host user's
  w.watcher->poll();
  EXPECT_EQ(w.sent, (Sent{"mine", "from the client"}));

  // Over the limit: nothing written.
  w.watcher->receive({std::string(zuzoze::ClipboardContent::maxTextBytes + 1, 'c')});
  EXPECT_EQ(w.clipboard->text(), "from the client");
}

TEST(ClipboardWatcherX11, TextTravelsBothWaysThroughTheXClipboard) {
  vztest::hostx::XServer x("640x480x24");
  if (!x.ready()) GTEST_SKIP() << "Xvfb unavailable";
  auto clipboard = platform::makeDesktop(x.name())->clipboard(nullptr);
  ASSERT_TRUE(clipboard);
  ClipboardWatcher watcher(clipboard);
  Sent sent;
  watcher.start([&](const zuzoze::ClipboardContent& c) { sent.push_back(c.text); });
  auto runUntil = [&](auto done) {
    QElapsedTimer t;
    t.start();
    while (!done() && t.elapsed() < 5000) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    return done();
  };

  x.run("printf 'copied on the host' | xclip -selection clipboard -i >/dev/null");
  ASSERT_TRUE(runUntil([&] { return !sent.empty(); }));
  EXPECT_EQ(sent, (Sent{"copied on the host"}));

  watcher.receive({"sent by the client \xE2\x9C\x93"});
  EXPECT_EQ(x.run("xclip -selection clipboard -o"), "sent by the client \xE2\x9C\x93");
  x.run("printf secret | xclip -selection clipboard -t x-kde-passwordManagerHint -i >/dev/null");
  x.run("printf 'and back' | xclip -selection clipboard -i >/dev/null");
  ASSERT_TRUE(runUntil([&] { return sent.size() == 2; }));
  EXPECT_EQ(sent[1], "and back");  // neither the echo nor the password
}
