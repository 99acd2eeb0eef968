// The device Delaunay tetrahedralization, which may refuse: the caller then
// builds the same tets with the kit.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "kit/tet_mesh.h"

namespace tn {

// Counters (added to) and times (overwritten) of one call; zeroed by the caller.
struct GdelStats {
    int32_t rounds = 0;      // device rounds run
    uint64_t sampled = 0;    // points inserted on the CPU by the sampling step
    uint64_t on_device = 0;  // points inserted on the device
    uint64_t deferred = 0;   // points inserted on the CPU after the device phase
    uint64_t dead = 0;       // freed tet slots handed back by the device
    double build_ms = 0;     // context and program set-up
    double gpu_ms = 0;       // seed through the last device round
    double load_ms = 0;      // reading back into the TetMesh
    double cpu_ms = 0;       // CPU insertions after the device phase
};

// Delaunay tets of n points (3 doubles each) into the empty `mesh`, in the
// kit's layout. Returns false when the device path is unavailable or fails
// (after saying so on stderr); mesh is then in an unspecified state.
bool gdel_tetrahedrize(const double* xyz, unsigned int n, TetMesh& mesh, GdelStats& stats,
                       int device);

// Every tet of the mesh (ghost tets included) as its four vertex ids sorted
// ascending; the list sorted. Two builds of one point set are the same
// tetrahedralization exactly when their lists are equal.
std::vector<std::array<uint32_t, 4>> canonical_tets(const TetMesh& mesh);

}  // namespace tn
