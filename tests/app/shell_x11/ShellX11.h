#pragma once
// Shared by the shell's real-window tests: the test's X server, window queries and screenshots.
#include <QCoreApplication>
#include <QGuiApplication>
#include <QImage>
#include <QScreen>
#include <QThread>
#include <chrono>
#include <filesystem>
#include <functional>
#include <set>
#include <string>

#include "tests/app/host/XServer.h"

namespace vztest {

inline XServer* shellDisplay = nullptr;

// Runs the event loop until `done` holds or `ms` have passed.
inline bool pumpFor(const std::function<bool()>& done, int ms = 10000) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QThread::msleep(10);
  }
  return true;
}

inline std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// The name of the window that has the keyboard focus.
inline std::string focusedWindowName() { return trimmed(shellDisplay->run("xdotool getwindowfocus getwindowname")); }

// Saves what the screen shows in `area` as build/screenshots/<name>.png and returns it.
inline QImage screenshot(const QRect& area, const std::string& name) {
  QImage picture = QGuiApplication::primaryScreen()->grabWindow(0, area.x(), area.y(), area.width(), area.height()).toImage();
  const auto folder = std::filesystem::path(VZ_SCREENSHOTS);
  std::filesystem::create_directories(folder);
  picture.save(QString::fromStdString((folder / (name + ".png")).string()));
  return picture;
}

// How many distinct colours a picture has (a blank one has one).
inline int colours(const QImage& picture) {
  std::set<QRgb> seen;
  for (int y = 0; y < picture.height(); y += 2)
    for (int x = 0; x < picture.width(); x += 2) seen.insert(picture.pixel(x, y));
  return int(seen.size());
}

}  // namespace vztest
