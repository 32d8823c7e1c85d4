// What the host says it asks of whom, in its log and its status window, for the session's kind
// (screen alone or with input) on each desktop: the grant of each is played by a settable fake that
// answers as that desktop's does.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/host/grant/HostGrant.h"
#include "tests/support/FakeDesktop.h"
#include "tests/support/FakeScreenPermission.h"
#include "tests/app/host/XServerGrant.h"
#include "tests/app/host/LogLines.h"

using namespace vzhost;
using State = platform::ScreenPermission::State;

namespace {

struct GrantingDesktop {
  const char* name;
  bool revocable, offersInput;
  // Whether its dialog comes for a session with input, and for the screen alone.
  bool dialogWithInput, dialogScreenAlone;
};
const GrantingDesktop gnomeGrant{"GNOME", true, true, true, true};
const GrantingDesktop kdeGrant{"KDE", true, true, false, true};
const GrantingDesktop swayGrant{"wlroots", true, false, false, false};
const GrantingDesktop x11Grant{"the X server", false, true, false, false};

std::shared_ptr<platform::FakeScreenPermission> grantOf(const GrantingDesktop& d, InputMode mode) {
  platform::FakeScreenPermission::Settings s;
  s.state = d.revocable ? State::closed : State::running;
  s.revocable = d.revocable;
  s.offersInput = d.offersInput;
  s.injects = false;
  // As the desktop answers for what the input mode asks of it.
  s.asksTheUser = mode != InputMode::dryRun && d.offersInput ? d.dialogWithInput : d.dialogScreenAlone;
  s.desktopName = d.name;
  if (!d.revocable) s.words = vztest::xServerWords();
  return std::make_shared<platform::FakeScreenPermission>(s);
}

}  // namespace

TEST(HostGrant, SaysWhatIsAskedOfWhomForTheSessionsKindOnEachDesktop) {
  struct Case {
    const GrantingDesktop& desktop;
    InputMode mode;
    const char* asking;  // the line logged when the host asks
    const char* granted;  // the line logged once the desktop shares (the input it asked granted)
    const char* inputRow;  // the status window's input row once it shares
  };
  const std::vector<Case> cases{
      {gnomeGrant, InputMode::inject,
       "permissions: asking the desktop to share the screen and allow remote interaction (GNOME's sharing dialog)",
       "permissions: the desktop shares 1 monitor(s) and takes remote input", "Allowed by GNOME with the screen"},
      {gnomeGrant, InputMode::dryRun, "permissions: asking the desktop to share the screen (GNOME's sharing dialog)",
       "permissions: the desktop shares 1 monitor(s); no remote input was asked for (--input dry-run)",
       "Not asked for (--input dry-run): input is logged, not posted"},
      {kdeGrant, InputMode::inject,
       "permissions: asking the desktop to share the screen and allow remote interaction; KDE shares without asking; "
       "end it from the desktop or here",
       "permissions: the desktop shares 1 monitor(s) and takes remote input", "Allowed by KDE with the screen"},
      {kdeGrant, InputMode::dryRun, "permissions: asking the desktop to share the screen (KDE's sharing dialog)",
       "permissions: the desktop shares 1 monitor(s); no remote input was asked for (--input dry-run)",
       "Not asked for (--input dry-run): input is logged, not posted"},
      {swayGrant, InputMode::inject,
       "permissions: asking the desktop to share the screen; wlroots shares without asking; end it from the desktop or "
       "here",
       "permissions: the desktop shares 1 monitor(s); this desktop takes no remote input",
       "This desktop's portal takes no remote input: the screen is shared view-only"},
      {x11Grant, InputMode::inject, "permissions: sharing the screen needs an X display this program can open (DISPLAY and its authority)",
       nullptr, "Posted through the X server's XTEST extension; nothing is asked on X11"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.desktop.name) + ", input " + rawValue(c.mode));
    vztest::LogLines log;
    HostOptions options;
    options.inputMode = c.mode;
    auto fake = grantOf(c.desktop, c.mode);
    HostGrant grant(std::make_shared<platform::FakeDesktop>(fake), options);
    grant.refresh();
    grant.ask(HostGrant::Permission::screen);
    EXPECT_EQ(log.count(c.asking), 1) << ::testing::PrintToString(log.all());
    EXPECT_EQ(fake->opened(), c.desktop.revocable ? 1 : 0) << "the X server is asked nothing";

    fake->set([&](auto& s) {
      s.state = State::running;
      s.injects = c.mode != InputMode::dryRun && c.desktop.offersInput;
    });
    EXPECT_TRUE(grant.refresh());
    if (c.granted) {
      EXPECT_EQ(log.count(c.granted), 1) << ::testing::PrintToString(log.all());
    }
    EXPECT_EQ(log.count("remote interaction was not allowed", true), 0) << "nothing refused what was not asked";
    const auto rows = grant.rows();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[1].detail, c.inputRow);
    // A view-only desktop lacks input for good: the status window keeps saying so.
    const bool inputThere = c.mode == InputMode::dryRun || c.desktop.offersInput;
    EXPECT_TRUE(rows[0].granted);
    EXPECT_EQ(rows[1].granted, inputThere);
    EXPECT_EQ(grant.missing(), !inputThere);
    EXPECT_EQ(grant.stoppable(), c.desktop.revocable);
  }
}

// On X11 nothing is asked of anyone: the status window says so, and names what is missing in the
// X server's terms when the display does not open or has no XTEST, never a grant that was given.
TEST(HostGrant, OnX11TheStatusSaysNothingIsAsked) {
  HostOptions options;
  auto fake = grantOf(x11Grant, InputMode::inject);
  fake->set([](auto& s) { s.injects = true; });
  HostGrant grant(std::make_shared<platform::FakeDesktop>(fake), options);
  grant.refresh();
  using Row = HostGrant::Row;
  using P = HostGrant::Permission;
  EXPECT_EQ(grant.rows(), (std::vector<Row>{{"Screen sharing", "The X display opens; nothing is asked on X11", true, P::screen},
                                           {"Remote input", "Posted through the X server's XTEST extension; nothing is asked on X11", true, P::input}}));
  EXPECT_FALSE(grant.note());
  EXPECT_FALSE(grant.stoppable() || grant.askable());

  fake->set([](auto& s) {
    s.state = State::failed;
    s.injects = s.offersInput = false;
  });
  grant.refresh();
  EXPECT_EQ(grant.rows(), (std::vector<Row>{
                              {"Screen sharing", "Needs an X display this program can open (DISPLAY and its authority)", false, P::screen},
                              {"Remote input", "Needs the X display's XTEST extension", false, P::input}}));
  EXPECT_TRUE(grant.missing());
  EXPECT_FALSE(grant.askable()) << "there is no dialog to put up";
}
