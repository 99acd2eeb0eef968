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
                b.thickness[v] = grid_host::kor_thick_of_peak(m, p.sigma_size);
            }
    });

    bound_by_thickness(b);
}

}  // namespace tn::grid_detail
