// The field arguments of the host point queries (KOR_FIELD_ARGS of
// kernels/kor_grid_body.cl) for a tn::Grid; a grid without a volume passes
// no voxel labels.
#pragma once

#define KOR_TETRA_FIELD(g)                                                                      \
    (g).dims, (g).vol != nullptr ? (g).vol->labels.data() : nullptr, (g).bl_cnt.data(),          \
        (g).bl_lab.data(), (g).bl_slot.data(), (g).phi.data(), (g).gI, (g).gTW.data(), (g).gm
