// The planar constrained triangulator: points in the plane triangulated so
// that given segments between them are chains of triangle edges, with the
// triangles grouped into the regions that the segments separate.
#pragma once

#include <vector>

namespace tn {

// points: x0, y0, x1, y1, ... (n = half the size, points distinct; a point
// equal to an earlier one lies in no triangle). segments: point-id pairs
// (a0, b0, a1, b1, ...); an odd trailing id is ignored, a pair (a, a) asks
// for nothing.
// Writes triangles (3 point ids each, all below n, counter-clockwise,
// tiling the convex hull of the points), tri_region (one region number per
// triangle; regions are numbered by their lowest triangle, counting the
// triangles of the frame around the points too) and region_outer (per
// region: 1 when it reaches the frame, that is lies outside every closed
// chain of segments, else 0). Each segment is the chain of output edges
// through the points on it, in order; no triangle crosses a segment.
// With fewer than 3 points all three outputs are empty. Throws
// std::runtime_error "cdt2d: two polygon edges cross", "cdt2d: a polygon
// edge could not be recovered", "cdt2d: segment index N is out of range" or
// "delaunay2d: ..." (a coordinate that is not finite); the outputs are then
// empty.
void cdt2d(const std::vector<double>& points, const std::vector<int>& segments, std::vector<int>& triangles,
           std::vector<int>& tri_region, std::vector<char>& region_outer);

}  // namespace tn
