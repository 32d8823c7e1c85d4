#include "app/client/ui/ScreenSpace.h"

#include <QGuiApplication>
#include <QScreen>
#include <cmath>

namespace vzclient::ScreenSpace {

double flipLine() {
  auto list = QGuiApplication::screens();
  if (list.isEmpty()) return 0;
  auto g = list.first()->geometry();
  return g.y() + g.height();
}

zuzoze::Rect fromQt(const QRect& r) {
  const double h = flipLine();
  return {double(r.x()), h - (r.y() + r.height()), double(r.width()), double(r.height())};
}

zuzoze::Point fromQt(QPointF p) { return {p.x(), flipLine() - p.y()}; }

QRect toQt(const zuzoze::Rect& r) {
  const double h = flipLine();
  return QRect(int(std::lround(r.x)), int(std::lround(h - r.y - r.height)), int(std::lround(r.width)),
               int(std::lround(r.height)));
}

QPoint toQt(zuzoze::Point p) { return QPoint(int(std::lround(p.x)), int(std::lround(flipLine() - p.y))); }

zuzoze::CornerSnap::Screen screen(const QScreen& s) { return {fromQt(s.geometry()), fromQt(s.availableGeometry())}; }

std::vector<zuzoze::CornerSnap::Screen> screens() {
  std::vector<zuzoze::CornerSnap::Screen> out;
  for (auto* s : QGuiApplication::screens()) out.push_back(screen(*s));
  return out;
}

}  // namespace vzclient::ScreenSpace
