// Edge removal at slivers (Shewchuk, "Two discrete optimization algorithms
// for the topological improvement of tetrahedral meshes", 2002): the n tets
// around an edge (u, v) are replaced by the 2m - 4 tets of a triangulation of
// their ring of m nodes, each triangle coned to u and to v; the
// triangulation that maximises the worst dihedral angle comes from the
// classic dynamic programme over the ring polygon.
//
// The region surfaces are kept. The ring is cut into blocks of tets of one
// label (the exterior counts as a block without tets). One block: the plain
// removal inside a region. Two blocks (an interface through the edge, or a
// boundary edge of one region): each block is triangulated on its own, its
// polygon closed by the diagonal between the two ring nodes where the label
// changes, so the interface faces (u, v, d0) and (u, v, d1) become (u, d0,
// d1) and (v, d0, d1). That is a flip of the interface: it moves the volume
// of the tet (u, v, d0, d1) from one label to the other (or to the exterior),
// allowed only when that tet is flat (a small share of the new tets' volume)
// and the new faces conform. Every node of a new tet carries the tet's label,
// every new tet keeps the mesh's orientation, and the shell's worst angle
// rises by more than a degree. Candidates are found on every core and
// applied best first without two touching shells, so the result is one
// thread's.
#include "tetra/detail/shell_removal.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <vector>

#include "kernels/tetra_host.h"
#include "kit/tet_layout.h"
#include "tetra/detail/parallel.h"
#include "tetra/kor_surface_guard.h"

namespace tn::sliver {

namespace {

constexpr int kMaxShell = 8;          // the largest shell removed
constexpr int kMaxRing = kMaxShell + 1;
constexpr double kMinGain = 1.0;      // degrees the worst angle of the shell must rise
constexpr double kWedgeShare = 0.1;   // largest volume share that changes side of an interface
constexpr double kPeelBelow = 15.0;   // a cap under this angle may be peeled with a larger share:
constexpr double kPeelShareLow = 0.25;  // the interface fit restores the region's volume afterwards

struct Removal {
    double gain = 0;
    int32_t u = 0, v = 0;
    int n = 0;  // tets of the shell
    uint32_t shell[kMaxShell] = {};
    int count = 0;                                  // new tets
    std::array<int32_t, 5> tets[2 * kMaxShell] = {};  // corners, then label
    uint8_t kind = 0;  // edge removal: 0 one region, 1 an interface, 2 the boundary; 3 a peeled tet
    bool grows = false;              // a boundary removal that takes the wedge from the exterior
    int32_t wedge[4] = {0, 0, 0, 0};  // the tet that changes side (kinds 2, 3)
};

// The tets around an edge in ring order: tet i lies between ring[i] and
// ring[i + 1] (ring[0] again when closed).
struct Shell {
    int n = 0, m = 0;  // tets, ring nodes
    bool closed = false;
    uint32_t tet[kMaxShell];
    int32_t ring[kMaxRing];
};

// One polygon of ring nodes and the label of the tets coned over it.
struct Polygon {
    int m = 0;
    int32_t node[kMaxRing];
    int32_t label = 0;
};

class ShellRemover {
public:
    ShellRemover(const Nodes& nodes, TetOut& mesh, const MeshTopology& topo, const std::vector<float>& angle,
                 double below, bool grow)
        : nodes_(nodes), mesh_(mesh), topo_(topo), angle_(angle), below_(below), grow_(grow) {}

    ShellRemovalCounts run() {
        const size_t ntet = mesh_.labels.size();
        std::vector<Removal> props = tess::gather_ranges<Removal>(
            ntet, [&](uint64_t begin, uint64_t end, std::vector<Removal>& out) {
                for (uint64_t t = begin; t < end; ++t) propose(uint32_t(t), out);
            });
        std::stable_sort(props.begin(), props.end(), [](const Removal& x, const Removal& y) { return x.gain > y.gain; });
        std::vector<uint8_t> claimed(ntet, 0), dead(ntet, 0);
        ShellRemovalCounts counts;
        std::unique_ptr<SurfaceGuard> guard;
        if (std::any_of(props.begin(), props.end(), [](const Removal& r) { return r.grows; }))
            guard = std::make_unique<SurfaceGuard>(mesh_.P, exterior_faces(mesh_, topo_));
        for (const Removal& r : props) {
            if (!unclaimed(r, claimed)) continue;
            if (r.grows && !guard->may_fill(r.wedge)) {
                ++counts.growth_refused;
                continue;
            }
            claim(r, claimed);
            if (guard && r.kind >= 2) guard->toggle(r.wedge);
            counts.grown += r.grows;
            apply(r, dead);
            counts.removed += r.kind != 3;
            counts.across_interface += r.kind == 1;
            counts.at_boundary += r.kind == 2;
            counts.peeled += r.kind == 3;
        }
        if (counts.removed + counts.peeled > 0) compact(dead);
        return counts;
    }

private:
    Vec3 pos(int32_t v) const {
        return {double(mesh_.P[3 * size_t(v)]), double(mesh_.P[3 * size_t(v) + 1]), double(mesh_.P[3 * size_t(v) + 2])};
    }

