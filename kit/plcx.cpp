// Constrained recovery by checked flips (see kit/plcx.h for the contract).
//
// A constraint (segment ab or triangle abc) is missing while mesh elements
// cross it: for a segment, faces whose interior it pierces and edges it
// meets in one inner point; for a triangle whose boundary edges are already
// mesh edges, edges piercing its interior (with none left no tet interior
// meets the triangle, so it is a union of mesh faces). These obstacles are
// found among the finite tets whose bounding boxes meet the constraint's
// (a face-connected set grown from the tets of a), and removed one at a time:
// a pierced face by the 2-3 flip across it, a crossed edge by the 3-2 flip,
// the 4-4 flip (the hull's 2-2 flip when two of its tets are ghosts) or, on
// an edge of higher degree, a 2-3 flip that lowers its degree. Every flip is
// one call of replaceTets, which checks the new tets exactly before writing
// anything. A step bound per constraint guards against flip cycles.
#include "kit/plcx.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "kit/detail/key_set.h"
#include "kit/kit_error.h"
#include "kit/predicates.h"
#include "pool/key_positions.h"
#include "pool/log.h"

namespace tn {

size_t PLCx::TripleHash::operator()(const std::array<uint32_t, 3>& k) const {
    uint64_t h = k[0] * 0x9E3779B97F4A7C15ull;
    h ^= (h >> 29) + k[1] * 0xC2B2AE3D27D4EB4Full;
    h ^= (h >> 31) + k[2] * 0x165667B19E3779F9ull;
    return size_t(h ^ (h >> 32));
}

namespace {

using Triple = std::array<uint32_t, 3>;
using Quad = std::array<uint32_t, 4>;

using detail::edge_key;

Triple face_key(uint32_t a, uint32_t b, uint32_t c) {
    if (a > b) std::swap(a, b);
    if (b > c) std::swap(b, c);
    if (a > b) std::swap(a, b);
    return {a, b, c};
}

// Element-wise equality (std::array's calls memcmp in the flips' pairing loops).
inline bool same(const Triple& x, const Triple& y) {
    return x[0] == y[0] && x[1] == y[1] && x[2] == y[2];
}

// What a recovery attempt of one constraint ended with.
enum class Recovery { Done, Split, Stuck };

// The star of the vertex asked last, kept while the mesh does not change:
// the batch checks ask in sorted key order, so runs of questions about one
// vertex walk its star once.
class StarCache {
public:
    explicit StarCache(const TetMesh& mesh) : m_(mesh) {}
    const std::vector<uint64_t>& of(uint32_t v) {
        if (v != v_) {
            m_.VTfull(v, star_);
            v_ = v;
        }
        return star_;
    }

private:
    const TetMesh& m_;
    uint32_t v_ = kInfinite;
    std::vector<uint64_t> star_;
};

// Hashes of the presence tests' keys, inline in their scans.
struct ScanHash {
    static size_t mix(uint64_t h) { return size_t(h ^ (h >> 32)); }
    size_t operator()(uint64_t e) const { return mix(e * 0x9E3779B97F4A7C15ull); }
    size_t operator()(const Triple& k) const {
        uint64_t h = k[0] * 0x9E3779B97F4A7C15ull;
        h ^= (h >> 29) + k[1] * 0xC2B2AE3D27D4EB4Full;
        h ^= (h >> 31) + k[2] * 0x165667B19E3779F9ull;
        return mix(h);
    }
};
// Key equality for the position tables (element-wise for triples, as above).
struct Same {
    bool operator()(uint64_t x, uint64_t y) const { return x == y; }
    bool operator()(const Triple& x, const Triple& y) const { return same(x, y); }
};
template <class Key>
using ScanPositions = KeyPositions<Key, ScanHash, Same>;

// Whether one pass over every tet costs less than walking the stars of
// `walks` vertices: a star walk and its scan cost about as much as looking
// up the faces of twenty tets; amid an interior fill the stars of the
// constraint vertices are a small part of the mesh.
bool scan_beats_stars(const TetMesh& m, size_t walks) { return m.numTets() <= 16 * uint64_t(walks); }

// How many star walks a sorted list of keys takes, one per first corner.
template <class Key, class First>
size_t distinct_firsts(const std::vector<Key>& keys, const First& first) {
    size_t n = 0;
    for (size_t i = 0; i < keys.size(); ++i) n += i == 0 || first(keys[i]) != first(keys[i - 1]);
    return n;
}

// Whether tet u, across a face or edge of live finite tet t, is a finite
// tet listed before t: a shared element is then met from u first.
inline bool finite_before(const TetMesh& m, uint64_t u, uint64_t t) { return u < t && !m.isGhost(u); }

// Calls fn(corner 4 t + f, sorted corners) for every face of a live finite
// tet, once, from its first finite tet in tet order.
template <class Fn>
void for_each_finite_face(const TetMesh& m, const Fn& fn) {
    for (uint64_t t = 0; t < m.numTets(); ++t) {
        if (m.isDeleted(t) || m.isGhost(t)) continue;
        const uint32_t* n = &m.tet_node[4 * t];
        for (uint32_t f = 0; f < 4; ++f)
            if (!finite_before(m, corner_tet(m.tet_neigh[4 * t + f]), t))
                fn(4 * t + f, face_key(n[(f + 1) & 3], n[(f + 2) & 3], n[(f + 3) & 3]));
    }
}

// Calls fn(edge key) for every edge of a live finite tet, at least once:
// not from a tet whose neighbour across a face holding the edge comes
// first (the tet listed first round the edge never skips it).
template <class Fn>
void for_each_finite_edge(const TetMesh& m, const Fn& fn) {
    for (uint64_t t = 0; t < m.numTets(); ++t) {
        if (m.isDeleted(t) || m.isGhost(t)) continue;
        const uint32_t* n = &m.tet_node[4 * t];
        const uint64_t* across = &m.tet_neigh[4 * t];
        bool before[4];
        for (int f = 0; f < 4; ++f) before[f] = finite_before(m, corner_tet(across[f]), t);
        for (const auto& e : kEdgeCorners)
            if (!before[e[2]] && !before[e[3]]) fn(edge_key(n[e[0]], n[e[1]]));
    }
}

// The corner 4 t + f of the first tet of star (finite tets only when
// finite_only) whose face f has the corners of key; kNoTet when none has.
uint64_t faceCornerInStar(const TetMesh& m, const std::vector<uint64_t>& star, const Triple& key, bool finite_only) {
    for (uint64_t t : star) {
        if (finite_only && m.isGhost(t)) continue;
        const uint32_t* n = &m.tet_node[4 * t];
        int off = -1, hits = 0;
        for (int i = 0; i < 4; ++i) {
            if (n[i] == key[0] || n[i] == key[1] || n[i] == key[2])
                ++hits;
            else
                off = i;
        }
        if (hits == 3 && off >= 0) return 4 * t + uint32_t(off);
    }
    return kNoTet;
}

}  // namespace

// The recovery's working state and flip machinery (friend of PLCx).
struct PlcxWork {
    PLCx& plc;
    TetMesh& m;
    std::vector<uint32_t> visit;  // per tet: stamp of the last search that reached it
    uint32_t stamp = 0;
    std::vector<uint64_t> found;  // tets of the current search
    std::vector<uint64_t> queue;
    std::vector<uint64_t> todo;   // tetsNear's tets still to expand
    // The tets near the constraint face asked last (near_face): tetsNear's
    // search from its first corner in its box, then every tet a flip has
    // made since. A flip changes only the tets it replaces, and every new
    // tet joins the set, so it keeps holding every finite tet that meets
    // the face: all that its crossing edges and the faces lying in it come
    // from. Deleted tets, ghosts and tets away from the face it may also
    // hold are skipped or yield nothing.
    const PLCface* near_face = nullptr;
    std::vector<uint64_t> near_tets;
    std::vector<uint8_t> in_near;  // per tet: listed in near_tets (once a flip needed it)
    bool near_flagged = false;     // in_near is set for near_tets

    explicit PlcxWork(PLCx& p) : plc(p), m(p.mesh_) {
        // Quadratic in the input: far beyond what any valid input needs.
        const uint64_t n = uint64_t(p.num_vertices_) + p.num_triangles_;
        steiner_limit = 16 * n * n + 4096;
    }

