#pragma once
// Points, sizes and rectangles in 64-bit floating point, with the y axis
// pointing down (top is the smaller y). The named points and the radius are
// taken on the standardised rectangle (negative width or height counted as
// its absolute value); a rectangle built from a centre keeps its size as
// given. Pure functions.
#include <algorithm>

namespace kit::utilities {

struct Point {
  double x = 0.0;
  double y = 0.0;
  friend bool operator==(const Point&, const Point&) = default;
};

struct Size {
  double width = 0.0;
  double height = 0.0;
  friend bool operator==(const Size&, const Size&) = default;
};

struct Rect {
  Point origin;
  Size size;
  friend bool operator==(const Rect&, const Rect&) = default;
};

inline Point operator+(Point a, Point b) { return {a.x + b.x, a.y + b.y}; }
inline Point operator-(Point a, Point b) { return {a.x - b.x, a.y - b.y}; }

// The same rectangle with a non-negative width and height.
inline Rect standardized(Rect r) {
  if (r.size.width < 0) {
    r.origin.x += r.size.width;
    r.size.width = -r.size.width;
  }
  if (r.size.height < 0) {
    r.origin.y += r.size.height;
    r.size.height = -r.size.height;
  }
  return r;
}

inline Point center(Rect r) {
  r = standardized(r);
  return {r.origin.x + r.size.width * 0.5, r.origin.y + r.size.height * 0.5};
}
// Middle of the edge with the smaller y.
inline Point top(Rect r) {
  r = standardized(r);
  return {r.origin.x + r.size.width * 0.5, r.origin.y};
}
// Middle of the edge with the larger y.
inline Point bottom(Rect r) {
  r = standardized(r);
  return {r.origin.x + r.size.width * 0.5, r.origin.y + r.size.height};
}
inline double inscribedCircleRadius(Rect r) {
  r = standardized(r);
  return std::min(r.size.width, r.size.height) * 0.5;
}
inline Rect rectWithCenter(Point c, Size s) { return {{c.x - s.width * 0.5, c.y - s.height * 0.5}, s}; }

}  // namespace kit::utilities
