// Labels with too few nodes of their own, the local size refinement around
// them and the seeds at their voxels (see kor_keep_labels.h).
//
// The refinement is the grid builder's own gradient limiting run on a box
// around each such label: its voxels take the given size and the limit
// spreads it outwards at the build's gradient. The sizes outside the box were
// limited already and only drop inside it, by at most what the grading lets
// reach from the label's voxels, so limiting the box alone gives the field a
// whole-grid limiting would. hmin and hmax stay, and so does every grade
// outside the box: the seeding lattice is the same there. A size below hmin
// keeps grade 0 (the finest lattice) but the relaxation's rest lengths
// follow it, so a region smaller than hmin can hold the nodes of a tet.
#include "particles/kor_keep_labels.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <set>

#include "kernels/grid_host.h"
#include "kernels/particle_host.h"
#include "particles/detail/grid_stages.h"
#include "particles/detail/seed_stages.h"
#include "pool/parallel_for.h"

namespace tn {

namespace {

// Per label below nlab: 1 when a voxel holds it.
std::vector<uint8_t> labels_present(const LabelVolume& volume, int32_t nlab)
{
    std::vector<uint8_t> present((size_t)std::max(nlab, 0), 0);
    const uint16_t* L = volume.labels.data();
    pool::parallel_for_ranges(volume.labels.size(), uint64_t{1} << 18, 0, [&](uint64_t begin, uint64_t end) {
        for (uint64_t v = begin; v < end; ++v) {
            if (L[v] >= present.size()) continue;
            std::atomic_ref<uint8_t> flag(present[L[v]]);
            if (flag.load(std::memory_order_relaxed) == 0) flag.store(1, std::memory_order_relaxed);
        }
    });
    return present;
}

// The voxel indices of each wanted label, in raster order.
std::vector<std::vector<size_t>> voxels_of(const LabelVolume& volume, const std::vector<uint16_t>& labels)
{
    std::vector<int32_t> slot(65536, -1);
    for (size_t n = 0; n < labels.size(); ++n) slot[labels[n]] = (int32_t)n;
    std::vector<std::vector<size_t>> out(labels.size());
    const uint16_t* L = volume.labels.data();
    for (size_t v = 0, e = volume.labels.size(); v < e; ++v)
        if (slot[L[v]] >= 0) out[(size_t)slot[L[v]]].push_back(v);
    return out;
}

// A box of voxels [lo, hi) per axis.
struct VoxelBox {
    int lo[3], hi[3];
    int size(int a) const { return hi[a] - lo[a]; }
};

// The bounding box of the voxels, widened on each axis by what the grading
// from h reaches below hmax, and clipped to the grid.
VoxelBox reach_box(const KorDims& d, const std::vector<size_t>& voxels, float h, float hmax, float grad)
{
    const int n[3] = {d.nx, d.ny, d.nz};
    const float vox[3] = {d.vx, d.vy, d.vz};
    VoxelBox b{{n[0], n[1], n[2]}, {0, 0, 0}};
    for (size_t v : voxels) {
        const size_t layer = (size_t)d.nx * (size_t)d.ny;
        const int c[3] = {(int)(v % (size_t)d.nx), (int)((v % layer) / (size_t)d.nx), (int)(v / layer)};
        for (int a = 0; a < 3; ++a) {
            b.lo[a] = std::min(b.lo[a], c[a]);
            b.hi[a] = std::max(b.hi[a], c[a] + 1);
        }
    }
    const double reach = grad > 0.0f ? (double)(hmax - h) / (double)grad : INFINITY;
    for (int a = 0; a < 3; ++a) {
        const double r = std::ceil(reach / (double)vox[a]) + 1.0;
        const int w = r < (double)n[a] ? (int)r : n[a];
        b.lo[a] = std::max(0, b.lo[a] - w);
        b.hi[a] = std::min(n[a], b.hi[a] + w);
    }
    return b;
}

// Limits the sizes of one label's box after its voxels take `size`; writes
// the drops back with their grades. Returns the voxels whose size dropped.
size_t refine_box(Grid& g, const std::vector<size_t>& voxels, float size, float grad)
{
    const KorDims& d = g.dims;
    const VoxelBox b = reach_box(d, voxels, size, g.hmax, grad);
    KorDims sub = d;
    sub.nx = b.size(0);
    sub.ny = b.size(1);
    sub.nz = b.size(2);
    sub.nbx = (sub.nx + 7) >> 3;
    sub.nby = (sub.ny + 7) >> 3;
    sub.nbz = (sub.nz + 7) >> 3;
    auto grid_index = [&](int i, int j, int k) {
        return grid_host::kor_vox_index(d.nx, d.ny, b.lo[0] + i, b.lo[1] + j, b.lo[2] + k);
    };
    auto box_index = [&](int i, int j, int k) { return grid_host::kor_vox_index(sub.nx, sub.ny, i, j, k); };
    std::vector<float> h((size_t)sub.nx * (size_t)sub.ny * (size_t)sub.nz);
    for (int k = 0; k < sub.nz; ++k)
        for (int j = 0; j < sub.ny; ++j)
            for (int i = 0; i < sub.nx; ++i) h[box_index(i, j, k)] = g.hvox[grid_index(i, j, k)];
    const size_t layer = (size_t)d.nx * (size_t)d.ny;
    for (size_t v : voxels) {
        const int i = (int)(v % (size_t)d.nx) - b.lo[0], j = (int)((v % layer) / (size_t)d.nx) - b.lo[1],
                  k = (int)(v / layer) - b.lo[2];
        float& x = h[box_index(i, j, k)];
        x = std::min(x, size);
    }
    grid_detail::limit_sizes_active(sub, h, grad);
    size_t dropped = 0;
    for (int k = 0; k < sub.nz; ++k)
        for (int j = 0; j < sub.ny; ++j)
            for (int i = 0; i < sub.nx; ++i) {
                const size_t v = grid_index(i, j, k);
                const float x = h[box_index(i, j, k)];
                if (!(x < g.hvox[v])) continue;
                g.hvox[v] = x;
                g.grade[v] = grid_detail::grade_of(x, g.hmin, g.hmax);
                ++dropped;
            }
    return dropped;
}

// The centres and the corners (each once) of the voxels, grid mm, in
// raster order of the voxels, each voxel's centre before its new corners.
std::vector<float> voxel_points(const KorDims& d, const std::vector<size_t>& voxels)
{
    std::vector<float> pts;
    std::set<size_t> corners;  // grid vertex (i, j, k) at the voxel's (i - 1/2, j - 1/2, k - 1/2) corner
    const size_t layer = (size_t)d.nx * (size_t)d.ny;
    const size_t VX = (size_t)d.nx + 1, VY = (size_t)d.ny + 1;
    for (size_t v : voxels) {
        const int i = (int)(v % (size_t)d.nx), j = (int)((v % layer) / (size_t)d.nx), k = (int)(v / layer);
        pts.insert(pts.end(), {(float)i * d.vx, (float)j * d.vy, (float)k * d.vz});
        for (int c = 0; c < 8; ++c) {
            const int a = i + (c & 1), b = j + ((c >> 1) & 1), e = k + (c >> 2);
            if (!corners.insert((size_t)a + VX * ((size_t)b + VY * (size_t)e)).second) continue;
            pts.insert(pts.end(), {((float)a - 0.5f) * d.vx, ((float)b - 0.5f) * d.vy, ((float)e - 0.5f) * d.vz});
        }
    }
    return pts;
}

}  // namespace

size_t seed_label_voxels(const Grid& grid, const RelaxParams& params, const std::vector<uint16_t>& labels,
                         Nodes& nodes)
{
    using namespace particle_host;
    if (labels.empty() || grid.vol == nullptr) return 0;
    const KorDims& d = grid.dims;
    std::vector<float> pts;
    for (const std::vector<size_t>& voxels : voxels_of(*grid.vol, labels)) {
        const std::vector<float> p = voxel_points(d, voxels);
        pts.insert(pts.end(), p.begin(), p.end());
    }
    const size_t S = pts.size() / 3;
    if (S == 0) return 0;
    // The new seeds, each owned by the label whose field wins at it and
    // classified as a lattice point is.
    Nodes seeds;
    seeds.P = pts;
    seeds.lab.resize(S);
    seeds.typ.assign(S, seed_detail::kInterior);
    seeds.part.assign(2 * S, kNoLabel);
    for (size_t s = 0; s < S; ++s) {
        int second = 0;
        float margin = 0.0f;
        seeds.lab[s] = (uint16_t)kor_label_of(KOR_GRID_FIELD(grid), params.voxmode ? 1 : 0, pts[3 * s],
                                              pts[3 * s + 1], pts[3 * s + 2], &second, &margin);
        kor_seed_classify(KOR_GRID_FIELD(grid), grid.hvox.data(), s, seeds.P.data(), seeds.lab.data(),
                          seeds.typ.data(), seeds.part.data());
    }
    // Every other node closer than 0.4 h to a new seed makes way (corner
    // nodes stay), as around the junction-line seeds.
    float lo[3] = {INFINITY, INFINITY, INFINITY}, hi[3] = {-INFINITY, -INFINITY, -INFINITY};
    for (size_t s = 0; s < S; ++s)
        for (int a = 0; a < 3; ++a) {
            lo[a] = std::min(lo[a], seeds.P[3 * s + a]);
            hi[a] = std::max(hi[a], seeds.P[3 * s + a]);
        }
    const float reach = 0.4f * grid.hmax;
    std::vector<uint8_t> keep(nodes.lab.size(), 1);
    for (size_t m = 0; m < nodes.lab.size(); ++m) {
        if (nodes.typ[m] == seed_detail::kCorner) continue;
        const float* p = &nodes.P[3 * m];
        if (p[0] < lo[0] - reach || p[1] < lo[1] - reach || p[2] < lo[2] - reach || p[0] > hi[0] + reach ||
            p[1] > hi[1] + reach || p[2] > hi[2] + reach)
            continue;
        const float h = kor_h_at(d, grid.hvox.data(), p[0], p[1], p[2]);
        const float r2 = 0.16f * h * h;
        for (size_t s = 0; s < S && keep[m]; ++s) {
            const float* q = &seeds.P[3 * s];
            const float dx = p[0] - q[0], dy = p[1] - q[1], dz = p[2] - q[2];
            if (dx * dx + dy * dy + dz * dz < r2) keep[m] = 0;
        }
    }
    seed_detail::keep_nodes(keep, nodes);
    for (size_t s = 0; s < S; ++s)
        seed_detail::push_node(nodes, &seeds.P[3 * s], seeds.lab[s], seeds.typ[s], seeds.part[2 * s],
                               seeds.part[2 * s + 1], kNoLabel);
    return S;
}

std::vector<uint16_t> labels_with_few_nodes(const LabelVolume& volume, int32_t nlab, const Nodes& nodes,
                                            size_t fewest)
{
    std::vector<size_t> own((size_t)std::max(nlab, 0), 0);
    for (uint16_t l : nodes.lab)
        if (l < own.size()) ++own[l];
    bool any = false;
    for (size_t l = 1; l < own.size() && !any; ++l) any = own[l] < fewest;
    if (!any) return {};
    const std::vector<uint8_t> present = labels_present(volume, nlab);
    std::vector<uint16_t> out;
    for (size_t l = 1; l < own.size(); ++l)
        if (present[l] && own[l] < fewest) out.push_back((uint16_t)l);
    return out;
}

size_t refine_sizes_at_labels(Grid& grid, const std::vector<uint16_t>& labels, float size, float grad)
{
    if (!(size > 0.0f)) return 0;
    if (labels.empty() || grid.vol == nullptr || grid.hvox.empty() || grid.grade.size() != grid.hvox.size())
        return 0;
    size_t dropped = 0;
    for (const std::vector<size_t>& voxels : voxels_of(*grid.vol, labels))
        if (!voxels.empty()) dropped += refine_box(grid, voxels, size, grad);
    return dropped;
}

}  // namespace tn
