// Octant bounds of the stored fields, so that a query looking for the
// strongest label at a point can pass over labels that cannot beat the best
// one found so far without reading their cells.
//
// The bound of octant (ox, oy, oz) of a slot covers, on each axis, the
// brick's voxels -1..4 (o = 0) or 4..8 (o = 1), read as the cells read them
// (kor_phi_vox: neighbouring bricks' values, indicators, the exterior): every
// cell whose lowest corner lies in the octant, and every cell across the
// brick's faces whose nearest voxel lies in the brick.
//
// A trilinear read is three rounds of a + f (b - a) with f in [0, 1]; each
// round lands within a few units in the last place of the largest corner
// magnitude above the largest corner. The margin, 2^-18 of the largest
// magnitude plus the smallest normal float, covers all three rounds many
// times over.
#include <algorithm>
#include <cfloat>
#include <cmath>

#include "kernels/grid_host.h"
#include "particles/detail/grid_stages.h"

namespace tn::grid_detail {

namespace {

constexpr int kSpan = kBrickSide + 2;  // voxels -1..8 of a brick per axis

// Slot `slot`'s field at voxels -1..8 of its brick on each axis, x fastest.
void slot_with_halo(const Grid& g, size_t slot, float* v)
{
    const KorDims& d = g.dims;
    const int b = g.slot_brick[slot], l = g.slot_label[slot];
    const int i0 = kBrickSide * (b % d.nbx), j0 = kBrickSide * (b / d.nbx % d.nby),
              k0 = kBrickSide * (b / d.nbx / d.nby);
    const uint16_t* L = g.vol != nullptr ? g.vol->labels.data() : nullptr;
    const float* own = &g.phi[slot * kSlotSize];
    for (int k = -1; k <= kBrickSide; ++k)
        for (int j = -1; j <= kBrickSide; ++j)
            for (int i = -1; i <= kBrickSide; ++i) {
                const int gi = i0 + i, gj = j0 + j, gk = k0 + k;
                const bool mine = i >= 0 && j >= 0 && k >= 0 && i < kBrickSide && j < kBrickSide && k < kBrickSide &&
                                  gi < d.nx && gj < d.ny && gk < d.nz;
                float x;
                if (mine) x = own[i + kBrickSide * (j + kBrickSide * k)];
                else if (L == nullptr && gi >= 0 && gj >= 0 && gk >= 0 && gi < d.nx && gj < d.ny && gk < d.nz)
                    x = INFINITY;  // no voxel labels to read a uniform brick's indicator: no bound
                else
                    x = grid_host::kor_phi_vox(d, L, g.bl_cnt.data(), g.bl_lab.data(), g.bl_slot.data(),
                                               g.phi.data(), l, gi, gj, gk);
                v[(i + 1) + kSpan * ((j + 1) + kSpan * (k + 1))] = x;
            }
}

// Bound of octant (ox, oy, oz) of a slot's values with halo.
float octant_bound(const float* v, int ox, int oy, int oz)
{
    // halo indices 0..5 (voxels -1..4) or 5..9 (voxels 4..8)
    float mx = -INFINITY, mag = 0.0f;
    for (int k = 5 * oz; k < (oz ? kSpan : 6); ++k)
        for (int j = 5 * oy; j < (oy ? kSpan : 6); ++j)
            for (int i = 5 * ox; i < (ox ? kSpan : 6); ++i) {
                const float x = v[i + kSpan * (j + kSpan * k)];
                if (!(x == x)) return INFINITY;  // a NaN value: never pass over this slot
                mx = std::max(mx, x);
                mag = std::max(mag, std::fabs(x));
            }
    return mx + mag * 0x1p-18f + FLT_MIN;
}

}  // namespace

void slot_bounds(Grid& g)
{
    assign_fresh(g.phib, g.slot_brick.size() * 8, 0.0f);
    for_slots(g, [&](size_t slot) {
        float v[kSpan * kSpan * kSpan];
        slot_with_halo(g, slot, v);
        for (int o = 0; o < 8; ++o) g.phib[slot * 8 + o] = octant_bound(v, o & 1, (o >> 1) & 1, o >> 2);
    });
}

}  // namespace tn::grid_detail
