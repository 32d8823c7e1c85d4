#pragma once
// The client's magnifier: which square part of the host display the session
// view shows enlarged. Positions on the display are fractions 0...1 of its
// width and height; view positions are in view points. Every operation that
// moves the view keeps the origin within 0...max(1 - span, 0).
#include <optional>

#include "kit/input/Geometry.h"
#include "kit/protocol/StreamRegion.h"

namespace zuzoze {

struct ViewZoom {
  double scale = 1;  // 1 (whole display) ... 8
  double x = 0;      // smallest x of the visible part
  double y = 0;      // smallest y of the visible part

  static constexpr double maximum = 8.0;
  // Margin, in spans, added around the visible part of a requested region.
  static constexpr double regionMargin = 0.25;

  ViewZoom() = default;
  ViewZoom(double scale, double x, double y) : scale(scale), x(x), y(y) {}
  // The zoom that shows `region` (the whole display for nothing or a region
  // that normalises to the whole display).
  explicit ViewZoom(const std::optional<StreamRegion>& region);

  bool magnified() const { return scale > 1.001; }
  double span() const { return 1 / scale; }
  Rect rect() const { return {x, y, span(), span()}; }
  // The picture detail level wanted at this zoom: 1, 1.5, 2, 3 or 4.
  double detail() const;

  // Magnifies by `factor` around a focus given in fractions of the view.
  ViewZoom pinched(double factor, double focusX, double focusY) const;
  ViewZoom centred(double cx, double cy) const;
  ViewZoom moved(double dx, double dy) const;
  bool shows(double px, double py) const;
  // Keeps a display point at least `margin` of the view inside the visible part.
  ViewZoom following(double px, double py, double margin) const;
  // Moves the view along with a point moving from `a` to `b`, then follows it.
  ViewZoom carried(Point a, Point b, double margin) const;

  // The region to ask the host to stream: 1.5 times the visible side, centred
  // on it and shifted inward at the edges; nothing when the whole display is wanted.
  std::optional<StreamRegion> regionToRequest() const;
  // Whether a streamed region (nothing: the whole display) serves this zoom.
  bool served(const std::optional<StreamRegion>& region) const;

  // A display-fraction rectangle in view coordinates, and back for points.
  Rect place(const Rect& r, const Rect& bounds) const;
  std::optional<Point> displayPoint(Point p, const Rect& bounds) const;

  bool operator==(const ViewZoom&) const = default;

 private:
  double clampOrigin(double v) const;
};

}  // namespace zuzoze
