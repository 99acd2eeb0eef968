// One tessellation pass and the records it hands to the conformity repair:
// the Delaunay tetrahedralization of the current nodes (fresh, or new nodes
// inserted into the kept one), a region label per tet, the exterior peeled
// off, the labelled tets in TetOut, and what does not conform to the label
// interfaces as fix lists. The driver calls the pass once per repair round
// and keeps the tetrahedralization and the edge cache between calls.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "kit/tet_mesh.h"
#include "particles/kor_grid.h"
#include "particles/kor_particles.h"
#include "tetra/kor_tetra.h"

namespace tn {

// One conformity fix, by kind:
//   face fix:           a = tet index in the TetMesh, b = -2, la = the tet's label,
//                       lb = the label across the face (0: exterior or hull),
//                       v = the face's three nodes in the tet's corner order, then -1
//   tet fix:            a = b = la = lb = -1, v = the tet's four nodes in corner order
//   spanning-edge fix:  a < b nodes, la / lb = their own labels, v = -1
//   exterior-edge fix:  a < b nodes, la = a's own label, lb = 0, v = -1
struct Fix {
    int32_t a = -1, b = -1;    // tet and -2, or the edge's nodes (a < b), or -1 -1
    int32_t la = -1, lb = -1;  // labels, see above
    std::array<int32_t, 4> v{-1, -1, -1, -1};  // nodes of the face or tet; -1 unused
};

inline bool operator==(const Fix& x, const Fix& y) {
    return x.a == y.a && x.b == y.b && x.la == y.la && x.lb == y.lb && x.v == y.v;
}

// An edge (a, b) of the mesh, a < b; edge lists are sorted by a, then b.
using Edge = std::array<uint32_t, 2>;

// A node's type and label set (node_label_set, padded with -1): what the
// peel test reads of a node besides its position.
using NodeRoleKey = std::array<int32_t, 5>;

// The exterior-edge results, tet labels and peeling verdicts of the last
// pass, kept across the passes of one tessellation. An edge result depends
// only on the two end positions and the grid; a tet's label and verdict on
// its four nodes in corner order, their positions, types and label sets,
// and the grid.
struct EdgeCache {
    std::vector<Edge> keys;    // unique edges of the last pass, sorted; empty = no cache
    std::vector<int8_t> bad;   // #keys: 1 when the edge runs through the exterior, else 0
    std::vector<float> pos;    // #N x 3 node positions when the cache was filled
    std::vector<uint32_t> peel_tets;   // #T x 4 the tets' nodes when their verdicts were made
    std::vector<int8_t> peel_verdict;  // #T 1 condemned, 0 kept, -1 not tested; empty = none
    std::vector<int32_t> tet_labels;   // #T their labels before the peeling (label_tets); empty = none
    std::vector<uint8_t> tet_spanning; // #T their spanning flags then
    int label_mode = -1;               // voxmode + 2 at_circumcentre of those labels
    std::vector<NodeRoleKey> roles;    // #N the nodes' types and label sets then
    int peel_mode = -1;                // voxmode + 2 surface_only of those verdicts
};

// A spanning tet: its four nodes in corner order, then its label.
using SpanTet = std::array<uint32_t, 5>;

// One pass (see the file head). mesh: the kept tetrahedralization, empty
// before the first pass, replaced by a fresh build (first pass, `full`, a
// node count below the kept one, or a local move that gave up); otherwise
// the nodes from mesh's vertex count on are inserted into it. first_new: the
// node count before the nodes added since the last pass, -1 for none.
// moved: the nodes moved since the last pass (null: none known).
// surface_only: the surface rule of the peeling and the majority relabelling.
// Throws std::runtime_error for a node with a non-finite coordinate (before
// any kit call) and passes on the kit's errors (fewer than four nodes, or
// all coplanar).
// Changes: mesh, cache. Writes out (P, tets, labels; P0 untouched), the
// pass's fields of stats, face_fixes, edge_fixes, span_tets.
void tessellate_once(const Grid& grid, const Nodes& nodes, bool voxmode, TetOut& out,
                     TetStats& stats, std::unique_ptr<TetMesh>& mesh, bool full,
                     std::vector<Fix>& face_fixes, std::vector<Fix>& edge_fixes,
                     std::vector<SpanTet>& span_tets, EdgeCache& cache, int first_new,
                     bool surface_only, const std::vector<uint32_t>* moved);

// The labels node i lies on: its own label, then by type the first partner
// (interface), the second partner (junction) and the fourth label (corner;
// only while part3 reaches node i). Writes out[0 .. size-1]; returns the
// size, 1 to 4. A partner label 0 is the exterior.
int node_label_set(const Nodes& nodes, size_t i, int32_t out[4]);

// A node's place among the label blocks: its type (KOR_INTERIOR ..
// KOR_CORNER), its label set as node_label_set gives it, and whether the
// exterior (label 0) is one of those labels.
struct NodeRole {
    int typ = 0;  // interior
    int32_t set[4] = {};
    int size = 0;
    bool outer = false;
};
NodeRole node_role(const Nodes& nodes, size_t i);

// The unique edges of a tet list (four node ids per tet, each below n),
// each once as (a, b) with a < b, sorted.
std::vector<Edge> unique_edges(const std::vector<int32_t>& tets, size_t n);

// How far the nodes of the given face fixes and spanning tets lie from the
// voxel interface they should sit on (units of the smallest voxel size,
// 5 = none within 4 voxels): p50 / p95 / p99 / max into stats.face_dist and
// stats.span_dist; 0 0 0 0 for an empty list.
void deviation_metrics(const Grid& grid, const Nodes& nodes, const std::vector<Fix>& face_fixes,
                       const std::vector<SpanTet>& span_tets, TetStats& stats);

// Moves vertex v of a Delaunay tetrahedralization to p working in its star
// only; false (mesh unchanged) when it gives up.
bool dt_move_vertex(TetMesh& mesh, uint32_t v, const double p[3]);

}  // namespace tn
