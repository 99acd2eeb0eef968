// The last steps of the crossing curves, open to the tests: points on a
// crossing curve chained nearest-first into polylines.
#pragma once

#include <array>
#include <cstddef>
#include <vector>

#include "pool/vec3.h"

namespace tn::crossing_detail {


// Chains the points in order: each unused point starts a chain that grows
// at its back by the unused point nearest to its last point while one lies
// closer than 3h (the first in q among equals), then at its front the same
// way.
std::vector<std::vector<Vec3>> chain_points(const std::vector<Vec3>& q, double h);

// Appends a polyline record per chain of three or more points, its first
// point repeated last when its ends are closer than 3h. Returns the number
// of polylines; adds their point counts to `points`.
size_t append_polylines(std::vector<std::vector<Vec3>> chains, double h, std::vector<float>& records,
                        size_t& points);

}  // namespace tn::crossing_detail
