// The record behind cdt2d, also driven directly by the PLC facet
// triangulation: a framed Delaunay triangulation with its triangle
// adjacency, and the segment recovery by edge flips.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kit/detail/key_set.h"

namespace tn {

// Key of the undirected edge a-b (both ids >= 0).
inline uint64_t edge_key(int32_t a, int32_t b) {
    const uint32_t lo = uint32_t(a < b ? a : b), hi = uint32_t(a < b ? b : a);
    return (uint64_t(lo) << 32) | hi;
}

// Hash of an edge key (both halves mixed into the low bits).
struct EdgeKeyHash {
    size_t operator()(uint64_t key) const {
        const uint64_t h = key * 0x9E3779B97F4A7C15ull;
        return size_t(h ^ (h >> 32));
    }
};

struct FacetCDT {
    std::vector<double> pts;   // #(npts + 3) x 2: the points, then the frame vertices npts .. npts + 2
    std::vector<int32_t> tri;  // #T x 3 point ids, counter-clockwise; a triangle keeps its index for life
    std::vector<int32_t> adj;  // #T x 3: the triangle across the edge opposite corner k; -1 none (the frame's rim)
    // #T: bit k set when the triangle comes first on the edge opposite
    // corner k. An edge's two triangles are ordered (lower index first at
    // the start; after a flip the untouched neighbour first, then the two
    // flipped triangles in their old order), and a flip rewrites the first
    // one on the side of the first end of the new edge.
    std::vector<uint8_t> first;
    detail::KeySet<uint64_t, EdgeKeyHash> constrained;  // recovered segment pieces
    int32_t npts = 0;          // points handed in; only these can split a segment
    std::string name;          // prefix of the error messages
    std::vector<int32_t> corner_tri;  // #(npts + 3): a triangle with that corner, -1 none (rebuilt when stale)

    // Set-up: the framed Delaunay triangulation of points and its
    // adjacency; discards what the record held. Throws "delaunay2d: ..."
    // for a coordinate that is not finite.
    void init(const std::string& record_name, const std::vector<double>& points);

    // Recovers the segment a-b (ids below npts + 3) as a chain of edges
    // through the points on it, each piece added to constrained. Throws
    // std::runtime_error "<name>: two polygon edges cross" when it crosses a
    // recovered piece, "<name>: a polygon edge could not be recovered"
    // otherwise (a flip limit passed, an end that is no corner); pieces
    // recovered before stay.
    void insert(int a, int b);

    // Key of the edge of triangle t opposite its corner k.
    uint64_t opposite_key(size_t t, int k) const {
        return edge_key(tri[3 * t + size_t(k + 1) % 3], tri[3 * t + size_t(k + 2) % 3]);
    }
};

}  // namespace tn
