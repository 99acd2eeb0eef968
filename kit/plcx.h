// Constrained recovery over a Delaunay TetMesh: makes every constraint edge
// and triangle of a piecewise-linear complex a union of mesh edges and faces,
// then marks the tet faces that lie in each constraint triangle.
//
// Segments first, then faces. A missing segment or triangle is recovered by
// local topological flips (2-3, 3-2, 4-4 and the hull's 2-2, all done by one
// checked cavity replacement) that remove the mesh faces and edges crossing
// it; every decision is an exact predicate and every flip is accepted only
// when all its new tets are strictly in the kit's orientation, its inner
// faces have their apexes on opposite sides, its outer faces are seen from
// the same side as before and the hull stays convex, so the mesh is a valid
// tetrahedralization after each step. Constraint edges and recovered
// constraint faces are never flipped away. A constraint that the flips cannot
// recover fails through the kit's error hook: the recovery either completes
// or throws, it never returns with a constraint uncovered.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "kit/detail/key_set.h"
#include "kit/tet_mesh.h"

namespace tn {

// One constraint face: a polygon made of constraint triangles that are
// exactly coplanar and joined across edges that no other triangle uses. Its
// inner edges need not be mesh edges; only the union of its faces matters.
struct PLCface {
    std::vector<uint32_t> triangles;  // indices into the constraint triangles
};

class PLCx {
public:
    // A recovery over mesh (a tetrahedralization of its vertices, ghosts
    // included) for the triangles tri[3 i .. 3 i + 2], i < num_triangles,
    // whose corners are below num_vertices. The mesh is changed by the
    // recovery; it must outlive the PLCx.
    PLCx(TetMesh& mesh, uint32_t num_vertices, const uint32_t* tri, uint32_t num_triangles);

    // Checks the input (vertex count below the infinite vertex, corners in
    // range, no triangle with two equal corners) and builds the constraint
    // edges and faces. Fails through the kit's error hook.
    void initialize();

    // Makes every constraint edge (the edges of the constraint faces'
    // boundaries and every edge shared by other than two triangles of one
    // face) a chain of mesh edges (a vertex lying on one splits it). quiet: no progress line on stderr. Returns
    // true; fails through the kit's error hook when an edge cannot be
    // recovered.
    bool segmentRecovery(bool quiet);

    // Makes every constraint face a union of mesh faces, then removes the
    // deleted tets. quiet as above. Returns true; fails through the kit's
    // error hook when a triangle cannot be recovered.
    bool faceRecovery(bool quiet);

    // The constraint faces (each triangle in exactly one).
    std::vector<PLCface> faces;

    // For every tet face lying in constraint face `face`, sets the bits of
    // both its sides in marks (4 t + f and the neighbour link's slot; marks
    // grows to 4 x the tet count when shorter) and, when tets is given,
    // appends the tets on both sides (ghosts included). Call after the
    // recovery.
    void getTetsIntersectingFace(uint32_t face, std::vector<uint64_t>* tets,
                                 std::vector<bool>& marks) const;

    // Counts of the flips done by the recovery (for progress lines and tests).
    struct Stats {
        uint64_t missing_segments = 0;  // constraint edges not in the Delaunay mesh
        uint64_t missing_faces = 0;     // constraint faces not in the mesh after the segments
        uint64_t flips = 0;             // cavity replacements done
        uint64_t split_segments = 0;    // constraint edges split at a vertex lying on them or a Steiner point
        uint64_t steiner_points = 0;    // vertices added (implicit points, appended after the input's)
    };
    const Stats& stats() const { return stats_; }

private:
    TetMesh& mesh_;
    uint32_t num_vertices_;
    const uint32_t* tri_;
    uint32_t num_triangles_;
    Stats stats_;

    struct TripleHash {
        std::size_t operator()(const std::array<uint32_t, 3>& k) const;
    };
    struct EdgeHash {
        std::size_t operator()(uint64_t e) const {
            const uint64_t h = e * 0x9E3779B97F4A7C15ull;
            return std::size_t(h ^ (h >> 32));
        }
    };
    detail::KeySet<uint64_t, EdgeHash> constraint_edges_;  // min << 32 | max of every constraint edge
    detail::KeySet<std::array<uint32_t, 3>, TripleHash> protected_faces_;  // sorted corners of faces
                                                                          // lying in a constraint
    std::vector<uint64_t> segments_;                 // the constraint edges, min << 32 | max, unique
    mutable std::vector<uint32_t> face_visit_;       // getTetsIntersectingFace's search stamps per tet
    mutable uint32_t face_stamp_ = 0;
    mutable std::vector<int8_t> face_side_;          // getTetsIntersectingFace's plane side cache per vertex
    // Sorted corners of every constraint triangle and of every face in
    // tiles_, and the corner 4 t + f of that face in a finite tet after the
    // recovery (kNoTet: none), found on the first getTetsIntersectingFace
    // call.
    mutable std::vector<std::pair<std::array<uint32_t, 3>, uint64_t>> face_corners_;
    // (face, sorted corners) of every mesh face lying in a constraint face
    // that faceRecovery found by searching the face's box (its triangles
    // were not all mesh faces), sorted; getTetsIntersectingFace marks those
    // instead of searching again.
    std::vector<std::pair<uint32_t, std::array<uint32_t, 3>>> tiles_;
    void findFaceCorners() const;

    const uint32_t* triangle(uint32_t i) const { return &tri_[3 * size_t(i)]; }

    friend struct PlcxWork;
};

}  // namespace tn
