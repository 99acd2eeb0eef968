// A guard for changes of the exterior boundary: a local index of the
// boundary faces (a hash grid over their boxes) and exact tests that a
// tet which would join the mesh from the exterior, or the faces of a
// boundary node on their way to its new place, meet no other part of the
// boundary. A mesh may grow into the exterior, and a boundary node move,
// only where the space is free: across a narrow gap, a new tet or a moved
// face could reach another part of the surface, and the region surfaces
// would cross each other.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "tetra/kor_tetra.h"

namespace tn {

namespace sliver {
struct MeshTopology;
}

class SurfaceGuard {
public:
    // The faces (3 node ids each) of the exterior boundary, positions in
    // `P` (3 floats a node, read when asked, so the nodes must not move
    // while the guard is in use).
    SurfaceGuard(const std::vector<float>& P, const std::vector<int32_t>& faces);

    // Whether tet w may join the mesh: its faces on the boundary now
    // become inner faces, its other faces new boundary faces. True when
    // it has at least one boundary face now, is not flat, holds no other
    // boundary node in its closed volume, and no boundary face crosses it
    // (touching at a shared corner or edge is allowed).
    bool may_fill(const int32_t w[4]) const;

    // The boundary after tet w joins or leaves the mesh: each of its faces
    // that is a boundary face stops being one, each other face becomes one.
    void toggle(const int32_t w[4]);

    // Whether boundary node v may move to `to` in a straight line: each of
    // v's boundary faces `faces` (3 node ids each) sweeps the tet between
    // its place now and its place after the move, and no boundary face
    // without v may meet that tet (touching at a shared corner or edge is
    // allowed). A flat sweep is refused. The faces that hold v move with it
    // and are not tested against each other. With `since` (a stamp() taken
    // when the same move was last found free), only the faces entered after
    // it are tested: the others have not moved since.
    bool may_move(int32_t v, const double to[3], const std::vector<int32_t>& faces, uint32_t since = 0) const;

    // A stamp of the index: faces entered from now on (new or entered again
    // after a lift) compare at or above it.
    uint32_t stamp() const { return uint32_t(face_.size()); }

    // Takes faces (3 node ids each) out of the index, or enters them again:
    // when their nodes move, lift them before and enter them after.
    void lift(const std::vector<int32_t>& faces);
    void enter(const std::vector<int32_t>& faces);

    // Moves of boundary nodes decided together, each against the ones
    // before it. The caller fills `rank` (each node's place in the batch,
    // -1: not in it), `to` (3 floats a rank: where the node goes) and the
    // boundary faces of each rank (`faces`, 3 node ids each, rank r's from
    // face start[r] to start[r + 1]); index_batch fills `cells`. No two
    // nodes of a batch may share a boundary face.
    struct Batch {
        std::vector<int32_t> rank;
        std::vector<float> to;
        std::vector<int32_t> faces;
        std::vector<uint32_t> start{0};
        std::vector<std::pair<uint64_t, int32_t>> cells;  // (cell, rank): the cells of its faces at its target
    };
    void index_batch(Batch& batch) const;

    // In `met`, the ranks (ascending) of the batch nodes before v whose
    // boundary faces, with them at their targets and the rest of the batch
    // where it is, meet the sweeps of v's move to `to` (the test of
    // may_move). False when a sweep is flat (the move is refused by
    // itself). After the earlier moves of the batch, v's move is free
    // exactly when none of those is made: may_move with the stamp taken
    // before the batch gives the same answer.
    bool earlier_moves_met(int32_t v, const double to[3], const std::vector<int32_t>& faces, const Batch& batch,
                           std::vector<int32_t>& met) const;

    // The nodes of these faces (3 node ids each) have moved: each face
    // stays entered in the cells it was and joins those its box touches
    // now (a larger set of cells only costs time). Cheaper than a lift and
    // an enter, but a shifted face does not count as entered for `since`.
    void shift(const std::vector<int32_t>& faces);

