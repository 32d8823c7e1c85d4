#pragma once
// Plain points, vectors, sizes and rectangles in points (y grows downward on
// screens, as the caller's coordinates say; nothing here assumes an orientation).
#include <cmath>

namespace zuzoze {

struct Vector {
  double dx = 0;
  double dy = 0;
  double length() const { return std::hypot(dx, dy); }
  Vector operator+(Vector o) const { return {dx + o.dx, dy + o.dy}; }
  Vector operator*(double k) const { return {dx * k, dy * k}; }
  Vector operator/(double k) const { return {dx / k, dy / k}; }
  bool operator==(const Vector&) const = default;
};

struct Point {
  double x = 0;
  double y = 0;
  Vector operator-(Point o) const { return {x - o.x, y - o.y}; }
  Point operator+(Vector v) const { return {x + v.dx, y + v.dy}; }
  bool operator==(const Point&) const = default;
};

struct Size {
  double width = 0;
  double height = 0;
  bool operator==(const Size&) const = default;
};

struct Rect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;

  double minX() const { return x; }
  double minY() const { return y; }
  double maxX() const { return x + width; }
  double maxY() const { return y + height; }
  double midX() const { return x + width / 2; }
  double midY() const { return y + height / 2; }
  // Half-open, so a point on the edge shared by two screens belongs to one.
  bool contains(Point p) const { return p.x >= minX() && p.x < maxX() && p.y >= minY() && p.y < maxY(); }
  bool operator==(const Rect&) const = default;
};

}  // namespace zuzoze
