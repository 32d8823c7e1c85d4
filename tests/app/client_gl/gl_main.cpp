// GoogleTest entry for the client's OpenGL and real-window tests: its own Xvfb with
// openbox, and Qt's xcb platform (OpenGL widgets need a real X server).
#include <gtest/gtest.h>

#include <QApplication>
#include <cstdlib>
#include <cstring>

#include "tests/app/client_gl/GLFixture.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  for (int i = 1; i < argc; ++i)
    if (std::strstr(argv[i], "gtest_list_tests")) return RUN_ALL_TESTS();  // listing needs no display
  vztest::XServer x("1280x800x24", true);
  if (!x.ready()) {
    std::fprintf(stderr, "no Xvfb\n");
    return 1;
  }
  vztest::glDisplay = &x;
  setenv("QT_QPA_PLATFORM", "xcb", 1);
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  setenv("QT_NO_DBUS", "1", 1);
  QApplication app(argc, argv);
  return RUN_ALL_TESTS();
}
