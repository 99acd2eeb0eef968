// The relaxation's move pass over a range of nodes: kor_move_rec of each
// node, built twice from the one body, for the baseline processor and, on a
// processor with AVX, for AVX (rounding instructions take the floors of the
// cell coordinates; no FMA, so every product and sum rounds as in the
// baseline build and the nodes are the same bit for bit).
#pragma once

#include <cstdint>

#include "particles/detail/relax_host.h"

namespace tn::relax_detail {

// The arguments of kor_move_rec but the node.
struct MoveInput {
    KorDims d;
    const uint16_t* L;
    const int32_t* bl_cnt;
    const uint16_t* bl_lab;
    const int32_t* bl_slot;
    const float* phi;
    const float* gI;
    const float* gTW;
    int gm;
    const float* hvox;
    const float* phib;
    const float* F;
    float dt, maxstep, snap;
    int voxmode;
    float* P;
    const uint16_t* lab;
    uint8_t* typ;
    uint16_t* part;
    float* hn;
    int fire;
    float* V;
    float fdt, falpha;
    float* pw;
    particle_host::KorPsiKeep* keep;
};

// mv[i] = kor_move_rec(node i) for i in [begin, end), in ascending order.
// The AVX build runs where the processor has AVX, the label fields are
// stored (gm 0: the shape evaluator keeps its call counters in the
// baseline build) and set_wide_moves has not turned it off.
void move_nodes(const MoveInput& in, int32_t begin, int32_t end, float* mv);

// Whether move_nodes may take the AVX build (tests compare both builds).
void set_wide_moves(bool allowed);

}  // namespace tn::relax_detail
