// Initial element sizes and thin-layer thickness of the grid builder.
//
// A voxel starts from its label's size (or the default) and is bounded near
// an interface by the interface sizes of every competitor inside the band,
// by the strongest competitor's label size, and by the curvature of the
// interface: h <= max(1 / (K kappa), hcurv). Both read the wide fields
// (smoothing width sigma_size), whose level sets no longer carry the voxel
// staircase. kappa is the larger principal curvature of the level set of
// psi = phi_a - phi_b, from the tangent Hessian P H P / |g| by central
// differences (Goldman, "Curvature formulas for implicit curves and
// surfaces", 2005).
//
// Thin layers: a slab of thickness t smoothed with width sigma peaks at
// erf(t / (2 sqrt(2) sigma)) on its mid-plane, so the largest own-label
// membership near a voxel inverts to the layer's thickness.
#include <algorithm>
#include <cmath>

#include "kernels/grid_host.h"
#include "particles/detail/grid_stages.h"
#include "shapes/kor_shape_features.h"

namespace tn::grid_detail {

namespace {

inline float phi_at(const Grid& g, const uint16_t* L, int l, int i, int j, int k)
{
    return grid_host::kor_phi_vox(g.dims, L, g.bl_cnt.data(), g.bl_lab.data(), g.bl_slot.data(), g.phi.data(), l,
                                  i, j, k);
}

}  // namespace

float erfinv(float x)
{
    float w = -std::log((1.0f + x) * (1.0f - x));
    float p;
    if (w < 5.0f) {
        static const float c[] = {3.43273939e-07f, -3.5233877e-06f, -4.39150654e-06f, 0.00021858087f,
                                  -0.00125372503f, -0.00417768164f, 0.246640727f, 1.50140941f};
        const float u = w - 2.5f;
        p = 2.81022636e-08f;
        for (float ci : c) p = p * u + ci;
    } else {
        static const float c[] = {0.000100950558f, 0.00134934322f, -0.00367342844f, 0.00573950773f,
                                  -0.0076224613f, 0.00943887047f, 1.00167406f, 2.83297682f};
        const float u = std::sqrt(w) - 3.0f;
        p = -0.000200214257f;
        for (float ci : c) p = p * u + ci;
    }
    return p * x;
}

float kappa_max(const Grid& g, const uint16_t* L, int a, int b, int i, int j, int k, int st)
{
    float f[27];
    for (int n = 0; n < 27; ++n) {
        const int dx = (n % 3 - 1) * st, dy = ((n / 3) % 3 - 1) * st, dz = (n / 9 - 1) * st;
        f[n] = phi_at(g, L, a, i + dx, j + dy, k + dz) - phi_at(g, L, b, i + dx, j + dy, k + dz);
    }
    auto F = [&f](int dx, int dy, int dz) { return f[(dx + 1) + 3 * (dy + 1) + 9 * (dz + 1)]; };
    const float hx = g.dims.vx * (float)st, hy = g.dims.vy * (float)st, hz = g.dims.vz * (float)st;
    const float gv[3] = {(F(1, 0, 0) - F(-1, 0, 0)) / (2.0f * hx), (F(0, 1, 0) - F(0, -1, 0)) / (2.0f * hy),
                         (F(0, 0, 1) - F(0, 0, -1)) / (2.0f * hz)};
    float H[3][3];
    H[0][0] = (F(1, 0, 0) - 2.0f * F(0, 0, 0) + F(-1, 0, 0)) / (hx * hx);
    H[1][1] = (F(0, 1, 0) - 2.0f * F(0, 0, 0) + F(0, -1, 0)) / (hy * hy);
    H[2][2] = (F(0, 0, 1) - 2.0f * F(0, 0, 0) + F(0, 0, -1)) / (hz * hz);
    H[0][1] = H[1][0] = (F(1, 1, 0) - F(1, -1, 0) - F(-1, 1, 0) + F(-1, -1, 0)) / (4.0f * hx * hy);
    H[0][2] = H[2][0] = (F(1, 0, 1) - F(1, 0, -1) - F(-1, 0, 1) + F(-1, 0, -1)) / (4.0f * hx * hz);
    H[1][2] = H[2][1] = (F(0, 1, 1) - F(0, 1, -1) - F(0, -1, 1) + F(0, -1, -1)) / (4.0f * hy * hz);
    const float gn = std::sqrt(gv[0] * gv[0] + gv[1] * gv[1] + gv[2] * gv[2]);
    if (gn < 1e-6f) return 0.0f;
    const float nv[3] = {gv[0] / gn, gv[1] / gn, gv[2] / gn};
    float P[3][3], HP[3][3], PHP[3][3];
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) P[r][c] = (r == c ? 1.0f : 0.0f) - nv[r] * nv[c];
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) HP[r][c] = H[r][0] * P[0][c] + H[r][1] * P[1][c] + H[r][2] * P[2][c];
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) PHP[r][c] = P[r][0] * HP[0][c] + P[r][1] * HP[1][c] + P[r][2] * HP[2][c];
    float Fs = 0.0f;
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) Fs += PHP[r][c] * PHP[r][c];
    const float T = (PHP[0][0] + PHP[1][1] + PHP[2][2]) / gn;
    Fs = Fs / (gn * gn);
    const float disc = 2.0f * Fs - T * T;
    return 0.5f * (std::fabs(T) + std::sqrt(std::max(0.0f, disc)));
}

