#include "app_config/app_icon.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace sonvar {

namespace {

// Shapes are signed distance fields in a unit square (0..1, y down); a pixel's coverage comes
// from the distance at its centre, which antialiases every edge at every size.
struct Vec {
    double x;
    double y;
};

struct Rgba {  // premultiplied, 0..1
    double r;
    double g;
    double b;
    double a;
};

constexpr Rgba colour(std::uint32_t rgb) {
    return {((rgb >> 16) & 0xff) / 255.0, ((rgb >> 8) & 0xff) / 255.0, (rgb & 0xff) / 255.0, 1.0};
}

Rgba mix(const Rgba& a, const Rgba& b, double t) {
    return {a.r + (b.r - a.r) * t, a.g + (b.g - a.g) * t, a.b + (b.b - a.b) * t, a.a + (b.a - a.a) * t};
}

// `top` over `bottom` with the given coverage.
Rgba over(const Rgba& bottom, const Rgba& top, double coverage) {
    const double a = top.a * coverage;
    return {top.r * coverage + bottom.r * (1 - a), top.g * coverage + bottom.g * (1 - a),
            top.b * coverage + bottom.b * (1 - a), a + bottom.a * (1 - a)};
}

double length(Vec v) { return std::sqrt(v.x * v.x + v.y * v.y); }

double rounded_box(Vec p, Vec centre, Vec half, double radius) {
    const double qx = std::abs(p.x - centre.x) - half.x + radius;
    const double qy = std::abs(p.y - centre.y) - half.y + radius;
    const double outside = length({std::max(qx, 0.0), std::max(qy, 0.0)});
    return outside + std::min(std::max(qx, qy), 0.0) - radius;
}

// A vertical capsule: the segment from (x, top) to (x, bottom), widened by `radius`.
double capsule(Vec p, double x, double top, double bottom, double radius) {
    const double y = std::clamp(p.y, top, bottom);
    return length({p.x - x, p.y - y}) - radius;
}

// The lower half of a ring (the microphone's holder).
double lower_arc(Vec p, Vec centre, double radius, double thickness) {
    const double ring = std::abs(length({p.x - centre.x, p.y - centre.y}) - radius) - thickness / 2;
    return std::max(ring, centre.y - p.y);
}

constexpr Rgba SQUARE_TOP = colour(0xf8fafc);
constexpr Rgba SQUARE_BOTTOM = colour(0xdbeafe);
constexpr Rgba SQUARE_EDGE = colour(0xbfdbfe);
constexpr Rgba OUTLINE = colour(0x1d4ed8);
constexpr Rgba WHITE = colour(0xffffff);
constexpr Rgba LIGHT_BLUE = colour(0x93c5fd);
constexpr Rgba HOLDER_BLUE = colour(0x60a5fa);

// Tilt of the microphone: its head leans to the right.
constexpr double TILT_RADIANS = -0.45;

Rgba shade(Vec p, double pixel) {
    // Coverage of a shape from its distance, one pixel of ramp.
    const auto cover = [pixel](double d) { return std::clamp(0.5 - d / pixel, 0.0, 1.0); };

    Rgba out{0, 0, 0, 0};
    const double square = rounded_box(p, {0.5, 0.5}, {0.47, 0.47}, 0.2);
    out = over(out, SQUARE_EDGE, cover(square));
    out = over(out, mix(SQUARE_TOP, SQUARE_BOTTOM, std::clamp(p.y, 0.0, 1.0)), cover(square + 0.025));

    // Into the microphone's own frame, turned about the icon's centre.
    const double c = std::cos(TILT_RADIANS);
    const double s = std::sin(TILT_RADIANS);
    const Vec d{p.x - 0.5, p.y - 0.5};
    const Vec q{c * d.x - s * d.y, s * d.x + c * d.y};

    const double head = capsule(q, 0, -0.19, -0.03, 0.125);
    const double holder = lower_arc(q, {0, -0.05}, 0.2, 0.05);
    const double stem = rounded_box(q, {0, 0.2}, {0.026, 0.06}, 0.01);
    const double base = rounded_box(q, {0, 0.28}, {0.12, 0.026}, 0.026);
    const double body = std::min({head, holder, stem, base});

    const double outline = std::max(0.03, 1.1 * pixel);
    out = over(out, OUTLINE, cover(body - outline));
    out = over(out, HOLDER_BLUE, cover(std::min({holder, stem, base})));
    out = over(out, WHITE, cover(head));
    // The lower half of the head is the grille: light blue under the white dome.
    out = over(out, LIGHT_BLUE, cover(std::max(head, -0.08 - q.y)));
    return out;
}

std::uint8_t channel(double value) {
    return static_cast<std::uint8_t>(std::lround(std::clamp(value, 0.0, 1.0) * 255.0));
}

}  // namespace

std::vector<std::uint8_t> draw_app_icon(int size) {
    const auto n = static_cast<std::size_t>(std::max(size, 1));
    const double pixel = 1.0 / static_cast<double>(n);
    std::vector<std::uint8_t> rgba(n * n * 4);
    for (std::size_t y = 0; y < n; ++y) {
        for (std::size_t x = 0; x < n; ++x) {
            const Rgba p = shade({(static_cast<double>(x) + 0.5) * pixel, (static_cast<double>(y) + 0.5) * pixel}, pixel);
            std::uint8_t* out = &rgba[(y * n + x) * 4];
            if (p.a <= 0) {
                out[0] = out[1] = out[2] = out[3] = 0;
                continue;
            }
            out[0] = channel(p.r / p.a);
            out[1] = channel(p.g / p.a);
            out[2] = channel(p.b / p.a);
            out[3] = channel(p.a);
        }
    }
    return rgba;
}

DefaultWindowIcon default_window_icon() {
    return {DEFAULT_WINDOW_ICON_SIZE, DEFAULT_WINDOW_ICON_SIZE, draw_app_icon(DEFAULT_WINDOW_ICON_SIZE)};
}

}  // namespace sonvar