    const int32_t* corners(uint32_t t) const { return &mesh_.tets[4 * size_t(t)]; }

    bool contains(uint32_t t, int32_t v) const {
        const int32_t* T = corners(t);
        return T[0] == v || T[1] == v || T[2] == v || T[3] == v;
    }

    bool carries(int32_t v, int32_t label) const {
        int32_t set[4];
        const int n = node_label_set(nodes_, size_t(v), set);
        return in_set(set, n, label);
    }

    bool edge_exists(int32_t x, int32_t y) const {
        for (uint32_t s = topo_.start[size_t(x)]; s < topo_.start[size_t(x) + 1]; ++s)
            if (contains(topo_.items[s], y)) return true;
        return false;
    }

    double signed_tet(int32_t a, int32_t b, int32_t c, int32_t d) const {
        const Vec3 x[4] = {pos(a), pos(b), pos(c), pos(d)};
        return signed_volume(x);
    }

    double tet_angle(int32_t a, int32_t b, int32_t c, int32_t d) const {
        const Vec3 x[4] = {pos(a), pos(b), pos(c), pos(d)};
        return min_dihedral(x);
    }

    // The corners of tet w other than u and v, in stored order.
    void others(uint32_t w, int32_t u, int32_t v, int32_t& a, int32_t& b) const {
        const int32_t* T = corners(w);
        int k = 0;
        int32_t o[2] = {-1, -1};
        for (int c = 0; c < 4; ++c)
            if (T[c] != u && T[c] != v && k < 2) o[k++] = T[c];
        a = o[0];
        b = o[1];
    }

    // The tet across the face of w that holds u, v and not `away`.
    int32_t across_from(uint32_t w, int32_t away) const {
        const int32_t* T = corners(w);
        for (int c = 0; c < 4; ++c)
            if (T[c] == away) return topo_.nb[4 * size_t(w) + size_t(c)];
        return kCrowded;
    }

    // Walks from tet t round the edge towards ring node `to` (away from
    // `from`), appending tets and ring nodes; returns the last link: the
    // start tet again (closed), kNone (the boundary) or kCrowded.
    int32_t walk(uint32_t t, int32_t u, int32_t v, int32_t from, int32_t to, std::vector<uint32_t>& tets,
                 std::vector<int32_t>& ring) const {
        uint32_t w = t;
        for (;;) {
            const int32_t next = across_from(w, from);
            if (next < 0 || uint32_t(next) == t) return next;
            if (tets.size() >= size_t(kMaxShell)) return kCrowded;
            int32_t a, b;
            others(uint32_t(next), u, v, a, b);
            if (a != to && b != to) return kCrowded;
            const int32_t far = a == to ? b : a;
            tets.push_back(uint32_t(next));
            ring.push_back(far);
            w = uint32_t(next);
            from = to;
            to = far;
        }
    }

