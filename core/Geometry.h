#pragma once

// Plain geometry with the rules of the window server's rectangle functions: a rectangle is
// standardised (negative sizes flipped) before any query, the null rectangle is the result of
// an empty intersection or an over-inset, containment of a point is half-open.

#include <algorithm>
#include <cmath>
#include <limits>

namespace SwitcherCore {

struct Point {
    double x = 0;
    double y = 0;
    friend bool operator==(const Point&, const Point&) = default;
};

struct Size {
    double width = 0;
    double height = 0;
    friend bool operator==(const Size&, const Size&) = default;
};

struct Rect {
    Point origin;
    Size size;

    constexpr Rect() = default;
    constexpr Rect(Point o, Size s) : origin(o), size(s) {}
    constexpr Rect(double x, double y, double width, double height)
        : origin{x, y}, size{width, height} {}

    // The null rectangle: no position at all. Queries treat it as empty.
    static constexpr Rect null() {
        constexpr double inf = std::numeric_limits<double>::infinity();
        return Rect(inf, inf, 0, 0);
    }
    // The infinite rectangle: contains every point.
    static constexpr Rect infinite() {
        constexpr double big = std::numeric_limits<double>::max();
        return Rect(-big / 2, -big / 2, big, big);
    }

    bool isNull() const { return std::isinf(origin.x) && origin.x > 0 && std::isinf(origin.y) &&
                                 origin.y > 0; }
    bool isInfinite() const { return *this == infinite(); }
    // Null, or without area.
    bool isEmpty() const { return isNull() || size.width == 0 || size.height == 0; }

    // The same rectangle with non-negative width and height.
    Rect standardized() const {
        if (isNull()) {
            return *this;
        }
        Rect r = *this;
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

    double minX() const { return standardized().origin.x; }
    double minY() const { return standardized().origin.y; }
    double maxX() const { auto r = standardized(); return r.origin.x + r.size.width; }
    double maxY() const { auto r = standardized(); return r.origin.y + r.size.height; }
    double midX() const { auto r = standardized(); return r.origin.x + r.size.width / 2; }
    double midY() const { auto r = standardized(); return r.origin.y + r.size.height / 2; }
    double width() const { return std::abs(size.width); }
    double height() const { return std::abs(size.height); }

    // Half-open: the minimum edges belong to the rectangle, the maximum edges do not.
    bool contains(Point p) const {
        if (isEmpty()) {
            return false;
        }
        Rect r = standardized();
        return p.x >= r.origin.x && p.x < r.origin.x + r.size.width && p.y >= r.origin.y &&
               p.y < r.origin.y + r.size.height;
    }

    bool contains(const Rect& other) const {
        if (isNull() || other.isNull()) {
            return false;
        }
        Rect a = standardized();
        Rect b = other.standardized();
        return b.origin.x >= a.origin.x && b.origin.y >= a.origin.y &&
               b.origin.x + b.size.width <= a.origin.x + a.size.width &&
               b.origin.y + b.size.height <= a.origin.y + a.size.height;
    }

    // Moves each side inwards by dx and dy (outwards when negative); the null rectangle when
    // a side would become negative.
    Rect inset(double dx, double dy) const {
        if (isNull()) {
            return *this;
        }
        Rect r = standardized();
        r.origin.x += dx;
        r.origin.y += dy;
        r.size.width -= 2 * dx;
        r.size.height -= 2 * dy;
        if (r.size.width < 0 || r.size.height < 0) {
            return null();
        }
        return r;
    }

    Rect offset(double dx, double dy) const {
        if (isNull()) {
            return *this;
        }
        return Rect(origin.x + dx, origin.y + dy, size.width, size.height);
    }

    // The shared area; the null rectangle when the two do not overlap (touching edges give a
    // rectangle of zero width or height).
    Rect intersection(const Rect& other) const {
        if (isNull() || other.isNull()) {
            return null();
        }
        Rect a = standardized();
        Rect b = other.standardized();
        double x0 = std::max(a.origin.x, b.origin.x);
        double y0 = std::max(a.origin.y, b.origin.y);
        double x1 = std::min(a.origin.x + a.size.width, b.origin.x + b.size.width);
        double y1 = std::min(a.origin.y + a.size.height, b.origin.y + b.size.height);
        if (x1 < x0 || y1 < y0) {
            return null();
        }
        return Rect(x0, y0, x1 - x0, y1 - y0);
    }

    bool intersects(const Rect& other) const { return !intersection(other).isEmpty(); }

    // The smallest rectangle holding both; the null rectangle is ignored.
    Rect unionWith(const Rect& other) const {
        if (isNull()) {
            return other.standardized();
        }
        if (other.isNull()) {
            return standardized();
        }
        Rect a = standardized();
        Rect b = other.standardized();
        double x0 = std::min(a.origin.x, b.origin.x);
        double y0 = std::min(a.origin.y, b.origin.y);
        double x1 = std::max(a.origin.x + a.size.width, b.origin.x + b.size.width);
        double y1 = std::max(a.origin.y + a.size.height, b.origin.y + b.size.height);
        return Rect(x0, y0, x1 - x0, y1 - y0);
    }

    // Equal position and size once both are standardised; two null rectangles are equal.
    friend bool operator==(const Rect& a, const Rect& b) {
        if (a.isNull() || b.isNull()) {
            return a.isNull() && b.isNull();
        }
        Rect x = a.standardized();
        Rect y = b.standardized();
        return x.origin == y.origin && x.size == y.size;
    }
};

} // namespace SwitcherCore
