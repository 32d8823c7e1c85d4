// The uinput tablet: refused with a reason where the kernel offers no uinput, a listed input
// device where it does.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "platform/linux/desktops/Desktops.h"

TEST(PenTablet, UinputTabletOrTheReasonWhyNot) {
  std::string why;
  auto tablet = platform::desktops::makeX11({}, "test")->penTablet(&why);
  if (!tablet) {
    EXPECT_EQ(why.rfind("/dev/uinput", 0), 0u) << why;
    if (access("/dev/uinput", W_OK) != 0) GTEST_SKIP() << "no writable /dev/uinput here: " << why;
    FAIL() << "a writable /dev/uinput refused the tablet: " << why;
  }
  std::ifstream devices("/proc/bus/input/devices");
  std::stringstream all;
  all << devices.rdbuf();
  EXPECT_NE(all.str().find("vuzorud pen"), std::string::npos);
  platform::PenReport r{true, false, true, false, 10, 10, 0.5, 0, 0, 0};
  tablet->post(r);
  r.inRange = false;
  tablet->post(r);
}