    // ---- geometry on vertex ids (finite vertices) ------------------------
    const double* xyz(uint32_t v) const { return m.vertices[v].xyz(); }
    int orient(uint32_t a, uint32_t b, uint32_t c, uint32_t d) const {
        return m.vOrient3D(a, b, c, d);
    }
    // Orientation of a, b, c projected along axis k (dropped).
    int orient2(int k, uint32_t a, uint32_t b, uint32_t c) const {
        const genericPoint &A = m.vertices[a], &B = m.vertices[b], &C = m.vertices[c];
        if (k == 0) return genericPoint::orient2Dyz(A, B, C, m.implicit);
        if (k == 1) return genericPoint::orient2Dzx(A, B, C, m.implicit);
        return genericPoint::orient2Dxy(A, B, C, m.implicit);
    }
    // The sign of a - b along axis k.
    int axisCmp(int k, uint32_t a, uint32_t b) const {
        const genericPoint &A = m.vertices[a], &B = m.vertices[b];
        if (k == 0) return genericPoint::lessThanOnX(A, B, m.implicit);
        if (k == 1) return genericPoint::lessThanOnY(A, B, m.implicit);
        return genericPoint::lessThanOnZ(A, B, m.implicit);
    }
    // An axis along which a, b, c project to a proper triangle (-1 when collinear).
    int dropAxis(uint32_t a, uint32_t b, uint32_t c) const {
        for (int k = 0; k < 3; ++k)
            if (orient2(k, a, b, c) != 0) return k;
        return -1;
    }
    bool collinear(uint32_t a, uint32_t b, uint32_t c) const { return dropAxis(a, b, c) < 0; }
    // The signs orient2(k, a, b, v) for k = 0, 1, 2, each found when first
    // asked and kept per vertex while (a, b) stays the pair asked about (a
    // vertex's point never changes; a new vertex forgets its entry).
    using AxisSigns = std::array<int8_t, 3>;  // 2: not known yet
    mutable std::vector<uint32_t> axis_stamp;
    mutable std::vector<AxisSigns> axis_signs;
    mutable uint32_t axis_generation = 0;
    mutable uint64_t axis_pair = ~uint64_t{0};
    mutable int axis_main = 0;  // the axis along which a and b are furthest apart
    void askPair(uint32_t a, uint32_t b) const {
        const uint64_t pair = (uint64_t(a) << 32) | b;
        if (pair != axis_pair) {
            axis_pair = pair;
            if (++axis_generation == 0) {
                std::fill(axis_stamp.begin(), axis_stamp.end(), 0);
                axis_generation = 1;
            }
            axis_main = 0;
            for (int i = 1; i < 3; ++i)
                if (std::fabs(xyz(b)[i] - xyz(a)[i]) > std::fabs(xyz(b)[axis_main] - xyz(a)[axis_main])) axis_main = i;
        }
    }
    int pairSign(uint32_t a, uint32_t b, uint32_t v, int k) const {
        askPair(a, b);
        return askedSign(a, b, v, k);
    }
    // pairSign once (a, b) is the pair asked about.
    int askedSign(uint32_t a, uint32_t b, uint32_t v, int k) const {
        if (axis_stamp.size() < m.vertices.size()) {
            axis_stamp.resize(m.vertices.size(), 0);
            axis_signs.resize(m.vertices.size());
        }
        if (axis_stamp[v] != axis_generation) {
            axis_stamp[v] = axis_generation;
            axis_signs[v] = {2, 2, 2};
        }
        int8_t& sign = axis_signs[v][k];
        if (sign == 2) sign = int8_t(orient2(k, a, b, v));
        return sign;
    }
    // dropAxis(a, b, v), kept as above.
    int pairAxis(uint32_t a, uint32_t b, uint32_t v) const {
        for (int k = 0; k < 3; ++k)
            if (pairSign(a, b, v, k) != 0) return k;
        return -1;
    }
    // The sides of v of line ab (explicit a, b) in the two projections that
    // keep ab's main axis: along that axis a and b differ, so ab projects to
    // a line in both and v lies on line ab exactly when both are 0. A tet
    // whose corners all lie strictly on one side in either projection does
    // not meet line ab. Kept as above.
    std::array<int, 2> lineSides(uint32_t a, uint32_t b, uint32_t v) const {
        askPair(a, b);
        const int k1 = axis_main == 2 ? 0 : axis_main + 1, k2 = axis_main == 0 ? 2 : axis_main - 1;
        return {askedSign(a, b, v, k1), askedSign(a, b, v, k2)};
    }
    // w, collinear with a and b, lies strictly between them.
    bool strictlyBetween(uint32_t a, uint32_t b, uint32_t w) const {
        for (int k = 0; k < 3; ++k) {
            const int s = axisCmp(k, a, b);
            if (s != 0) return axisCmp(k, a, w) == s && axisCmp(k, w, b) == s;
        }
        return false;
    }
    // ---- searches ----------------------------------------------------------
    struct Box {
        double lo[3], hi[3];
    };
    // Boxes are compared on coordinates and implicit points' estimates, so
    // every search box is widened by far more than an estimate's error.
    static void widen(Box& b) {
        for (int k = 0; k < 3; ++k) {
            const double pad = 1e-9 * (std::max(std::fabs(b.lo[k]), std::fabs(b.hi[k])) + (b.hi[k] - b.lo[k])) + 1e-300;
            b.lo[k] -= pad;
            b.hi[k] += pad;
        }
    }
    Box boxOf(std::initializer_list<uint32_t> vs) const {
        Box b{{1e308, 1e308, 1e308}, {-1e308, -1e308, -1e308}};
        for (uint32_t v : vs)
            for (int k = 0; k < 3; ++k) {
                b.lo[k] = std::min(b.lo[k], xyz(v)[k]);
                b.hi[k] = std::max(b.hi[k], xyz(v)[k]);
            }
        widen(b);
        return b;
    }
    bool tetMeetsBox(uint64_t t, const Box& b) const {
        const uint32_t* n = &m.tet_node[4 * t];
        for (int k = 0; k < 3; ++k) {
            double lo = xyz(n[0])[k], hi = lo;
            for (int i = 1; i < 4; ++i) {
                lo = std::min(lo, xyz(n[i])[k]);
                hi = std::max(hi, xyz(n[i])[k]);
            }
            if (hi < b.lo[k] || lo > b.hi[k]) return false;
        }
        return true;
    }
    void nextStamp() {
        if (visit.size() < m.numTets()) visit.resize(m.numTets(), 0);
        if (++stamp == 0) {
            std::fill(visit.begin(), visit.end(), 0);
            stamp = 1;
        }
    }
    // The finite tets whose bounding boxes meet b, grown across faces from
    // the tets of vertex a: every finite tet whose closure meets a connected
    // set inside b that holds a is reached.
    const std::vector<uint64_t>& tetsNear(uint32_t a, const Box& b) {
        m.VTfull(a, queue);
        return tetsNearStar(queue, b);
    }
    // The same, grown from star, the tets of a (VTfull's order).
    const std::vector<uint64_t>& tetsNearStar(const std::vector<uint64_t>& star, const Box& b) {
        nextStamp();
        found.clear();
        todo.clear();
        for (uint64_t t : star)
            if (!m.isGhost(t)) {
                visit[t] = stamp;
                todo.push_back(t);
            }
        while (!todo.empty()) {
            const uint64_t t = todo.back();
            todo.pop_back();
            found.push_back(t);
            for (uint32_t f = 0; f < 4; ++f) {
                const uint64_t u = corner_tet(m.tet_neigh[4 * t + f]);
                if (visit[u] == stamp || m.isGhost(u)) continue;
                visit[u] = stamp;
                if (tetMeetsBox(u, b)) todo.push_back(u);
            }
        }
        return found;
    }

    // ---- the checked cavity replacement ------------------------------------
    struct OuterFace {
        Triple key;
        uint64_t outer;  // corner of the kept tet across
        uint32_t ord[3];  // corners in the old inner tet's kFaceCorner order
        uint32_t apex;    // the old inner tet's corner opposite
        bool used;
    };
    struct Link {
        int32_t tet;     // new tet across (-1: outer face)
        uint32_t face;   // its face
        int32_t outer;   // index into the outer faces
    };

    static uint32_t faceVertex(const Quad& q, uint32_t f, int i) { return q[kFaceCorner[f][i]]; }

    // What blocks the constraint being recovered: mesh edges and faces that
    // cross it. A flip is scored by the blockers it removes and creates.
    struct Blockers {
        virtual bool edge(uint32_t x, uint32_t y) const = 0;
        virtual bool face(uint32_t x, uint32_t y, uint32_t z) const = 0;
        virtual ~Blockers() = default;
    };
    const Blockers* blockers = nullptr;  // of the constraint being recovered
    int max_delta = 1;                   // a flip must change the blocker count by less

    // Blockers created minus blockers removed by replacing old by fresh.
    mutable std::vector<uint64_t> delta_old_edges, delta_new_edges;  // blockerDelta's scratch
    mutable std::vector<Triple> delta_old_faces, delta_new_faces;
    int blockerDelta(const std::vector<uint64_t>& old, const std::vector<Quad>& fresh) const {
        std::vector<uint64_t>&oe = delta_old_edges, &ne = delta_new_edges;
        std::vector<Triple>&of = delta_old_faces, &nf = delta_new_faces;
        oe.clear(), ne.clear(), of.clear(), nf.clear();
        auto gather = [](const Quad& q, std::vector<uint64_t>& e, std::vector<Triple>& f) {
            for (const auto& c : kEdgeCorners)
                if (q[c[0]] != kInfinite && q[c[1]] != kInfinite) e.push_back(edge_key(q[c[0]], q[c[1]]));
            for (uint32_t k = 0; k < 4; ++k) {
                const Triple t = face_key(faceVertex(q, k, 0), faceVertex(q, k, 1), faceVertex(q, k, 2));
                if (t[2] != kInfinite) f.push_back(t);
            }
        };
        for (uint64_t t : old) {
            Quad q;
            for (int i = 0; i < 4; ++i) q[i] = m.tet_node[4 * t + i];
            gather(q, oe, of);
        }
        for (const Quad& q : fresh) gather(q, ne, nf);
        auto uniq = [](auto& v) {
            std::sort(v.begin(), v.end());
            v.erase(std::unique(v.begin(), v.end()), v.end());
        };
        uniq(oe), uniq(ne), uniq(of), uniq(nf);
        int delta = 0;
        for (uint64_t e : oe)
            if (!std::binary_search(ne.begin(), ne.end(), e) && blockers->edge(uint32_t(e >> 32), uint32_t(e))) --delta;
        for (uint64_t e : ne)
            if (!std::binary_search(oe.begin(), oe.end(), e) && blockers->edge(uint32_t(e >> 32), uint32_t(e))) ++delta;
        for (const Triple& f : of)
            if (!std::binary_search(nf.begin(), nf.end(), f) && blockers->face(f[0], f[1], f[2])) --delta;
        for (const Triple& f : nf)
            if (!std::binary_search(of.begin(), of.end(), f) && blockers->face(f[0], f[1], f[2])) ++delta;
        return delta;
    }

