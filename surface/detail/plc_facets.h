// The facets of a piecewise linear complex turned into one conforming
// triangle surface: shared edges agree on their nodes, and each facet is
// triangulated in the plane of its dominant normal axis.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tn {

// One facet: polygons over the shared node list (1 corner: a point,
// 2: a segment, 3 or more: a closed loop) and hole points x, y, z.
struct PlcFacet {
    std::vector<std::vector<int32_t>> polygons;
    std::vector<double> holes;
    std::string name;  // begins the facet's messages
};

// Largest node count of a PLC surface: node ids are 32-bit.
constexpr uint64_t kPlcNodeLimit = uint64_t(INT32_MAX);

// Inserts into every polygon edge the nodes lying on it and, for h > 0,
// equal splits no longer than h; an edge's nodes are decided once, so
// facets sharing it get the same ones. Appends the new nodes. Throws
// std::runtime_error path + ": --size is too small for this PLC (more than
// 2^31 nodes)" before adding any node when they would pass kPlcNodeLimit.
void refine_edges(std::vector<PlcFacet>& facets, std::vector<double>& nodes, double h, const std::string& path);

// Appends the facet's triangles (three node ids each) and the interior
// nodes it adds (a staggered lattice of spacing h on facets lying in an
// axis plane). dropped: the facet has no area and added nothing. Throws
// the planar triangulator's errors with the facet's name in front, and
// path + ": --size is too small ..." when the nodes would pass the limit.
void triangulate_facet(const PlcFacet& facet, std::vector<double>& nodes, std::vector<int32_t>& triangles,
                       bool& dropped, double h, const std::string& path);

}  // namespace tn
