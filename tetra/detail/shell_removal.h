// Edge removal at the slivers the surface moves leave (see
// kor_shell_removal.cpp): the shell of tets around one edge of a sliver is
// replaced by the best triangulation of its ring coned to the edge's ends.
#pragma once

#include <cstdint>
#include <vector>

#include "tetra/detail/mesh_topology.h"
#include "tetra/kor_tess.h"

namespace tn::sliver {

struct ShellRemovalCounts {
    uint64_t removed = 0;           // edges removed
    uint64_t across_interface = 0;  // of them, with an interface through the edge
    uint64_t at_boundary = 0;       // of them, on the exterior boundary
    uint64_t peeled = 0;            // flat tets with two exterior faces taken out
    uint64_t grown = 0;             // boundary removals that took their wedge from the exterior
    uint64_t growth_refused = 0;    // such removals refused: the wedge met another boundary face
};

// One batch of independent edge removals at the tets whose smallest angle
// (`angle`, per tet) is under `below`. `topo` holds the face neighbours of
// every tet with a corner of such a tet. With `grow`, a boundary removal may
// take its wedge from the exterior when the wedge meets no other boundary
// face (SurfaceGuard); without, only from the mesh. Changes: mesh.tets,
// mesh.labels.
ShellRemovalCounts remove_shells(const Nodes& nodes, TetOut& mesh, const MeshTopology& topo,
                                 const std::vector<float>& angle, double below, bool grow);

}  // namespace tn::sliver