    // Replaces the tets `old` by tets with the vertex sets `fresh` (any
    // corner order; kInfinite for ghosts) when that is a valid change of the
    // tetrahedralization that keeps every constraint edge and protected
    // face; returns whether it was done.
    // replaceTets' scratch, kept between calls.
    std::vector<OuterFace> rt_outer;
    std::vector<Triple> rt_old_inner, rt_keys;
    std::vector<uint64_t> rt_old_edges, rt_new_edges;
    std::vector<Link> rt_link;
    bool replaceTets(const std::vector<uint64_t>& old, std::vector<Quad> fresh) {
        auto isOld = [&](uint64_t t) { return std::find(old.begin(), old.end(), t) != old.end(); };
        std::vector<OuterFace>& outer = rt_outer;
        std::vector<Triple>& old_inner = rt_old_inner;
        std::vector<uint64_t>& old_edges = rt_old_edges;
        outer.clear(), old_inner.clear(), old_edges.clear();
        for (uint64_t t : old) {
            const uint32_t* n = &m.tet_node[4 * t];
            for (uint32_t f = 0; f < 4; ++f) {
                const uint32_t a = n[kFaceCorner[f][0]], b = n[kFaceCorner[f][1]],
                               c = n[kFaceCorner[f][2]];
                const uint64_t across = m.tet_neigh[4 * t + f];
                if (isOld(corner_tet(across)))
                    old_inner.push_back(face_key(a, b, c));
                else
                    outer.push_back({face_key(a, b, c), across, {a, b, c}, n[f], false});
            }
            for (const auto& e : kEdgeCorners)
                if (n[e[0]] != kInfinite && n[e[1]] != kInfinite)
                    old_edges.push_back(edge_key(n[e[0]], n[e[1]]));
        }
        // Orient the finite tets; put the infinite vertex of ghosts last.
        for (Quad& q : fresh) {
            for (int i = 0; i < 3; ++i)
                if (q[i] == kInfinite) std::swap(q[i], q[3]);
            if (q[3] == kInfinite) continue;
            const int s = orient(q[0], q[1], q[2], q[3]);
            if (s == 0) return false;
            if (s > 0) std::swap(q[0], q[1]);
        }
        // Orient the ghosts from the finite tet across their hull face.
        for (Quad& q : fresh) {
            if (q[3] != kInfinite) continue;
            const Triple key = face_key(q[0], q[1], q[2]);
            bool done = false;
            for (const Quad& r : fresh) {
                if (r[3] == kInfinite) continue;
                for (uint32_t f = 0; f < 4 && !done; ++f) {
                    if (!same(face_key(faceVertex(r, f, 0), faceVertex(r, f, 1), faceVertex(r, f, 2)), key))
                        continue;
                    q = {faceVertex(r, f, 0), faceVertex(r, f, 2), faceVertex(r, f, 1), kInfinite};
                    done = true;
                }
                if (done) break;
            }
            for (size_t i = 0; i < outer.size() && !done; ++i) {
                if (!same(outer[i].key, key)) continue;
                const uint64_t ot = corner_tet(outer[i].outer);
                if (m.isGhost(ot)) return false;
                uint32_t fv[3];
                m.getFaceVertices(outer[i].outer, fv);
                q = {fv[0], fv[2], fv[1], kInfinite};
                done = true;
            }
            if (!done) return false;
        }
        // Pair the new faces with each other and with the outer faces.
        const size_t nn = fresh.size();
        std::vector<Link>& link = rt_link;
        link.assign(4 * nn, Link{-1, 0, -1});
        std::vector<Triple>& keys = rt_keys;
        keys.resize(4 * nn);
        for (size_t j = 0; j < nn; ++j)
            for (uint32_t f = 0; f < 4; ++f)
                keys[4 * j + f] = face_key(faceVertex(fresh[j], f, 0), faceVertex(fresh[j], f, 1),
                                           faceVertex(fresh[j], f, 2));
        for (size_t i = 0; i < 4 * nn; ++i) {
            if (link[i].tet >= 0 || link[i].outer >= 0) continue;
            for (size_t k = i + 1; k < 4 * nn; ++k) {
                if (!same(keys[k], keys[i])) continue;
                if (link[k].tet >= 0 || link[k].outer >= 0 || k / 4 == i / 4) return false;
                link[i] = {int32_t(k / 4), uint32_t(k % 4), -1};
                link[k] = {int32_t(i / 4), uint32_t(i % 4), -1};
                break;
            }
            if (link[i].tet >= 0) continue;
            for (size_t o = 0; o < outer.size(); ++o) {
                if (outer[o].used || !same(outer[o].key, keys[i])) continue;
                outer[o].used = true;
                link[i].outer = int32_t(o);
                break;
            }
            if (link[i].outer < 0) return false;
        }
        for (const OuterFace& o : outer)
            if (!o.used) return false;
        // Geometry of the pairing.
        for (size_t i = 0; i < 4 * nn; ++i) {
            const Quad& q = fresh[i / 4];
            const uint32_t f = uint32_t(i % 4), apex = q[f];
            const bool infinite_face = keys[i][2] == kInfinite;
            if (link[i].tet >= 0) {
                const Quad& r = fresh[size_t(link[i].tet)];
                const uint32_t other = r[link[i].face];
                if (infinite_face || apex == kInfinite || other == kInfinite) continue;
                if (orient(faceVertex(q, f, 0), faceVertex(q, f, 1), faceVertex(q, f, 2), other) <= 0)
                    return false;
            } else {
                const OuterFace& o = outer[size_t(link[i].outer)];
                if (infinite_face) continue;
                if (o.apex == kInfinite || apex == kInfinite) {
                    if (o.apex != apex) return false;
                    continue;
                }
                if (orient(o.ord[0], o.ord[1], o.ord[2], apex) >= 0) return false;
            }
        }
        // The hull stays convex at the new ghosts' hull edges.
        for (size_t j = 0; j < nn; ++j) {
            const Quad& q = fresh[j];
            if (q[3] != kInfinite) continue;
            for (uint32_t f = 0; f < 3; ++f) {
                const Link& l = link[4 * j + f];
                uint32_t d;
                if (l.tet >= 0) {
                    d = fresh[size_t(l.tet)][l.face];
                } else {
                    d = m.tet_node[outer[size_t(l.outer)].outer];
                }
                if (d == kInfinite || orient(q[0], q[1], q[2], d) < 0) return false;
            }
        }
        // Constraint edges and protected faces survive.
        std::vector<uint64_t>& new_edges = rt_new_edges;
        new_edges.clear();
        for (const Quad& q : fresh)
            for (const auto& e : kEdgeCorners)
                if (q[e[0]] != kInfinite && q[e[1]] != kInfinite) new_edges.push_back(edge_key(q[e[0]], q[e[1]]));
        for (uint64_t e : old_edges)
            if (plc.constraint_edges_.count(e) &&
                std::find(new_edges.begin(), new_edges.end(), e) == new_edges.end())
                return false;
        for (const Triple& k : old_inner)
            if (plc.protected_faces_.count(k) && std::find(keys.begin(), keys.end(), k) == keys.end())
                return false;
        if (blockers && blockerDelta(old, fresh) >= max_delta) return false;
        commit(old, fresh, link, outer);
        return true;
    }

    void commit(const std::vector<uint64_t>& old, const std::vector<Quad>& fresh,
                const std::vector<Link>& link, const std::vector<OuterFace>& outer) {
        std::vector<uint64_t> slot(fresh.size());
        uint64_t next = m.numTets();
        const size_t extra = fresh.size() > old.size() ? fresh.size() - old.size() : 0;
        if (extra) m.resizeTets(next + extra);
        for (size_t j = 0; j < fresh.size(); ++j) slot[j] = j < old.size() ? old[j] : next++;
        for (size_t j = fresh.size(); j < old.size(); ++j) {
            m.tet_mark[old[j]] = kDeletedBit;
            m.deleted_tets.push_back(4 * old[j]);
        }
        for (size_t j = 0; j < fresh.size(); ++j) {
            const uint64_t t = slot[j];
            for (int i = 0; i < 4; ++i) m.tet_node[4 * t + i] = fresh[j][i];
            m.tet_mark[t] = 0;
        }
        for (size_t i = 0; i < 4 * fresh.size(); ++i) {
            const uint64_t c = 4 * slot[i / 4] + i % 4;
            if (link[i].tet >= 0) {
                m.tet_neigh[c] = 4 * slot[size_t(link[i].tet)] + link[i].face;
            } else {
                const uint64_t o = outer[size_t(link[i].outer)].outer;
                m.tet_neigh[c] = o;
                m.tet_neigh[o] = c;
            }
        }
        // Incident tets: ghosts first, finite tets win.
        for (int pass = 0; pass < 2; ++pass)
            for (size_t j = 0; j < fresh.size(); ++j) {
                if ((fresh[j][3] != kInfinite) != (pass == 1)) continue;
                for (uint32_t v : fresh[j])
                    if (v != kInfinite) m.inc_tet[v] = slot[j];
            }
        if (visit.size() < m.numTets()) visit.resize(m.numTets(), 0);
        if (near_face) {
            if (in_near.size() < m.numTets()) in_near.resize(m.numTets(), 0);
            if (!near_flagged)
                for (uint64_t t : near_tets) in_near[t] = 1;
            near_flagged = true;
            for (uint64_t t : slot)
                if (!in_near[t]) {
                    in_near[t] = 1;
                    near_tets.push_back(t);
                }
        }
        ++plc.stats_.flips;
    }

