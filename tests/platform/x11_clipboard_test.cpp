// The CLIPBOARD selection against xclip on a private Xvfb, both ways, large texts included.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "platform/Clipboard.h"
#include "tests/support/Peers.h"
#include "tests/support/TestDesktop.h"

namespace {

class X11Clipboard : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!x.ready()) GTEST_SKIP() << "Xvfb unavailable";
    clipboard = platform::makeDesktop(x.name())->clipboard(nullptr);
    ASSERT_TRUE(clipboard);
  }
  // xclip serves the selection from the background until another owner takes it.
  void copy(const std::string& text, const std::string& type = "UTF8_STRING") {
    const auto file = std::filesystem::temp_directory_path() / ("vz-clip-" + std::to_string(::getpid()));
    std::ofstream(file, std::ios::binary) << text;
    sh("xclip -selection clipboard -t " + type + " -i " + file.string() + " >/dev/null 2>&1");
    std::filesystem::remove(file);
  }
  std::string sh(const std::string& command) {
    return vztest::run({"sh", "-c", command}, {{"DISPLAY", x.name()}});
  }
  vztest::XServer x{640, 480};
  std::shared_ptr<platform::Clipboard> clipboard;
};

}  // namespace

TEST_F(X11Clipboard, ReadsWhatAnotherClientCopied) {
  const auto start = clipboard->changeCount();
  copy("hello w\xC3\xB6rld");
  ASSERT_TRUE(vztest::waitUntil([&] { return clipboard->changeCount() > start; }));
  const auto types = clipboard->types();
  EXPECT_NE(std::find(types.begin(), types.end(), "UTF8_STRING"), types.end());
  EXPECT_EQ(clipboard->text(), "hello w\xC3\xB6rld");

  // A password manager's mark is one of the types.
  const auto before = clipboard->changeCount();
  copy("secret", "x-kde-passwordManagerHint");
  ASSERT_TRUE(vztest::waitUntil([&] { return clipboard->changeCount() > before; }));
  const auto marked = clipboard->types();
  EXPECT_NE(std::find(marked.begin(), marked.end(), "x-kde-passwordManagerHint"), marked.end());

  // Large texts arrive whole, however the owner sends them.
  const std::string large(600000, 'q');
  copy(large);
  ASSERT_TRUE(vztest::waitUntil([&] { return clipboard->text() == large; }));
}

TEST_F(X11Clipboard, OffersItsTextToOtherClients) {
  const auto start = clipboard->changeCount();
  clipboard->setText("from the host \xE2\x9C\x93");
  EXPECT_EQ(clipboard->changeCount(), start + 1);  // counted at once, not when the server answers
  EXPECT_TRUE(vztest::waitUntil([&] { return sh("xclip -selection clipboard -o") == "from the host \xE2\x9C\x93"; }));
  EXPECT_EQ(clipboard->text(), "from the host \xE2\x9C\x93");
  EXPECT_EQ(clipboard->changeCount(), start + 1);  // our own taking is not counted twice

  const std::string limit(262144, 'z');
  clipboard->setText(limit);
  EXPECT_TRUE(vztest::waitUntil([&] { return sh("xclip -selection clipboard -o") == limit; }));

  // Another owner takes over.
  copy("theirs");
  EXPECT_TRUE(vztest::waitUntil([&] { return clipboard->changeCount() == start + 3; }));
  EXPECT_EQ(clipboard->text(), "theirs");
}

// The desktop object keeps the one clipboard it hands out: every caller of the object shares it,
// and text one of them set stays offered after that caller let go of it.
TEST_F(X11Clipboard, TheDesktopKeepsItsOneClipboard) {
  const auto desktop = platform::makeDesktop(x.name());
  auto first = desktop->clipboard(nullptr);
  ASSERT_TRUE(first);
  EXPECT_EQ(desktop->clipboard(nullptr), first);
  EXPECT_NE(platform::makeDesktop(x.name())->clipboard(nullptr), first) << "another object, another clipboard";
  first->setText("kept by the desktop");
  first.reset();
  EXPECT_TRUE(vztest::waitUntil([&] { return sh("xclip -selection clipboard -o") == "kept by the desktop"; }));
}
