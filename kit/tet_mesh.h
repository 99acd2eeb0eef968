// The Delaunay tetrahedralization record of the kit and its operations.
//
// Everything is in flat public arrays that callers read and rewrite
// directly (the tessellation, the device Delaunay, the local vertex moves);
// the record keeps no other state between calls. Local numbering,
// orientation and ghost tets: kit/tet_layout.h.
//
// Insertion is Bowyer-Watson: walk from a hint to the tet holding the point,
// grow the cavity of tets whose circumsphere holds it, and star the cavity
// from the point. Exact zeros of the in-sphere test (cospherical points,
// points coplanar with a hull face) are decided by a symbolic perturbation
// of the lifted points (Devillers and Teillaud, "Perturbations for Delaunay
// and weighted Delaunay 3D triangulations", 2011) whose priority is the
// lexicographic order of the coordinates, so the tetrahedralization depends
// only on the point set, never on the insertion order. Of exactly equal
// points the mesh keeps the one with the smallest index; the others stay in
// no tet.
#pragma once

#include <cstdint>
#include <vector>

#include "kit/generic_point.h"
#include "kit/tet_layout.h"

namespace tn {

// What one insertion did (routine outcomes, never exceptions).
enum class InsertResult {
    Inserted,   // the point is a vertex of the tetrahedralization now
    Duplicate,  // an equal point with a smaller index is there; the point stays in no tet
    Replaced,   // an equal point with a larger index was there; it gave up its place
};

class TetMesh {
public:
    std::vector<genericPoint> vertices;  // #V points; vertex i is input point i
    std::vector<uint64_t> inc_tet;       // #V a tet holding the vertex (finite when one exists); kNoTet = none
    std::vector<uint8_t> vertex_flag;    // #V free flag byte for callers; new entries 0
    std::vector<uint32_t> tet_node;      // #T x 4 vertex ids; ghost tets end with kInfinite
    std::vector<uint64_t> tet_neigh;     // #T x 4 corner 4 t' + f' of the face across face f
    std::vector<uint32_t> tet_mark;      // #T mark words; kDeletedBit = deleted; kCavityBit and kTestedBit
                                         // belong to an insertion (clear outside it); other bits free
    std::vector<uint64_t> deleted_tets;  // deleted tets, as 4 t, in the order they were deleted
    ImplicitTable implicit;              // the definitions of the implicit points among vertices

    TetMesh() = default;

    uint32_t numVertices() const { return uint32_t(vertices.size()); }
    uint64_t numTets() const { return tet_mark.size(); }
    bool isGhost(uint64_t t) const { return tet_node[4 * t + 3] == kInfinite; }
    bool isDeleted(uint64_t t) const { return (tet_mark[t] & kDeletedBit) != 0; }

    // Vertices 0 .. n-1 from xyz (3 doubles a point); drops any tets.
    void init_vertices(const double* xyz, uint32_t n);

    // The Delaunay tetrahedralization of all vertices, with ghost tets and no
    // deleted tets, inserting in a biased randomized order along a Hilbert
    // curve. Fails through the kit's error hook with "TetMesh::init() - Input
    // vertices do not define a volume." when the points are fewer than four
    // or all coplanar.
    void tetrahedrize();

    // Inserts vertex v (in no tet) keeping the tetrahedralization Delaunay.
    // hint is a corner 4 t of a tet to start the walk from (any value works;
    // a deleted or out-of-range tet is skipped); on return it names a tet of
    // v. Tets that the insertion replaces and does not reuse are marked
    // deleted and listed in deleted_tets; slots already listed there may be
    // reused. Expects a tetrahedralization (at least one finite tet).
    // Changes: hint, the tet arrays, inc_tet.
    InsertResult insertExistingVertex(uint32_t v, uint64_t& hint);

    // Removes the deleted tets by moving live tets from the end of the arrays
    // into their slots; links and incident tets follow. Empties deleted_tets.
    void removeDelTets();

    // Resizes the per-tet arrays to n tets (new tets zeroed, mark 0).
    void resizeTets(uint64_t n);

    // The tets holding vertex v (ghost tets included), starting from its
    // incident tet; empty when v is in no tet.
    void VTfull(uint32_t v, std::vector<uint64_t>& tets) const;

    // The three vertices of face f of tet t (corner = 4 t + f), in the order
    // of kFaceCorner[f].
    void getFaceVertices(uint64_t corner, uint32_t out[3]) const;

    // The two tets sharing the face with vertices a, b, c (any order; one of
    // them may be kInfinite); false when no such face exists.
    bool getTetsFromFaceVertices(uint32_t a, uint32_t b, uint32_t c, uint64_t& t1,
                                 uint64_t& t2) const;

    // Exact orientation of four vertices of any kind (genericPoint::orient3D).
    int vOrient3D(uint32_t a, uint32_t b, uint32_t c, uint32_t d) const {
        return genericPoint::orient3D(vertices[a], vertices[b], vertices[c], vertices[d], implicit);
    }

private:
    // Working lists of one insertion, kept only to avoid reallocating them.
    struct BoundaryFace {
        uint32_t node[3];   // vertices in kFaceCorner order of the cavity tet
        uint32_t local[3];  // their numbers among the boundary's vertices
        uint64_t outer;     // corner of the kept tet across the face
        uint64_t side[3];   // corner of the new tet's face opposite node[i]
    };
    struct Scratch {
        std::vector<BoundaryFace> faces;  // the boundary faces, read before any slot is reused
        std::vector<uint64_t> cavity;    // tets in conflict, in discovery order
        std::vector<uint64_t> tested;    // tets found not in conflict
        std::vector<uint64_t> boundary;  // corners 4 t + f of cavity faces whose far side is kept
        std::vector<uint64_t> edge_key;  // open-addressing table of the star's edges
        std::vector<uint64_t> edge_val;
        std::vector<uint64_t> edge_used;  // slots of edge_key filled by this insertion
        std::vector<uint64_t> local;      // per vertex: stamp << 32 | number among the boundary's vertices
        uint32_t stamp = 0;               // of the current insertion
        std::vector<uint64_t> edge_side;  // per directed boundary edge (a, b): the new face through it
    };
    Scratch scratch_;

    // Input index of vertex v: tetrahedrize builds on a reordered copy of the
    // points and keeps here the input index of each copy (else null).
    const uint32_t* input_id_ = nullptr;
    uint32_t inputId(uint32_t v) const { return input_id_ ? input_id_[v] : v; }

    uint64_t locate(const double* p, uint64_t start) const;
    bool inConflict(uint64_t t, const double* p) const;
    void buildSeed(uint32_t a, uint32_t b, uint32_t c, uint32_t d);
    uint64_t newTetSlot(uint64_t& reuse_pos);
    void replaceVertex(uint32_t from, uint32_t to);
    // Links the new tets of scratch_.faces to each other by hashing their
    // edges (cavities with many boundary vertices).
    void linkLargeStar();
};

}  // namespace tn
