// Signed narrow-band distance field of one closed surface.
//
// Inside / outside per voxel by the parity of signed crossings along +x
// rays, one ray per voxel row through the surface's y-z bucket grid: the
// row's crossings are sorted once and swept from the far end, so a row costs
// one bucket scan and a sort. Distances are measured only to the exposed
// parts of the faces, where the point inside test really changes from one
// side of the face to the other: faces inside the region or present twice
// with opposite orientations are buried and would otherwise pull the zero
// level into the region. A face that is exposed over part of its area is
// split at its edge midpoints until each piece is clearly exposed, clearly
// buried or no longer than a voxel. Each exposed piece then updates the
// voxels of its band box, layer by layer. Rows, layers and runs of faces
// go to every core, each written by one thread: the same field on any
// thread count.
#include <algorithm>
#include <cmath>
#include <utility>

#include "pool/parallel_for.h"
#include "pool/triangle_distance.h"
#include "surface/detail/raster.h"

namespace tn {

namespace {

using Tri = std::array<double, 9>;

// Turns the distances of every voxel outside surf negative: one +x ray per
// row (j, k), shifted off the voxel centres' lines by 1.3e-6 and 2.7e-6 of
// a voxel. Changes: field.
void sign_by_rows(const Surf& surf, const RasterGrid& g, std::vector<float>& field) {
    pool::parallel_for(uint64_t(g.nz), 0, [&](uint64_t layer) {
        const int32_t k = int32_t(layer);
        std::vector<std::pair<double, int>> hits;
        for (int32_t j = 0; j < g.ny; ++j) {
            float* row = &field[size_t(g.nx) * (size_t(j) + size_t(g.ny) * size_t(k))];
            const double y = g.origin[1] + (double(j) + 1.3e-6) * g.h;
            const double z = g.origin[2] + (double(k) + 2.7e-6) * g.h;
            hits.clear();
            if (const std::vector<uint32_t>* bucket = ray_bucket(surf, y, z))
                for (uint32_t t : *bucket) {
                    double x = 0;
                    const int sign = ray_crossing(surf.tris[t], y, z, x);
                    if (sign != 0) hits.emplace_back(x, sign);
                }
            std::sort(hits.begin(), hits.end());
            // Sweep from the far end: a crossing counts for the voxels
            // whose centre lies strictly before it.
            size_t next = hits.size();
            int sum = 0;
            for (int32_t i = g.nx - 1; i >= 0; --i) {
                const double xc = g.origin[0] + double(i) * g.h;
                while (next > 0 && hits[next - 1].first > xc) sum += hits[--next].second;
                if (sum <= 0) row[i] = -row[i];
            }
        }
    });
}

void normal_of(const Tri& t, double n[3]) {
    const double ux = t[3] - t[0], uy = t[4] - t[1], uz = t[5] - t[2];
    const double vx = t[6] - t[0], vy = t[7] - t[1], vz = t[8] - t[2];
    n[0] = uy * vz - uz * vy;
    n[1] = uz * vx - ux * vz;
    n[2] = ux * vy - uy * vx;
}

// Whether the probes eps either side of q along the unit normal u disagree.
bool side_change(const Surf& surf, const double q[3], const double u[3], double eps) {
    const bool front = inside_surf(surf, q[0] + eps * u[0], q[1] + eps * u[1], q[2] + eps * u[2]);
    const bool back = inside_surf(surf, q[0] - eps * u[0], q[1] - eps * u[1], q[2] - eps * u[2]);
    return front != back;
}

double longest_edge2(const Tri& t) {
    double best = 0;
    for (int a = 0; a < 3; ++a) {
        const int b = (a + 1) % 3;
        double d2 = 0;
        for (int k = 0; k < 3; ++k) d2 += (t[3 * b + k] - t[3 * a + k]) * (t[3 * b + k] - t[3 * a + k]);
        best = std::max(best, d2);
    }
    return best;
}

// The exposed pieces of one face, appended to kept: the face kept whole,
// dropped, or split at its edge midpoints while its centroid and
// corner-side midpoints disagree.
void exposed_pieces_of(const Surf& surf, const Tri& face, double h, std::vector<Tri>& stack, std::vector<Tri>& kept) {
    const double eps = 1e-4 * h;
    {
        stack.assign(1, face);
        while (!stack.empty()) {
            const Tri p = stack.back();
            stack.pop_back();
            double n[3];
            normal_of(p, n);
            const double len = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
            const double c[3] = {(p[0] + p[3] + p[6]) / 3, (p[1] + p[4] + p[7]) / 3, (p[2] + p[5] + p[8]) / 3};
            const bool small = longest_edge2(p) <= h * h;
            if (len == 0) continue;
            const double u[3] = {n[0] / len, n[1] / len, n[2] / len};
            if (small) {
                if (side_change(surf, c, u, eps)) kept.push_back(p);
                continue;
            }
            int score = side_change(surf, c, u, eps);
            for (int a = 0; a < 3; ++a) {
                const double m[3] = {(c[0] + p[3 * a]) / 2, (c[1] + p[3 * a + 1]) / 2, (c[2] + p[3 * a + 2]) / 2};
                score += side_change(surf, m, u, eps);
            }
            if (score == 4) kept.push_back(p);
            if (score == 0 || score == 4) continue;
            Tri m01, m12, m02;
            for (int k = 0; k < 3; ++k) {
                m01[k] = (p[k] + p[3 + k]) / 2;
                m12[k] = (p[3 + k] + p[6 + k]) / 2;
                m02[k] = (p[k] + p[6 + k]) / 2;
            }
            auto piece = [](const double* a, const double* b, const double* cc) {
                return Tri{a[0], a[1], a[2], b[0], b[1], b[2], cc[0], cc[1], cc[2]};
            };
            stack.push_back(piece(&p[0], m01.data(), m02.data()));
            stack.push_back(piece(m01.data(), &p[3], m12.data()));
            stack.push_back(piece(m02.data(), m12.data(), &p[6]));
            stack.push_back(piece(m01.data(), m12.data(), m02.data()));
        }
    }
}

// The exposed pieces of surf, face after face: the faces are split on
// every core in runs of kFacesPerItem, whose pieces join in face order.
std::vector<Tri> exposed_pieces(const Surf& surf, double h) {
    constexpr uint64_t kFacesPerItem = 256;
    const uint64_t runs = (surf.tris.size() + kFacesPerItem - 1) / kFacesPerItem;
    std::vector<std::vector<Tri>> kept(runs);
    pool::parallel_for(runs, 0, [&](uint64_t r) {
        std::vector<Tri> stack;
        const size_t end = std::min(surf.tris.size(), size_t((r + 1) * kFacesPerItem));
        for (size_t f = size_t(r * kFacesPerItem); f < end; ++f) exposed_pieces_of(surf, surf.tris[f], h, stack, kept[r]);
    });
    std::vector<Tri> all;
    for (const std::vector<Tri>& run : kept) all.insert(all.end(), run.begin(), run.end());
    return all;
}

// [lo, hi] voxel range of the band box [a - b, c + b] along one axis.
std::pair<int32_t, int32_t> band_range(double a, double c, double b, double o, double h, int32_t n) {
    const double lo = std::max(0.0, std::floor((a - b - o) / h));
    const double hi = std::min(double(n - 1), std::ceil((c + b - o) / h));
    if (!(lo <= hi)) return {0, -1};
    return {int32_t(lo), int32_t(hi)};
}

// Unsigned distance, capped at the band, from every voxel centre to the
// nearest piece. Changes: dist (every voxel).
void band_distances(const std::vector<Tri>& pieces, const RasterGrid& g, double band, std::vector<float>& dist) {
    dist.assign(g.voxels(), float(band));
    std::vector<std::vector<uint32_t>> layers(size_t(g.nz));
    for (uint32_t p = 0; p < pieces.size(); ++p) {
        const Tri& t = pieces[p];
        const auto [k0, k1] = band_range(std::min({t[2], t[5], t[8]}), std::max({t[2], t[5], t[8]}), band,
                                         g.origin[2], g.h, g.nz);
        for (int32_t k = k0; k <= k1; ++k) layers[size_t(k)].push_back(p);
    }
    pool::parallel_for(uint64_t(g.nz), 0, [&](uint64_t layer) {
        const int32_t k = int32_t(layer);
        for (uint32_t p : layers[size_t(k)]) {
            const Tri& t = pieces[p];
            const auto [j0, j1] = band_range(std::min({t[1], t[4], t[7]}), std::max({t[1], t[4], t[7]}), band,
                                             g.origin[1], g.h, g.ny);
            const auto [i0, i1] = band_range(std::min({t[0], t[3], t[6]}), std::max({t[0], t[3], t[6]}), band,
                                             g.origin[0], g.h, g.nx);
            // Bounding sphere: a voxel farther from its centre than the
            // radius plus its distance so far cannot get nearer (the slack
            // covers the rounding of the squared distance).
            const double c[3] = {(t[0] + t[3] + t[6]) / 3, (t[1] + t[4] + t[7]) / 3, (t[2] + t[5] + t[8]) / 3};
            double r2 = 0;
            for (int a = 0; a < 3; ++a)
                r2 = std::max(r2, (t[3 * a] - c[0]) * (t[3 * a] - c[0]) + (t[3 * a + 1] - c[1]) * (t[3 * a + 1] - c[1]) +
                                      (t[3 * a + 2] - c[2]) * (t[3 * a + 2] - c[2]));
            const double r = std::sqrt(r2);
            const TriangleDistance piece(&t[0], &t[3], &t[6]);
            double q[3];
            q[2] = g.origin[2] + double(k) * g.h;
            const double dz2 = (q[2] - c[2]) * (q[2] - c[2]);
            for (int32_t j = j0; j <= j1; ++j) {
                q[1] = g.origin[1] + double(j) * g.h;
                const double dyz2 = dz2 + (q[1] - c[1]) * (q[1] - c[1]);
                float* row = &dist[size_t(g.nx) * (size_t(j) + size_t(g.ny) * size_t(k))];
                for (int32_t i = i0; i <= i1; ++i) {
                    q[0] = g.origin[0] + double(i) * g.h;
                    const double reach = (double(row[i]) + r) * (1 + 1e-9);
                    if (dyz2 + (q[0] - c[0]) * (q[0] - c[0]) > reach * reach) continue;
                    const float d = float(std::sqrt(piece.distance2(q)));
                    if (d < row[i]) row[i] = d;
                }
            }
        }
    });
}

}  // namespace

void shell_field(const Surf& surf, const RasterGrid& grid, RasterStats& stats, std::vector<float>& out) {
    const double band = 3 * grid.h;
    const std::vector<Tri> pieces = exposed_pieces(surf, grid.h);
    stats.exposed += pieces.size();
    band_distances(pieces, grid, band, out);
    sign_by_rows(surf, grid, out);
}

}  // namespace tn