    // ---- flips -------------------------------------------------------------
    // The tets around edge pq (t holds both) in cyclic order, and ring[i]
    // such that tet i has corners p, q, ring[i], ring[i + 1 mod n].
    bool edgeRing(uint32_t p, uint32_t q, uint64_t t, std::vector<uint64_t>& tets,
                  std::vector<uint32_t>& ring) const {
        tets.clear();
        ring.clear();
        uint32_t others[2], k = 0;
        for (int i = 0; i < 4; ++i) {
            const uint32_t v = m.tet_node[4 * t + i];
            if (v != p && v != q) {
                if (k == 2) return false;
                others[k++] = v;
            }
        }
        if (k != 2) return false;
        tets.push_back(t);
        ring.push_back(others[0]);
        ring.push_back(others[1]);
        uint64_t cur = t;
        uint32_t back = others[0], keep = others[1];
        for (int guard = 0; guard < 4096; ++guard) {
            int ib = 0;
            while (m.tet_node[4 * cur + ib] != back) ++ib;
            const uint64_t nxt = corner_tet(m.tet_neigh[4 * cur + ib]);
            if (nxt == t) {
                ring.pop_back();
                return ring.size() == tets.size();
            }
            uint32_t x = kInfinite;
            bool ok = false;
            for (int i = 0; i < 4; ++i) {
                const uint32_t v = m.tet_node[4 * nxt + i];
                if (v != p && v != q && v != keep) {
                    x = v;
                    ok = true;
                }
            }
            if (!ok) return false;
            tets.push_back(nxt);
            ring.push_back(x);
            back = keep;
            keep = x;
            cur = nxt;
        }
        return false;
    }

    bool flip23(uint64_t corner) {
        const uint64_t t0 = corner_tet(corner), c1 = m.tet_neigh[corner], t1 = corner_tet(c1);
        if (m.isGhost(t0) || m.isGhost(t1)) return false;
        uint32_t fv[3];
        m.getFaceVertices(corner, fv);
        const uint32_t d = m.tet_node[corner], e = m.tet_node[c1];
        return replaceTets({t0, t1}, {Quad{d, e, fv[0], fv[1]}, Quad{d, e, fv[1], fv[2]},
                                      Quad{d, e, fv[2], fv[0]}});
    }

    // Whether every finite triangle of the fan of the ring polygon from
    // ring[apex] has p and q strictly on opposite sides. The two new tets on
    // such a triangle share it, so replaceTets refuses the fan otherwise:
    // this asks only that before any of its bookkeeping.
    bool fanSeparates(uint32_t p, uint32_t q, const std::vector<uint32_t>& ring, size_t apex) const {
        const size_t n = ring.size();
        const uint32_t r0 = ring[apex];
        if (p == kInfinite || q == kInfinite || r0 == kInfinite) return true;
        for (size_t i = 1; i + 1 < n; ++i) {
            const uint32_t r1 = ring[(apex + i) % n], r2 = ring[(apex + i + 1) % n];
            if (r1 == kInfinite || r2 == kInfinite) continue;
            if (orient(r0, r1, r2, p) * orient(r0, r1, r2, q) >= 0) return false;
        }
        return true;
    }

    // Removes edge pq by one flip: its ring of tets replaced by a fan
    // triangulation of the ring polygon joined to p and to q (the 3-2 flip,
    // the 4-4 flip and the hull's 2-2 flip among them), trying each apex.
    bool removeEdge(uint32_t p, uint32_t q, uint64_t t) {
        if (plc.constraint_edges_.count(edge_key(p, q))) return false;
        std::vector<uint64_t> tets;
        std::vector<uint32_t> ring;
        if (!edgeRing(p, q, t, tets, ring)) return false;
        const size_t n = ring.size();
        if (n > 12) return false;
        std::vector<Quad> fresh;
        for (size_t apex = 0; apex < (n == 3 ? 1 : n); ++apex) {
            fresh.clear();
            const uint32_t r0 = ring[apex];
            if (!fanSeparates(p, q, ring, apex)) continue;
            for (size_t i = 1; i + 1 < n; ++i) {
                const uint32_t r1 = ring[(apex + i) % n], r2 = ring[(apex + i + 1) % n];
                fresh.push_back(Quad{r0, r1, r2, p});
                fresh.push_back(Quad{r0, r1, r2, q});
            }
            if (replaceTets(tets, fresh)) return true;
        }
        return false;
    }

    // The 2-3 flips on the faces around edge pq (each lowers its degree).
    bool lowerEdgeDegree(uint32_t p, uint32_t q, uint64_t t) {
        std::vector<uint64_t> tets;
        std::vector<uint32_t> ring;
        if (!edgeRing(p, q, t, tets, ring)) return false;
        const size_t n = ring.size();
        for (size_t i = 0; i < n; ++i) {
            const uint32_t u = ring[(i + n - 1) % n], w = ring[(i + 1) % n];
            if (ring[i] == kInfinite || u == kInfinite || w == kInfinite) continue;
            if (replaceTets({tets[(i + n - 1) % n], tets[i]},
                            {Quad{u, w, p, q}, Quad{u, w, q, ring[i]}, Quad{u, w, ring[i], p}}))
                return true;
        }
        return false;
    }

    struct Obstacle {
        bool is_face;
        uint64_t corner;  // face: 4 t + f; edge: a tet holding it
        uint32_t p, q;    // edge
    };

    // One flip among the obstacles' that lowers the blocker count (neutral:
    // one that keeps it); false when there is none.
    bool flipStep(const std::vector<Obstacle>& obs, size_t step, bool neutral) {
        max_delta = neutral ? 1 : 0;
        for (size_t i = 0; i < obs.size(); ++i) {
            const Obstacle& o = obs[(i + step) % obs.size()];
            if (!o.is_face) {
                if (removeEdge(o.p, o.q, corner_tet(o.corner))) return true;
                continue;
            }
            if (flip23(o.corner)) return true;
            uint32_t fv[3];
            m.getFaceVertices(o.corner, fv);
            for (int k = 0; k < 3; ++k)
                if (removeEdge(fv[k], fv[(k + 1) % 3], corner_tet(o.corner))) return true;
        }
        if (neutral)
            for (size_t i = 0; i < obs.size(); ++i) {
                const Obstacle& o = obs[(i + step) % obs.size()];
                if (!o.is_face && lowerEdgeDegree(o.p, o.q, corner_tet(o.corner))) return true;
            }
        return false;
    }

    // The last resort of a face whose obstacles no flip removes: one flip
    // that removes an edge from an obstacle's end to its ring (the ring
    // changes), even at one more blocker.
    bool last_resort = false;
    bool flipAroundObstacle(const std::vector<Obstacle>& obs, size_t step) {
        max_delta = 2;
        std::vector<uint64_t> tets;
        std::vector<uint32_t> ring;
        for (size_t i = 0; i < obs.size(); ++i) {
            const Obstacle& o = obs[(i + step) % obs.size()];
            if (o.is_face || !edgeRing(o.p, o.q, corner_tet(o.corner), tets, ring)) continue;
            for (size_t k = 0; k < ring.size(); ++k) {
                if (ring[k] == kInfinite) continue;
                if (removeEdge(o.p, ring[k], tets[k]) || removeEdge(o.q, ring[k], tets[k])) return true;
            }
        }
        return false;
    }

    // ---- Steiner points ----------------------------------------------------
    uint64_t steiner_limit = 0;  // Steiner points beyond which the input cannot be valid

    uint32_t addVertex(const genericPoint& p) {
        if (m.vertices.size() + 1 >= size_t(kInfinite))
            ip_error("PLCx - the vertex count would reach 4294967295, the infinite vertex\n",
                     KitRefusal::InvalidInput);
        if (m.vertices.size() - plc.num_vertices_ >= steiner_limit)
            ip_error("PLCx - more Steiner points than a valid input needs (do constraints cross?)\n",
                     KitRefusal::InvalidInput);
        m.vertices.push_back(p);
        if (side_of.size() >= m.vertices.size()) side_of[m.vertices.size() - 1] = 2;
        if (axis_stamp.size() >= m.vertices.size()) axis_stamp[m.vertices.size() - 1] = 0;
        m.inc_tet.push_back(kNoTet);
        m.vertex_flag.push_back(0);
        return uint32_t(m.vertices.size() - 1);
    }
    void dropLastVertex() {
        m.vertices.pop_back();
        m.inc_tet.pop_back();
        m.vertex_flag.pop_back();
    }

    // Face f of tet t holds vertex p (p lies in the closed tet).
    bool faceHolds(uint64_t t, uint32_t f, uint32_t p) const {
        uint32_t fv[3];
        m.getFaceVertices(4 * t + f, fv);
        if (fv[0] != kInfinite && fv[1] != kInfinite && fv[2] != kInfinite)
            return orient(fv[0], fv[1], fv[2], p) == 0;
        uint32_t e[2], k = 0;
        for (uint32_t v : fv)
            if (v != kInfinite) e[k++] = v;
        return collinear(e[0], e[1], p);
    }

    // Puts vertex p (in no tet yet) into the tetrahedralization: the tets
    // whose closures hold it (found from one of `near`) are replaced by the
    // star of p over their faces that do not hold it. False when p is in
    // none of them, equals a vertex, or the split is refused.
    bool splitAt(uint32_t p, const std::vector<uint64_t>& near) {
        const Blockers* saved = blockers;
        blockers = nullptr;
        uint64_t t0 = kNoTet;
        for (uint64_t t : near) {
            bool in = true;
            int zeros = 0;
            for (uint32_t f = 0; f < 4 && in; ++f) {
                uint32_t fv[3];
                m.getFaceVertices(4 * t + f, fv);
                const int o = orient(fv[0], fv[1], fv[2], p);
                in = o <= 0;
                zeros += o == 0;
            }
            if (in && zeros < 3) {
                t0 = t;
                break;
            }
        }
        bool ok = false;
        if (t0 != kNoTet) {
            std::vector<uint64_t> star{t0};
            std::vector<Quad> fresh;
            for (size_t i = 0; i < star.size(); ++i) {
                const uint64_t t = star[i];
                for (uint32_t f = 0; f < 4; ++f) {
                    if (faceHolds(t, f, p)) {
                        const uint64_t u = corner_tet(m.tet_neigh[4 * t + f]);
                        if (std::find(star.begin(), star.end(), u) == star.end()) star.push_back(u);
                        continue;
                    }
                    uint32_t fv[3];
                    m.getFaceVertices(4 * t + f, fv);
                    fresh.push_back(Quad{fv[0], fv[1], fv[2], p});
                }
                if (star.size() > 4096) break;
            }
            ok = star.size() <= 4096 && replaceTets(star, fresh);
            if (ok) ++plc.stats_.steiner_points;
        }
        blockers = saved;
        return ok;
    }

