// Incremental Delaunay tetrahedralization (Bowyer-Watson) on the TetMesh
// arrays: a stochastic visibility walk locates the point, the cavity of
// conflicting tets grows breadth-first over face links, and the cavity is
// replaced by the star of the point, reusing the cavity's slots first.
// Predicates are filtered and exact (kit/detail/filters.h); exact zeros of
// the conflict test are perturbed (kit/detail/perturbation.h).
#include "kit/tet_mesh.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "kit/detail/filters.h"
#include "kit/detail/perturbation.h"
#include "kit/detail/spatial_sort.h"
#include "pool/fresh_array.h"
#include "kit/detail/key_set.h"
#include "kit/kit_error.h"
#include "kit/predicates.h"
#include "pool/parallel_for.h"

namespace tn {
namespace {

// Boundary vertices up to which an insertion pairs the new tets through a
// table of directed edges (kDirectStar^2 entries); larger cavities hash.
constexpr uint32_t kDirectStar = 128;

// Points or tet corners a range of the build's copies and renumberings
// takes; every range writes only its own entries.
constexpr uint64_t kGatherGrain = 16384;

constexpr const char* kNoVolume = "TetMesh::init() - Input vertices do not define a volume.";

using detail::edge_key;

inline uint64_t hash_edge(uint64_t key) {
    key *= 0x9E3779B97F4A7C15ull;
    return key >> 40;
}

}  // namespace

void TetMesh::init_vertices(const double* xyz, uint32_t n) {
    vertices.resize(n);
    for (uint32_t i = 0; i < n; ++i) vertices[i].set(xyz[3 * size_t(i)], xyz[3 * size_t(i) + 1], xyz[3 * size_t(i) + 2]);
    inc_tet.assign(n, kNoTet);
    vertex_flag.assign(n, 0);
    tet_node.clear();
    tet_neigh.clear();
    tet_mark.clear();
    deleted_tets.clear();
}

void TetMesh::resizeTets(uint64_t n) {
    tet_node.resize(4 * n, 0);
    tet_neigh.resize(4 * n, 0);
    tet_mark.resize(n, 0);
}

// ---------------------------------------------------------------------------
// Predicates on tets

bool TetMesh::inConflict(uint64_t t, const double* p) const {
    const uint32_t* n = &tet_node[4 * t];
    const double* a = vertices[n[0]].xyz();
    const double* b = vertices[n[1]].xyz();
    const double* c = vertices[n[2]].xyz();
    if (n[3] != kInfinite) {
        const double* d = vertices[n[3]].xyz();
        int s = detail::insphere_filter(a, b, c, d, p);
        if (s != 0) return s > 0;
        s = detail::insphere_exact_slow(a, b, c, d, p);
        if (s != 0) return s > 0;
        return detail::perturbed_insphere(a, b, c, d, p) > 0;
    }
    // Ghost tet: p conflicts when it lies beyond the hull face, or on its
    // plane inside the face's circle.
    const int o = detail::orient3d_fast(a, b, c, p);
    if (o != 0) return o < 0;
    const int s = detail::coplanar_incircle_exact(a, b, c, p);
    if (s != 0) return s > 0;
    return detail::perturbed_incircle_conflict(a, b, c, p);
}

// ---------------------------------------------------------------------------
// Point location

uint64_t TetMesh::locate(const double* p, uint64_t t) const {
    const uint64_t ntet = numTets();
    if (t >= ntet || isDeleted(t)) {
        // Any live tet will do; look around the requested slot first.
        uint64_t found = kNoTet;
        const uint64_t from = t < ntet ? t : ntet - 1;
        for (uint64_t k = 0; k < ntet && found == kNoTet; ++k) {
            const uint64_t u = (from + k) % ntet;
            if (!isDeleted(u)) found = u;
        }
        if (found == kNoTet) kit_error("TetMesh: no live tet to start a walk from");
        t = found;
    }
    if (isGhost(t)) t = corner_tet(tet_neigh[4 * t + 3]);

    // Stochastic visibility walk (Devillers, Pion and Teillaud, "Walking in
    // a triangulation", 2002): cross the first face, from a rotating start,
    // that has p strictly beyond it. It ends in a finite tet whose closure
    // holds p, or in the ghost tet of a hull face that p lies beyond.
    uint32_t rng = 0x9E3779B9u;
    uint64_t prev = kNoTet;
    const uint64_t max_steps = 4 * ntet + 1024;
    for (uint64_t step = 0; step < max_steps; ++step) {
        if (isGhost(t)) return t;
        const uint32_t* n = &tet_node[4 * t];
        rng ^= rng << 13;
        rng ^= rng >> 17;
        rng ^= rng << 5;
        const uint32_t f0 = rng & 3;
        uint64_t next = kNoTet;
        for (uint32_t k = 0; k < 4; ++k) {
            const uint32_t f = (f0 + k) & 3;
            const uint64_t u = corner_tet(tet_neigh[4 * t + f]);
            if (u == prev) continue;  // p is not beyond the face just crossed
            const uint32_t* fc = kFaceCorner[f];
            if (detail::orient3d_fast(vertices[n[fc[0]]].xyz(), vertices[n[fc[1]]].xyz(),
                                      vertices[n[fc[2]]].xyz(), p) > 0) {
                next = u;
                break;
            }
        }
        if (next == kNoTet) return t;
        prev = t;
        t = next;
    }
    // The walk cannot cycle in a Delaunay tetrahedralization; should the
    // arrays have been edited into something else, scan every tet.
    for (uint64_t u = 0; u < ntet; ++u) {
        if (isDeleted(u)) continue;
        if (isGhost(u)) {
            if (inConflict(u, p)) return u;
            continue;
        }
        const uint32_t* n = &tet_node[4 * u];
        bool inside = true;
        for (uint32_t f = 0; f < 4 && inside; ++f) {
            const uint32_t* fc = kFaceCorner[f];
            inside = detail::orient3d_fast(vertices[n[fc[0]]].xyz(), vertices[n[fc[1]]].xyz(),
                                           vertices[n[fc[2]]].xyz(), p) <= 0;
        }
        if (inside) return u;
    }
    kit_error("TetMesh: point location failed");
}

// ---------------------------------------------------------------------------
// Insertion

uint64_t TetMesh::newTetSlot(uint64_t& reuse_pos) {
    // Cavity slots first, then slots deleted earlier, then new ones.
    auto& cavity = scratch_.cavity;
    if (reuse_pos < cavity.size()) return cavity[reuse_pos++];
    while (!deleted_tets.empty()) {
        const uint64_t t = corner_tet(deleted_tets.back());
        deleted_tets.pop_back();
        if (t < numTets() && isDeleted(t)) return t;
    }
    // Element-wise appends stay inline; resize() would call memset per tet.
    const uint64_t t = numTets();
    for (int i = 0; i < 4; ++i) {
        tet_node.push_back(0);
        tet_neigh.push_back(0);
    }
    tet_mark.push_back(0);
    return t;
}

void TetMesh::replaceVertex(uint32_t from, uint32_t to) {
    std::vector<uint64_t> star;
    VTfull(from, star);
    for (uint64_t t : star)
        for (int i = 0; i < 4; ++i)
            if (tet_node[4 * t + i] == from) tet_node[4 * t + i] = to;
    inc_tet[to] = inc_tet[from];
    inc_tet[from] = kNoTet;
}

InsertResult TetMesh::insertExistingVertex(uint32_t v, uint64_t& hint) {
    if (v >= numVertices()) kit_error("TetMesh::insertExistingVertex() - no vertex " + std::to_string(v));
    if (inc_tet.size() < vertices.size()) inc_tet.resize(vertices.size(), kNoTet);
    if (vertex_flag.size() < vertices.size()) vertex_flag.resize(vertices.size(), 0);
    const double* p = vertices[v].xyz();
    if (!std::isfinite(p[0]) || !std::isfinite(p[1]) || !std::isfinite(p[2]))
        kit_error("TetMesh::insertExistingVertex() - vertex " + std::to_string(v) +
                  " has a coordinate that is not finite");
    if (numTets() == 0) kit_error("TetMesh::insertExistingVertex() - no tetrahedralization to insert into");
    const uint64_t t0 = locate(p, corner_tet(hint));

    // An equal vertex can only be a corner of the tet the walk ended in.
    if (!isGhost(t0)) {
        for (int i = 0; i < 4; ++i) {
            const uint32_t w = tet_node[4 * t0 + i];
            if (w == v) {  // already a vertex: nothing to do
                hint = 4 * t0;
                return InsertResult::Duplicate;
            }
            if (!detail::same_point(vertices[w].xyz(), p)) continue;
            if (inputId(v) < inputId(w)) {
                replaceVertex(w, v);
                hint = 4 * inc_tet[v];
                return InsertResult::Replaced;
            }
            hint = 4 * t0;
            return InsertResult::Duplicate;
        }
    }

    // Cavity growth. State: `cavity` lists the conflicting tets (marked
    // kCavityBit), `tested` the tets found not in conflict (kTestedBit),
    // `boundary` the cavity faces (4 t + f, t in the cavity) whose far side
    // is kept.
    auto& cavity = scratch_.cavity;
    auto& tested = scratch_.tested;
    auto& boundary = scratch_.boundary;
    cavity.clear();
    tested.clear();
    boundary.clear();
    if (!inConflict(t0, p)) kit_error("TetMesh: the located tet does not conflict with the point");
    tet_mark[t0] |= kCavityBit;
    cavity.push_back(t0);
    for (size_t i = 0; i < cavity.size(); ++i) {
        const uint64_t t = cavity[i];
        // The four neighbours' marks and corners are fetched together: one
        // after the other, each would wait for memory on its own.
        uint64_t nb4[4];
        for (uint32_t f = 0; f < 4; ++f) {
            nb4[f] = corner_tet(tet_neigh[4 * t + f]);
            __builtin_prefetch(&tet_mark[nb4[f]]);
            __builtin_prefetch(&tet_node[4 * nb4[f]]);
        }
        for (uint32_t f = 0; f < 4; ++f) {
            const uint64_t u = nb4[f];
            const uint32_t m = tet_mark[u];
            if (m & kCavityBit) continue;
            if (!(m & kTestedBit)) {
                if (inConflict(u, p)) {
                    tet_mark[u] = m | kCavityBit;
                    cavity.push_back(u);
                    continue;
                }
                tet_mark[u] = m | kTestedBit;
                tested.push_back(u);
            }
            boundary.push_back(4 * t + f);
        }
    }
    for (uint64_t u : tested) tet_mark[u] &= ~kTestedBit;

    // Every boundary face read before any cavity slot is overwritten: its
    // three vertices (seen from inside the cavity, so p is on their
    // negative side) and the corner across it.
    const size_t nb = boundary.size();
    auto& faces = scratch_.faces;
    faces.resize(nb);
    // The boundary's vertices numbered 0, 1, ... (the infinite one too).
    auto& local = scratch_.local;
    if (local.size() < vertices.size()) local.resize(vertices.size(), 0);
    if (++scratch_.stamp == 0) {
        std::fill(local.begin(), local.end(), 0);
        scratch_.stamp = 1;
    }
    const uint64_t stamp = uint64_t(scratch_.stamp) << 32;
    uint32_t nvb = 0, infinite_id = kInfinite;
    auto number = [&](uint32_t w) {
        if (w == kInfinite) {
            if (infinite_id == kInfinite) infinite_id = nvb++;
            return infinite_id;
        }
        uint64_t& e = local[w];
        if ((e & ~uint64_t{0xFFFFFFFFu}) != stamp) e = stamp | nvb++;
        return uint32_t(e);
    };
    for (size_t k = 0; k < nb; ++k) {
        const uint64_t t = corner_tet(boundary[k]);
        const uint32_t f = corner_face(boundary[k]);
        const uint32_t* fc = kFaceCorner[f];
        for (int i = 0; i < 3; ++i) {
            faces[k].node[i] = tet_node[4 * t + fc[i]];
            faces[k].local[i] = number(faces[k].node[i]);
        }
        faces[k].outer = tet_neigh[4 * t + f];
    }

    // The star: one new tet on each boundary face, in the face's order.
    uint64_t reuse = 0;
    uint64_t finite_tet = kNoTet;
    for (size_t k = 0; k < nb; ++k) {
        const uint64_t s = newTetSlot(reuse);
        uint32_t q[4] = {faces[k].node[0], faces[k].node[1], faces[k].node[2], v};
        uint32_t at[4] = {0, 1, 2, 3};  // at[i]: position of old corner i
        for (uint32_t i = 0; i < 3; ++i) {
            if (q[i] != kInfinite) continue;
            const uint32_t* perm = kToLast[i];
            const uint32_t old[4] = {q[0], q[1], q[2], q[3]};
            for (uint32_t j = 0; j < 4; ++j) {
                q[j] = old[perm[j]];
                at[perm[j]] = j;
            }
            break;
        }
        std::memcpy(&tet_node[4 * s], q, sizeof q);
        tet_mark[s] = 0;
        const uint64_t outer = faces[k].outer;
        tet_neigh[4 * s + at[3]] = outer;
        tet_neigh[outer] = 4 * s + at[3];
        if (q[3] != kInfinite) {
            finite_tet = s;
            for (uint32_t i = 0; i < 4; ++i) inc_tet[q[i]] = s;
        }
        for (uint32_t i = 0; i < 3; ++i) faces[k].side[i] = 4 * s + at[i];
    }

    // Links between the new tets: the face opposite node[i] holds v and the
    // boundary edge node[i + 1] -> node[i + 2]. The boundary is a closed,
    // consistently oriented surface, so the neighbouring boundary face holds
    // that edge the other way round; a table of directed edges between the
    // boundary's vertices pairs them without a search.
    if (nvb <= kDirectStar) {
        auto& side = scratch_.edge_side;
        const uint64_t cells = uint64_t(nvb) * nvb;
        if (side.size() < cells) side.resize(cells);
        for (const BoundaryFace& bf : faces)
            for (uint32_t i = 0; i < 3; ++i)
                side[uint64_t(bf.local[(i + 1) % 3]) * nvb + bf.local[(i + 2) % 3]] = bf.side[i];
        for (const BoundaryFace& bf : faces)
            for (uint32_t i = 0; i < 3; ++i)
                tet_neigh[bf.side[i]] = side[uint64_t(bf.local[(i + 2) % 3]) * nvb + bf.local[(i + 1) % 3]];
    } else {
        linkLargeStar();
    }
    // Cavity slots the star did not need.
    for (; reuse < cavity.size(); ++reuse) {
        const uint64_t t = cavity[reuse];
        tet_mark[t] = kDeletedBit;
        deleted_tets.push_back(4 * t);
    }
    if (finite_tet == kNoTet) kit_error("TetMesh: insertion produced no finite tet");
    inc_tet[v] = finite_tet;
    hint = 4 * finite_tet;
    return InsertResult::Inserted;
}

void TetMesh::linkLargeStar() {
    // An open-addressing table of the undirected boundary edges, kept
    // all-empty between calls: only the slots used here are cleared.
    const auto& faces = scratch_.faces;
    size_t tsize = 64;
    while (tsize < 4 * faces.size()) tsize <<= 1;
    auto& ekey = scratch_.edge_key;
    auto& eval = scratch_.edge_val;
    auto& used = scratch_.edge_used;
    if (ekey.size() < tsize) {
        ekey.assign(tsize, ~uint64_t{0});
        eval.resize(tsize);
    }
    used.clear();
    const uint64_t mask = tsize - 1;
    for (const BoundaryFace& bf : faces)
        for (uint32_t i = 0; i < 3; ++i) {
            const uint64_t key = edge_key(bf.node[(i + 1) % 3], bf.node[(i + 2) % 3]);
            uint64_t h = hash_edge(key) & mask;
            while (ekey[h] != ~uint64_t{0} && ekey[h] != key) h = (h + 1) & mask;
            if (ekey[h] == key) {
                tet_neigh[bf.side[i]] = eval[h];
                tet_neigh[eval[h]] = bf.side[i];
                ekey[h] = ~uint64_t{0} - 1;  // consumed; keeps later probes going
            } else {
                ekey[h] = key;
                eval[h] = bf.side[i];
                used.push_back(h);
            }
        }
    for (uint64_t h : used) ekey[h] = ~uint64_t{0};
}

// ---------------------------------------------------------------------------
// Building

void TetMesh::buildSeed(uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
    // One finite tet in the kit's orientation and a ghost tet on each face.
    if (vOrient3D(a, b, c, d) > 0) std::swap(a, b);
    resizeTets(5);
    const uint32_t fin[4] = {a, b, c, d};
    std::memcpy(&tet_node[0], fin, sizeof fin);
    for (uint32_t f = 0; f < 4; ++f) {
        const uint32_t* fc = kFaceCorner[f];
        // The face seen from outside: swapping two corners puts the finite
        // tet's inside on the ghost's positive side.
        const uint64_t g = f + 1;
        tet_node[4 * g + 0] = fin[fc[1]];
        tet_node[4 * g + 1] = fin[fc[0]];
        tet_node[4 * g + 2] = fin[fc[2]];
        tet_node[4 * g + 3] = kInfinite;
        tet_neigh[f] = 4 * g + 3;
        tet_neigh[4 * g + 3] = f;
    }
    // Ghost-to-ghost links: faces with equal vertex sets.
    for (uint64_t g = 1; g < 5; ++g)
        for (uint32_t f = 0; f < 3; ++f) {
            uint32_t key[3];
            getFaceVertices(4 * g + f, key);
            std::sort(key, key + 3);
            for (uint64_t h = 1; h < 5; ++h) {
                if (h == g) continue;
                for (uint32_t e = 0; e < 3; ++e) {
                    uint32_t other[3];
                    getFaceVertices(4 * h + e, other);
                    std::sort(other, other + 3);
                    if (std::equal(key, key + 3, other)) tet_neigh[4 * g + f] = 4 * h + e;
                }
            }
        }
    for (uint32_t w : fin) inc_tet[w] = 0;
}

void TetMesh::tetrahedrize() {
    const uint32_t n = numVertices();
    inc_tet.assign(n, kNoTet);
    vertex_flag.resize(n, 0);
    tet_node.clear();
    tet_neigh.clear();
    tet_mark.clear();
    deleted_tets.clear();
    if (n < 4) kit_error(kNoVolume, KitRefusal::NoVolume);
    for (const genericPoint& q : vertices) {
        if (!std::isfinite(q.X()) || !std::isfinite(q.Y()) || !std::isfinite(q.Z()))
            kit_error("TetMesh::init() - Input vertices must have finite coordinates.", KitRefusal::InvalidInput);
        if (!q.isExplicit3D()) kit_error("TetMesh::init() - Input vertices must be explicit points.");
    }

    std::vector<uint32_t> order;
    static_assert(sizeof(genericPoint) % sizeof(double) == 0);
    detail::brio_hilbert_order(vertices[0].xyz(), n, uint32_t(sizeof(genericPoint) / sizeof(double)),
                               order);

    // The build runs on a copy of the points in insertion order, so that
    // points inserted one after another, and the tets made from them, sit
    // next to each other in memory; vertex ids are mapped back at the end.
    // Ties between equal points still go to the smallest input index.
    TetMesh work;
    work.vertices.resize(n);
    pool::parallel_for_ranges(n, kGatherGrain, 0, [&](uint64_t b, uint64_t e) {
        for (uint64_t r = b; r < e; ++r) work.vertices[r] = vertices[order[r]];
    });
    work.inc_tet.assign(n, kNoTet);
    work.vertex_flag.assign(n, 0);
    work.input_id_ = order.data();

    // Seed: the first point, the next one apart from it, the next one off
    // their line, the next one off their plane (in insertion order).
    auto P = [&](uint32_t r) { return work.vertices[r].xyz(); };
    const uint32_t s0 = 0;
    uint32_t s1 = kInfinite, s2 = kInfinite, s3 = kInfinite;
    uint32_t k = 1;
    for (; k < n && s1 == kInfinite; ++k)
        if (!detail::same_point(P(k), P(s0))) s1 = k;
    for (; k < n && s2 == kInfinite; ++k) {
        bool collinear = true;
        for (int axis = 0; axis < 3 && collinear; ++axis) {
            const int u = (axis + 1) % 3, w = (axis + 2) % 3;
            const double a2[2] = {P(s0)[u], P(s0)[w]}, b2[2] = {P(s1)[u], P(s1)[w]},
                         c2[2] = {P(k)[u], P(k)[w]};
            collinear = orient2d(a2, b2, c2) == 0;
        }
        if (!collinear) s2 = k;
    }
    for (; k < n && s3 == kInfinite; ++k)
        if (detail::orient3d_fast(P(s0), P(s1), P(s2), P(k)) != 0) s3 = k;
    if (s3 == kInfinite) kit_error(kNoVolume, KitRefusal::NoVolume);
    // A Delaunay tetrahedralization of n random points has about 6.7 n
    // tets, ghosts included; reserving once avoids regrowing the arrays.
    const uint64_t expect = 7 * uint64_t(n) + 64;
    reserve_fresh(work.tet_node, 4 * expect);
    reserve_fresh(work.tet_neigh, 4 * expect);
    reserve_fresh(work.tet_mark, expect);
    work.buildSeed(s0, s1, s2, s3);

    uint64_t hint = 0;
    for (uint32_t r = 0; r < n; ++r) {
        if (r == s0 || r == s1 || r == s2 || r == s3) continue;
        work.insertExistingVertex(r, hint);
    }
    work.removeDelTets();

    tet_node = std::move(work.tet_node);
    pool::parallel_for_ranges(tet_node.size(), 4 * kGatherGrain, 0, [&](uint64_t b, uint64_t e) {
        for (uint64_t i = b; i < e; ++i)
            if (tet_node[i] != kInfinite) tet_node[i] = order[tet_node[i]];
    });
    tet_neigh = std::move(work.tet_neigh);
    tet_mark = std::move(work.tet_mark);
    pool::parallel_for_ranges(n, kGatherGrain, 0, [&](uint64_t b, uint64_t e) {
        for (uint64_t r = b; r < e; ++r) inc_tet[order[r]] = work.inc_tet[r];
    });
}

// ---------------------------------------------------------------------------
// Compaction and queries

void TetMesh::removeDelTets() {
    if (deleted_tets.empty()) return;
    std::vector<uint64_t> holes;
    holes.reserve(deleted_tets.size());
    for (uint64_t c : deleted_tets) {
        const uint64_t t = corner_tet(c);
        if (t < numTets()) {
            tet_mark[t] |= kDeletedBit;
            holes.push_back(t);
        }
    }
    deleted_tets.clear();
    std::sort(holes.begin(), holes.end());
    holes.erase(std::unique(holes.begin(), holes.end()), holes.end());

    uint64_t last = numTets();  // one past the last slot still to consider
    for (uint64_t h : holes) {
        while (last > h + 1 && isDeleted(last - 1)) --last;
        if (last <= h + 1) break;  // every slot from h on is deleted
        const uint64_t src = last - 1;
        --last;
        std::memcpy(&tet_node[4 * h], &tet_node[4 * src], 4 * sizeof(uint32_t));
        std::memcpy(&tet_neigh[4 * h], &tet_neigh[4 * src], 4 * sizeof(uint64_t));
        tet_mark[h] = tet_mark[src];
        tet_mark[src] = kDeletedBit;
        for (uint32_t f = 0; f < 4; ++f) tet_neigh[tet_neigh[4 * h + f]] = 4 * h + f;
        for (uint32_t i = 0; i < 4; ++i) {
            const uint32_t w = tet_node[4 * h + i];
            if (w != kInfinite && inc_tet[w] == src) inc_tet[w] = h;
        }
    }
    const uint64_t live = numTets() - holes.size();
    tet_node.resize(4 * live);
    tet_neigh.resize(4 * live);
    tet_mark.resize(live);
}

void TetMesh::VTfull(uint32_t v, std::vector<uint64_t>& tets) const {
    tets.clear();
    if (v >= inc_tet.size() || inc_tet[v] == kNoTet || inc_tet[v] >= numTets()) return;
    const uint64_t start = inc_tet[v];
    // The tets listed so far, also in a small open-addressing set while the
    // star stays below half its slots (a star seldom holds a hundred tets);
    // beyond that a linear search.
    constexpr size_t kSlots = 256;
    uint64_t listed[kSlots];
    std::fill(listed, listed + kSlots, kNoTet);
    auto add = [&](uint64_t u) {
        if (tets.size() < kSlots / 2) {
            size_t h = size_t((u * 0x9E3779B97F4A7C15ull) >> 56);
            while (listed[h] != kNoTet) {
                if (listed[h] == u) return;
                h = (h + 1) % kSlots;
            }
            listed[h] = u;
        } else if (std::find(tets.begin(), tets.end(), u) != tets.end()) {
            return;
        }
        tets.push_back(u);
    };
    add(start);
    for (size_t i = 0; i < tets.size(); ++i) {
        const uint64_t t = tets[i];
        for (uint32_t f = 0; f < 4; ++f) {
            if (tet_node[4 * t + f] == v) continue;  // the face opposite v
            add(corner_tet(tet_neigh[4 * t + f]));
        }
    }
}

void TetMesh::getFaceVertices(uint64_t corner, uint32_t out[3]) const {
    const uint64_t t = corner_tet(corner);
    const uint32_t* fc = kFaceCorner[corner_face(corner)];
    out[0] = tet_node[4 * t + fc[0]];
    out[1] = tet_node[4 * t + fc[1]];
    out[2] = tet_node[4 * t + fc[2]];
}

bool TetMesh::getTetsFromFaceVertices(uint32_t a, uint32_t b, uint32_t c, uint64_t& t1,
                                      uint64_t& t2) const {
    const uint32_t pivot = a != kInfinite ? a : (b != kInfinite ? b : c);
    if (pivot == kInfinite) return false;
    std::vector<uint64_t> star;
    VTfull(pivot, star);
    for (uint64_t t : star) {
        const uint32_t* n = &tet_node[4 * t];
        int off = -1, hits = 0;
        for (int i = 0; i < 4; ++i) {
            if (n[i] == a || n[i] == b || n[i] == c)
                ++hits;
            else
                off = i;
        }
        if (hits == 3 && off >= 0) {
            t1 = t;
            t2 = corner_tet(tet_neigh[4 * t + off]);
            return true;
        }
    }
    return false;
}

}  // namespace tn
