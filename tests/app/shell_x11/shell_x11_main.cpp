// GoogleTest entry for the shell's real-window tests: its own Xvfb with openbox and a tray
// host (trayer), and Qt's xcb platform.
#include <gtest/gtest.h>

#include <QApplication>
#include <QSystemTrayIcon>
#include <QThread>

#include "tests/app/shell_x11/ShellX11.h"

int main(int argc, char** argv) {
  return vztest::mainOnOwnXServer(argc, argv, [&](vztest::XServer& x) {
    vztest::shellDisplay = &x;
    const pid_t tray = vztest::spawn({"trayer", "--edge", "top", "--align", "right", "--widthtype", "pixel", "--width",
                                      "120", "--height", "24", "--SetDockType", "true", "--transparent", "false"});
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
  });
}
