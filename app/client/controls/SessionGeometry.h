#pragma once
// The session view's geometry, free of widgets: where the host's picture sits
// in the view (letter-boxed), the viewport the view reports, where the host's
// cursor is drawn, and the edge push between host displays. View coordinates
// grow downwards (as the view's); screen rectangles for the edge push are in
// the bottom-up screen space of ScreenSpace.h.
#include <cstdint>
#include <map>
#include <optional>

#include "kit/input/Datagram.h"
#include "kit/input/Geometry.h"
#include "kit/input/ViewZoom.h"
#include "kit/protocol/ControlMessage.h"

namespace vzclient::SessionGeometry {

// The picture's shape: the whole display's for a region stream, else the
// stream's own; none without a stream or with an empty one.
std::optional<double> streamAspect(const std::optional<zuzoze::StreamDescription>& stream);

// The letter-box rectangle of the picture in a view of `bounds`: the whole
// display's shape for a region stream, else the stream's, else the decoded size's.
zuzoze::Rect videoRect(const std::optional<zuzoze::StreamDescription>& stream, std::pair<double, double> videoSize,
                       zuzoze::Size bounds);

// Pixels rounded and made even, the scale, "fullscreen" or "window".
zuzoze::Viewport viewport(zuzoze::Size bounds, double scale, bool fullscreen);

// A view point as a host pointer position, and the unclamped fractions.
zuzoze::Point fractions(zuzoze::Point p, const zuzoze::Rect& videoRect);
zuzoze::NormalizedPoint normalized(zuzoze::Point p, const zuzoze::Rect& videoRect);

struct CursorInputs {
  bool cardShown = false;
  bool menuOpen = false;
  bool captured = false;
  bool mouseInside = false;
  std::optional<zuzoze::Point> lastMouse;
  struct Host {
    zuzoze::NormalizedPoint point;
    bool visible = false;
    std::uint32_t shapeID = 0;
    bool inPicture = false;
  };
  std::optional<Host> host;
  std::map<std::uint32_t, zuzoze::CursorShape> shapes;  // the known cursor shapes
  zuzoze::Rect videoRect;
  zuzoze::ViewZoom zoom;
  double desktopWidth = 0;  // the stream's, else the decoded picture's width
};

struct CursorPlacement {
  std::uint32_t shapeID = 0;
  zuzoze::Rect frame;
};

// Where the host cursor layer goes, or nothing when it is hidden.
std::optional<CursorPlacement> cursor(const CursorInputs& in);

// The push past a screen edge (dx, dy each -1, 0 or 1), from the pointer's
// motion, its place on the screen `m`, the screen's frame `screen` (both bottom-up),
// the view point `p` and the picture rectangle `r` (view coordinates).
std::optional<std::pair<int, int>> pushPastEdge(double deltaX, double deltaY, zuzoze::Point m,
                                                const zuzoze::Rect& screen, zuzoze::Point p, const zuzoze::Rect& r);

// Where the local pointer lands after the host moved to the display past a push.
zuzoze::Point afterPush(std::pair<int, int> push, std::optional<zuzoze::Point> lastMouse, const zuzoze::Rect& r);

}  // namespace vzclient::SessionGeometry