    // The shell of edge (u, v) of tet t in ring order; false when it is
    // larger than kMaxShell, crowded, or not a simple ring.
    bool shell_of(uint32_t t, int32_t u, int32_t v, Shell& s) const {
        int32_t a, b;
        others(t, u, v, a, b);
        std::vector<uint32_t> fwd{t};
        std::vector<int32_t> ring{a, b};
        const int32_t end = walk(t, u, v, a, b, fwd, ring);
        if (end == kCrowded) return false;
        s.closed = end >= 0;
        std::vector<uint32_t> tets = fwd;
        if (s.closed) {
            ring.pop_back();  // the walk came back to a
        } else {
            std::vector<uint32_t> back;
            std::vector<int32_t> back_ring;
            if (walk(t, u, v, b, a, back, back_ring) != kNone) return false;
            std::reverse(back.begin(), back.end());
            std::reverse(back_ring.begin(), back_ring.end());
            back.insert(back.end(), fwd.begin(), fwd.end());
            back_ring.insert(back_ring.end(), ring.begin(), ring.end());
            tets = back;
            ring = back_ring;
        }
        if (tets.size() > size_t(kMaxShell) || tets.size() < 2 + (s.closed ? 1u : 0u)) return false;
        size_t around = 0;  // every tet of the edge must be on the ring
        for (uint32_t k = topo_.start[size_t(u)]; k < topo_.start[size_t(u) + 1]; ++k)
            around += contains(topo_.items[k], v);
        if (around != tets.size()) return false;
        s.n = int(tets.size());
        s.m = int(ring.size());
        std::copy(tets.begin(), tets.end(), s.tet);
        std::copy(ring.begin(), ring.end(), s.ring);
        return true;
    }

    // Cuts the ring into one or two polygons by label; `d0`, `d1` get the
    // ends of the diagonal that closes them (-1 for one closed polygon).
    int polygons(const Shell& s, Polygon poly[2], int& d0, int& d1) const {
        auto label = [&](int i) { return mesh_.labels[size_t(s.tet[i])]; };
        d0 = d1 = -1;
        if (!s.closed) {
            for (int i = 1; i < s.n; ++i)
                if (label(i) != label(0)) return 0;
            poly[0].m = s.m;
            std::copy(s.ring, s.ring + s.m, poly[0].node);
            poly[0].label = label(0);
            d0 = 0;
            d1 = s.m - 1;
            return 1;
        }
        int cuts[kMaxShell], nc = 0;
        for (int i = 0; i < s.n; ++i)
            if (label(i) != label((i + 1) % s.n)) cuts[nc++] = (i + 1) % s.n;  // the ring node between tets i, i + 1
        if (nc == 0) {
            poly[0].m = s.m;
            std::copy(s.ring, s.ring + s.m, poly[0].node);
            poly[0].label = label(0);
            return 1;
        }
        if (nc != 2) return 0;
        d0 = cuts[0];
        d1 = cuts[1];
        for (int p = 0; p < 2; ++p) {  // tets from one cut to the other, ring nodes from cut to cut
            const int from = p == 0 ? d0 : d1, to = p == 0 ? d1 : d0;
            poly[p].m = 0;
            for (int i = from;; i = (i + 1) % s.n) {
                poly[p].node[poly[p].m++] = s.ring[i];
                if (i == to) break;
            }
            poly[p].label = label(from);
        }
        return 2;
    }

    // The best triangulation of a polygon coned to u and v: appends its
    // tets to r and returns its worst angle (180 for a two-node polygon,
    // -1 when no triangulation keeps every tet the right way round).
    double triangulate(const Polygon& poly, int32_t u, int32_t v, double sigma, Removal& r) const {
        const int m = poly.m;
        if (m < 3) return 180;
        double best[kMaxRing][kMaxRing];
        int pick[kMaxRing][kMaxRing];
        for (int i = 0; i + 1 < m; ++i) best[i][i + 1] = 180;
        for (int len = 2; len < m; ++len)
            for (int i = 0; i + len < m; ++i) {
                const int k = i + len;
                best[i][k] = -1;
                pick[i][k] = -1;
                for (int j = i + 1; j < k; ++j) {
                    const double q = std::min({best[i][j], best[j][k], cone_angle(poly, i, j, k, u, v, sigma)});
                    if (q > best[i][k]) {
                        best[i][k] = q;
                        pick[i][k] = j;
                    }
                }
            }
        if (best[0][m - 1] <= 0) return -1;
        emit(poly, pick, 0, m - 1, u, v, r);
        return best[0][m - 1];
    }

    // The worst angle of the two tets over triangle (i, j, k) of the
    // polygon, -1 when one is turned over (sigma: the sign of the stored
    // (u, v, ring[i], ring[i + 1]) volumes, which the triangle's u tet has
    // opposite and its v tet equal).
    double cone_angle(const Polygon& poly, int i, int j, int k, int32_t u, int32_t v, double sigma) const {
        const int32_t a = poly.node[i], b = poly.node[j], c = poly.node[k];
        if (!(signed_tet(a, b, c, u) * sigma < 0) || !(signed_tet(a, b, c, v) * sigma > 0)) return -1;
        return std::min(tet_angle(a, b, c, u), tet_angle(a, b, c, v));
    }

