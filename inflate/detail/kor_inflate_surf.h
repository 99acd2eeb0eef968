// The inflation's boundary records: an oriented face, the surface made from
// boundary faces (pinched nodes split) and compressed node adjacency. This
// Surf is the inflation's own, unrelated to tn::sg::Surf and to the region
// shells of the surface remesher.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace tn::infl {

// One oriented triangle of a region boundary.
struct Face {
    std::array<int32_t, 3> key{};   // the three mesh node ids, ascending
    std::array<int32_t, 3> node{};  // the same ids, counter-clockwise seen from outside
    bool operator<(const Face& o) const { return key < o.key; }
};

// A triangle surface over its own node numbering.
struct Surf {
    std::vector<int32_t> orig;  // per surface node: the mesh node it stands for (ascending, copies adjacent)
    std::vector<int32_t> tri;   // three surface node ids per face, in face order and orientation
};

// Node adjacency: the neighbours of i are col[row[i]] .. col[row[i + 1] - 1],
// ascending, each once.
struct Csr {
    std::vector<int64_t> row{0};  // n + 1 offsets
    std::vector<int32_t> col;

    size_t nodes() const { return row.size() - 1; }
    // The entry of j in the row of i (rows are sorted), or -1.
    int64_t find(int32_t i, int32_t j) const;
};

// Sorts the faces by key and keeps the first of every run of equal keys.
void prepare_faces(std::vector<Face>& faces);

// The surface of prepared faces over `node_count` mesh nodes: one surface
// node per fan of faces (linked across edges with exactly two faces) around
// each mesh node. `copies` grows by the extra nodes made at pinches.
Surf split_pinches(const std::vector<Face>& faces, size_t node_count, size_t& copies);

// Adjacency of `node_count` nodes from a flat list of elements of k node ids.
Csr build_csr(size_t node_count, const std::vector<int32_t>& elems, int k);

}  // namespace tn::infl
