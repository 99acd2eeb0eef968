// Small vector helpers of the passes that move nodes in doubles: positions,
// steps and face normals as three doubles.
#pragma once

#include <array>
#include <cmath>

namespace tn::tess {

using Vec = std::array<double, 3>;

inline Vec sub(const Vec& a, const Vec& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
inline double dot(const Vec& a, const Vec& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
inline Vec cross(const Vec& a, const Vec& b) {
    return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
inline double norm(const Vec& v) { return std::sqrt(dot(v, v)); }

}  // namespace tn::tess
