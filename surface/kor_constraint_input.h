// The clean piecewise-linear complex that the kit's constrained
// tetrahedralization receives: exactly equal vertices merged (-0.0 equals
// 0.0), triangles that became degenerate (two equal corners, or three
// collinear ones) dropped with one notice line on stdout, triangles repeated
// with the same corner order removed (rotated or reversed copies are kept),
// and the vertices put in a median-split order along x, y, z in turn that
// suits incremental Delaunay insertion. Triangle indices follow every
// renumbering. Failures go through the kit's hook (ip_error): "cdt: ...".
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tn {

// One input vertex while duplicates are removed.
struct input_vertex_t {
    double x, y, z;
    uint32_t index;  // position in the caller's node list
};

// One vertex while the vertices are reordered.
struct reVertex {
    double x, y, z;
    uint32_t index;  // position before the reordering
    static bool lessThanOnX(const reVertex& a, const reVertex& b) { return a.x < b.x; }
    static bool lessThanOnY(const reVertex& a, const reVertex& b) { return a.y < b.y; }
    static bool lessThanOnZ(const reVertex& a, const reVertex& b) { return a.z < b.z; }
};

// The prepared input, owned by the caller.
class inputPLC {
public:
    std::vector<double> coordinates;  // #V x 3, x y z of each vertex in the final order
    std::vector<uint32_t> triangles;  // #F x 3 vertex ids into coordinates

    // Fills the record from vertex_count nodes (3 doubles each) and
    // triangle_count triangles (3 indices each); the inputs are not changed.
    // Counts are taken wide so that a count the 32-bit ids cannot hold is
    // refused rather than wrapped. With verbose, progress lines go to stdout.
    // Fails through ip_error: more than 4294967294 vertices or triangles, a
    // non-finite coordinate, an index not below vertex_count, no vertex, no
    // non-degenerate triangle.
    void postProcess(const double* coordinates, uint64_t vertex_count, const uint32_t* triangles,
                     uint64_t triangle_count, bool verbose);
};

// Merges equal vertices and filters the triangles: unique gets the unique
// vertices in ascending (x, y, z) order, kept the non-degenerate triangles
// (3 ids each into unique, input corner order) with repeats removed, sorted
// by triOrder. Prints "[cdt] dropped N degenerate constraint triangle(s)"
// on stdout whenever N > 0. Fails through ip_error on the counts, non-finite
// coordinates and out-of-range indices (see inputPLC::postProcess).
// node_table_slots: the starting size of the equal-node hash table (0: sized
// from vertex_count, as postProcess does; a small power of two makes a small
// input take the table's growth path, which otherwise only soups of more
// than 2^21 distinct nodes reach).
void read_nodes_and_constraints(const double* coordinates, uint64_t vertex_count, const uint32_t* triangles,
                                uint64_t triangle_count, std::vector<input_vertex_t>& unique,
                                std::vector<uint32_t>& kept, bool verbose, std::size_t node_table_slots = 0);

// qsort-style comparators: of two input_vertex_t (lexicographic on x, y, z;
// -0.0 equals 0.0; the coordinates must be finite), and of two triangles of
// three uint32_t ids (the first differing position decides).
int vertex_compare(const void* a, const void* b);
int triOrder(const void* a, const void* b);

// True when p, q, r (3 doubles each) are not collinear, exactly.
bool misAlignment(const double* p, const double* q, const double* r);

// Puts the vertices (3 doubles each) in median-split order, cycling x, y, z,
// and renumbers the triangle ids. Changes: coordinates, triangles.
void reorderVertices(double* coordinates, uint32_t vertex_count, uint32_t* triangles, uint64_t triangle_count);

}  // namespace tn
