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

// Slot `slot`'s field at voxels -1..8 of its brick on each axis, x fastest,
// each read as kor_phi_vox reads it; the label's slot in each of the 27
// bricks around is looked up once.
void slot_with_halo(const Grid& g, size_t slot, float* v)
{
    const KorDims& d = g.dims;
    const int b = g.slot_brick[slot], l = g.slot_label[slot];
    const int bx = b % d.nbx, by = b / d.nbx % d.nby, bz = b / d.nbx / d.nby;
    const int i0 = kBrickSide * bx, j0 = kBrickSide * by, k0 = kBrickSide * bz;
    const uint16_t* L = g.vol != nullptr ? g.vol->labels.data() : nullptr;
    const float outside = l == 0 ? 1.0f : 0.0f;
    int near_slot[27], near_has[27];
    for (int n = 0; n < 27; ++n) {
        const int x = bx + n % 3 - 1, y = by + n / 3 % 3 - 1, z = bz + n / 9 - 1;
        near_slot[n] = kNoSlot;
        near_has[n] = 0;
        if (x >= 0 && y >= 0 && z >= 0 && x < d.nbx && y < d.nby && z < d.nbz)
            near_slot[n] = grid_host::kor_slot_of(g.bl_cnt.data(), g.bl_lab.data(), g.bl_slot.data(),
                                                  x + d.nbx * (y + d.nby * z), l, &near_has[n]);
    }
    // the brick (0, 1, 2 = below, own, above) of offset -1..8 along an axis
    auto side = [](int t) { return t < 0 ? 0 : t < kBrickSide ? 1 : 2; };
    // the value at in-grid voxel (gi, gj, gk) of the brick n around
    auto at = [&](int n, int gi, int gj, int gk) {
        if (n != 13 && L == nullptr) return INFINITY;  // no voxel labels to read a uniform brick's indicator: no bound
        if (near_slot[n] != kNoSlot)
            return g.phi[(size_t)near_slot[n] * kSlotSize + (size_t)((gi & 7) + 8 * ((gj & 7) + 8 * (gk & 7)))];
        return (near_has[n] && L[grid_host::kor_vox_index(d.nx, d.ny, gi, gj, gk)] == l) ? 1.0f : 0.0f;
    };
    const int inner = std::min(kBrickSide, d.nx - i0);  // the brick's voxels along x inside the grid
    for (int k = -1; k <= kBrickSide; ++k)
        for (int j = -1; j <= kBrickSide; ++j) {
            float* row = &v[kSpan * ((j + 1) + kSpan * (k + 1))];
            const int gj = j0 + j, gk = k0 + k;
            if (gj < 0 || gk < 0 || gj >= d.ny || gk >= d.nz) {
                std::fill_n(row, kSpan, outside);
                continue;
            }
            const int n = 3 * (side(j) + 3 * side(k));
            row[0] = i0 > 0 ? at(n, i0 - 1, gj, gk) : outside;
            if (n + 1 == 13 || L != nullptr) {
                if (near_slot[n + 1] != kNoSlot) {
                    const float* src =
                        &g.phi[(size_t)near_slot[n + 1] * kSlotSize + (size_t)(8 * ((gj & 7) + 8 * (gk & 7)))];
                    std::copy_n(src, inner, row + 1);
                } else {
                    for (int i = 0; i < inner; ++i) row[1 + i] = at(n + 1, i0 + i, gj, gk);
                }
            } else {
                std::fill_n(row + 1, inner, INFINITY);
            }
            std::fill(row + 1 + inner, row + 1 + kBrickSide, outside);
            row[kSpan - 1] = i0 + kBrickSide < d.nx ? at(n + 2, i0 + kBrickSide, gj, gk) : outside;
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