    // A Steiner point inside sub-segment uv of the constraint segment AB
    // (explicit ends): the point of line AB whose coordinate along AB's main
    // axis is the middle of u's and v's, exact as the line crossing that
    // axis plane. kInfinite when the doubles leave no room or it cannot go in.
    uint32_t segmentSteiner(uint32_t u, uint32_t v, uint32_t A, uint32_t B) {
        int k = 0;
        for (int i = 1; i < 3; ++i)
            if (std::fabs(xyz(B)[i] - xyz(A)[i]) > std::fabs(xyz(B)[k] - xyz(A)[k])) k = i;
        const double c = 0.5 * xyz(u)[k] + 0.5 * xyz(v)[k];
        double r[3] = {0, 0, 0}, s[3] = {0, 0, 0}, t[3] = {0, 0, 0};
        r[k] = s[k] = t[k] = c;
        s[(k + 1) % 3] = 1;
        t[(k + 2) % 3] = 1;
        const uint32_t p = addVertex(implicitPoint3D_LPI(m.implicit, m.vertices[A], m.vertices[B],
                                                         explicitPoint3D(r[0], r[1], r[2]),
                                                         explicitPoint3D(s[0], s[1], s[2]),
                                                         explicitPoint3D(t[0], t[1], t[2])));
        const int dir = axisCmp(k, v, u);
        if (dir == 0 || axisCmp(k, p, u) != dir || axisCmp(k, v, p) != dir || !splitAt(p, tetsNear(u, boxOf({u, v})))) {
            dropLastVertex();
            return kInfinite;
        }
        return p;
    }

    // A Steiner point where the obstacle edge xy (explicit ends) crosses the
    // constraint face: the line xy meets the plane of a triangle it pierces.
    bool faceSteiner(const PLCface& face, const Obstacle& o) {
        const uint32_t x = o.p, y = o.q;
        if (!m.vertices[x].isExplicit3D() || !m.vertices[y].isExplicit3D()) return false;
        if (plc.constraint_edges_.count(edge_key(x, y))) return false;
        for (uint32_t i : face.triangles) {
            const uint32_t* t = plc.triangle(i);
            if (!edgeCrossesTriangle(t[0], t[1], t[2], x, y)) continue;
            const uint32_t p = addVertex(implicitPoint3D_LPI(m.implicit, m.vertices[x], m.vertices[y],
                                                             m.vertices[t[0]], m.vertices[t[1]],
                                                             m.vertices[t[2]]));
            if (splitAt(p, {corner_tet(o.corner)})) return true;
            dropLastVertex();
            return false;
        }
        return false;
    }

    // ---- segments ----------------------------------------------------------
    // Sub-segment ab of constraint segment AB (explicit ends), a nearer A.
    // ab lies on line AB with the same direction, so every orientation of a
    // and b with two other points has the sign of A and B's (det[b - a, x - a,
    // y - a] is a positive multiple of det[B - A, x - A, y - A]), in space and
    // in every projection: those are asked on the explicit ends.
    struct Sub {
        uint32_t a, b, A, B;
    };
    // Open segment ab pierces the interior of face xyz (no shared vertex).
    bool segmentPiercesFace(const Sub& s, uint32_t x, uint32_t y, uint32_t z) const {
        if (x == s.a || y == s.a || z == s.a || x == s.b || y == s.b || z == s.b) return false;
        const int o1 = orient(s.A, s.B, x, y);
        if (o1 == 0 || orient(s.A, s.B, y, z) != o1 || orient(s.A, s.B, z, x) != o1) return false;
        return orient(x, y, z, s.a) * orient(x, y, z, s.b) < 0;
    }
    // Open segments ab and xy meet in one point inside both.
    bool segmentCrossesEdge(const Sub& s, uint32_t x, uint32_t y) const {
        if (x == s.a || x == s.b || y == s.a || y == s.b) return false;
        if (orient(s.A, s.B, x, y) != 0) return false;
        int k = pairAxis(s.A, s.B, x);
        if (k < 0) k = pairAxis(s.A, s.B, y);
        if (k < 0) return false;
        if (orient2(k, s.A, s.B, x) * orient2(k, s.A, s.B, y) >= 0) return false;
        return orient2(k, x, y, s.a) * orient2(k, x, y, s.b) < 0;
    }
    struct SegmentBlockers : Blockers {
        const PlcxWork& w;
        Sub s;
        SegmentBlockers(const PlcxWork& work, const Sub& sub) : w(work), s(sub) {}
        bool edge(uint32_t x, uint32_t y) const override { return w.segmentCrossesEdge(s, x, y); }
        bool face(uint32_t x, uint32_t y, uint32_t z) const override { return w.segmentPiercesFace(s, x, y, z); }
    };

    detail::KeySet<uint64_t, PLCx::EdgeHash> seen_edges;  // segmentState's edges looked at
    // A tet and its corners' lineSides: corners strictly on one side in
    // either projection (apart) span nothing that meets line AB.
    struct LineTet {
        uint64_t t;
        uint8_t above[2], below[2];  // per projection, the corners (bit i: corner i) on either side
        // The corners in mask all lie strictly on one side in a projection.
        bool apart(uint32_t mask) const {
            for (int j = 0; j < 2; ++j)
                if ((mask & ~uint32_t(above[j])) == 0 || (mask & ~uint32_t(below[j])) == 0) return true;
            return false;
        }
    };
    std::vector<LineTet> line_tets;  // segmentState's tets meeting line AB

    // Looks at sub-segment ab: Done when it is an edge, Split with w set when a
    // vertex lies inside it, else Stuck with the obstacles listed.
    Recovery segmentState(const Sub& s, uint32_t& w, std::vector<Obstacle>& obs) {
        const uint32_t a = s.a, b = s.b;
        obs.clear();
        // An edge holds no vertex inside it: when ab is one, that is the
        // answer, found in the star of a alone.
        m.VTfull(a, queue);
        for (uint64_t t : queue) {
            const uint32_t* n = &m.tet_node[4 * t];
            if (n[0] == b || n[1] == b || n[2] == b || n[3] == b) return Recovery::Done;
        }
        const std::vector<uint64_t>& tets = tetsNearStar(queue, boxOf({a, b}));
        seen_edges.clear();
        // Only tets that meet line AB can hold a vertex inside ab, a face it
        // pierces or an edge it crosses (and every tet holding such an edge
        // or face meets it): the others are not looked at, nor are faces and
        // edges apart from the line (skipped edges never cross, so the
        // crossing ones are still listed where first seen).
        line_tets.clear();
        for (uint64_t t : tets) {
            const uint32_t* n = &m.tet_node[4 * t];
            LineTet lt{t, {0, 0}, {0, 0}};
            for (int i = 0; i < 4; ++i) {
                const std::array<int, 2> side = lineSides(s.A, s.B, n[i]);
                if (side[0] == 0 && side[1] == 0 && n[i] != a && n[i] != b && strictlyBetween(a, b, n[i])) {
                    w = n[i];
                    return Recovery::Split;
                }
                for (int j = 0; j < 2; ++j) {
                    lt.above[j] |= uint8_t((side[j] > 0) << i);
                    lt.below[j] |= uint8_t((side[j] < 0) << i);
                }
            }
            if (!lt.apart(15)) line_tets.push_back(lt);
        }
        for (const LineTet& lt : line_tets) {
            const uint64_t t = lt.t;
            const uint32_t* n = &m.tet_node[4 * t];
            for (uint32_t f = 0; f < 4; ++f) {
                const uint64_t across = corner_tet(m.tet_neigh[4 * t + f]);
                if (!m.isGhost(across) && across < t) continue;  // each inner face once
                if (lt.apart(15u & ~(1u << f))) continue;
                uint32_t fv[3];
                m.getFaceVertices(4 * t + f, fv);
                if (segmentPiercesFace(s, fv[0], fv[1], fv[2])) obs.push_back({true, 4 * t + f, 0, 0});
            }
            for (const auto& e : kEdgeCorners) {
                const uint32_t x = n[e[0]], y = n[e[1]];
                if (x == a || x == b || y == a || y == b || lt.apart((1u << e[0]) | (1u << e[1]))) continue;
                if (!seen_edges.insert(edge_key(x, y))) continue;
                if (segmentCrossesEdge(s, x, y)) obs.push_back({false, 4 * t, x, y});
            }
        }
        return Recovery::Stuck;
    }

    // Recovers sub-segment ab of constraint segment AB by flips; when they
    // are stuck, splits it at a Steiner point (Split, w set).
    Recovery recoverSegment(const Sub& s, uint32_t& w) {
        const SegmentBlockers blocking(*this, s);
        blockers = &blocking;
        std::vector<Obstacle> obs;
        size_t limit = 0;
        Recovery result = Recovery::Stuck;
        for (size_t step = 0;; ++step) {
            const Recovery r = segmentState(s, w, obs);
            if (r != Recovery::Stuck) {
                result = r;
                break;
            }
            if (step == 0) limit = 64 + 16 * obs.size();
            if (obs.empty() || step > limit) break;
            if (flipStep(obs, step, false)) continue;
            w = segmentSteiner(s.a, s.b, s.A, s.B);
            if (w != kInfinite) {
                result = Recovery::Split;
                break;
            }
            if (!flipStep(obs, step, true)) break;
        }
        blockers = nullptr;
        return result;
    }

