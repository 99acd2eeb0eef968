// The field arguments of the host point queries (KOR_FIELD_ARGS of
// kernels/kor_grid_body.cl) for a tn::Grid; a grid without a volume passes
// no voxel labels. And the owner query the tessellation asks at points.
#pragma once

#include "kernels/tetra_host.h"
#include "particles/kor_grid.h"

#define KOR_TETRA_FIELD(g)                                                                      \
    (g).dims, (g).vol != nullptr ? (g).vol->labels.data() : nullptr, (g).bl_cnt.data(),          \
        (g).bl_lab.data(), (g).bl_slot.data(), (g).phi.data(), (g).gI, (g).gTW.data(), (g).gm

namespace tn {

// The label owning p, the runner-up (KOR_NOLAB: none) and the margin:
// kor_label_of without voxel mode, bit for bit. The memberships are read
// through p's site (its brick's slots without a search per label), and a
// label whose octant bound cannot beat the runner-up is not read.
inline int field_owner(const Grid& g, const float p[3], int& second, float& margin)
{
    const tetra_host::KorSite st = tetra_host::kor_site_of(g.dims, g.bl_cnt.data(), g.bl_slot.data(), p[0], p[1], p[2]);
    return tetra_host::kor_site_owner_b(KOR_TETRA_FIELD(g), grid_slot_bounds(g), st, p[0], p[1], p[2], &second,
                                        &margin);
}

}  // namespace tn
