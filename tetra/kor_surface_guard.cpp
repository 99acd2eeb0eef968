// The boundary guard. The index is a hash grid of cells twice the mean
// face size; a face is entered in every cell its box touches. The test of
// a tet w against a nearby face f is exact (the kit's orientation): f meets
// w's inside when a corner of f other than w's lies in closed w, an edge of
// f crosses a face of w, or an edge of w crosses f, where an edge and a
// triangle that share a node are not tested (they touch there; a real
// crossing beside a shared node shows in one of the other pairs). Every
// test is closed, so touching counts as meeting and the guard errs on the
// side of refusing.
#include "tetra/kor_surface_guard.h"

#include <algorithm>
#include <cmath>

#include "kit/predicates.h"
#include "tetra/detail/mesh_topology.h"
#include "tetra/detail/parallel.h"

namespace tn {

namespace {

constexpr int kCellBits = 21;
constexpr int64_t kCellMax = (int64_t(1) << kCellBits) - 1;

// The faces of tet (0, 1, 2, 3) and the edges, as corner indices.
constexpr int kTetFace[4][3] = {{1, 2, 3}, {0, 3, 2}, {0, 1, 3}, {0, 2, 1}};
constexpr int kTetEdge[6][2] = {{0, 1}, {0, 2}, {0, 3}, {1, 2}, {1, 3}, {2, 3}};

int sign3(const double* a, const double* b, const double* c, const double* d) { return orient3d(a, b, c, d); }

// Whether two closed segments in a plane meet (exact).
bool segments_meet_2d(const double* p, const double* q, const double* r, const double* s) {
    const int a = orient2d(p, q, r), b = orient2d(p, q, s), c = orient2d(r, s, p), d = orient2d(r, s, q);
    if (a == 0 && b == 0) {  // on one line: overlapping extents
        for (int k = 0; k < 2; ++k)
            if (std::max(p[k], q[k]) < std::min(r[k], s[k]) || std::max(r[k], s[k]) < std::min(p[k], q[k]))
                return false;
        return true;
    }
    return a * b <= 0 && c * d <= 0;
}

// Whether the closed segment p q meets the closed triangle a b c, all in
// one plane: compared on the two coordinates where the triangle projects
// largest (dropping a coordinate is exact).
bool segment_meets_in_plane(const double* p, const double* q, const double* a, const double* b, const double* c) {
    double n[3];
    for (int k = 0; k < 3; ++k) {
        const int i = (k + 1) % 3, j = (k + 2) % 3;
        n[k] = std::fabs((b[i] - a[i]) * (c[j] - a[j]) - (b[j] - a[j]) * (c[i] - a[i]));
    }
    const int drop = n[0] >= n[1] && n[0] >= n[2] ? 0 : n[1] >= n[2] ? 1 : 2;
    const int i = (drop + 1) % 3, j = (drop + 2) % 3;
    const double P[2] = {p[i], p[j]}, Q[2] = {q[i], q[j]};
    const double T[3][2] = {{a[i], a[j]}, {b[i], b[j]}, {c[i], c[j]}};
    const int turn = orient2d(T[0], T[1], T[2]);
    if (turn == 0) return true;  // a degenerate triangle: refused
    for (const double* x : {P, Q}) {
        bool inside = true;
        for (int e = 0; e < 3 && inside; ++e) inside = orient2d(T[e], T[(e + 1) % 3], x) * turn >= 0;
        if (inside) return true;
    }
    for (int e = 0; e < 3; ++e)
        if (segments_meet_2d(P, Q, T[e], T[(e + 1) % 3])) return true;
    return false;
}

// Whether the closed segment p q meets the closed triangle a b c.
bool segment_meets(const double* p, const double* q, const double* a, const double* b, const double* c) {
    const int sp = sign3(a, b, c, p), sq = sign3(a, b, c, q);
    if (sp != 0 && sp == sq) return false;
    if (sp == 0 && sq == 0) return segment_meets_in_plane(p, q, a, b, c);
    const int x = sign3(p, q, a, b), y = sign3(p, q, b, c), z = sign3(p, q, c, a);
    return !((x > 0 || y > 0 || z > 0) && (x < 0 || y < 0 || z < 0));
}

bool holds(const int32_t* set, int n, int32_t v) { return std::find(set, set + n, v) != set + n; }

}  // namespace

size_t SurfaceGuard::KeyHash::operator()(const Key& k) const {
    uint64_t h = uint64_t(uint32_t(k.a)) * 0x9E3779B97F4A7C15ull;
    h ^= (uint64_t(uint32_t(k.b)) + 0x632BE59BD9B4E019ull) * 0xC2B2AE3D27D4EB4Full;
    h ^= (uint64_t(uint32_t(k.c)) + 0x165667B19E3779F9ull) * 0x27D4EB2F165667C5ull;
    return size_t(h ^ (h >> 31));
}

void SurfaceGuard::FaceIds::reserve(size_t n) {
    size_t slots = 16;
    while (slots < 2 * n) slots *= 2;
    if (slots > slot_.size()) grow_to(slots);
}

void SurfaceGuard::FaceIds::grow_to(size_t slots) {
    std::vector<Slot> old(slots);
    old.swap(slot_);
    size_ = 0;
    for (const Slot& s : old)
        if (s.key.a >= 0) insert(s.key, s.id);
}

uint32_t SurfaceGuard::FaceIds::find(const Key& k) const {
    if (slot_.empty()) return kNone;
    for (size_t at = home(k);; at = (at + 1) & (slot_.size() - 1)) {
        const Slot& s = slot_[at];
        if (s.key.a < 0) return kNone;
        if (s.key == k) return s.id;
    }
}

bool SurfaceGuard::FaceIds::insert(const Key& k, uint32_t id) {
    if (2 * (size_ + 1) > slot_.size()) grow_to(std::max<size_t>(16, 2 * slot_.size()));
    size_t at = home(k);
    for (; slot_[at].key.a >= 0; at = (at + 1) & (slot_.size() - 1))
        if (slot_[at].key == k) return false;
    slot_[at] = Slot{k, id};
    ++size_;
    return true;
}

uint32_t SurfaceGuard::FaceIds::erase(const Key& k) {
    if (slot_.empty()) return kNone;
    const size_t mask = slot_.size() - 1;
    size_t at = home(k);
    for (; !(slot_[at].key == k); at = (at + 1) & mask)
        if (slot_[at].key.a < 0) return kNone;
    const uint32_t id = slot_[at].id;
    // each later slot of the run whose home is not between the hole and
    // itself (cyclically) moves back into the hole
    for (size_t next = (at + 1) & mask; slot_[next].key.a >= 0; next = (next + 1) & mask) {
        const size_t want = home(slot_[next].key);
        const bool stays = at <= next ? (at < want && want <= next) : (at < want || want <= next);
        if (stays) continue;
        slot_[at] = slot_[next];
        at = next;
    }
    slot_[at] = Slot{};
    --size_;
    return id;
}

SurfaceGuard::Key SurfaceGuard::key_of(int32_t a, int32_t b, int32_t c) {
    if (a > b) std::swap(a, b);
    if (b > c) std::swap(b, c);
    if (a > b) std::swap(a, b);
    return {a, b, c};
}

SurfaceGuard::SurfaceGuard(const std::vector<float>& P, const std::vector<int32_t>& faces) : P_(P) {
    // the faces' boxes and cell ranges on every core; the extent summed and
    // the faces entered in face order
    const size_t nf = faces.size() / 3;
    std::vector<Box> box(nf);
    tess::for_ranges(nf, [&](uint64_t begin, uint64_t end) {
        for (uint64_t f = begin; f < end; ++f) box[f] = box_of(&faces[3 * f], 3);
    });
    double lo[3] = {HUGE_VAL, HUGE_VAL, HUGE_VAL}, extent = 0;
    for (const Box& b : box) {
        double e = 0;
        for (int k = 0; k < 3; ++k) {
            lo[k] = std::min(lo[k], b.lo[k]);
            e = std::max(e, b.hi[k] - b.lo[k]);
        }
        extent += e;
    }
    if (nf > 0) {
        cell_ = std::max(2.0 * extent / double(nf), 1e-6);
        std::copy(lo, lo + 3, origin_);
    }
    std::vector<CellRange> range(nf);
    tess::for_ranges(nf, [&](uint64_t begin, uint64_t end) {
        for (uint64_t f = begin; f < end; ++f) range[f] = range_of(box[f]);
    });
    by_key_.reserve(nf);
    for (size_t f = 0; f < nf; ++f) add(key_of(faces[3 * f], faces[3 * f + 1], faces[3 * f + 2]), range[f]);
}

void SurfaceGuard::point(int32_t v, double out[3]) const {
    for (int k = 0; k < 3; ++k) out[k] = double(P_[3 * size_t(v) + size_t(k)]);
}

SurfaceGuard::Box SurfaceGuard::box_of(const int32_t* ids, int n) const {
    Box b{{HUGE_VAL, HUGE_VAL, HUGE_VAL}, {-HUGE_VAL, -HUGE_VAL, -HUGE_VAL}};
    for (int i = 0; i < n; ++i) {
        double x[3];
        point(ids[i], x);
        for (int k = 0; k < 3; ++k) {
            b.lo[k] = std::min(b.lo[k], x[k]);
            b.hi[k] = std::max(b.hi[k], x[k]);
        }
    }
    return b;
}

SurfaceGuard::CellRange SurfaceGuard::range_of(const Box& b) const {
    CellRange r;
    for (int k = 0; k < 3; ++k) {
        auto at = [&](double x) {
            const double q = std::floor((x - origin_[k]) / cell_);
            return int64_t(std::clamp(q, 0.0, double(kCellMax)));
        };
        r.from[k] = at(b.lo[k]);
        r.to[k] = at(b.hi[k]);
    }
    return r;
}

template <class Fn>
void SurfaceGuard::cells_in(const CellRange& r, Fn&& fn) {
    for (int64_t x = r.from[0]; x <= r.to[0]; ++x)
        for (int64_t y = r.from[1]; y <= r.to[1]; ++y)
            for (int64_t z = r.from[2]; z <= r.to[2]; ++z)
                fn(uint64_t(x) << (2 * kCellBits) | uint64_t(y) << kCellBits | uint64_t(z));
}

template <class Fn>
void SurfaceGuard::cells_of(const Box& b, Fn&& fn) const {
    cells_in(range_of(b), fn);
}

void SurfaceGuard::add(const Key& k) {
    const int32_t ids[3] = {k.a, k.b, k.c};
    add(k, range_of(box_of(ids, 3)));
}

void SurfaceGuard::add(const Key& k, const CellRange& range) {
    const auto id = uint32_t(face_.size());
    if (!by_key_.insert(k, id)) return;
    face_.push_back(k);
    range_.push_back(range);
    cells_in(range, [&](uint64_t c) { cells_[c].push_back(id); });
}

bool SurfaceGuard::remove(const Key& k) {
    const uint32_t id = by_key_.erase(k);
    if (id == FaceIds::kNone) return false;
    cells_in(range_[id], [&](uint64_t c) {
        auto& list = cells_[c];
        list.erase(std::remove(list.begin(), list.end(), id), list.end());
    });
    return true;
}

void SurfaceGuard::shift(const std::vector<int32_t>& faces) {
    // the new cells of each face on every core, then entered in face order
    struct Grown {
        uint32_t id;
        CellRange to;
    };
    const std::vector<Grown> grown =
        tess::gather_ranges<Grown>(faces.size() / 3, [&](uint64_t begin, uint64_t end, std::vector<Grown>& out) {
            for (uint64_t f = begin; f < end; ++f) {
                const int32_t* ids = &faces[3 * f];
                const uint32_t id = by_key_.find(key_of(ids[0], ids[1], ids[2]));
                if (id == FaceIds::kNone) continue;
                const CellRange now = range_of(box_of(ids, 3)), was = range_[id];
                bool inside = true;
                for (int k = 0; k < 3; ++k) inside &= was.from[k] <= now.from[k] && now.to[k] <= was.to[k];
                if (inside) continue;
                Grown g{id, was};
                for (int k = 0; k < 3; ++k) {
                    g.to.from[k] = std::min(was.from[k], now.from[k]);
                    g.to.to[k] = std::max(was.to[k], now.to[k]);
                }
                out.push_back(g);
            }
        });
    for (const Grown& g : grown) {
        const CellRange old = range_[g.id];
        cells_in(g.to, [&](uint64_t c) {
            const int64_t at[3] = {int64_t(c >> (2 * kCellBits)), int64_t((c >> kCellBits) & uint64_t(kCellMax)),
                                   int64_t(c & uint64_t(kCellMax))};
            bool known = true;
            for (int k = 0; k < 3; ++k) known &= old.from[k] <= at[k] && at[k] <= old.to[k];
            if (known) return;
            auto& list = cells_[c];  // kept ascending, as entered_near reads it
            list.insert(std::lower_bound(list.begin(), list.end(), g.id), g.id);
        });
        range_[g.id] = g.to;
    }
}

bool SurfaceGuard::is_face(int32_t a, int32_t b, int32_t c) const {
    return by_key_.find(key_of(a, b, c)) != FaceIds::kNone;
}

void SurfaceGuard::toggle(const int32_t w[4]) {
    for (const auto& f : kTetFace) {
        const Key k = key_of(w[f[0]], w[f[1]], w[f[2]]);
        if (!remove(k)) add(k);
    }
}

// Whether a plane keeps face F (corners Y) and tet w (corners X,
// orientation sign) apart but for the nodes they share: the plane of F with
// every other corner of w strictly on one side, or the plane of a face of w
// that holds every shared node with every other corner of F strictly
// outside. F must not lie on one line. Then F meets w at most in the
// shared corner or edge, so no test of face_meets can find a meeting. `side`
// caches the orientations of F's corners against w's face planes (2:
// not computed yet).
int SurfaceGuard::PlaneSides::of(int32_t v, const double Y[3][3], const double x[3]) {
    for (int k = 0; k < n; ++k)
        if (id[k] == v) return side[k];
    const int s = sign3(Y[0], Y[1], Y[2], x);
    if (n < 16) {
        id[n] = v;
        side[n++] = int8_t(s);
    }
    return s;
}

bool SurfaceGuard::plane_between(const int32_t w[4], const double X[4][3], int sign, const int32_t F[3],
                                 const double Y[3][3], int side[3][4], PlaneSides* known) {
    int above = 0, below = 0, on = 0;  // corners of w but F's on each side of F's plane, and on it
    for (int k = 0; k < 4 && !(above > 0 && below > 0); ++k) {
        if (holds(F, 3, w[k])) continue;
        const int s = known != nullptr ? known->of(w[k], Y, X[k]) : sign3(Y[0], Y[1], Y[2], X[k]);
        above += s > 0;
        below += s < 0;
        on += s == 0;
    }
    if (above == 0 && below == 0) return false;  // F on one line (w is not flat): it takes every test
    if ((above == 0 || below == 0) && on == 0) return true;
    for (int j = 0; j < 4; ++j) {
        if (holds(F, 3, w[j])) continue;  // face j misses a shared node
        bool outside = true;
        for (int i = 0; i < 3 && outside; ++i) {
            if (holds(w, 4, F[i])) continue;
            if (side[i][j] == 2) {
                const double* c[4] = {X[0], X[1], X[2], X[3]};
                c[j] = Y[i];
                side[i][j] = sign3(c[0], c[1], c[2], c[3]) * sign;
            }
            outside = side[i][j] < 0;
        }
        if (outside) return true;
    }
    return false;
}

// Whether face F (corners Y) meets the inside of tet w (corners X,
// orientation sign). Most faces near a tet are kept from it by a plane,
// which a few orientations show; only the others take the tests of
// corners and edges.
bool SurfaceGuard::face_meets(const int32_t w[4], const double X[4][3], int sign, const int32_t F[3],
                              const double Y[3][3], PlaneSides* known) {
    int side[3][4];
    for (auto& row : side) std::fill(row, row + 4, 2);
    if (plane_between(w, X, sign, F, Y, side, known)) return false;
    for (int i = 0; i < 3; ++i) {
        if (holds(w, 4, F[i])) continue;
        bool inside = true;  // in closed w: on w's side of each face plane
        for (int j = 0; j < 4 && inside; ++j) {
            if (side[i][j] == 2) {
                const double* c[4] = {X[0], X[1], X[2], X[3]};
                c[j] = Y[i];
                side[i][j] = sign3(c[0], c[1], c[2], c[3]) * sign;
            }
            inside = side[i][j] >= 0;
        }
        if (inside) return true;
    }
    for (int e = 0; e < 3; ++e) {
        const int32_t p = F[e], q = F[(e + 1) % 3];
        for (const auto& g : kTetFace) {
            const int32_t G[3] = {w[g[0]], w[g[1]], w[g[2]]};
            if (holds(G, 3, p) || holds(G, 3, q)) continue;
            if (segment_meets(Y[e], Y[(e + 1) % 3], X[g[0]], X[g[1]], X[g[2]])) return true;
        }
    }
    for (const auto& e : kTetEdge) {
        if (holds(F, 3, w[e[0]]) || holds(F, 3, w[e[1]])) continue;
        if (segment_meets(X[e[0]], X[e[1]], Y[0], Y[1], Y[2])) return true;
    }
    return false;
}

bool SurfaceGuard::face_meets(const int32_t w[4], const double X[4][3], int sign, const Key& f) const {
    const int32_t F[3] = {f.a, f.b, f.c};
    double Y[3][3];
    for (int i = 0; i < 3; ++i) point(F[i], Y[i]);
    return face_meets(w, X, sign, F, Y);
}

SurfaceGuard::Box SurfaceGuard::box_around(const double (*X)[3], int n) {
    Box b{{HUGE_VAL, HUGE_VAL, HUGE_VAL}, {-HUGE_VAL, -HUGE_VAL, -HUGE_VAL}};
    for (int i = 0; i < n; ++i)
        for (int k = 0; k < 3; ++k) {
            b.lo[k] = std::min(b.lo[k], X[i][k]);
            b.hi[k] = std::max(b.hi[k], X[i][k]);
        }
    return b;
}

namespace {

// The calling thread's list of faces near a box, emptied.
std::vector<uint32_t>& near_scratch() {
    thread_local std::vector<uint32_t> near;
    near.clear();
    return near;
}

}  // namespace

// The live faces entered in the cells that box b touches, each once, in the
// order the cells list them (the callers stop at the first face that meets
// and do not depend on the order): a mark per face id and look-up replaces
// a sort.
const std::vector<uint32_t>& SurfaceGuard::faces_near(const Box& b) const {
    std::vector<uint32_t>& near = near_scratch();
    thread_local std::vector<uint32_t> mark;  // the look-up that last listed each face id
    thread_local uint32_t look_up = 0;
    if (mark.size() < face_.size()) mark.resize(face_.size(), 0);
    if (++look_up == 0) {
        std::fill(mark.begin(), mark.end(), 0);
        look_up = 1;
    }
    cells_of(b, [&](uint64_t c) {
        const auto it = cells_.find(c);
        if (it == cells_.end()) return;
        for (uint32_t id : it->second) {
            if (mark[id] == look_up) continue;
            mark[id] = look_up;
            near.push_back(id);
        }
    });
    return near;
}

// The live faces entered at or after `since` in the cells that box b
// touches, each once, ascending (a cell's list is in the order its faces
// were entered, so only its tail is read).
const std::vector<uint32_t>& SurfaceGuard::entered_near(const Box& b, uint32_t since) const {
    std::vector<uint32_t>& near = near_scratch();
    cells_of(b, [&](uint64_t c) {
        const auto it = cells_.find(c);
        if (it == cells_.end()) return;
        const std::vector<uint32_t>& list = it->second;
        auto from = list.end();
        while (from != list.begin() && *(from - 1) >= since) --from;
        near.insert(near.end(), from, list.end());
    });
    std::sort(near.begin(), near.end());
    near.erase(std::unique(near.begin(), near.end()), near.end());
    return near;
}

bool SurfaceGuard::may_fill(const int32_t w[4]) const {
    double X[4][3];
    for (int i = 0; i < 4; ++i) point(w[i], X[i]);
    const int sign = sign3(X[0], X[1], X[2], X[3]);
    if (sign == 0) return false;
    bool touches = false;
    for (const auto& f : kTetFace) touches |= is_face(w[f[0]], w[f[1]], w[f[2]]);
    if (!touches) return false;
    const Box b = box_of(w, 4);
    for (uint32_t id : faces_near(b)) {
        const Key& f = face_[id];
        const int32_t F[3] = {f.a, f.b, f.c};
        if (holds(w, 4, F[0]) && holds(w, 4, F[1]) && holds(w, 4, F[2])) continue;  // a face of w
        const Box fb = box_of(F, 3);
        if (!boxes_apart(fb, b) && face_meets(w, X, sign, f)) return false;
    }
    return true;
}

// The tets that v's faces sweep on the way to `to` and the box of them all;
// null when one is flat.
const std::vector<SurfaceGuard::Sweep>* SurfaceGuard::sweeps_of(int32_t v, const double to[3],
                                                               const std::vector<int32_t>& faces, Box& all) const {
    constexpr int32_t kAfter = -1;  // the id of v's place after the move: no node's
    thread_local std::vector<Sweep> sweeps;
    const size_t n = faces.size() / 3;
    sweeps.resize(n);
    all = Box{{HUGE_VAL, HUGE_VAL, HUGE_VAL}, {-HUGE_VAL, -HUGE_VAL, -HUGE_VAL}};
    for (size_t s = 0; s < n; ++s) {
        const int32_t* f = &faces[3 * s];
        const int me = f[0] == v ? 0 : f[1] == v ? 1 : 2;
        Sweep& sw = sweeps[s];
        const int32_t w[4] = {f[(me + 1) % 3], f[(me + 2) % 3], v, kAfter};
        std::copy(w, w + 4, sw.w);
        for (int i = 0; i < 3; ++i) point(w[i], sw.X[i]);
        std::copy(to, to + 3, sw.X[3]);
        sw.sign = sign3(sw.X[0], sw.X[1], sw.X[2], sw.X[3]);
        if (sw.sign == 0) return nullptr;
        sw.box = box_around(sw.X, 4);
        for (int k = 0; k < 3; ++k) {
            all.lo[k] = std::min(all.lo[k], sw.box.lo[k]);
            all.hi[k] = std::max(all.hi[k], sw.box.hi[k]);
        }
    }
    return &sweeps;
}

bool SurfaceGuard::may_move(int32_t v, const double to[3], const std::vector<int32_t>& faces, uint32_t since) const {
    // Every sweep first: a flat one refuses, and one look-up of the index
    // over the box of them all serves each of them.
    Box all;
    const std::vector<Sweep>* swept = sweeps_of(v, to, faces, all);
    if (swept == nullptr) return false;
    const std::vector<Sweep>& sweeps = *swept;
    if (sweeps.empty()) return true;
    // with `since`, the faces found apart from this move before are skipped
    for (uint32_t id : since > 0 ? entered_near(all, since) : faces_near(all)) {
        const Key& g = face_[id];
        if (g.a == v || g.b == v || g.c == v) continue;  // moves with v
        const int32_t G[3] = {g.a, g.b, g.c};
        double Y[3][3];
        for (int i = 0; i < 3; ++i) point(G[i], Y[i]);
        const Box gb = box_around(Y, 3);
        if (boxes_apart(gb, all)) continue;  // apart from every sweep
        PlaneSides known;
        for (const Sweep& sw : sweeps)
            if (!boxes_apart(gb, sw.box) && face_meets(sw.w, sw.X, sw.sign, G, Y, &known)) return false;
    }
    return true;
}

// Face f of batch rank r with its node at the target: ids, corners, box.
void SurfaceGuard::batch_face(const Batch& batch, int32_t r, size_t f, int32_t F[3], double Y[3][3], Box& box) const {
    box = Box{{HUGE_VAL, HUGE_VAL, HUGE_VAL}, {-HUGE_VAL, -HUGE_VAL, -HUGE_VAL}};
    for (int i = 0; i < 3; ++i) {
        F[i] = batch.faces[3 * f + size_t(i)];
        if (batch.rank[size_t(F[i])] == r) {
            for (int k = 0; k < 3; ++k) Y[i][k] = double(batch.to[3 * size_t(r) + size_t(k)]);
        } else {
            point(F[i], Y[i]);
        }
        for (int k = 0; k < 3; ++k) {
            box.lo[k] = std::min(box.lo[k], Y[i][k]);
            box.hi[k] = std::max(box.hi[k], Y[i][k]);
        }
    }
}

void SurfaceGuard::index_batch(Batch& batch) const {
    const size_t m = batch.start.size() - 1;
    batch.cells = tess::gather_ranges<std::pair<uint64_t, int32_t>>(
        m, [&](uint64_t begin, uint64_t end, std::vector<std::pair<uint64_t, int32_t>>& out) {
            for (uint64_t r = begin; r < end; ++r) {
                Box after{{HUGE_VAL, HUGE_VAL, HUGE_VAL}, {-HUGE_VAL, -HUGE_VAL, -HUGE_VAL}};
                for (uint32_t f = batch.start[r]; f < batch.start[r + 1]; ++f) {
                    int32_t F[3];
                    double Y[3][3];
                    Box b;
                    batch_face(batch, int32_t(r), f, F, Y, b);
                    for (int k = 0; k < 3; ++k) {
                        after.lo[k] = std::min(after.lo[k], b.lo[k]);
                        after.hi[k] = std::max(after.hi[k], b.hi[k]);
                    }
                }
                if (batch.start[r] != batch.start[r + 1])
                    cells_of(after, [&](uint64_t c) { out.emplace_back(c, int32_t(r)); });
            }
        });
    std::sort(batch.cells.begin(), batch.cells.end());
}

bool SurfaceGuard::earlier_moves_met(int32_t v, const double to[3], const std::vector<int32_t>& faces,
                                     const Batch& batch, std::vector<int32_t>& met) const {
    met.clear();
    Box all;
    const std::vector<Sweep>* swept = sweeps_of(v, to, faces, all);
    if (swept == nullptr) return false;
    const std::vector<Sweep>& sweeps = *swept;
    if (sweeps.empty()) return true;
    // the earlier batch nodes whose faces at their targets reach the cells
    const int32_t mine = batch.rank[size_t(v)];
    thread_local std::vector<int32_t> near;
    near.clear();
    cells_of(all, [&](uint64_t c) {
        auto it = std::lower_bound(batch.cells.begin(), batch.cells.end(), std::make_pair(c, int32_t(-1)));
        for (; it != batch.cells.end() && it->first == c && it->second < mine; ++it) near.push_back(it->second);
    });
    std::sort(near.begin(), near.end());
    near.erase(std::unique(near.begin(), near.end()), near.end());
    for (int32_t r : near) {
        bool meets = false;
        for (uint32_t f = batch.start[size_t(r)]; f < batch.start[size_t(r) + 1] && !meets; ++f) {
            int32_t G[3];
            double Y[3][3];
            Box gb;
            batch_face(batch, r, f, G, Y, gb);
            if (holds(G, 3, v) || boxes_apart(gb, all)) continue;  // moves with v, or apart from every sweep
            PlaneSides known;
            for (const Sweep& sw : sweeps) {
                if (!boxes_apart(gb, sw.box) && face_meets(sw.w, sw.X, sw.sign, G, Y, &known)) {
                    meets = true;
                    break;
                }
            }
        }
        if (meets) met.push_back(r);
    }
    return true;
}

void SurfaceGuard::lift(const std::vector<int32_t>& faces) {
    for (size_t s = 0; s + 2 < faces.size(); s += 3) remove(key_of(faces[s], faces[s + 1], faces[s + 2]));
}

void SurfaceGuard::enter(const std::vector<int32_t>& faces) {
    for (size_t s = 0; s + 2 < faces.size(); s += 3) add(key_of(faces[s], faces[s + 1], faces[s + 2]));
}

std::vector<int32_t> exterior_faces(const TetOut& mesh, const sliver::MeshTopology& topo) {
    return tess::gather_ranges<int32_t>(mesh.labels.size(), [&](uint64_t begin, uint64_t end, std::vector<int32_t>& out) {
        for (uint64_t t = begin; t < end; ++t)
            for (int k = 0; k < 4; ++k) {
                // a face link found already holds; the rest are looked up
                if (topo.nb[4 * t + uint64_t(k)] != sliver::kNone || topo.across(mesh, size_t(t), k) != sliver::kNone)
                    continue;
                for (int m = 0; m < 3; ++m) out.push_back(mesh.tets[4 * t + uint64_t(kFaceOf[k][m])]);
            }
    });
}

}  // namespace tn
