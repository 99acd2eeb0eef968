// Smooth per-label fields of a slice and the interface queries on them:
// bilinear values and gradients, psi_ab = phi_a - phi_b, and the projection
// of a point onto an a|b interface by bounded Newton steps.
//
// Planes are dense: one per distinct label of the image, ascending, the
// exterior label 0 always first (plane 0), so a slice whose labels reach
// 65534 holds as many planes as it has labels, not 65535. The mesher works
// in plane numbers and maps them back to labels with `plane_label`. Each
// plane stores only the box around its label's pixels that its smoothing
// reaches, and each pixel cell lists the planes present at its corners, so
// memory and the per-point cost follow the labels present, not the label
// count.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

namespace tn {
struct Image2D;
}

namespace tn::planar_detail {

// Where a plane's stored values lie: a box of pixels x0 .. x0 + w - 1,
// y0 .. y0 + h - 1 at values[offset], x fastest. Outside its box (and
// inside the image) a plane is 0.
struct PlaneBox {
    int32_t x0 = 0, y0 = 0, w = 0, h = 0;
    std::size_t offset = 0;
};

struct Field {
    int32_t nx = 0, ny = 0;            // pixels along x and y (x fastest)
    int32_t nlab = 0;                  // planes; plane 0 is label 0, the exterior
    double sx = 1, sy = 1;             // pixel spacing, mm; pixel (i, j) at (i sx, j sy)
    std::vector<float> values;         // every plane's box, one after another
    std::vector<PlaneBox> boxes;       // #nlab: each box holds every non-zero pixel of its plane and one more ring
    std::vector<int32_t> plane_label;  // #nlab: the image label of each plane, ascending
    // The planes that are non-zero at some corner of cell (i, j) (the
    // pixels i .. i + 1, j .. j + 1 within the image), ascending, at
    // cell_planes[cell_start[j nx + i] ..].
    std::vector<uint32_t> cell_start;  // #nx*ny + 1
    std::vector<uint16_t> cell_planes;
    // Per cell inside the image: its only listed plane when that plane is
    // at least kSoleValue at all four corners, else kNoSole.
    std::vector<uint16_t> cell_sole;
    static constexpr uint16_t kNoSole = 0xffff;  // no plane has that number
    static constexpr float kSoleValue = 0.46f;
    // A bound on |grad psi| of any two planes anywhere (from the spread of
    // the values, 1 and 0 outside the image included); unbounded until
    // index_cells.
    double psi_slope = std::numeric_limits<double>::infinity();

    // The plane that is at least 0.46 (of bilinear value, up to rounding)
    // and the only non-zero one everywhere in the pixel cell holding
    // (x, y); -1 when there is none, the cell is not inside the image or
    // the cells are not indexed.
    int sole_plane(double x, double y) const {
        const double fi = std::floor(x / sx), fj = std::floor(y / sy);
        if (!(fi >= 0 && fj >= 0 && fi + 1 < nx && fj + 1 < ny) || cell_sole.empty()) return -1;
        const uint16_t l = cell_sole[std::size_t(fj) * std::size_t(nx) + std::size_t(fi)];
        return l == kNoSole ? -1 : l;
    }

    // Plane l at pixel (i, j); outside the image 1 for plane 0, else 0.
    float at(int l, int i, int j) const {
        if (i < 0 || j < 0 || i >= nx || j >= ny) return l == 0 ? 1.0f : 0.0f;
        const PlaneBox& b = boxes[std::size_t(l)];
        const unsigned di = unsigned(i - b.x0), dj = unsigned(j - b.y0);
        if (di >= unsigned(b.w) || dj >= unsigned(b.h)) return 0.0f;
        return values[b.offset + std::size_t(dj) * std::size_t(b.w) + di];
    }

    // Where (x, y), mm, falls: pixel cell (i, j) (clamped far outside the
    // image, where every corner is outside) and the fractions within it.
    struct Spot {
        int i, j;
        double fx, fy;
    };
    Spot spot(double x, double y) const;

    // Bilinear value of plane l at (x, y), mm; the gradient when gx, gy are
    // not null.
    double val(int l, double x, double y, double* gx, double* gy) const { return val(l, spot(x, y), gx, gy); }
    double val(int l, const Spot& s, double* gx, double* gy) const;

    // phi_a - phi_b at (x, y) and its gradient (gx, gy not null).
    double psi(int a, int b, double x, double y, double* gx, double* gy) const;

    // Calls visit(l, value) in ascending plane order with the bilinear value
    // of plane l at (x, y): every plane that may be non-zero there, and the
    // three smallest of the others (value 0). Planes not visited are 0 and
    // larger than three visited planes of value 0, so a search for the
    // largest values with ties to the smaller plane sees what it would see
    // over all planes. Values are never negative.
    template <class Visit>
    void each(double x, double y, Visit visit) const;

    // The same at pixel (i, j) of the image with the pixel values.
    template <class Visit>
    void each_at(int i, int j, Visit visit) const;

    // The plane whose bilinear value is largest at (x, y); ties go to the
    // smaller plane.
    int dominant(double x, double y) const;

