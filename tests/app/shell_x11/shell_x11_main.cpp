// GoogleTest entry for the shell's real-window tests: its own Xvfb with openbox and a tray
// host (trayer), and Qt's xcb platform.
#include <gtest/gtest.h>

#include <QApplication>
#include <QSystemTrayIcon>
#include <QThread>
#include <cstdlib>
#include <cstring>

#include "tests/app/shell_x11/ShellX11.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  for (int i = 1; i < argc; ++i)
    if (std::strstr(argv[i], "gtest_list_tests")) return RUN_ALL_TESTS();  // listing needs no display
  vztest::XServer x("1280x800x24", true);
  if (!x.ready()) {
    std::fprintf(stderr, "no Xvfb\n");
    return 1;
  }
  vztest::shellDisplay = &x;
  const pid_t tray = vztest::spawn({"trayer", "--edge", "top", "--align", "right", "--widthtype", "pixel", "--width",
                                    "120", "--height", "24", "--SetDockType", "true", "--transparent", "false"});
  setenv("QT_QPA_PLATFORM", "xcb", 1);
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  setenv("QT_NO_DBUS", "1", 1);
  int status = 1;
  {
    QApplication app(argc, argv);
    for (int i = 0; i < 100 && !QSystemTrayIcon::isSystemTrayAvailable(); ++i) QThread::msleep(50);
    status = RUN_ALL_TESTS();
  }
  if (tray > 0) {
    kill(tray, SIGTERM);
    waitpid(tray, nullptr, 0);
  }
  return status;
}
