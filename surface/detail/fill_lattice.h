// The interior fill lattice of the constrained Delaunay mode, with the
// spatial hash of triangles that the cell decomposition reuses.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "meshio/kor_mesh.h"
#include "pool/cell_key.h"
#include "pool/triangle_distance.h"
#include "surface/kor_cdt.h"
#include "surface/kor_regions.h"

namespace tn {

// The three coordinates of node id of the mesh.
inline const double* mesh_node(const Mesh& mesh, int32_t id) { return &mesh.nodes[3 * size_t(id)]; }

// floor(v / c) saturated to the signed 64-bit range (NaN gives 0); equal to
// the plain conversion wherever that is defined.
int64_t hash_cell(double v, double c);

// Triangles filed under the keys of every cell of edge `cell` that their
// bounding boxes meet, in triangle order. Distinct cells may share a key.
// Throws "cdt: ..." past 2^32 - 1 filed entries.
// Open addressing over the keys, the lists laid end to end in one array.
struct TriangleHash {
    struct Slot {
        uint64_t key = 0;
        uint32_t begin = 0;  // first entry of the key's list
        uint32_t count = 0;  // 0: a free slot
    };
    double cell = 1;           // cell edge
    std::vector<Slot> slots;   // a power of two of them, at most half used
    std::vector<uint32_t> entries;
    size_t keys = 0;           // distinct keys filed
    std::vector<double> boxes; // per triangle: lowest x y z, then highest x y z

    // The triangles filed under key, in triangle order: [first, last).
    std::pair<const uint32_t*, const uint32_t*> find(uint64_t key) const {
        if (slots.empty()) return {nullptr, nullptr};
        const size_t mask = slots.size() - 1;
        for (size_t s = slot_of(key, mask);; s = (s + 1) & mask) {
            const Slot& slot = slots[s];
            if (slot.count == 0) return {nullptr, nullptr};
            if (slot.key == key) {
                const uint32_t* first = entries.data() + slot.begin;
                return {first, first + slot.count};
            }
        }
    }

    static size_t slot_of(uint64_t key, size_t mask) {
        const uint64_t h = key * 0x9E3779B97F4A7C15ull;
        return size_t(h ^ (h >> 32)) & mask;
    }
};

// Files every triangle of mesh.tris (corners must name existing nodes).
TriangleHash build_triangle_hash(const Mesh& mesh, double cell);

// Whether some triangle of the hash lies closer than r to p (strictly); the
// hash cell must be at least r. A triangle whose bounding box lies clearly
// beyond r (by 1e-6 of r squared, far above the rounding of the distance
// itself) is passed without measuring its distance.
bool too_close(const double p[3], double r, const TriangleHash& hash, const Mesh& mesh);

// Candidates of the lattice of spacing h over the box of the mesh's nodes
// (both passes), counted in double without generating them.
double fill_candidates(const Mesh& mesh, double h);

// Appends the body-centred lattice points of spacing h, each jittered by the
// point count, that lie in a labelled region and at least 0.4 h from every
// triangle; nothing when h is not above 0. Throws "cdt: the interior fill
// would be too large; use a larger --cdt-fill" when the points could pass
// 2^31. Changes: points, stats.interior_points.
void fill_interior(const Mesh& mesh, double h, const RegionLocator& locator, std::vector<double>& points,
                   CdtStats& stats);

}  // namespace tn
