// Welding of nearly coincident points, shared by the constrained Delaunay
// mode's output and the surface label normalisation.
#pragma once

#include <cstdint>
#include <vector>

namespace tn {

// Per point (3 doubles each) the earlier point it is merged into, itself
// when kept: the first kept point within relative x the largest coordinate
// range of the finite points, searched in the 27 hash cells of that edge
// around it (z outermost, then y, then x; insertion order). Cell indices
// saturate; a non-finite point is never merged and merges nothing. Adds the
// merged points to welded.
std::vector<uint32_t> weld_points(const std::vector<double>& xyz, double relative, uint64_t& welded);

}  // namespace tn