    // ---- faces -------------------------------------------------------------
    // Edge xy pierces the closed triangle abc (x and y strictly on opposite
    // sides of its plane).
    bool edgeCrossesTriangle(uint32_t a, uint32_t b, uint32_t c, uint32_t x, uint32_t y) const {
        if (orient(a, b, c, x) * orient(a, b, c, y) >= 0) return false;
        const int o1 = orient(x, y, a, b), o2 = orient(x, y, b, c), o3 = orient(x, y, c, a);
        const bool pos = o1 > 0 || o2 > 0 || o3 > 0, neg = o1 < 0 || o2 < 0 || o3 < 0;
        return !(pos && neg);
    }
    // Side of the constraint face's plane per vertex, cached for one face.
    mutable std::vector<int8_t> side_of;      // per vertex: -1, 0, 1; 2 = not known
    mutable std::vector<uint32_t> side_known;  // vertices whose side is cached
    const PLCface* side_face = nullptr;
    int planeSide(const PLCface& face, uint32_t v) const {
        if (side_face != &face) {
            for (uint32_t w : side_known) side_of[w] = 2;
            side_known.clear();
            const_cast<PlcxWork*>(this)->side_face = &face;
        }
        if (side_of.size() < m.vertices.size()) side_of.resize(m.vertices.size(), 2);
        if (side_of[v] == 2) {
            const uint32_t* t = plc.triangle(face.triangles[0]);
            side_of[v] = int8_t(orient(t[0], t[1], t[2], v));
            side_known.push_back(v);
        }
        return side_of[v];
    }
    void forgetSides() {
        for (uint32_t w : side_known) side_of[w] = 2;
        side_known.clear();
        side_face = nullptr;
    }
    // The boxes of a constraint face's triangles (their corners are input
    // vertices, so the boxes are exact), sorted by their low end along
    // axis s, kept for the face asked last. Scans that need only whether some
    // triangle qualifies stop where the low ends pass the query's high end.
    struct TriangleBox {
        double lo[3], hi[3];
        uint32_t tri;
    };
    mutable std::vector<TriangleBox> tri_boxes;
    mutable std::vector<double> tri_reach;  // running maximum of tri_boxes' high ends along the axis
    mutable const PLCface* tri_boxes_face = nullptr;
    mutable int tri_boxes_axis = 0;
    const std::vector<TriangleBox>& triangleBoxes(const PLCface& face, int s) const {
        if (tri_boxes_face == &face && tri_boxes_axis == s) return tri_boxes;
        tri_boxes.clear();
        for (uint32_t i : face.triangles) {
            const uint32_t* t = plc.triangle(i);
            TriangleBox b;
            for (int k = 0; k < 3; ++k) {
                b.lo[k] = std::min({xyz(t[0])[k], xyz(t[1])[k], xyz(t[2])[k]});
                b.hi[k] = std::max({xyz(t[0])[k], xyz(t[1])[k], xyz(t[2])[k]});
            }
            b.tri = i;
            tri_boxes.push_back(b);
        }
        std::sort(tri_boxes.begin(), tri_boxes.end(),
                  [s](const TriangleBox& p, const TriangleBox& q) { return p.lo[s] < q.lo[s] || (p.lo[s] == q.lo[s] && p.tri < q.tri); });
        tri_reach.resize(tri_boxes.size());
        double reach = -1e308;
        for (size_t i = 0; i < tri_boxes.size(); ++i) tri_reach[i] = reach = std::max(reach, tri_boxes[i].hi[s]);
        tri_boxes_face = &face;
        tri_boxes_axis = s;
        return tri_boxes;
    }
    // The first of triangleBoxes(face, s) whose high end along s, or that
    // of a box before it, reaches beyond x (at x too when `at` is set):
    // every box before it ends short of x.
    size_t firstReaching(double x, bool at) const {
        const auto it = at ? std::lower_bound(tri_reach.begin(), tri_reach.end(), x)
                           : std::upper_bound(tri_reach.begin(), tri_reach.end(), x);
        return size_t(it - tri_reach.begin());
    }
    bool edgeCrossesFace(const PLCface& face, uint32_t x, uint32_t y) const {
        if (planeSide(face, x) * planeSide(face, y) >= 0) return false;
        double lo[3], hi[3];
        for (int k = 0; k < 3; ++k) {
            lo[k] = std::min(xyz(x)[k], xyz(y)[k]);
            hi[k] = std::max(xyz(x)[k], xyz(y)[k]);
            const double pad = 1e-9 * (std::fabs(lo[k]) + std::fabs(hi[k])) + 1e-300;
            lo[k] -= pad;
            hi[k] += pad;
        }
        const std::vector<TriangleBox>& boxes = triangleBoxes(face, 0);
        for (size_t i = firstReaching(lo[0], true); i < boxes.size(); ++i) {
            const TriangleBox& b = boxes[i];
            if (b.lo[0] > hi[0]) break;
            bool apart = false;
            for (int k = 0; k < 3 && !apart; ++k) apart = b.hi[k] < lo[k] || b.lo[k] > hi[k];
            if (apart) continue;
            const uint32_t* t = plc.triangle(b.tri);
            const int o1 = orient(x, y, t[0], t[1]), o2 = orient(x, y, t[1], t[2]), o3 = orient(x, y, t[2], t[0]);
            const bool pos = o1 > 0 || o2 > 0 || o3 > 0, neg = o1 < 0 || o2 < 0 || o3 < 0;
            if (!(pos && neg)) return true;
        }
        return false;
    }
    Box boxOfFace(const PLCface& face) const {
        Box b{{1e308, 1e308, 1e308}, {-1e308, -1e308, -1e308}};
        for (uint32_t i : face.triangles)
            for (int j = 0; j < 3; ++j)
                for (int k = 0; k < 3; ++k) {
                    const double c = xyz(plc.triangle(i)[j])[k];
                    b.lo[k] = std::min(b.lo[k], c);
                    b.hi[k] = std::max(b.hi[k], c);
                }
        widen(b);
        return b;
    }

    // The tets near face (see near_tets); skip deleted tets and ghosts.
    const std::vector<uint64_t>& tetsNearFace(const PLCface& face) {
        if (near_face == &face) return near_tets;
        if (near_flagged)
            for (uint64_t t : near_tets) in_near[t] = 0;
        near_flagged = false;
        tetsNear(plc.triangle(face.triangles[0])[0], boxOfFace(face));
        near_tets = found;
        near_face = &face;
        return near_tets;
    }
    bool liveFinite(uint64_t t) const { return !m.isDeleted(t) && !m.isGhost(t); }

    std::vector<std::pair<uint64_t, uint64_t>> face_edges;
    void faceObstacles(const PLCface& face, std::vector<Obstacle>& obs) {
        obs.clear();
        const std::vector<uint64_t>& tets = tetsNearFace(face);
        // Only edges with ends strictly on opposite sides of the face's plane
        // can cross it (edgeCrossesFace's first test): the others are never
        // listed, nor sorted.
        std::vector<std::pair<uint64_t, uint64_t>>& edges = face_edges;  // (edge, a tet holding it)
        edges.clear();
        for (uint64_t t : tets) {
            if (!liveFinite(t)) continue;
            const uint32_t* n = &m.tet_node[4 * t];
            int side[4];
            bool above = false, below = false;
            for (int i = 0; i < 4; ++i) {
                side[i] = planeSide(face, n[i]);
                above = above || side[i] > 0;
                below = below || side[i] < 0;
            }
            if (!above || !below) continue;
            for (const auto& e : kEdgeCorners)
                if (side[e[0]] * side[e[1]] < 0) edges.push_back({edge_key(n[e[0]], n[e[1]]), t});
        }
        std::sort(edges.begin(), edges.end());
        for (size_t i = 0; i < edges.size(); ++i) {
            if (i > 0 && edges[i].first == edges[i - 1].first) continue;
            const uint32_t x = uint32_t(edges[i].first >> 32), y = uint32_t(edges[i].first);
            if (edgeCrossesFace(face, x, y)) obs.push_back({false, 4 * edges[i].second, x, y});
        }
    }

    struct FaceBlockers : Blockers {
        const PlcxWork& w;
        const PLCface& f;
        FaceBlockers(const PlcxWork& work, const PLCface& face) : w(work), f(face) {}
        bool edge(uint32_t x, uint32_t y) const override { return w.edgeCrossesFace(f, x, y); }
        bool face(uint32_t, uint32_t, uint32_t) const override { return false; }
    };

    bool recoverFace(const PLCface& face) {
        const FaceBlockers blocking(*this, face);
        blockers = &blocking;
        std::vector<Obstacle> obs;
        size_t limit = 0;
        bool done = false;
        for (size_t step = 0;; ++step) {
            faceObstacles(face, obs);
            if (obs.empty()) {
                done = true;
                break;
            }
            if (step == 0) limit = 64 + 16 * obs.size();
            if (step > limit) break;
            if (flipStep(obs, step, false)) continue;
            bool split = false;
            for (size_t i = 0; i < obs.size() && !split; ++i) split = faceSteiner(face, obs[i]);
            if (split) {
                ++limit;
                continue;
            }
            if (flipStep(obs, step, true)) continue;
            if (!last_resort || !flipAroundObstacle(obs, step)) break;
        }
        blockers = nullptr;
        forgetSides();
        return done;
    }

    // Whether every triangle of the face is a mesh face; if so face_corners
    // holds each distinct one once, as a corner 4 t + f of a finite tet.
    std::vector<uint64_t> face_corners;
    std::vector<Triple> face_keys;
    bool trianglesAreFaces(const PLCface& face) {
        face_keys.clear();
        for (uint32_t i : face.triangles) {
            const uint32_t* t = plc.triangle(i);
            face_keys.push_back(face_key(t[0], t[1], t[2]));
        }
        std::sort(face_keys.begin(), face_keys.end());
        face_keys.erase(std::unique(face_keys.begin(), face_keys.end()), face_keys.end());
        face_corners.clear();
        for (const Triple& key : face_keys) {
            const uint64_t c = finiteFaceCorner(key);
            if (c == kNoTet) return false;
            face_corners.push_back(c);
        }
        return true;
    }
    // Corner 4 t + f of the face with corners key in a finite tet t; kNoTet
    // when the mesh has no such face.
    // When corner_cache is set (the marking after the recovery), a corner
    // found there is taken once it still shows that face in a live finite
    // tet.
    const std::vector<std::pair<Triple, uint64_t>>* corner_cache = nullptr;
    uint64_t finiteFaceCorner(const Triple& key) {
        if (corner_cache) {
            const auto it = std::lower_bound(corner_cache->begin(), corner_cache->end(), key,
                                             [](const auto& e, const Triple& k) { return e.first < k; });
            if (it != corner_cache->end() && same(it->first, key) && it->second != kNoTet) {
                const uint64_t c = it->second, t = corner_tet(c);
                if (t < m.numTets() && !m.isDeleted(t) && !m.isGhost(t)) {
                    uint32_t fv[3];
                    m.getFaceVertices(c, fv);
                    if (same(face_key(fv[0], fv[1], fv[2]), key)) return c;
                }
            }
        }
        m.VTfull(key[0], queue);
        return faceCornerInStar(m, queue, key, true);
    }

