// One tessellation pass driven by hand, as the tessellation tests and
// bench/tetra drive it: the state tessellate_once keeps from one pass to the
// next, and the first nodes of a node set (the set before nodes were added).
// Header only, with no test framework, so that bench/ includes it too.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "tetra/kor_repair.h"
#include "tetra/kor_tess.h"

namespace tess_test {

struct PassResult {
    tn::TetOut out;
    tn::TetStats stats;
    std::unique_ptr<tn::TetMesh> mesh;
    std::vector<tn::Fix> face_fixes, edge_fixes;
    std::vector<tn::SpanTet> span_tets;
    tn::EdgeCache cache;

    // One pass over `nodes`: whole (`full`) or from the last pass's mesh with
    // the nodes from `first_new` on added (-1: none) and the `moved` ones moved.
    void run(const tn::Grid& grid, const tn::Nodes& nodes, bool full, int first_new,
             const std::vector<uint32_t>* moved = nullptr, bool surface_only = false) {
        tn::tessellate_once(grid, nodes, false, out, stats, mesh, full, face_fixes, edge_fixes, span_tets, cache,
                            first_new, surface_only, moved);
    }
};

// The first n nodes of `all`, every per-node array cut to n.
inline tn::Nodes first_nodes(const tn::Nodes& all, size_t n) {
    tn::Nodes part = all;
    part.P.resize(3 * n);
    part.lab.resize(n);
    part.typ.resize(n);
    part.part.resize(2 * n);
    part.part3.resize(std::min(part.part3.size(), n));
    return part;
}

}  // namespace tess_test