    void emit(const Polygon& poly, int pick[kMaxRing][kMaxRing], int i, int k, int32_t u, int32_t v, Removal& r) const {
        if (k - i < 2) return;
        const int j = pick[i][k];
        const int32_t a = poly.node[i], b = poly.node[j], c = poly.node[k];
        r.tets[r.count++] = {a, b, c, u, poly.label};
        r.tets[r.count++] = {a, b, c, v, poly.label};
        emit(poly, pick, i, j, u, v, r);
        emit(poly, pick, j, k, u, v, r);
    }

    // The label across the face (x, y, z) of tet w.
    int32_t label_across(uint32_t w, int32_t x, int32_t y, int32_t z) const {
        const int32_t* T = corners(w);
        for (int c = 0; c < 4; ++c)
            if (T[c] != x && T[c] != y && T[c] != z) return topo_.other_label(mesh_, w, c);
        return -1;
    }

    // Whether a face between labels L and m has surface nodes that carry both.
    bool conforms(const int32_t f[3], int32_t L, int32_t m) const {
        if (L == m) return true;
        if (m < 0) return false;
        for (int k = 0; k < 3; ++k)
            if (nodes_.typ[size_t(f[k])] == KOR_INTERIOR || !carries(f[k], L) || !carries(f[k], m)) return false;
        return true;
    }

    // The two faces (u, d0, d1), (v, d0, d1) of a cut ring: between the two
    // blocks, between the exterior and the block (boundary), or, when one
    // block is a single tet that vanishes, between the other block and the
    // label across that tet's faces.
    bool cut_faces_conform(const Shell& s, const Polygon poly[2], int np, int d0, int d1, int32_t u, int32_t v) const {
        const int32_t a = s.ring[d0], b = s.ring[d1];
        for (int32_t apex : {u, v}) {
            const int32_t face[3] = {apex, a, b};
            if (np == 1) {
                if (!conforms(face, poly[0].label, 0)) return false;
                continue;
            }
            for (int p = 0; p < 2; ++p) {
                if (poly[1 - p].m > 2) continue;
                const uint32_t lone = s.tet[p == 0 ? d1 : d0];  // the one tet of the other block
                if (!conforms(face, poly[p].label, label_across(lone, apex, a, b))) return false;
            }
            if (poly[0].m > 2 && poly[1].m > 2 && !conforms(face, poly[0].label, poly[1].label)) return false;
        }
        return true;
    }

    void propose(uint32_t t, std::vector<Removal>& out) const {
        if (angle_[t] >= float(below_)) return;
        Removal best;
        const int32_t* T = corners(t);
        for (int i = 0; i < 4; ++i)
            for (int j = i + 1; j < 4; ++j) {
                Removal r;
                if (removal(t, T[i], T[j], r) && r.gain > best.gain) best = r;
            }
        if (best.gain <= 0) peel(t, best);
        if (best.gain > 0) out.push_back(best);
        // a growth the boundary guard may refuse: the peel, if any, is
        // tried after every other change
        Removal fallback;
        if (best.grows && peel(t, fallback)) {
            fallback.gain *= 1e-6;
            out.push_back(fallback);
        }
    }

    // Whether every two exterior faces of tet t meet at an interior angle
    // above 90 degrees: the tet caps a shallow dent of the boundary, rather
    // than forming a ridge of it, which peeling would cut away.
    bool caps_flat_boundary(uint32_t t) const {
        const int32_t* T = corners(t);
        for (int i = 0; i < 4; ++i)
            for (int j = i + 1; j < 4; ++j) {
                if (topo_.nb[4 * size_t(t) + size_t(i)] != kNone || topo_.nb[4 * size_t(t) + size_t(j)] != kNone)
                    continue;
                int e[2], n = 0;  // the edge the two faces share
                for (int k = 0; k < 4; ++k)
                    if (k != i && k != j) e[n++] = k;
                const Vec3 x = pos(T[e[0]]), axis = sub(pos(T[e[1]]), x);
                const double len2 = dot(axis, axis);
                Vec3 a = sub(pos(T[i]), x), b = sub(pos(T[j]), x);
                const double fa = dot(a, axis) / len2, fb = dot(b, axis) / len2;
                for (int c = 0; c < 3; ++c) {
                    a[size_t(c)] -= fa * axis[size_t(c)];
                    b[size_t(c)] -= fb * axis[size_t(c)];
                }
                if (!(dot(a, b) < 0)) return false;
            }
        return true;
    }