    // The open triangles xyz and abc (coplanar, both proper in projection k)
    // share an interior point: no edge line of either has the other on its
    // closed outer side.
    bool interiorsMeet(int k, const uint32_t* p, const uint32_t* q) const {
        auto separates = [&](const uint32_t* u, const uint32_t* w) {
            const int s = orient2(k, u[0], u[1], u[2]);
            for (int i = 0; i < 3; ++i) {
                const uint32_t a = u[i], b = u[(i + 1) % 3];
                bool out = true;
                for (int j = 0; j < 3 && out; ++j) out = orient2(k, a, b, w[j]) != s;
                if (out) return true;
            }
            return false;
        };
        return !separates(p, q) && !separates(q, p);
    }

    // Calls fn(corner) for every face of a finite tet lying in the constraint
    // face (coplanar with it and sharing an interior point with one of its
    // triangles; its boundary is made of mesh edges, so such a face lies in
    // it). Returns whether it searched the tets of the face's box: neither
    // its triangles nor (in the marking after the recovery) the faces the
    // recovery found in it, PLCx::tiles_, were all mesh faces.
    template <class Fn>
    bool facesInFace(const PLCface& face, const Fn& fn) {
        const uint32_t* t0 = plc.triangle(face.triangles[0]);
        const int k = dropAxis(t0[0], t0[1], t0[2]);
        if (k < 0) return false;
        // Two distinct faces of a tetrahedralization share no interior point,
        // so when the face's triangles (or the faces found in it when it was
        // recovered, kept since as protected faces) are mesh faces, they are
        // the faces lying in it.
        if (trianglesAreFaces(face) || (corner_cache && recordedTilesAreFaces(face))) {
            for (uint64_t c : face_corners) {
                fn(c);
                const uint64_t across = m.tet_neigh[c];
                if (!m.isGhost(corner_tet(across))) fn(across);
            }
            return false;
        }
        for (uint64_t t : tetsNearFace(face)) {
            if (!liveFinite(t)) continue;
            for (uint32_t f = 0; f < 4; ++f) {
                uint32_t fv[3];
                m.getFaceVertices(4 * t + f, fv);
                bool in_plane = true;
                for (int i = 0; i < 3 && in_plane; ++i) in_plane = planeSide(face, fv[i]) == 0;
                if (!in_plane) continue;
                // A triangle of the face itself shares its interior.
                if (std::binary_search(face_keys.begin(), face_keys.end(), face_key(fv[0], fv[1], fv[2]))) {
                    fn(4 * t + f);
                    continue;
                }
                if (meetsATriangle(face, k, fv)) fn(4 * t + f);
            }
        }
        forgetSides();
        return true;
    }

    // Whether the recovery recorded the faces lying in the constraint face
    // and each is a mesh face; if so face_corners holds each once, as a
    // corner 4 t + f of a finite tet.
    bool recordedTilesAreFaces(const PLCface& face) {
        const uint32_t index = uint32_t(&face - plc.faces.data());
        const auto first = std::lower_bound(plc.tiles_.begin(), plc.tiles_.end(), index,
                                            [](const auto& e, uint32_t f) { return e.first < f; });
        if (first == plc.tiles_.end() || first->first != index) return false;
        face_corners.clear();
        for (auto it = first; it != plc.tiles_.end() && it->first == index; ++it) {
            const uint64_t c = finiteFaceCorner(it->second);
            if (c == kNoTet) return false;
            face_corners.push_back(c);
        }
        return true;
    }

