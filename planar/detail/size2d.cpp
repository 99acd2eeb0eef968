// The size field of the planar mesher (see size2d.h). Labels are image
// labels; the field is read through its planes.
#include "planar/detail/size2d.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "pool/parallel_for.h"

namespace tn::planar_detail {
namespace {

// Computes one target size per pixel. bounds() derives the defaults and the clamp range from the
// options; a parallel pass over the rows then takes the smallest of the label, interface and
// curvature sizes that apply at a pixel, unless the per-pixel list replaces them, and clamps the
// result. That pass only reads shared data and each row writes its own stretch of out.h, so it
// needs no lock. limit_gradation() must come last and serially, because it works in place on
// values that neighbouring pixels have just changed.
constexpr double kNear = 0.45;  // field margin below which a pixel is near an interface

// The interface size between labels a and b: the first pair triple, else
// the per-label interface sizes (the smaller when both are set), else the
// global size; 0 = none.
double interface_size(const InterfaceSizes& s, int a, int b) {
    // Triples hold the smaller label first, so the two labels are ordered before the search.
    // 16-bit labels are exact in float, which makes the equality test below reliable.
    const float lo = float(std::min(a, b)), hi = float(std::max(a, b));
    // An incomplete triple at the end is ignored. A matching triple wins even when its size is 0,
    // which leaves that interface without a size although a label or global size is set.
    for (size_t k = 0; k + 2 < s.pairs.size(); k += 3)
        if (s.pairs[k] == lo && s.pairs[k + 1] == hi) return s.pairs[k + 2];
    const double sa = size_t(a) < s.by_label.size() ? s.by_label[size_t(a)] : 0;
    const double sb = size_t(b) < s.by_label.size() ? s.by_label[size_t(b)] : 0;
    if (sa > 0 && sb > 0) return std::min(sa, sb);
    if (sa > 0) return sa;
    if (sb > 0) return sb;
    return s.global;
}

double label_size(const std::vector<float>& lsize, int label) {
    return size_t(label) < lsize.size() ? lsize[size_t(label)] : 0;
}

// Curvature of the zero line of f_a - f_b at pixel (i, j) by central
// differences; 0 where the gradient vanishes.
double curvature(const Field& f, int a, int b, int i, int j) {
    const auto phi = [&](int di, int dj) { return double(f.at(a, i + di, j + dj)) - double(f.at(b, i + di, j + dj)); };
    const double sx = f.sx, sy = f.sy;
    const double px = (phi(1, 0) - phi(-1, 0)) / (2 * sx), py = (phi(0, 1) - phi(0, -1)) / (2 * sy);
    const double pxx = (phi(1, 0) - 2 * phi(0, 0) + phi(-1, 0)) / (sx * sx);
    const double pyy = (phi(0, 1) - 2 * phi(0, 0) + phi(0, -1)) / (sy * sy);
    const double pxy = (phi(1, 1) - phi(1, -1) - phi(-1, 1) + phi(-1, -1)) / (4 * sx * sy);
    const double g = px * px + py * py;
    // A flat field has no usable normal. Above this bound the result does not depend on the scale
    // of phi, since numerator and denominator are both cubic in it: a circle of radius 5 mm gives
    // about 0.2 per mm.
    if (g <= 1e-12) return 0;
    return std::fabs(pxx * py * py - 2 * px * py * pxy + pyy * px * px) / std::pow(g, 1.5);
}

// hmin is the floor for curvature alone, while lower and upper clamp the final size. no_isize lets
// the pixel loop skip the interface search.
struct Bounds {
    double h0, hmin, hmax, lower, upper;
    bool no_isize;
};

Bounds bounds(const Image2D& image, const Mesh2DOptions& o) {
    Bounds b{};
    // With pixels of 0.5 by 0.8 mm and no options set, h0 is 1.5, hmin 0.5 and hmax 1.5.
    b.h0 = o.size > 0 ? o.size : 3 * std::min(image.sx, image.sy);
    b.hmin = o.hmin > 0 ? o.hmin : b.h0 / 3;
    b.hmax = o.hmax > 0 ? o.hmax : b.h0;
    for (float s : o.lsize)
        if (s > 0) {
            b.hmin = std::min(b.hmin, double(s));
            b.hmax = std::max(b.hmax, double(s));
        }
    // From here only the clamp range widens and hmin stays. With hmin 0.5 and a global interface
    // size of 0.1, lower becomes 0.1 but curvature still stops at 0.5.
    b.lower = b.hmin;
    b.upper = b.hmax;
    const auto widen = [&](double s) {
        if (s > 0) {
            b.lower = std::min(b.lower, s);
            b.upper = std::max(b.upper, s);
        }
    };
    widen(o.isize.global);
    bool label_isize = false;
    for (float s : o.isize.by_label) {
        widen(s);
        label_isize = label_isize || s > 0;
    }
    for (size_t k = 2; k < o.isize.pairs.size(); k += 3) widen(o.isize.pairs[k]);
    for (float s : o.sizing) widen(s);
    b.no_isize = o.isize.global <= 0 && o.isize.pairs.size() < 3 && !label_isize;
    return b;
}

// At most 200 rounds of two opposite sweeps; a pixel takes a neighbour's
// size plus grad times their distance when that is smaller.
void limit_gradation(std::vector<float>& h, int nx, int ny, double sx, double sy, double grad) {
    // The growth allowed towards each neighbour, computed once: with grad 0.2 and 1 mm pixels it
    // is 0.2 sideways and about 0.283 diagonally.
    float step[3][3];
    for (int dj = -1; dj <= 1; ++dj)
        for (int di = -1; di <= 1; ++di) step[dj + 1][di + 1] = float(grad * std::hypot(di * sx, dj * sy));
    const auto relax = [&](int i, int j) {
        bool changed = false;
        float& hp = h[size_t(j) * size_t(nx) + size_t(i)];
        for (int dj = -1; dj <= 1; ++dj)
            for (int di = -1; di <= 1; ++di) {
                const int qi = i + di, qj = j + dj;
                if ((di == 0 && dj == 0) || qi < 0 || qj < 0 || qi >= nx || qj >= ny) continue;
                const float c = step[dj + 1][di + 1] + h[size_t(qj) * size_t(nx) + size_t(qi)];
                // Sizes only ever fall here. The small tolerance keeps float rounding from
                // counting as a change and prolonging the rounds.
                if (double(c) + 1e-6 < double(hp)) {
                    hp = c;
                    changed = true;
                }
            }
        return changed;
    };
    // Working in place lets a small size travel across the whole image in one sweep: the first
    // carries it towards higher indices, the second back. A round without a change ends the loop
    // early.
    for (int round = 0; round < 200; ++round) {
        bool changed = false;
        for (int j = 0; j < ny; ++j)
            for (int i = 0; i < nx; ++i) changed |= relax(i, j);
        for (int j = ny - 1; j >= 0; --j)
            for (int i = nx - 1; i >= 0; --i) changed |= relax(i, j);
        if (!changed) break;
    }
}

}  // namespace

SizeField size_field(const Image2D& image, const Field& f, const Mesh2DOptions& o) {
    const int nx = image.nx, ny = image.ny;
    const size_t pixels = size_t(nx) * size_t(ny);
    if (!o.sizing.empty() && o.sizing.size() != pixels)
        throw std::runtime_error("korvane 2-D: the sizing field must have one value per pixel");
    const Bounds b = bounds(image, o);
    // The inverse of plane_label, with a slot for each 16-bit label; a label without a plane maps
    // to plane 0.
    std::vector<int> plane_of(65536, 0);
    for (int m = 0; m < f.nlab; ++m) plane_of[size_t(f.plane_label[size_t(m)])] = m;
    const auto label_at = [&](int i, int j) { return int(image.labels[size_t(j) * size_t(nx) + size_t(i)]); };

    SizeField out;
    out.h0 = b.h0;
    out.hmin = b.hmin;
    out.lower = b.lower;
    out.upper = b.upper;
    out.h.assign(pixels, 0.0f);
    // Each pixel's size depends on the image and the field alone: rows in
    // parallel.
    pool::parallel_for(uint64_t(ny), image_threads(nx, ny), [&](uint64_t row) {
        const int j = int(row);
        std::vector<int> around;  // labels of the in-image 8 neighbours
        for (int i = 0; i < nx; ++i) {
            const size_t p = size_t(j) * size_t(nx) + size_t(i);
            const int L = label_at(i, j), pl = plane_of[size_t(L)];
            double base = label_size(o.lsize, L) > 0 ? label_size(o.lsize, L) : b.h0;
            // The exterior starts at the largest size, so it does not pull down the sizes of the
            // pixels beside it when growth is limited.
            if (L == 0) base = b.upper;
            else {
                around.clear();
                for (int dj = -1; dj <= 1; ++dj)
                    for (int di = -1; di <= 1; ++di) {
                        const int qi = i + di, qj = j + dj;
                        if ((di || dj) && qi >= 0 && qj >= 0 && qi < nx && qj < ny) around.push_back(label_at(qi, qj));
                    }
                const auto beside = [&](int label) { return std::find(around.begin(), around.end(), label) != around.end(); };
                const bool border = i == 0 || j == 0 || i == nx - 1 || j == ny - 1;
                const double fL = f.at(pl, i, j);
                int e = -1;  // the strongest other plane
                double strongest = 0;
                // The first other plane is taken whatever its value, so the initial 0 is no
                // threshold.
                f.each_at(i, j, [&](int m, double v) {
                    if (m != pl && (e < 0 || v > strongest)) {
                        e = m;
                        strongest = v;
                    }
                });
                const int le = f.plane_label[size_t(e)];
                const double fe = f.at(e, i, j);
                if (!b.no_isize) {
                    // The image border counts as an interface with the exterior. Otherwise a
                    // margin such as 0.7 - 0.3 = 0.4 or a touching exterior pixel is enough.
                    if (fL - f.at(0, i, j) < kNear || border || beside(0)) {
                        const double s = interface_size(o.isize, 0, L);
                        if (s > 0) base = std::min(base, s);
                    }
                    // Plane 0 was handled just above. All other near planes are tried, not only
                    // the strongest, so a pixel close to a junction gets the smallest of their
                    // interface sizes.
                    for (int m = 1; m < f.nlab; ++m) {
                        const int lm = f.plane_label[size_t(m)];
                        if (m == pl || !(fL - f.at(m, i, j) < kNear || beside(lm))) continue;
                        const double s = interface_size(o.isize, L, lm);
                        if (s > 0) base = std::min(base, s);
                    }
                }
                const double se = label_size(o.lsize, le);
                // The size of the label across also applies on this side of the interface, so a
                // fine region does not meet coarse elements right at its boundary.
                if (se > 0 && (fL - fe < kNear || (le == 0 && (border || beside(0))) || (le != 0 && beside(le))))
                    base = std::min(base, se);
                if (fL - fe < kNear) {
                    const double kappa = curvature(f, pl, e, i, j);
                    // With K = 4, a radius of 2 mm (kappa 0.5) asks for 1 / (0.5 * 4) = 0.5 mm,
                    // but never for less than hmin.
                    if (kappa > 0) base = std::min(base, std::max(b.hmin, 1 / (kappa * o.K)));
                }
            }
            // A positive listed size replaces everything found so far, for exterior pixels too; 0
            // keeps the computed one. bounds() has already widened the clamp range by these
            // values, so the clamp does not alter them.
            if (!o.sizing.empty() && o.sizing[p] > 0) base = o.sizing[p];
            out.h[p] = float(std::min(std::max(base, b.lower), b.upper));
        }
    });
    limit_gradation(out.h, nx, ny, image.sx, image.sy, o.grad);
    return out;
}

}  // namespace tn::planar_detail