    // A flat tet with two or more faces on the exterior boundary leaves the
    // mesh: its volume (at most the wedge share of its neighbours') goes to
    // the exterior, its other faces become boundary faces and must conform,
    // one of them keeps its label beside it, every corner keeps a tet, and it
    // caps a dent rather than a ridge of the boundary.
    bool peel(uint32_t t, Removal& r) const {
        const int32_t* T = corners(t);
        const int32_t label = mesh_.labels[t];
        int exterior = 0;
        bool kin = false;
        double beside = 0;
        for (int k = 0; k < 4; ++k) {
            const int32_t w = topo_.nb[4 * size_t(t) + size_t(k)];
            if (w == kCrowded) return false;
            if (w == kNone) {
                ++exterior;
                continue;
            }
            const int32_t* W = corners(uint32_t(w));
            beside += std::fabs(signed_tet(W[0], W[1], W[2], W[3]));
            kin |= mesh_.labels[size_t(w)] == label;
            const int32_t face[3] = {T[kFaceOf[k][0]], T[kFaceOf[k][1]], T[kFaceOf[k][2]]};
            if (!conforms(face, mesh_.labels[size_t(w)], 0)) return false;
        }
        if (exterior < 2 || !kin || !caps_flat_boundary(t)) return false;
        const double share = angle_[t] < float(kPeelBelow) ? kPeelShareLow : kWedgeShare;
        if (!(std::fabs(signed_tet(T[0], T[1], T[2], T[3])) <= share * beside)) return false;
        for (int k = 0; k < 4; ++k)
            if (topo_.start[size_t(T[k]) + 1] - topo_.start[size_t(T[k])] < 2) return false;
        r.gain = below_ - double(angle_[t]);
        r.n = 1;
        r.shell[0] = t;
        r.count = 0;
        r.kind = 3;
        std::copy_n(T, 4, r.wedge);
        return true;
    }

    bool removal(uint32_t t, int32_t u, int32_t v, Removal& r) const {
        Shell s;
        if (!shell_of(t, u, v, s)) return false;
        Polygon poly[2];
        int d0, d1;
        const int np = polygons(s, poly, d0, d1);
        if (np == 0) return false;
        // the stored orientation of (u, v, ring[i], ring[i + 1]), one sign for the whole shell
        double sigma = 0, old_worst = 180, old_volume = 0;
        for (int i = 0; i < s.n; ++i) {
            const double vol = signed_tet(u, v, s.ring[i], s.ring[(i + 1) % s.m]);
            if (i == 0) sigma = vol < 0 ? -1.0 : 1.0;
            if (!(vol * sigma > 0)) return false;
            old_volume += std::fabs(vol);
            old_worst = std::min(old_worst, double(angle_[s.tet[i]]));
        }
        for (int p = 0; p < np; ++p)
            for (int k = 0; k < poly[p].m; ++k)
                if (poly[p].m > 2 && !carries(poly[p].node[k], poly[p].label)) return false;
        for (int p = 0; p < np; ++p)
            if (poly[p].m > 2 && (!carries(u, poly[p].label) || !carries(v, poly[p].label))) return false;
        double worst = 180;
        r.count = 0;
        for (int p = 0; p < np; ++p) worst = std::min(worst, triangulate(poly[p], u, v, sigma, r));
        if (!(worst > old_worst + kMinGain) || r.count == 0) return false;
        if (d0 >= 0) {
            // the interface or boundary moves across the tet (u, v, d0, d1)
            const double wedge = std::fabs(signed_tet(u, v, s.ring[d0], s.ring[d1]));
            double new_volume = 0;
            for (int k = 0; k < r.count; ++k) {
                const auto& q = r.tets[k];
                new_volume += std::fabs(signed_tet(q[0], q[1], q[2], q[3]));
            }
            if (!(wedge <= kWedgeShare * std::min(new_volume, old_volume))) return false;
            // on the boundary a wedge taken from the exterior could reach
            // another part of the boundary across a narrow gap: it is
            // checked against the boundary faces nearby when it is applied
            r.grows = np == 1 && !(new_volume <= old_volume * (1 + 1e-9));
            if (r.grows && !grow_) return false;
            if (!cut_faces_conform(s, poly, np, d0, d1, u, v)) return false;
            r.wedge[0] = u;
            r.wedge[1] = v;
            r.wedge[2] = s.ring[d0];
            r.wedge[3] = s.ring[d1];
        }
        if (!new_edges_free(r, s)) return false;
        r.gain = worst - old_worst;
        r.u = u;
        r.v = v;
        r.n = s.n;
        std::copy(s.tet, s.tet + s.n, r.shell);
        r.kind = uint8_t(d0 < 0 ? 0 : np == 1 ? 2 : 1);
        return true;
    }

