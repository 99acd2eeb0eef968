// The state of one inflation run: the surfaces of its sets, their graph and
// positions, and (moving mesh only) the tet-mesh data. The driver owns it;
// the smoothing step, the mesh motion and the output stage work on it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "inflate/detail/kor_inflate_surf.h"

namespace tn::infl {

struct Run {
    // Surfaces of the sets, one after the other.
    std::vector<int32_t> node_map;        // per surface node: its mesh node
    std::vector<int32_t> faces;           // #F x 3 surface node ids, counter-clockwise from outside
    std::vector<int64_t> node_off{0};     // per set: running count of surface nodes
    std::vector<int64_t> face_off{0};     // per set: running count of faces
    Csr graph;                            // surface graph over the face list
    std::vector<double> rest;             // per graph entry: its length on X0
    std::vector<int64_t> vf_row{0};       // vertex-to-face offsets, n + 1
    std::vector<int32_t> vf_col;          // per surface node its faces, ascending
    std::vector<double> X, Y, X0;         // n x 3: working surface, scratch, anatomical surface
    std::vector<int32_t> comp;            // per surface node: its component
    std::vector<uint8_t> comp_closed;     // per component
    std::vector<double> A0, V0;           // per component: area, signed volume on X0
    // Per mesh node.
    std::vector<uint8_t> on_surface;      // some surface node stands for it
    std::vector<uint8_t> held;            // moving mesh: on the outer boundary (empty = none held)
    // Moving mesh only.
    Csr tet_graph;                        // over the mesh nodes, four ids per tet
    std::vector<double> tet_v0;           // per tet: its starting volume
    std::vector<int32_t> free_nodes;      // mesh nodes on no surface and not held, ascending
    std::vector<int32_t> free_index;      // per mesh node: its place in free_nodes, or -1
    std::vector<int64_t> nt_row{0};       // node-to-tet offsets, #N + 1
    std::vector<int32_t> nt_col;          // per mesh node its tets, ascending
    std::vector<double> last_pos;         // last accepted mesh node positions
    double bad_ratio = 0.02;              // a tet at or below this volume ratio is bad
    // Step loop.
    std::vector<double> sulc;             // accumulated sulcal depth per surface node
    std::vector<double> ref;              // reference snapshot (empty until taken)
    double ms_smooth = 0, ms_relax = 0, ms_unfold = 0, ms_rescale = 0, ms_mesh = 0;
    // Work counts of the step loop, for the benchmark and the tests.
    long cg_iters = 0;                    // PCG iterations of the main smoothing steps
    int updates = 0;                      // mesh updates tried
    int holdback_rounds = 0;              // hold-back rounds over all updates
    double ms_interior = 0;               // of ms_mesh: the interior solves
    bool verbose = false;                 // print the "[infl]" detail lines

    size_t nodes() const { return node_map.size(); }
    // A surface node is held when its mesh node is.
    bool node_held(size_t i) const { return !held.empty() && held[size_t(node_map[i])] != 0; }
};

}  // namespace tn::infl
