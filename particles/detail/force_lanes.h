// The relaxation's truss forces over a range of nodes on the host, one node
// at a time (kor_force, shared with the device) or four or eight nodes side
// by side in AVX registers, with the same results bit for bit.
#pragma once

#include <cstdint>

namespace tn::relax_detail {

// How many nodes a force pass takes at a time.
enum class ForceLanes { kOne, kFour, kEight };

// The lanes the relaxation takes (four with AVX, else one: eight measured no
// faster than four, see particles/README.md), unless
// switched off by set_wide_forces(false) (for tests of the one-lane path;
// true restores the processor's choice).
ForceLanes force_lanes();
void set_wide_forces(bool allowed);

// Whether this processor runs the given lanes.
bool runs_lanes(ForceLanes lanes);

// The arrays kor_force reads and its two bar factors.
struct ForceInput {
    const float* hn;            // #n size at each node
    const float* P;             // #n x 3 positions
    const unsigned char* typ;   // #n node types
    const int32_t* nbr;         // #n x KOR_K neighbour lists
    const int32_t* nnb;         // #n entries used of each list
    int32_t n;                  // node count
    float fscale, fsurf;        // rest length factors: any bar, bar between two surface nodes
    // #n x 4: x, y, z and size of each node side by side (equal to P and
    // hn), or null. With them the four lanes read one 16-byte row per
    // neighbour instead of a position and a size from two arrays.
    const float* Q = nullptr;
};

// kor_force of every node of [begin, end) into F (4 per node), taking
// `lanes` nodes at a time (kOne where the processor lacks them).
void node_forces(const ForceInput& in, int32_t begin, int32_t end, float* F, ForceLanes lanes);

}  // namespace tn::relax_detail
