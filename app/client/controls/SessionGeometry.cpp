#include "app/client/controls/SessionGeometry.h"

#include <algorithm>
#include <cmath>

namespace vzclient::SessionGeometry {

using namespace zuzoze;

std::optional<double> streamAspect(const std::optional<StreamDescription>& stream) {
  if (!stream) return std::nullopt;
  if (stream->region && stream->desktopWidth > 0 && stream->desktopHeight > 0)
    return stream->desktopWidth / stream->desktopHeight;
  if (stream->width >= 1 && stream->height >= 1)
    return static_cast<double>(stream->width) / static_cast<double>(stream->height);
  return std::nullopt;
}

Rect videoRect(const std::optional<StreamDescription>& stream, std::pair<double, double> videoSize, Size bounds) {
  double a = 0;
  if (auto shape = streamAspect(stream)) a = *shape;
  else if (videoSize.second > 0) a = videoSize.first / videoSize.second;
  const double W = bounds.width, H = bounds.height;
  if (!(a > 0) || !(W > 0) || !(H > 0)) return {0, 0, W, H};
  const double h = std::min(H, W / a);
  const double w = a * h;
  return {(W - w) / 2, (H - h) / 2, w, h};
}

Viewport viewport(Size bounds, double scale, bool fullscreen) {
  auto even = [](double v) { return static_cast<std::int64_t>(std::llround(v)) & ~std::int64_t{1}; };
  return Viewport{even(scale * bounds.width), even(scale * bounds.height), scale, fullscreen ? "fullscreen" : "window"};
}

Point fractions(Point p, const Rect& r) {
  const double w = r.width <= 1 ? 1 : r.width;
  const double h = r.height <= 1 ? 1 : r.height;
  return {(p.x - r.minX()) / w, (p.y - r.minY()) / h};
}

NormalizedPoint normalized(Point p, const Rect& r) {
  auto f = fractions(p, r);
  return NormalizedPoint::fromFractions(std::clamp(f.x, 0.0, 1.0), std::clamp(f.y, 0.0, 1.0));
}

std::optional<CursorPlacement> cursor(const CursorInputs& in) {
  if (in.cardShown || in.menuOpen) return std::nullopt;
  if (in.host && in.host->inPicture) return std::nullopt;
  const CursorShape* shape = nullptr;
  if (in.host) {
    auto it = in.shapes.find(in.host->shapeID);
    if (it != in.shapes.end()) shape = &it->second;
  }
  if (!shape && !in.shapes.empty()) shape = &in.shapes.begin()->second;
  if (!shape) return std::nullopt;
  const Rect& R = in.videoRect;
  Point at;
  if (in.captured) {
    if (!in.host || !in.host->visible) return std::nullopt;
    auto placed = in.zoom.place({in.host->point.x / 65535.0, in.host->point.y / 65535.0, 0, 0}, R);
    at = {placed.x, placed.y};
  } else {
    if (!in.mouseInside || !in.lastMouse) return std::nullopt;
    at = *in.lastMouse;
  }
  if (!R.contains(at)) return std::nullopt;
  double f = R.width * in.zoom.scale;
  if (in.desktopWidth > 1) f /= in.desktopWidth;
  f = std::max(f, 0.75);
  return CursorPlacement{shape->id, {at.x - shape->hotX * f, at.y - shape->hotY * f, shape->width * f, shape->height * f}};
}

std::optional<std::pair<int, int>> pushPastEdge(double deltaX, double deltaY, Point m, const Rect& S, Point p,
                                                const Rect& R) {
  const Rect grown{S.x - 1, S.y - 1, S.width + 2, S.height + 2};
  if (!(m.x >= grown.minX() && m.x <= grown.maxX() && m.y >= grown.minY() && m.y <= grown.maxY())) return std::nullopt;
  int dx = 0, dy = 0;
  if (deltaX < 0 && m.x <= S.minX() + 1 && p.x <= R.minX() + 1) dx = -1;
  else if (deltaX > 0 && m.x >= S.maxX() - 2 && p.x >= R.maxX() - 2) dx = 1;
  // The screen is bottom-up, the view top-down: moving up is a negative deltaY and a larger m.y.
  if (deltaY < 0 && m.y >= S.maxY() - 2 && p.y <= R.minY() + 1) dy = -1;
  else if (deltaY > 0 && m.y <= S.minY() + 1 && p.y >= R.maxY() - 2) dy = 1;
  if (dx == 0 && dy == 0) return std::nullopt;
  return std::pair{dx, dy};
}

Point afterPush(std::pair<int, int> push, std::optional<Point> lastMouse, const Rect& R) {
  const double ix = std::min(R.width / 4, 40.0), iy = std::min(R.height / 4, 40.0);
  const double cx = std::clamp(lastMouse ? lastMouse->x : R.midX(), R.minX() + 1, R.maxX() - 2);
  const double cy = std::clamp(lastMouse ? lastMouse->y : R.midY(), R.minY() + 1, R.maxY() - 2);
  const double x = push.first < 0 ? R.maxX() - ix : push.first > 0 ? R.minX() + ix : cx;
  const double y = push.second < 0 ? R.maxY() - iy : push.second > 0 ? R.minY() + iy : cy;
  return {x, y};
}

}  // namespace vzclient::SessionGeometry
