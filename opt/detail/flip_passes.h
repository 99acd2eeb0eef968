// The three passes of an optimiser round that remove slivers without moving
// a point: 3-2 flips, kite flattening and 2-3 flips. Each works on the
// working mesh in place and leaves it consistent (tets positive, adjacency
// mutual, markers current).
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "opt/detail/coarse_cdt.h"
#include "opt/detail/opt_passes.h"

namespace tn {

// Replaces three tets of one label around an interior edge of a sliver
// (smallest dihedral angle below 15 degrees) by two tets, in up to `passes`
// batches of independent flips; one tet compaction at the end. Returns the
// flips applied. Reads g_opt_vmax. Changes: mesh.
int32_t remove_slivers_32(CoarseCDT& mesh, int32_t passes, bool verbose);

// Gives each kite (smallest dihedral angle below `angle` degrees) the label
// that dominates across its faces, or deletes it when that label is the
// exterior, when all four of its points may carry that label. Returns the
// kites relabelled plus deleted; with `flat_only`, kites that are not flat
// stay as they are. Changes: mesh.
int32_t flatten_kites(CoarseCDT& mesh, double angle, const PointLabelSet& point_label_set,
                      bool flat_only, bool verbose);

// Replaces pairs of tets across an unmarked face, one of them below 18
// degrees, by three tets around the apex segment, in up to four passes.
// Returns the flips applied. Changes: mesh.
int32_t flip_23(CoarseCDT& mesh, bool verbose);

// Faces that more than two tets share (non-manifold input): the sorted
// point triples of the faces without a neighbour, which every such face has
// at least once. Flips never remove a face found here.
class CrowdedFaces {
public:
    explicit CrowdedFaces(const CoarseCDT& mesh);
    bool contains(int32_t a, int32_t b, int32_t c) const;

private:
    std::vector<std::array<int32_t, 3>> open_;  // sorted
};

}  // namespace tn