    bool is_face(int32_t a, int32_t b, int32_t c) const;
    size_t faces() const { return by_key_.size(); }

private:
    struct Key {
        int32_t a, b, c;  // ascending
        bool operator==(const Key& o) const { return a == o.a && b == o.b && c == o.c; }
    };
    struct KeyHash {
        size_t operator()(const Key& k) const;
    };
    // The live faces' ids by key: open addressing with linear probing in
    // one array (a look-up reads one run of slots, an entry costs no
    // allocation), deletion by moving the later slots of the run back.
    class FaceIds {
    public:
        static constexpr uint32_t kNone = ~0u;
        void reserve(size_t n);
        uint32_t find(const Key& k) const;
        bool insert(const Key& k, uint32_t id);  // false when k is in already
        uint32_t erase(const Key& k);  // k's id, kNone when k is not in
        size_t size() const { return size_; }

    private:
        struct Slot {
            Key key{-1, -1, -1};  // a = -1: empty
            uint32_t id = kNone;
        };
        size_t home(const Key& k) const { return KeyHash()(k) & (slot_.size() - 1); }
        void grow_to(size_t slots);
        std::vector<Slot> slot_;
        size_t size_ = 0;
    };
    struct Box {
        double lo[3], hi[3];
    };
    struct CellRange {
        int64_t from[3], to[3];
    };
    struct Sweep {
        int32_t w[4];
        double X[4][3];
        int sign;
        Box box;
    };

    static Key key_of(int32_t a, int32_t b, int32_t c);
    void point(int32_t v, double out[3]) const;
    void batch_face(const Batch& batch, int32_t r, size_t f, int32_t F[3], double Y[3][3], Box& box) const;
    Box box_of(const int32_t* ids, int n) const;
    static Box box_around(const double (*X)[3], int n);
    static bool boxes_apart(const Box& a, const Box& b) {
        bool apart = false;
        for (int k = 0; k < 3; ++k) apart |= a.hi[k] < b.lo[k] || b.hi[k] < a.lo[k];
        return apart;
    }
    // The look-ups fill the calling thread's scratch list and return it:
    // the tests run on every core, and one list a thread serves them all.
    const std::vector<uint32_t>& faces_near(const Box& b) const;
    const std::vector<uint32_t>& entered_near(const Box& b, uint32_t since) const;
    void add(const Key& k);
    void add(const Key& k, const CellRange& range);  // range: the cells of k's box now
    bool remove(const Key& k);  // false when k is not a face
    CellRange range_of(const Box& b) const;
    template <class Fn>
    static void cells_in(const CellRange& r, Fn&& fn);
    template <class Fn>
    void cells_of(const Box& b, Fn&& fn) const;
    // The sweeps of v's faces in the calling thread's scratch list (null
    // when one is flat), their common box in `all`.
    const std::vector<Sweep>* sweeps_of(int32_t v, const double to[3], const std::vector<int32_t>& faces,
                                        Box& all) const;
    // The sides of points (by node id; the moved node's target has its own
    // id) against one face's plane, kept while that face is tested against
    // the sweeps of one move: they share most of their corners.
    struct PlaneSides {
        int n = 0;
        int32_t id[16];
        int8_t side[16];
        int of(int32_t v, const double Y[3][3], const double x[3]);
    };
    static bool plane_between(const int32_t w[4], const double X[4][3], int sign, const int32_t F[3],
                              const double Y[3][3], int side[3][4], PlaneSides* known);
    static bool face_meets(const int32_t w[4], const double X[4][3], int sign, const int32_t F[3],
                           const double Y[3][3], PlaneSides* known = nullptr);
    bool face_meets(const int32_t w[4], const double X[4][3], int sign, const Key& f) const;

    const std::vector<float>& P_;
    double cell_ = 1.0;
    double origin_[3] = {0, 0, 0};
    std::vector<Key> face_;       // every face ever entered; the live ones are in by_key_
    std::vector<CellRange> range_;  // the cells each face is entered in
    FaceIds by_key_;
    std::unordered_map<uint64_t, std::vector<uint32_t>> cells_;
};

// The exterior boundary faces of a labelled tet mesh (faces of one tet),
// 3 node ids each, in tet order; `topo` holds every node's tets (its face
// neighbours may be partial: the others are looked up).
std::vector<int32_t> exterior_faces(const TetOut& mesh, const sliver::MeshTopology& topo);

}  // namespace tn
