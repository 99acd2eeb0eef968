// Sliver removal at the region surfaces, run after the optimiser: the nodes
// of the surfaces (interface, exterior-boundary and junction nodes), which
// neither the interior smoothing nor the optimiser moves, slide along their
// own interface or junction curve, each move projected back onto it with the
// label fields; interior nodes are smoothed between these passes.
#pragma once

#include <cstdint>

#include "particles/kor_grid.h"
#include "particles/kor_particles.h"
#include "tetra/kor_tetra.h"

namespace tn {

struct SurfaceSliverStats {
    uint64_t surface_moves = 0;   // interface and boundary node moves
    uint64_t junction_moves = 0;  // junction node moves
    uint64_t interior_moves = 0;  // interior node moves between the surface passes
    uint64_t flips = 0;           // 3-2 flips of sliver edges
    uint64_t relabelled = 0;      // of them, flips that moved an interface off a sliver
    uint64_t edges_removed = 0;   // edge removals (shells of up to 8 tets)
    uint64_t edges_across = 0;    // of them, with an interface through the edge
    uint64_t edges_boundary = 0;  // of them, on the exterior boundary
    uint64_t peeled = 0;          // flat tets with two exterior faces taken out
    uint64_t grown = 0;           // boundary removals that grew the mesh into the exterior
    uint64_t growth_refused = 0;  // growths refused: the wedge met another boundary face
    uint64_t moves_guarded = 0;   // boundary node moves refused: their faces would meet another boundary face
    int32_t rounds = 0;           // rounds run
    double ms_moves = 0, ms_interior = 0, ms_flips = 0;  // time of the three parts (flips: with edge removal)
};

// Moves surface nodes of the labelled mesh whose worst angle is under 20
// degrees, at most `rounds` rounds of a few passes each (after the fourth,
// only while a tet is under 15 degrees), to the candidate
// that raises the worst dihedral angle of the node's tets by more than 0.1
// degree. Interface and boundary nodes move in
// the tangent plane of their interface and are projected back onto it; a
// junction node moves along its junction curve and is projected back onto
// it; corners stay. A node moves only when every tet around it carries one
// of its labels and every region-surface face around it lies between its
// labels; a move that would turn a tet or a region-surface face over,
// carry an exterior boundary face through another part of the boundary, or
// leave the node where its labels do not dominate, is refused. Each round
// first changes the tets around the slivers (`flip_surface_slivers`, then
// `remove_sliver_edges`, unless edge removal is switched off). Results do
// not depend on the thread count.
// Changes: nodes.P, mesh.P, mesh.tets, mesh.labels.
struct SurfaceSliverSwitches {
    bool edge_removal = true;     // remove_sliver_edges in each round
    bool boundary_growth = true;  // its boundary removals may grow the mesh
};
SurfaceSliverStats smooth_surface_slivers(const Grid& grid, Nodes& nodes, TetOut& mesh, int rounds,
                                          const SurfaceSliverSwitches& switches = {});

// One batch of independent 3-2 flips of the edges of tets under 20 degrees
// whose shell is three tets, the two beside the sliver of one label L': the
// two new tets take L' and the worst angle of the shell must rise by more
// than a degree, and every node of the shell must carry L'. When the
// sliver's own label differs, the flip moves the interface off the sliver;
// it is made only when the sliver is flat (at most 5 % of the new tets'
// volume) and its two remaining faces conform between L' and the label
// across them. Returns the flips made; adds those that changed a
// label to `relabelled`. Changes: mesh.tets, mesh.labels.
uint64_t flip_surface_slivers(const Nodes& nodes, TetOut& mesh, uint64_t& relabelled);

// One batch of independent edge removals at the tets under 20 degrees: the
// shell of up to 8 tets around one of their edges becomes the triangulation
// of its ring that maximises the worst angle, coned to the edge's ends. The
// region surfaces stay: inside one region any shell; with an interface
// through the edge (two label blocks on the ring) or on the boundary of one
// region, each side is triangulated apart, so that only the flat tet (u, v,
// d0, d1) between the two cut nodes changes side, and only when it is at
// most 10 % of the new tets' volume and the new faces conform. Every node of
// a new tet carries its label; the worst angle of the shell must rise by
// more than a degree. A flat tet with two or more exterior faces, where no
// removal helps, is taken out when its other faces conform as boundary
// faces. A boundary removal may grow the mesh into the exterior only where
// the new tet meets no other boundary face (without boundary_growth the
// boundary only shrinks). Adds to the `edges_*`, `peeled` and `grow*`
// counters and returns the changes made. Changes: mesh.tets, mesh.labels.
uint64_t remove_sliver_edges(const Nodes& nodes, TetOut& mesh, SurfaceSliverStats& stats,
                             bool boundary_growth = true);

// Diagnostic (the sliver report of TessDiagnostics): the tets under 10 degrees by node types,
// region-surface faces and exterior faces, on stderr.
void report_surface_slivers(const Nodes& nodes, const TetOut& mesh);

}  // namespace tn