float isize_of(const GridBuild& b, int la, int lb)
{
    const float lo = (float)std::min(la, lb), hi = (float)std::max(la, lb);
    for (int p = 0; p < b.npair; ++p)
        if (b.ipair[3 * p] == lo && b.ipair[3 * p + 1] == hi) return b.ipair[3 * p + 2];
    const float ha = la < b.nilab ? b.ilab[la] : 0.0f;
    const float hb = lb < b.nilab ? b.ilab[lb] : 0.0f;
    if (ha > 0.0f && hb > 0.0f) return std::min(ha, hb);
    if (ha > 0.0f) return ha;
    if (hb > 0.0f) return hb;
    return b.iglob;
}

void size_field(GridBuild& b)
{
    Grid& g = b.g;
    const KorDims& d = g.dims;
    const GridParams& p = b.p;
    const uint16_t* L = b.vol.labels.data();
    const size_t nv = b.voxels();

    b.hlab.assign((size_t)std::max(1, g.nlab), 0.0f);
    for (size_t l = 0; l < b.hlab.size() && l < p.lsize.size(); ++l) b.hlab[l] = p.lsize[l];
    assign_fresh(g.hvox, nv, g.hmax);

    // Shape input takes the analytic curvature of its primitives; every
    // other input the curvature of the wide fields.
    std::vector<float> kvox;
    if (b.shape) kvox = sdf_curvature(b.vol.sdf_program, d.nx, d.ny, d.nz, (double)d.vx, 2.0 * (double)d.vx);
    const bool isz = b.iglob > 0.0f || b.nilab > 0 || b.npair > 0;
    const float K = p.K;
    for_layers(d, [&](int k) {
        size_t v = grid_host::kor_vox_index(d.nx, d.ny, 0, 0, k);
        for (int j = 0; j < d.ny; ++j)
            for (int i = 0; i < d.nx; ++i, ++v) {
                const int a = L[v];
                if (a == 0) continue;  // exterior: hmax, only feeds the limiting
                float h = (a < (int)b.hlab.size() && b.hlab[(size_t)a] > 0.0f) ? b.hlab[(size_t)a] : g.hbase;
                const int br = grid_host::kor_brick_of(d, i, j, k);
                const int first = g.bl_slot[(size_t)br];
                if (first >= 0) {
                    const float pa = phi_at(g, L, a, i, j, k);
                    int best = -1;
                    float pb = -1.0f;
                    const int n = std::min(g.bl_cnt[(size_t)br], kBrickLabels);
                    // list entry s (labels ascending, each once) is slot first + s
                    const float* at = &g.phi[(size_t)first * kSlotSize + (size_t)((i & 7) + 8 * ((j & 7) + 8 * (k & 7)))];
                    for (int s = 0; s < n; ++s) {
                        const int l = g.bl_lab[(size_t)br * kBrickLabels + (size_t)s];
                        if (l == a) continue;
                        const float pl = at[(size_t)s * kSlotSize];
                        if (pl > pb) {
                            pb = pl;
                            best = l;
                        }
                        if (isz && pa - pl < 0.45f) {
                            const float hi = isize_of(b, a, l);
                            if (hi > 0.0f) h = std::min(h, hi);
                        }
                    }
                    if (best >= 0 && pa - pb < 0.45f) {
                        if (best < (int)b.hlab.size() && b.hlab[(size_t)best] > 0.0f)
                            h = std::min(h, b.hlab[(size_t)best]);
                        const float kap = kvox.empty() ? kappa_max(g, L, a, best, i, j, k, 1) : kvox[v];
                        if (kap > 0.0f) h = std::min(h, std::max(1.0f / (K * kap), g.hcurv));
                    }
                }
                g.hvox[v] = h < g.hmin ? g.hmin : (h > g.hmax ? g.hmax : h);
            }
    });

    if (!p.sizing.empty())
        for (size_t u = 0; u < nv; ++u)
            if (p.sizing[u] > 0.0f) g.hvox[u] = p.sizing[u];
}

