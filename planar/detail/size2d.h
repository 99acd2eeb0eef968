// The size field of the planar mesher: one target element size per pixel
// from the options (target size and bounds, per-label sizes, interface
// sizes near interfaces, the interface curvature, an optional size per
// pixel), then limited in its growth to `grad` per millimetre by two
// opposite Gauss-Seidel sweeps per round.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

#include "planar/detail/field2d.h"
#include "planar/kor_2d.h"

namespace tn::planar_detail {

struct SizeField {
    std::vector<float> h;  // #nx*ny sizes, mm, x fastest; within [lower, upper]
    double h0 = 0;         // the target size
    double hmin = 0;       // the smallest size the curvature may ask for
    double lower = 0;      // the smallest size anywhere
    double upper = 0;      // the largest size anywhere (also of the exterior)
};

// lround(v) clamped to 0 .. n - 1 (not a number gives 0), without the
// library call: the fraction v - trunc(v) is exact.
inline long nearest_index(double v, long n) {
    if (!(v > -0.5)) return 0;
    if (v >= double(n - 1)) return n - 1;
    const long t = long(v);
    return t + (v - double(t) >= 0.5 ? 1 : 0);
}

// The size of the pixel nearest to (x, y) (halves rounded away from zero,
// clamped to the image).
inline double size_at(const SizeField& s, const Field& f, double x, double y) {
    const long i = nearest_index(x / f.sx, f.nx), j = nearest_index(y / f.sy, f.ny);
    return s.h[std::size_t(j) * std::size_t(f.nx) + std::size_t(i)];
}

// image.labels hold one label per pixel (after the gray path); field holds
// its planes. Throws "korvane 2-D: the sizing field must have one value per
// pixel" for a sizing list of another length.
SizeField size_field(const Image2D& image, const Field& field, const Mesh2DOptions& options);

}  // namespace tn::planar_detail
