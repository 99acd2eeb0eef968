// Smooth per-label fields of a slice and the interface queries on them:
// bilinear values and gradients, psi_ab = phi_a - phi_b, and the projection
// of a point onto an a|b interface by bounded Newton steps.
//
// Planes are dense: one per distinct label of the image, ascending, the
// exterior label 0 always first (plane 0), so a slice whose labels reach
// 65534 holds as many planes as it has labels, not 65535. The mesher works
// in plane numbers and maps them back to labels with `plane_label`.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace tn {
struct Image2D;
}

namespace tn::planar_detail {

struct Field {
    int32_t nx = 0, ny = 0;            // pixels along x and y (x fastest)
    int32_t nlab = 0;                  // planes; plane 0 is label 0, the exterior
    double sx = 1, sy = 1;             // pixel spacing, mm; pixel (i, j) at (i sx, j sy)
    std::vector<float> values;         // #nlab x ny x nx: plane l at (l ny + j) nx + i
    std::vector<int32_t> plane_label;  // #nlab: the image label of each plane, ascending

    // Plane l at pixel (i, j); outside the image 1 for plane 0, else 0.
    float at(int l, int i, int j) const {
        if (i < 0 || j < 0 || i >= nx || j >= ny) return l == 0 ? 1.0f : 0.0f;
        return values[(std::size_t(l) * std::size_t(ny) + std::size_t(j)) * std::size_t(nx) + std::size_t(i)];
    }

    // Bilinear value of plane l at (x, y), mm; the gradient when gx, gy are
    // not null.
    double val(int l, double x, double y, double* gx, double* gy) const;

    // phi_a - phi_b at (x, y) and its gradient (gx, gy not null).
    double psi(int a, int b, double x, double y, double* gx, double* gy) const;

    // Calls visit(l, value) for every plane l in ascending order with its
    // bilinear value at (x, y): one set of weights for all planes.
    template <class Visit>
    void each(double x, double y, Visit visit) const;

    // The plane whose bilinear value is largest at (x, y); ties go to the
    // smaller plane.
    int dominant(double x, double y) const;

    // Moves (x, y) onto the a|b interface within h, where a and b beat every
    // other plane; false (and the point unchanged) otherwise.
    bool project(int a, int b, double& x, double& y, double h) const;
};

template <class Visit>
void Field::each(double x, double y, Visit visit) const {
    const double u = x / sx, v = y / sy;
    const double fi = std::floor(u), fj = std::floor(v);
    const double fx = u - fi, fy = v - fj;
    const double w00 = (1 - fx) * (1 - fy), w10 = fx * (1 - fy), w01 = (1 - fx) * fy, w11 = fx * fy;
    const bool inside = fi >= 0 && fj >= 0 && fi + 1 < nx && fj + 1 < ny;
    if (!inside) {  // corners outside the image follow the outside convention
        const int i = int(std::clamp(fi, -2.0, double(nx) + 1)), j = int(std::clamp(fj, -2.0, double(ny) + 1));
        for (int l = 0; l < nlab; ++l)
            visit(l, w00 * at(l, i, j) + w10 * at(l, i + 1, j) + w01 * at(l, i, j + 1) + w11 * at(l, i + 1, j + 1));
        return;
    }
    const std::size_t plane = std::size_t(nx) * std::size_t(ny);
    const float* p = values.data() + std::size_t(fj) * std::size_t(nx) + std::size_t(fi);
    for (int l = 0; l < nlab; ++l, p += plane)
        visit(l, w00 * double(p[0]) + w10 * double(p[1]) + w01 * double(p[nx]) + w11 * double(p[nx + 1]));
}

// Gaussian weights for k = -r .. r, r = max(1, ceil(3 sigma)): computed in
// double, stored as floats, divided by their float sum.
std::vector<float> gaussian_weights(double sigma);

// What a smoothing sample outside the image reads.
struct Border {
    bool repeat = false;  // the nearest pixel of the same row or column
    float fill = 0;       // else this value
};

// Smooths one nx x ny plane in place with the weights, along x then along y.
void smooth_plane(float* plane, int nx, int ny, const std::vector<float>& weights, Border border);

// The planes of a label image: each label's indicator, smoothed with sigma
// (pixels) when sigma > 0. Spacing from the image.
Field label_field(const Image2D& image, double sigma);

// The gray path: smooths the gray values (graysigma pixels, border values
// repeated), labels each pixel by the number of thresholds its value
// reaches, and fills plane k with a clamped ramp that crosses 0.5 at the
// thresholds of band k, each ramp four median jumps across its threshold
// wide. Changes: image.thresholds (sorted ascending), image.labels (the
// derived labels). Throws "korvane 2-D: thresholds need a gray-scale image"
// unless there is one gray value per pixel.
Field gray_field(Image2D& image, double graysigma);

}  // namespace tn::planar_detail
