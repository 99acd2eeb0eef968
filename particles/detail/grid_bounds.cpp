// Octant bounds of the stored fields, so that a query looking for the
// strongest label at a point can pass over labels that cannot beat the best
// one found so far without reading their cells.
//
// A trilinear read is three rounds of a + f (b - a) with f in [0, 1]; each
// round lands within a few units in the last place of the largest corner
// magnitude above the largest corner. The margin, 2^-18 of the largest
// magnitude in the octant plus the smallest normal float, covers all three
// rounds many times over.
#include <algorithm>
#include <cfloat>
#include <cmath>

#include "particles/detail/grid_stages.h"

namespace tn::grid_detail {

namespace {

// Bound of octant (ox, oy, oz) of one slot's 512 values.
float octant_bound(const float* slot, int ox, int oy, int oz)
{
    float mx = -INFINITY, mag = 0.0f;
    for (int k = 4 * oz; k <= 4 * oz + 4 && k < kBrickSide; ++k)
        for (int j = 4 * oy; j <= 4 * oy + 4 && j < kBrickSide; ++j)
            for (int i = 4 * ox; i <= 4 * ox + 4 && i < kBrickSide; ++i) {
                const float v = slot[i + kBrickSide * (j + kBrickSide * k)];
                if (!(v == v)) return INFINITY;  // a NaN value: never pass over this slot
                mx = std::max(mx, v);
                mag = std::max(mag, std::fabs(v));
            }
    return mx + mag * 0x1p-18f + FLT_MIN;
}

}  // namespace

void slot_bounds(Grid& g)
{
    assign_fresh(g.phib, g.slot_brick.size() * 8, 0.0f);
    for_slots(g, [&](size_t slot) {
        const float* v = &g.phi[slot * kSlotSize];
        for (int o = 0; o < 8; ++o) g.phib[slot * 8 + o] = octant_bound(v, o & 1, (o >> 1) & 1, o >> 2);
    });
}

}  // namespace tn::grid_detail
