#pragma once
// Screen geometry in the bottom-up space the stow panel and the edge push are
// worked out in (origin at the bottom-left of the first screen, y growing
// upwards), and the one place where it meets Qt's top-down global coordinates.
//
// Threads: main thread (reads QGuiApplication's screens).
#include <QPoint>
#include <QRect>
#include <vector>

#include "kit/input/CornerSnap.h"
#include "kit/input/Geometry.h"

class QScreen;

namespace vzclient::ScreenSpace {

// The height that flips: the bottom edge of the first screen in Qt's space.
double flipLine();

zuzoze::Rect fromQt(const QRect& r);
zuzoze::Point fromQt(QPointF p);
QRect toQt(const zuzoze::Rect& r);
QPoint toQt(zuzoze::Point p);

// Every screen, frame and visible area, bottom-up.
std::vector<zuzoze::CornerSnap::Screen> screens();
// The screen of a Qt screen object, bottom-up.
zuzoze::CornerSnap::Screen screen(const QScreen& s);

}  // namespace vzclient::ScreenSpace
