// The smooth label fields of the planar mesher (see field2d.h).
#include "planar/detail/field2d.h"

#include <algorithm>
#include <cmath>

#include "planar/kor_2d.h"

namespace tn::planar_detail {

double Field::val(int l, double x, double y, double* gx, double* gy) const {
    const double u = x / sx, v = y / sy;
    const double fi = std::floor(u), fj = std::floor(v);
    const double fx = u - fi, fy = v - fj;
    // Far outside the image every corner is outside: keep the indices in range.
    const int i = int(std::clamp(fi, -2.0, double(nx) + 1)), j = int(std::clamp(fj, -2.0, double(ny) + 1));
    const double f00 = at(l, i, j), f10 = at(l, i + 1, j), f01 = at(l, i, j + 1), f11 = at(l, i + 1, j + 1);
    if (gx) *gx = ((1 - fy) * (f10 - f00) + fy * (f11 - f01)) / sx;
    if (gy) *gy = ((1 - fx) * (f01 - f00) + fx * (f11 - f10)) / sy;
    return (1 - fx) * (1 - fy) * f00 + fx * (1 - fy) * f10 + (1 - fx) * fy * f01 + fx * fy * f11;
}

double Field::psi(int a, int b, double x, double y, double* gx, double* gy) const {
    double ax = 0, ay = 0, bx = 0, by = 0;
    const double v = val(a, x, y, &ax, &ay) - val(b, x, y, &bx, &by);
    *gx = ax - bx;
    *gy = ay - by;
    return v;
}

bool Field::project(int a, int b, double& x, double& y, double h) const {
    const double x0 = x, y0 = y, cap = 0.5 * h, tol = (sx + sy) * 1e-7;
    double px = x, py = y;
    for (int step = 0; step < 12; ++step) {
        double gx = 0, gy = 0;
        const double p = psi(a, b, px, py, &gx, &gy);
        const double g2 = gx * gx + gy * gy;
        if (g2 < 1e-20) return false;
        double dx = -p * gx / g2, dy = -p * gy / g2;
        const double len = std::sqrt(dx * dx + dy * dy);
        if (len > cap) {
            dx *= cap / len;
            dy *= cap / len;
        }
        px += dx;
        py += dy;
        if (std::fabs(p) < 1e-6 && std::sqrt(dx * dx + dy * dy) < tol) break;
    }
    double gx = 0, gy = 0;
    if (std::fabs(psi(a, b, px, py, &gx, &gy)) > 1e-4) return false;
    if (std::hypot(px - x0, py - y0) > h) return false;
    double strongest = -1e30;
    for (int l = 0; l < nlab; ++l)
        if (l != a && l != b) strongest = std::max(strongest, val(l, px, py, nullptr, nullptr));
    if (strongest >= val(a, px, py, nullptr, nullptr) - 1e-5) return false;
    x = px;
    y = py;
    return true;
}

std::vector<float> gaussian_weights(double sigma) {
    const int r = std::max(1, int(std::ceil(3 * sigma)));
    std::vector<float> w(size_t(2 * r + 1));
    float sum = 0;
    for (int k = -r; k <= r; ++k) {
        w[size_t(k + r)] = float(std::exp(-0.5 * k * k / (sigma * sigma)));
        sum += w[size_t(k + r)];
    }
    for (float& v : w) v /= sum;
    return w;
}

void smooth_plane(float* plane, int nx, int ny, const std::vector<float>& weights, float fill) {
    const int r = int(weights.size() / 2);
    std::vector<float> line(size_t(std::max(nx, ny)));
    const auto pass = [&](int count, int lines, size_t step, size_t stride) {
        for (int l = 0; l < lines; ++l) {
            float* p = plane + size_t(l) * stride;
            for (int i = 0; i < count; ++i) line[size_t(i)] = p[size_t(i) * step];
            for (int i = 0; i < count; ++i) {
                float sum = 0;
                for (int k = -r; k <= r; ++k) {
                    const int q = i + k;
                    sum += weights[size_t(k + r)] * (q < 0 || q >= count ? fill : line[size_t(q)]);
                }
                p[size_t(i) * step] = sum;
            }
        }
    };
    pass(nx, ny, 1, size_t(nx));   // along x, one row after another
    pass(ny, nx, size_t(nx), 1);   // along y, one column after another
}

Field label_field(const Image2D& image, double sigma) {
    Field f;
    f.nx = image.nx;
    f.ny = image.ny;
    f.sx = image.sx;
    f.sy = image.sy;
    const size_t plane = size_t(image.nx) * size_t(image.ny);
    std::vector<int32_t> plane_of(65536, -1);
    plane_of[0] = 0;
    for (size_t p = 0; p < plane && p < image.labels.size(); ++p) plane_of[image.labels[p]] = 0;
    for (size_t l = 0; l < plane_of.size(); ++l)
        if (plane_of[l] == 0) {
            plane_of[l] = f.nlab++;
            f.plane_label.push_back(int32_t(l));
        }
    f.values.assign(size_t(f.nlab) * plane, 0.0f);
    for (size_t p = 0; p < plane && p < image.labels.size(); ++p)
        f.values[size_t(plane_of[image.labels[p]]) * plane + p] = 1.0f;
    if (sigma > 0) {
        const std::vector<float> w = gaussian_weights(sigma);
        for (int l = 0; l < f.nlab; ++l) smooth_plane(&f.values[size_t(l) * plane], f.nx, f.ny, w, l == 0 ? 1.0f : 0.0f);
    }
    return f;
}

}  // namespace tn::planar_detail
