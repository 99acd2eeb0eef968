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
//
// The per-voxel arithmetic (kor_size_voxel, kor_kappa_max, kor_isize_of,
// kor_thick_of_peak, kor_erfinv, kor_thick_bound) is the shared grid body,
// kernels/kor_grid_body.cl; these passes keep the loops and the threads.
#include <algorithm>
#include <cmath>

#include "kernels/grid_host.h"
#include "particles/detail/grid_stages.h"
#include "shapes/kor_shape_features.h"

namespace tn::grid_detail {

namespace {

// Layers of the thickness stage's working slab.
constexpr int kThicknessSlab = 16;

inline float phi_at(const Grid& g, const uint16_t* L, int l, int i, int j, int k)
{
    return grid_host::kor_phi_vox(g.dims, L, g.bl_cnt.data(), g.bl_lab.data(), g.bl_slot.data(), g.phi.data(), l,
                                  i, j, k);
}

// The size bound of thin layers: h <= max(t vmin / B, the thin floor), for
// shape input and with --thick, once both the sizes and the thickness are
// there.
void bound_by_thickness(GridBuild& b)
{
    if (!b.sized || b.thickness.empty() || !(b.shape || b.p.thick > 0.0f)) return;
    Grid& g = b.g;
    const GridParams& p = b.p;
    const float B = p.thick > 0.0f ? p.thick : 1.0f;
    const float floor_mm = p.thin_floor * b.vmin;
    for (size_t u = 0; u < b.thickness.size(); ++u) {
        const float t = b.thickness[u];
        if (t < 1e29f) g.hvox[u] = grid_host::kor_thick_bound(g.hvox[u], t, b.vmin, B, floor_mm);
    }
    g.hmin = std::min(g.hmin, floor_mm);
}

// The largest own-label value of voxel (i, j, k)'s label in the box of
// reach r around it, clipped to the grid (own[u - base]: voxel u's value): 1 for
// label 0 where the box leaves the grid (the exterior beyond is label 0 with
// phi 1), the voxel's own value when it is already 1 (the maximum only grows).
float own_label_peak(const KorDims& d, const uint16_t* L, const float* own, size_t base, int r, int i, int j, int k)
{
    const size_t v = grid_host::kor_vox_index(d.nx, d.ny, i, j, k);
    const int a = L[v];
    const bool inside = i >= r && j >= r && k >= r && i + r < d.nx && j + r < d.ny && k + r < d.nz;
    if (!inside && a == 0) return 1.0f;
    if (own[v - base] >= 0.9999f) return own[v - base];
    float m = 0.0f;
    const int x0 = std::max(0, i - r), x1 = std::min(d.nx - 1, i + r);
    const int y0 = std::max(0, j - r), y1 = std::min(d.ny - 1, j + r);
    const int z0 = std::max(0, k - r), z1 = std::min(d.nz - 1, k + r);
    for (int z = z0; z <= z1; ++z)
        for (int y = y0; y <= y1; ++y) {
            const size_t row = grid_host::kor_vox_index(d.nx, d.ny, 0, y, z);
            for (int x = x0; x <= x1; ++x)
                if (L[row + (size_t)x] == a) m = std::max(m, own[row + (size_t)x - base]);
        }
    return m;
}

}  // namespace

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
    const float* kv = kvox.empty() ? nullptr : kvox.data();
    for_layers(d, [&](int k) {
        size_t v = grid_host::kor_vox_index(d.nx, d.ny, 0, 0, k);
        for (int j = 0; j < d.ny; ++j)
            for (int i = 0; i < d.nx; ++i, ++v)
                g.hvox[v] = grid_host::kor_size_voxel(d, L, g.bl_cnt.data(), g.bl_lab.data(), g.bl_slot.data(),
                                                      g.phi.data(), b.hlab.data(), (int)b.hlab.size(), g.hbase, g.hmin,
                                                      g.hmax, p.K, g.hcurv, b.iglob, b.ilab, b.nilab, b.ipair,
                                                      b.npair, i, j, k, kv);
    });

    if (!p.sizing.empty())
        for (size_t u = 0; u < nv; ++u)
            if (p.sizing[u] > 0.0f) g.hvox[u] = p.sizing[u];
    b.sized = true;
    bound_by_thickness(b);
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
        bound_by_thickness(b);
        return;
    }
    assign_fresh(b.thickness, nv, 1e30f);

    // own[u] = phi of u's own label at u: the only value thick_voxel reads
    // at a box voxel (it skips voxels of other labels), 1 outside slotted
    // bricks. Held for a slab of layers and the r layers on each side that
    // its boxes reach; the layers a slab shares with the next move to the
    // front, so each layer's values are computed once.
    const int r = 2;
    const size_t layer = (size_t)d.nx * (size_t)d.ny;
    WorkArray<float> own;
    fill_work(own, (size_t)(kThicknessSlab + 2 * r) * layer, 1.0f);
    int held_lo = 0, held_hi = 0;  // the layers own holds, from own[0]
    for (int k0 = 0; k0 < d.nz; k0 += kThicknessSlab) {
        const int k1 = std::min(d.nz, k0 + kThicknessSlab);
        const int lo = std::max(0, k0 - r), hi = std::min(d.nz, k1 + r);
        int fresh = lo;
        if (held_hi > lo) {
            std::copy(own.begin() + (ptrdiff_t)((size_t)(lo - held_lo) * layer),
                      own.begin() + (ptrdiff_t)((size_t)(held_hi - held_lo) * layer), own.begin());
            fresh = held_hi;
        }
        for_layers_in(fresh, hi, [&](int k) {
            float* out = &own[(size_t)(k - lo) * layer];
            size_t u = grid_host::kor_vox_index(d.nx, d.ny, 0, 0, k);
            for (int j = 0; j < d.ny; ++j)
                for (int i = 0; i < d.nx; ++i, ++u, ++out) {
                    const int br = grid_host::kor_brick_of(d, i, j, k);
                    *out = g.bl_slot[(size_t)br] >= 0 ? phi_at(g, L, L[u], i, j, k) : 1.0f;
                }
        });
        held_lo = lo;
        held_hi = hi;
        const size_t base = (size_t)lo * layer;  // own[u - base]: voxel u's value
        for_layers_in(k0, k1, [&](int k) {
            size_t v = grid_host::kor_vox_index(d.nx, d.ny, 0, 0, k);
            for (int j = 0; j < d.ny; ++j)
                for (int i = 0; i < d.nx; ++i, ++v)
                    if (g.bl_slot[(size_t)grid_host::kor_brick_of(d, i, j, k)] >= 0) {
                        const float peak = own_label_peak(d, L, own.data(), base, r, i, j, k);
                        b.thickness[v] = grid_host::kor_thick_of_peak(peak, p.sigma_size);
                    }
        });
    }

    bound_by_thickness(b);
}

}  // namespace tn::grid_detail