    // Moves (x, y) onto the a|b interface within h, where a and b beat every
    // other plane; false (and the point unchanged) otherwise.
    bool project(int a, int b, double& x, double& y, double h) const;

    // Fills cell_start, cell_planes, cell_sole and psi_slope from the boxes
    // and values.
    void index_cells();

private:
    // Visits the listed planes of cell c (value(l) each) and the three
    // smallest unlisted planes (value 0), ascending.
    template <class Value, class Visit>
    void visit_cell(std::size_t c, Value value, Visit visit) const;
};

inline Field::Spot Field::spot(double x, double y) const {
    const double u = x / sx, v = y / sy;
    const double fi = std::floor(u), fj = std::floor(v);
    // Far outside the image every corner is outside: keep the indices in range.
    return {int(std::clamp(fi, -2.0, double(nx) + 1)), int(std::clamp(fj, -2.0, double(ny) + 1)), u - fi, v - fj};
}

// Inlined into every caller: the interface queries call it twice per point.
[[gnu::always_inline]] inline double Field::val(int l, const Spot& s, double* gx, double* gy) const {
    const int i = s.i, j = s.j;
    const double fx = s.fx, fy = s.fy;
    const PlaneBox& b = boxes[std::size_t(l)];
    double f00, f10, f01, f11;
    if (i >= b.x0 && j >= b.y0 && i + 1 < b.x0 + b.w && j + 1 < b.y0 + b.h) {  // the box lies in the image
        const float* p = values.data() + b.offset + std::size_t(j - b.y0) * std::size_t(b.w) + std::size_t(i - b.x0);
        f00 = p[0], f10 = p[1], f01 = p[b.w], f11 = p[b.w + 1];
    } else {
        f00 = at(l, i, j), f10 = at(l, i + 1, j), f01 = at(l, i, j + 1), f11 = at(l, i + 1, j + 1);
    }
    if (gx) *gx = ((1 - fy) * (f10 - f00) + fy * (f11 - f01)) / sx;
    if (gy) *gy = ((1 - fx) * (f01 - f00) + fx * (f11 - f10)) / sy;
    return (1 - fx) * (1 - fy) * f00 + fx * (1 - fy) * f10 + (1 - fx) * fy * f01 + fx * fy * f11;
}

[[gnu::always_inline]] inline double Field::psi(int a, int b, double x, double y, double* gx, double* gy) const {
    const Spot s = spot(x, y);
    double ax = 0, ay = 0, bx = 0, by = 0;
    const double v = val(a, s, &ax, &ay) - val(b, s, &bx, &by);
    *gx = ax - bx;
    *gy = ay - by;
    return v;
}

template <class Value, class Visit>
void Field::visit_cell(std::size_t c, Value value, Visit visit) const {
    int gap = 0, extra = 0;
    for (uint32_t k = cell_start[c]; k < cell_start[c + 1]; ++k) {
        const int l = cell_planes[k];
        for (; extra < 3 && gap < l; ++gap, ++extra) visit(gap, 0.0);
        visit(l, value(l));
        gap = l + 1;
    }
    for (; extra < 3 && gap < nlab; ++gap, ++extra) visit(gap, 0.0);
}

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
    const int i = int(fi), j = int(fj);
    visit_cell(std::size_t(j) * std::size_t(nx) + std::size_t(i),
               [&](int l) {
                   // a listed plane's box holds all four corners
                   const PlaneBox& b = boxes[std::size_t(l)];
                   const float* p = values.data() + b.offset + std::size_t(j - b.y0) * std::size_t(b.w) + std::size_t(i - b.x0);
                   return w00 * double(p[0]) + w10 * double(p[1]) + w01 * double(p[b.w]) + w11 * double(p[b.w + 1]);
               },
               visit);
}

template <class Visit>
void Field::each_at(int i, int j, Visit visit) const {
    visit_cell(std::size_t(j) * std::size_t(nx) + std::size_t(i), [&](int l) { return double(at(l, i, j)); }, visit);
}

// hypot(x, y) > t, decided from the squares away from t and by hypot
// itself near t (or where the squares leave the normal range), so the
// answer is the comparison's own.
inline bool hypot_above(double x, double y, double t) {
    const double s = x * x + y * y, t2 = t * t;
    if (t2 > 1e-280 && t2 < 1e280 && s < 1e300) {
        if (s > t2 * (1 + 1e-9)) return true;
        if (s < t2 * (1 - 1e-9)) return false;
    }
    return std::hypot(x, y) > t;
}

// hypot(x, y) < t, the same way.
inline bool hypot_below(double x, double y, double t) {
    const double s = x * x + y * y, t2 = t * t;
    if (t2 > 1e-280 && t2 < 1e280 && s < 1e300) {
        if (s > t2 * (1 + 1e-9)) return false;
        if (s < t2 * (1 - 1e-9)) return true;
    }
    return std::hypot(x, y) < t;
}

// Threads for a pass over an nx x ny image: every core for large images;
// below that, starting them costs more than the pass (the results are the
// same).
int image_threads(int nx, int ny);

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
