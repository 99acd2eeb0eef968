// The exterior-boundary guard of a node mover's passes (the sliver step's
// surface moves, the junction moves): which movable nodes have a face on
// the exterior boundary, a SurfaceGuard per pass over the exterior faces
// within reach of the pass's moves, the test of a proposed move and the
// commit of the boundary moves one by one in node order.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "particles/kor_grid.h"
#include "tetra/detail/mesh_topology.h"
#include "tetra/detail/node_pass.h"
#include "tetra/kor_surface_guard.h"

namespace tn::sliver {

class PassGuard {
public:
    // `movable`: the nodes the mover may move; `topo` holds the face
    // neighbours of their tets. The nodes are read from (and boundary moves
    // made in) `P`.
    PassGuard(const Grid& grid, std::vector<float>& P, const TetOut& mesh, const MeshTopology& topo,
              const std::vector<uint8_t>& movable);

    // Before a pass's choices: the guard over the exterior faces that the
    // moves of the dirty boundary nodes may reach. A boundary node's moves
    // must end within 0.85 h of it (a step of at most 0.35 h, then a
    // projection within 0.5 h).
    void begin_pass(const std::vector<uint8_t>& dirty);

    bool on_boundary(size_t i) const { return outer_[i] != 0; }

    // Whether node i may go to C without its boundary faces crossing another
    // part of the boundary (true off the boundary).
    bool free(size_t i, const Vec3& C) const;

    // The proposed moves of boundary nodes, one by one in node order against
    // the boundary as the earlier ones of the pass leave it: a move that
    // would cross is withdrawn, a kept one is made at once and its faces
    // entered at their new place. Returns the moves withdrawn.
    uint64_t commit(tess::NodeMoves& moves);

private:
    struct Box {
        float lo[3], hi[3];
        void add(const float* q);
        bool meets(const Box& o) const;
    };

    bool touches_exterior(size_t i) const;
    std::vector<int32_t> boundary_faces_of(size_t i) const;
    std::vector<Box> pass_reach(const std::vector<uint8_t>& dirty) const;

    const Grid& grid_;
    std::vector<float>& P_;
    const TetOut& mesh_;
    const MeshTopology& nt_;
    std::vector<uint8_t> outer_;           // movable, with a face on the exterior boundary
    // per tet, once a pass has looked: bit 4, and bit k when face k has no tet
    // across (the tets stay as they are while the guard lives)
    std::vector<uint8_t> exterior_;
    std::vector<int32_t> pass_faces_;      // the exterior faces within reach of the pass's moves
    std::unique_ptr<SurfaceGuard> guard_;  // over pass_faces_, at P_
};

}  // namespace tn::sliver