    // Whether every edge of the new tets between two ring nodes is a side
    // of the ring or not in the mesh yet.
    bool new_edges_free(const Removal& r, const Shell& s) const {
        for (int k = 0; k < r.count; ++k)
            for (int a = 0; a < 3; ++a)
                for (int b = a + 1; b < 3; ++b) {
                    const int32_t x = r.tets[k][size_t(a)], y = r.tets[k][size_t(b)];
                    if (!ring_side(s, x, y) && edge_exists(x, y)) return false;
                }
        return true;
    }

    // Whether x-y is a side of the ring: the edge opposite (u, v) of a shell tet.
    static bool ring_side(const Shell& s, int32_t x, int32_t y) {
        for (int i = 0; i < s.n; ++i) {
            const int32_t p = s.ring[i], q = s.ring[(i + 1) % s.m];
            if ((p == x && q == y) || (p == y && q == x)) return true;
        }
        return false;
    }

    // The shell and its face neighbours.
    std::vector<uint32_t> claim_set(const Removal& r) const {
        std::vector<uint32_t> all;
        for (int s = 0; s < r.n; ++s) {
            all.push_back(r.shell[s]);
            for (int k = 0; k < 4; ++k) {
                const int32_t w = topo_.nb[4 * size_t(r.shell[s]) + size_t(k)];
                if (w >= 0) all.push_back(uint32_t(w));
            }
        }
        return all;
    }

    bool unclaimed(const Removal& r, const std::vector<uint8_t>& claimed) const {
        for (uint32_t w : claim_set(r))
            if (claimed[w]) return false;
        return true;
    }

    void claim(const Removal& r, std::vector<uint8_t>& claimed) const {
        for (uint32_t w : claim_set(r)) claimed[w] = 1;
    }

    void apply(const Removal& r, std::vector<uint8_t>& dead) {
        // the stored orientation: that of the shell's first tet
        const int32_t* T0 = corners(r.shell[0]);
        const double sign = signed_tet(T0[0], T0[1], T0[2], T0[3]) < 0 ? -1.0 : 1.0;
        for (int k = 0; k < r.count; ++k) {
            std::array<int32_t, 5> q = r.tets[k];
            if (signed_tet(q[0], q[1], q[2], q[3]) * sign < 0) std::swap(q[0], q[1]);
            size_t slot;
            if (k < r.n) {
                slot = r.shell[k];
            } else {
                slot = mesh_.labels.size();
                mesh_.tets.resize(mesh_.tets.size() + 4);
                mesh_.labels.push_back(0);
                dead.push_back(0);
            }
            std::copy_n(q.data(), 4, &mesh_.tets[4 * slot]);
            mesh_.labels[slot] = q[4];
        }
        for (int k = r.count; k < r.n; ++k) dead[r.shell[k]] = 1;
    }

    void compact(const std::vector<uint8_t>& dead) { compact_tets(mesh_, dead); }

    const Nodes& nodes_;
    TetOut& mesh_;
    const MeshTopology& topo_;
    const std::vector<float>& angle_;
    double below_;
    bool grow_;
};

}  // namespace

ShellRemovalCounts remove_shells(const Nodes& nodes, TetOut& mesh, const MeshTopology& topo,
                                 const std::vector<float>& angle, double below, bool grow) {
    if (mesh.labels.empty()) return {};
    return ShellRemover(nodes, mesh, topo, angle, below, grow).run();
}

}  // namespace tn::sliver
