// GoogleTest entry for the client's OpenGL and real-window tests: its own Xvfb with
// openbox, and Qt's xcb platform (OpenGL widgets need a real X server).
#include <gtest/gtest.h>

#include <QApplication>

#include "tests/app/client_gl/GLFixture.h"

int main(int argc, char** argv) {
  return vztest::mainOnOwnXServer(argc, argv, [&](vztest::XServer& x) {
    vztest::glDisplay = &x;
    QApplication app(argc, argv);
    return RUN_ALL_TESTS();
  });
}