float thick_voxel(const Grid& g, const uint16_t* L, float sigma, int r, int i, int j, int k)
{
    const KorDims& d = g.dims;
    if (g.bl_slot[(size_t)grid_host::kor_brick_of(d, i, j, k)] < 0) return 1e30f;
    const int a = L[grid_host::kor_vox_index(d.nx, d.ny, i, j, k)];
    float m = 0.0f;
    for (int dk = -r; dk <= r; ++dk)
        for (int dj = -r; dj <= r; ++dj)
            for (int di = -r; di <= r; ++di) {
                if (grid_host::kor_label_at(L, d.nx, d.ny, d.nz, i + di, j + dj, k + dk) != a) continue;
                m = std::max(m, phi_at(g, L, a, i + di, j + dj, k + dk));
            }
    if (m >= 0.9999f) return 1e30f;
    return erfinv(m) * (2.8284271f * sigma);
}

// The size bound of thin layers: h <= max(t vmin / B, the thin floor).
static void thickness_bound(GridBuild& b)
{
    Grid& g = b.g;
    const GridParams& p = b.p;
    const float B = p.thick > 0.0f ? p.thick : 1.0f;
    const float floor_mm = p.thin_floor * b.vmin;
    for (size_t u = 0; u < b.thickness.size(); ++u) {
        const float t = b.thickness[u];
        if (t < 1e29f) g.hvox[u] = std::min(g.hvox[u], std::max((t * b.vmin) / B, floor_mm));
    }
    g.hmin = std::min(g.hmin, floor_mm);
}

void thickness_field(GridBuild& b)
{
    Grid& g = b.g;
    const GridParams& p = b.p;
    const KorDims& d = g.dims;
    // The thickness feeds the size bound and the thin-layer blend; gray-scale
    // memberships are not blended, so they need it only for the bound.
    const bool blend = p.sigma_thin > 0.0f && p.sigma > 0.0f && !b.gray_input();
    if (!(p.thick > 0.0f || blend || b.shape)) return;
    const uint16_t* L = b.vol.labels.data();
    const size_t nv = b.voxels();
    if (b.shape) {
        const int r = std::max(1, (int)std::ceil(g.hbase / b.vmin));
        b.thickness = sdf_thickness(b.vol.sdf_program, L, d.nx, d.ny, d.nz, (double)d.vx, r);
        thickness_bound(b);
        return;
    }
    assign_fresh(b.thickness, nv, 1e30f);

    // own[u] = phi of u's own label at u: the only value thick_voxel reads
    // at a box voxel (it skips voxels of other labels). Computed once per
    // voxel of a slotted brick and of the ring around them that boxes reach.
    const int r = 2;
    WorkArray<float> own;
    fill_work(own, nv, 1.0f);
    for_layers(d, [&](int k) {
        size_t u = grid_host::kor_vox_index(d.nx, d.ny, 0, 0, k);
        for (int j = 0; j < d.ny; ++j)
            for (int i = 0; i < d.nx; ++i, ++u) {
                const int br = grid_host::kor_brick_of(d, i, j, k);
                if (g.bl_slot[(size_t)br] >= 0) own[u] = phi_at(g, L, L[u], i, j, k);
            }
    });
    for_layers(d, [&](int k) {
        size_t v = grid_host::kor_vox_index(d.nx, d.ny, 0, 0, k);
        for (int j = 0; j < d.ny; ++j)
            for (int i = 0; i < d.nx; ++i, ++v) {
                if (g.bl_slot[(size_t)grid_host::kor_brick_of(d, i, j, k)] < 0) continue;
                const int a = L[v];
                float m = 0.0f;
                const bool inside = i >= r && j >= r && k >= r && i + r < d.nx && j + r < d.ny && k + r < d.nz;
                if (!inside && a == 0) {
                    m = 1.0f;  // the exterior beyond the grid is label 0 with phi 1
                } else if (own[v] >= 0.9999f) {
                    m = own[v];  // the box holds v itself and the maximum only grows: no thickness
                } else {
                    // the box clipped to the grid
                    const int x0 = std::max(0, i - r), x1 = std::min(d.nx - 1, i + r);
                    const int y0 = std::max(0, j - r), y1 = std::min(d.ny - 1, j + r);
                    const int z0 = std::max(0, k - r), z1 = std::min(d.nz - 1, k + r);
                    for (int z = z0; z <= z1; ++z)
                        for (int y = y0; y <= y1; ++y) {
                            const size_t row = grid_host::kor_vox_index(d.nx, d.ny, 0, y, z);
                            for (int x = x0; x <= x1; ++x)
                                if (L[row + (size_t)x] == a) m = std::max(m, own[row + (size_t)x]);
                        }
                }
                b.thickness[v] = m >= 0.9999f ? 1e30f : erfinv(m) * (2.8284271f * p.sigma_size);
            }
    });

    if (p.thick > 0.0f) thickness_bound(b);
}

}  // namespace tn::grid_detail