    // Whether the proper triangle p, in the plane of the constraint face
    // (proper in projection k), shares an interior point with one of its
    // triangles. An interior point of a proper triangle lies strictly inside
    // its box on both kept axes, so only triangles whose boxes overlap p's in
    // open intervals are asked (p's box is exact when its corners are explicit).
    bool meetsATriangle(const PLCface& face, int k, const uint32_t* p) const {
        bool exact_box = true;
        for (int i = 0; i < 3; ++i) exact_box = exact_box && m.vertices[p[i]].isExplicit3D();
        if (!exact_box) {
            for (uint32_t i : face.triangles)
                if (interiorsMeet(k, p, plc.triangle(i))) return true;
            return false;
        }
        const int s = (k + 1) % 3, r = (k + 2) % 3;
        double lo[3], hi[3];
        for (int a = 0; a < 3; ++a) {
            lo[a] = std::min({xyz(p[0])[a], xyz(p[1])[a], xyz(p[2])[a]});
            hi[a] = std::max({xyz(p[0])[a], xyz(p[1])[a], xyz(p[2])[a]});
        }
        const std::vector<TriangleBox>& boxes = triangleBoxes(face, s);
        for (size_t i = firstReaching(lo[s], false); i < boxes.size(); ++i) {
            const TriangleBox& b = boxes[i];
            if (b.lo[s] >= hi[s]) break;
            if (b.hi[s] <= lo[s] || b.hi[r] <= lo[r] || hi[r] <= b.lo[r]) continue;
            if (interiorsMeet(k, p, plc.triangle(b.tri))) return true;
        }
        return false;
    }

};

// ---------------------------------------------------------------------------

namespace {

// Rounds over the stuck constraints go on while the number left stuck
// falls at least once in every three rounds.
struct RoundGuard {
    size_t best = ~size_t{0};
    int idle = 0;
    bool operator()(size_t stuck) {
        if (stuck < best) {
            best = stuck;
            idle = 0;
            return true;
        }
        return ++idle < 3;
    }
};

}  // namespace

PLCx::PLCx(TetMesh& mesh, uint32_t num_vertices, const uint32_t* tri, uint32_t num_triangles)
    : mesh_(mesh), num_vertices_(num_vertices), tri_(tri), num_triangles_(num_triangles) {}

void PLCx::initialize() {
    if (mesh_.vertices.size() >= size_t(kInfinite))
        ip_error("PLCx::initialize - the vertex count reaches the infinite vertex 4294967295\n", KitRefusal::InvalidInput);
    if (num_vertices_ > mesh_.vertices.size())
        ip_error("PLCx::initialize - more constraint vertices than mesh vertices\n", KitRefusal::InvalidInput);
    faces.clear();
    face_corners_.clear();
    tiles_.clear();
    constraint_edges_.clear();
    protected_faces_.clear();
    segments_.clear();
    protected_faces_.reserve(num_triangles_);
    std::vector<std::pair<uint64_t, uint32_t>> edge_tri;  // (edge, triangle), sorted by edge
    edge_tri.reserve(3 * size_t(num_triangles_));
    for (uint32_t i = 0; i < num_triangles_; ++i) {
        const uint32_t* t = triangle(i);
        if (t[0] >= num_vertices_ || t[1] >= num_vertices_ || t[2] >= num_vertices_)
            ip_error("PLCx::initialize - a constraint triangle names a vertex out of range\n", KitRefusal::InvalidInput);
        if (t[0] == t[1] || t[1] == t[2] || t[2] == t[0])
            ip_error("PLCx::initialize - a constraint triangle has two equal corners\n", KitRefusal::InvalidInput);
        protected_faces_.insert(face_key(t[0], t[1], t[2]));
        for (int k = 0; k < 3; ++k) edge_tri.push_back({edge_key(t[k], t[(k + 1) % 3]), i});
    }
    std::sort(edge_tri.begin(), edge_tri.end());
    // Join coplanar triangles across edges that exactly two triangles use.
    std::vector<uint32_t> parent(num_triangles_);
    for (uint32_t i = 0; i < num_triangles_; ++i) parent[i] = i;
    auto root = [&](uint32_t i) {
        while (parent[i] != i) i = parent[i] = parent[parent[i]];
        return i;
    };
    auto run_end = [&](size_t i) {
        size_t j = i;
        while (j < edge_tri.size() && edge_tri[j].first == edge_tri[i].first) ++j;
        return j;
    };
    for (size_t i = 0; i < edge_tri.size(); i = run_end(i)) {
        if (run_end(i) != i + 2) continue;
        const uint32_t* p = triangle(edge_tri[i].second);
        const uint32_t* q = triangle(edge_tri[i + 1].second);
        // q's corners on the shared edge are corners of p: only its third
        // can leave p's plane (a repeated point costs the exact stage).
        bool coplanar = true;
        for (int k = 0; k < 3 && coplanar; ++k)
            if (q[k] != p[0] && q[k] != p[1] && q[k] != p[2]) coplanar = mesh_.vOrient3D(p[0], p[1], p[2], q[k]) == 0;
        if (coplanar) parent[root(edge_tri[i].second)] = root(edge_tri[i + 1].second);
    }
    std::vector<uint32_t> face_of(num_triangles_, kInfinite);
    for (uint32_t i = 0; i < num_triangles_; ++i) {
        const uint32_t r = root(i);
        if (face_of[r] == kInfinite) {
            face_of[r] = uint32_t(faces.size());
            faces.emplace_back();
        }
        faces[face_of[r]].triangles.push_back(i);
    }
    // Segments: every edge but those inside one face.
    for (size_t i = 0; i < edge_tri.size(); i = run_end(i)) {
        if (run_end(i) == i + 2 && root(edge_tri[i].second) == root(edge_tri[i + 1].second)) continue;
        constraint_edges_.insert(edge_tri[i].first);
        segments_.push_back(edge_tri[i].first);
    }
}

bool PLCx::segmentRecovery(bool quiet) {
    PlcxWork w(*this);
    // Work list of (sub)segments; those the flips leave stuck wait for a
    // later round, since flips made for other segments may free them.
    struct Piece {
        uint32_t u, v;  // the sub-segment to recover
        uint32_t A, B;  // the constraint segment it is part of (explicit ends)
    };
    std::vector<Piece> todo, stuck;
    // Presence first, with the mesh unchanged: every tet's edges looked up
    // among the segments, or, amid a fill, the stars of the smaller ends
    // (segments_ is sorted, so the segments of one end share its star).
    std::vector<uint8_t> present;
    if (scan_beats_stars(mesh_, distinct_firsts(segments_, [](uint64_t e) { return e >> 32; }))) {
        present.assign(segments_.size(), 0);
        const ScanPositions<uint64_t> where(segments_);
        for_each_finite_edge(mesh_, [&](uint64_t e) {
            const int64_t i = where.find(e);
            if (i >= 0) present[size_t(i)] = 1;
        });
    }
    StarCache stars(mesh_);
    auto has_edge = [&](size_t i, uint32_t a, uint32_t b) {
        if (!present.empty()) return present[i] != 0;
        for (uint64_t t : stars.of(a))
            for (int k = 0; k < 4; ++k)
                if (mesh_.tet_node[4 * t + k] == b) return true;
        return false;
    };
    for (size_t i = 0; i < segments_.size(); ++i) {
        const uint64_t e = segments_[i];
        const uint32_t a = uint32_t(e >> 32), b = uint32_t(e);
        if (mesh_.inc_tet[a] == kNoTet || mesh_.inc_tet[b] == kNoTet)
            ip_error("PLCx::segmentRecovery - a constraint vertex is in no tet\n");
        if (has_edge(i, a, b)) continue;
        ++stats_.missing_segments;
        todo.push_back({a, b, a, b});
    }
    RoundGuard progress;
    for (;;) {
        const uint64_t flips_before = stats_.flips;
        while (!todo.empty()) {
            const Piece piece = todo.back();
            const uint32_t u = piece.u, v = piece.v;
            todo.pop_back();
            uint32_t mid = 0;
            const Recovery r = w.recoverSegment({u, v, piece.A, piece.B}, mid);
            if (r == Recovery::Stuck) stuck.push_back(piece);
            if (r == Recovery::Split) {
                ++stats_.split_segments;
                constraint_edges_.insert(edge_key(u, mid));
                constraint_edges_.insert(edge_key(mid, v));
                todo.push_back({u, mid, piece.A, piece.B});
                todo.push_back({mid, v, piece.A, piece.B});
            }
        }
        if (stuck.empty()) break;
        if (stats_.flips == flips_before || !progress(stuck.size()))
            ip_error("PLCx::segmentRecovery - a constraint segment could not be recovered\n");
        todo.swap(stuck);
        stuck.clear();
    }
    if (!quiet)
        log_fprintf(stderr, "[plcx] segments: %llu missing, %llu split, %llu flips\n",
                     (unsigned long long)stats_.missing_segments,
                     (unsigned long long)stats_.split_segments, (unsigned long long)stats_.flips);
    return true;
}

bool PLCx::faceRecovery(bool quiet) {
    PlcxWork w(*this);
    std::vector<uint32_t> todo, stuck;
    // The faces with a triangle that is no mesh face, found with the
    // triangles in sorted corner order (one star walk per smallest corner).
    std::vector<std::pair<Triple, uint32_t>> keys;  // (sorted corners, face)
    keys.reserve(num_triangles_);
    for (uint32_t i = 0; i < faces.size(); ++i)
        for (uint32_t j : faces[i].triangles) {
            const uint32_t* t = triangle(j);
            keys.push_back({face_key(t[0], t[1], t[2]), i});
        }
    std::sort(keys.begin(), keys.end());
    std::vector<uint8_t> missing(faces.size(), 0);
    if (scan_beats_stars(mesh_, distinct_firsts(keys, [](const auto& k) { return k.first[0]; }))) {
        // Every tet's faces looked up among the triangles.
        std::vector<Triple> sorted(keys.size());
        for (size_t j = 0; j < keys.size(); ++j) sorted[j] = keys[j].first;
        std::vector<uint8_t> found(sorted.size(), 0);
        const ScanPositions<Triple> where(sorted);
        for_each_finite_face(mesh_, [&](uint64_t, const Triple& k) {
            const int64_t j = where.find(k);
            if (j >= 0) found[size_t(j)] = 1;
        });
        // Equal keys share the first one's answer.
        for (size_t j = 0; j < keys.size(); ++j) {
            const size_t first = size_t(where.find(sorted[j]));
            if (!found[first]) missing[keys[j].second] = 1;
        }
    } else {
        StarCache stars(mesh_);
        for (const auto& [key, i] : keys)
            if (!missing[i] && faceCornerInStar(mesh_, stars.of(key[0]), key, false) == kNoTet) missing[i] = 1;
    }
    keys = {};
    for (uint32_t i = 0; i < faces.size(); ++i) {
        if (!missing[i]) continue;
        ++stats_.missing_faces;
        todo.push_back(i);
    }
    tiles_.clear();
    std::vector<Triple> tiles;  // the faces lying in the face just recovered
    RoundGuard progress;
    for (;;) {
        const uint64_t flips_before = stats_.flips;
        for (uint32_t i : todo) {
            if (!w.recoverFace(faces[i])) {
                stuck.push_back(i);
                continue;
            }
            tiles.clear();
            const bool searched = w.facesInFace(faces[i], [&](uint64_t corner) {
                uint32_t fv[3];
                mesh_.getFaceVertices(corner, fv);
                tiles.push_back(face_key(fv[0], fv[1], fv[2]));
                protected_faces_.insert(tiles.back());
            });
            if (!searched) continue;
            // Protected, these faces stay in the mesh: the marking takes them
            // instead of searching again.
            std::sort(tiles.begin(), tiles.end());
            tiles.erase(std::unique(tiles.begin(), tiles.end()), tiles.end());
            for (const Triple& key : tiles) tiles_.push_back({i, key});
        }
        todo.clear();
        if (stuck.empty()) break;
        if (stats_.flips == flips_before || !progress(stuck.size())) {
            if (w.last_resort) ip_error("PLCx::faceRecovery - a constraint face could not be recovered\n");
            w.last_resort = true;
            progress = RoundGuard{};
        }
        todo.swap(stuck);
        stuck.clear();
    }
    mesh_.removeDelTets();
    std::sort(tiles_.begin(), tiles_.end());
    face_corners_.clear();
    if (!quiet)
        log_fprintf(stderr, "[plcx] faces: %llu missing, %llu flips in all\n",
                     (unsigned long long)stats_.missing_faces, (unsigned long long)stats_.flips);
    return true;
}

void PLCx::getTetsIntersectingFace(uint32_t face, std::vector<uint64_t>* tets,
                                   std::vector<bool>& marks) const {
    if (face >= faces.size()) ip_error("PLCx::getTetsIntersectingFace - no such face\n");
    if (marks.size() < 4 * mesh_.numTets()) marks.resize(4 * mesh_.numTets(), false);
    // One search record for all calls: a fresh one would clear a stamp per
    // tet each time, quadratic over the faces of a large surface.
    PlcxWork w(const_cast<PLCx&>(*this));
    w.visit.swap(face_visit_);
    w.stamp = face_stamp_;
    w.side_of.swap(face_side_);
    struct Restore {
        PlcxWork& w;
        const PLCx& p;
        ~Restore() {
            w.visit.swap(p.face_visit_);
            p.face_stamp_ = w.stamp;
            w.forgetSides();
            w.side_of.swap(p.face_side_);
        }
    } restore{w, *this};
    if (face_corners_.empty()) findFaceCorners();
    w.corner_cache = &face_corners_;
    w.facesInFace(faces[face], [&](uint64_t corner) {
        const uint64_t across = mesh_.tet_neigh[corner];
        marks[corner] = true;
        marks[across] = true;
        if (tets) {
            tets->push_back(corner_tet(corner));
            tets->push_back(corner_tet(across));
        }
    });
}

void PLCx::findFaceCorners() const {
    face_corners_.clear();
    face_corners_.reserve(num_triangles_);
    for (uint32_t i = 0; i < num_triangles_; ++i) {
        const uint32_t* t = triangle(i);
        face_corners_.push_back({face_key(t[0], t[1], t[2]), kNoTet});
    }
    for (const auto& tile : tiles_) face_corners_.push_back({tile.second, kNoTet});
    std::sort(face_corners_.begin(), face_corners_.end());
    face_corners_.erase(std::unique(face_corners_.begin(), face_corners_.end()), face_corners_.end());
    if (scan_beats_stars(mesh_, distinct_firsts(face_corners_, [](const auto& e) { return e.first[0]; }))) {
        // Every tet's faces looked up among the keys; a face's first finite
        // tet in tet order gives its corner.
        std::vector<Triple> keys(face_corners_.size());
        for (size_t i = 0; i < keys.size(); ++i) keys[i] = face_corners_[i].first;
        const ScanPositions<Triple> where(keys);
        for_each_finite_face(mesh_, [&](uint64_t corner, const Triple& k) {
            const int64_t i = where.find(k);
            if (i >= 0 && face_corners_[size_t(i)].second == kNoTet) face_corners_[size_t(i)].second = corner;
        });
        return;
    }
    StarCache stars(mesh_);
    for (auto& [key, corner] : face_corners_) corner = faceCornerInStar(mesh_, stars.of(key[0]), key, true);
}

}  // namespace tn
