// Self-intersection test. Broad phase: a hierarchical uniform grid. Every
// triangle is entered at the level whose cells are at least as large as
// its bounding box (cell size h0 2^level), so it sits in at most 2 x 2 x 2
// cells of its own level; a triangle then looks for partners in the cells
// that its box touches at its own and every coarser level. Each pair is
// found once (from the finer side, in the first cell both share), and only
// pairs whose closed boxes meet are decided, so the work stays near the
// number of box overlaps also when tiny and huge triangles mix (a single
// grid sized by the mean edge puts a huge triangle into millions of cells
// and thousands of small ones into one cell). Pairs are decided as they are
// found; the smallest crossing pairs are kept for the caller's list, which
// thus gets the same pairs as a sorted candidate walk would give. The walk
// runs on every core in fixed ranges of triangles, each with its own count
// and smallest pairs, merged in range order: the same result on any number
// of threads.
// Narrow phase: the kit's exact orientations (filtered there), with shared
// corners handled so that the neighbours of a proper surface never count
// (Moller-style edge/triangle tests; coplanar pairs by separating edges in
// 2-D). A triangle whose unshared corners lie strictly on one side of the
// other's plane is decided at once, before any edge test. Most pairs are
// neighbours on a surface, and on its flat parts every orientation there is
// an exact zero, which only exact arithmetic certifies: so neighbours are
// first tried against a plane through their shared edge, or through their
// shared corner and an edge of one of them, that holds one triangle on its
// closed side and the other's unshared corners strictly beyond, decided in
// plain doubles with a proven error bound. Such a pair meets only in what
// it shares and never counts, coplanar or not.
#include "surface/kor_selfx.h"

#include <algorithm>
#include <cmath>

#include "kit/predicates.h"
#include "pool/parallel_for.h"

namespace tn {
namespace {

// Finest cells are h0 = (largest extent) 2^-kFineShift, so cell coordinates
// stay below 2^kFineShift + 2 per axis and a key fits in 96 bits.
constexpr int kFineShift = 30;
constexpr int kMaxLevel = kFineShift + 1;
constexpr uint64_t kMaxCell = uint64_t(1) << 31;

struct Box {
    double lo[3], hi[3];
};

bool boxes_apart(const Box& a, const Box& b) {
    for (int k = 0; k < 3; ++k)
        if (a.hi[k] < b.lo[k] || b.hi[k] < a.lo[k]) return true;
    return false;
}

struct CellKey {
    uint64_t k1;  // level << 32 | ix
    uint64_t k2;  // iy << 32 | iz
    bool operator==(const CellKey& o) const { return k1 == o.k1 && k2 == o.k2; }
};

struct CellEntry {
    CellKey key;
    int32_t tri;
};

struct CellRange {
    CellKey key;
    uint64_t begin = 0, end = 0;  // entries [begin, end); end == 0 marks a free slot
};

inline uint64_t hash_key(const CellKey& k) {
    uint64_t h = k.k1 * 0x9E3779B97F4A7C15ull ^ (k.k2 + 0x632BE59BD9B4E019ull) * 0xC2B2AE3D27D4EB4Full;
    return h ^ (h >> 29);
}

// Open-addressing map from a cell to its run of entries.
class CellTable {
public:
    explicit CellTable(const std::vector<CellEntry>& sorted) {
        size_t unique = 0;
        for (size_t i = 0; i < sorted.size(); ++i)
            if (i == 0 || !(sorted[i].key == sorted[i - 1].key)) ++unique;
        size_t cap = 16;
        while (cap < 2 * unique) cap <<= 1;
        mask_ = cap - 1;
        slots_.assign(cap, CellRange{});
        for (size_t i = 0; i < sorted.size();) {
            size_t j = i + 1;
            while (j < sorted.size() && sorted[j].key == sorted[i].key) ++j;
            size_t s = hash_key(sorted[i].key) & mask_;
            while (slots_[s].end != 0) s = (s + 1) & mask_;
            slots_[s] = CellRange{sorted[i].key, i, j};
            i = j;
        }
    }
    // The entry run of a cell; begin == end when the cell is empty.
    std::pair<uint64_t, uint64_t> find(const CellKey& key) const {
        size_t s = hash_key(key) & mask_;
        while (slots_[s].end != 0) {
            if (slots_[s].key == key) return {slots_[s].begin, slots_[s].end};
            s = (s + 1) & mask_;
        }
        return {0, 0};
    }

private:
    std::vector<CellRange> slots_;
    size_t mask_ = 0;
};

// Cell coordinate of x along one axis at cell size h, clamped to the key
// range. Grid lengths are kept at half scale (origin, h and the extents
// halved) so that no difference of finite coordinates overflows.
inline uint64_t cell_of(double x, double origin, double h) {
    const double q = (0.5 * x - 0.5 * origin) / h;
    if (!(q > 0.0)) return 0;
    if (q >= double(kMaxCell)) return kMaxCell;
    return uint64_t(q);
}

// Smallest level whose cells are at least e wide.
int level_of(double e, double h0) {
    if (!(e > h0)) return 0;
    const double r = e / h0;
    if (!std::isfinite(r)) return kMaxLevel;
    int ex = 0;
    const double m = std::frexp(r, &ex);  // r = m 2^ex, m in [0.5, 1)
    int level = m == 0.5 ? ex - 1 : ex;
    while (level < kMaxLevel && std::ldexp(h0, level) < e) ++level;
    return std::min(level, kMaxLevel);
}

inline double cross2(const double* o, const double* a, const double* b, int u, int v) {
    return (a[u] - o[u]) * (b[v] - o[v]) - (a[v] - o[v]) * (b[u] - o[u]);
}

inline int sign_of(double x) { return (x > 0) - (x < 0); }

// Two coplanar triangles cross when they overlap with positive area: no edge
// of either separates the other's corners (plain doubles, on the two
// coordinates where the common plane projects largest).
bool coplanar_cross(const double* const A[3], const double* const B[3]) {
    double e1[3], e2[3];
    for (int k = 0; k < 3; ++k) {
        e1[k] = A[1][k] - A[0][k];
        e2[k] = A[2][k] - A[0][k];
    }
    const double nx = std::fabs(e1[1] * e2[2] - e1[2] * e2[1]);
    const double ny = std::fabs(e1[2] * e2[0] - e1[0] * e2[2]);
    const double nz = std::fabs(e1[0] * e2[1] - e1[1] * e2[0]);
    int u, v;
    if (nz > std::max(nx, ny)) {
        u = 0, v = 1;
    } else if (ny > nx) {
        u = 2, v = 0;
    } else {
        u = 1, v = 2;
    }
    const int sa = sign_of(cross2(A[0], A[1], A[2], u, v));
    const int sb = sign_of(cross2(B[0], B[1], B[2], u, v));
    if (sa == 0 || sb == 0) return false;
    auto separated = [&](const double* const E[3], int se, const double* const P[3]) {
        for (int e = 0; e < 3; ++e) {
            bool any_inside = false;
            for (int k = 0; k < 3 && !any_inside; ++k)
                any_inside = sign_of(cross2(E[e], E[(e + 1) % 3], P[k], u, v)) == se;
            if (!any_inside) return true;
        }
        return false;
    };
    return !separated(A, sa, B) && !separated(B, sb, A);
}

// Whether g points strictly to the other side than f of the line along e
// (all three from one point): (e x f) . (e x g) = (e.e)(f.g) - (e.f)(e.g)
// is negative beyond its rounding error. Then the plane through the line
// with normal (e x f) x e holds f on its closed positive side and g
// strictly on its negative one. The products of the magnitudes bound the
// error (ten roundings at most, each 2^-53 relative, from the coordinates'
// differences on); 1e-14 of them is nine times that. Tiny or huge sums,
// where the bound would not hold, certify nothing.
bool beyond_line(const double* o, const double* e_end, const double* f_end, const double* g_end) {
    double e[3], f[3], g[3];
    for (int k = 0; k < 3; ++k) {
        e[k] = e_end[k] - o[k];
        f[k] = f_end[k] - o[k];
        g[k] = g_end[k] - o[k];
    }
    const double ee = e[0] * e[0] + e[1] * e[1] + e[2] * e[2];
    const double fg = f[0] * g[0] + f[1] * g[1] + f[2] * g[2];
    const double ef = e[0] * f[0] + e[1] * f[1] + e[2] * f[2];
    const double eg = e[0] * g[0] + e[1] * g[1] + e[2] * g[2];
    const double afg = std::fabs(f[0] * g[0]) + std::fabs(f[1] * g[1]) + std::fabs(f[2] * g[2]);
    const double aef = std::fabs(e[0] * f[0]) + std::fabs(e[1] * f[1]) + std::fabs(e[2] * f[2]);
    const double aeg = std::fabs(e[0] * g[0]) + std::fabs(e[1] * g[1]) + std::fabs(e[2] * g[2]);
    const double magnitude = ee * afg + aef * aeg;
    if (!(magnitude > 1e-250 && magnitude < 1e250)) return false;
    return ee * fg - ef * eg < -1e-14 * magnitude;
}

// Triangles (s, a0, a1) and (s, b0, b1) meeting only in s: a plane through
// s and an edge s x of either holds that triangle and has the other's two
// far corners strictly beyond.
bool apart_at_corner(const double* s, const double* const a[2], const double* const b[2]) {
    auto split_by = [s](const double* edge, const double* other, const double* const far[2]) {
        return beyond_line(s, edge, other, far[0]) && beyond_line(s, edge, other, far[1]);
    };
    return split_by(a[0], a[1], b) || split_by(a[1], a[0], b) || split_by(b[0], b[1], a) ||
           split_by(b[1], b[0], a);
}

// Decides one candidate pair; both triangles have three distinct corners.
bool pair_crosses(const std::vector<double>& nodes, const int32_t* ta, const int32_t* tb,
                  const Box& ba, const Box& bb) {
    int shared = 0, ia = -1, ib = -1;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            if (ta[i] == tb[j]) {
                ++shared;
                ia = i;
                ib = j;
            }
    if (shared == 3) return true;  // a repeated face, in any corner order
    if (boxes_apart(ba, bb)) return false;
    const double* A[3] = {&nodes[3 * size_t(ta[0])], &nodes[3 * size_t(ta[1])],
                          &nodes[3 * size_t(ta[2])]};
    const double* B[3] = {&nodes[3 * size_t(tb[0])], &nodes[3 * size_t(tb[1])],
                          &nodes[3 * size_t(tb[2])]};
    if (shared == 2) {
        int ja = 0, jb = 0;
        while (ta[ja] == tb[0] || ta[ja] == tb[1] || ta[ja] == tb[2]) ++ja;
        while (tb[jb] == ta[0] || tb[jb] == ta[1] || tb[jb] == ta[2]) ++jb;
        // Unshared corners on either side of the shared edge: they meet in it only.
        if (beyond_line(A[(ja + 1) % 3], A[(ja + 2) % 3], A[ja], B[jb])) return false;
    } else if (shared == 1) {
        const double* a[2] = {A[(ia + 1) % 3], A[(ia + 2) % 3]};
        const double* b[2] = {B[(ib + 1) % 3], B[(ib + 2) % 3]};
        if (apart_at_corner(A[ia], a, b)) return false;
    }
    int side[3];  // of B's corners against A's plane
    bool coplanar = true;
    for (int k = 0; k < 3; ++k) {
        side[k] = orient3d_sign(A[0], A[1], A[2], B[k]);
        coplanar = coplanar && side[k] == 0;
        if (!coplanar && shared == 2) return false;  // neighbours across an edge, not folded flat
    }
    if (coplanar) return coplanar_cross(A, B);
    // B's corners other than the shared one strictly on one side of A's
    // plane: B meets that plane at most in the shared corner, which A's
    // proper triangle holds on no edge it could cross with.
    int first = 0, same_side = 1;
    for (int k = 0; k < 3; ++k) {
        if (shared == 1 && k == ib) continue;
        if (side[k] == 0) same_side = 0;
        else if (first == 0) first = side[k];
        else if (side[k] != first) same_side = 0;
    }
    if (same_side) return false;
    // With one shared corner only the edges opposite it can cross the other
    // triangle; with none all six edges are tried.
    for (int e = 0; e < 3; ++e) {
        const int e1 = (e + 1) % 3;
        if ((shared == 0 || (e != ia && e1 != ia)) && seg_tri(A[e], A[e1], B[0], B[1], B[2]))
            return true;
        if ((shared == 0 || (e != ib && e1 != ib)) && seg_tri(B[e], B[e1], A[0], A[1], A[2]))
            return true;
    }
    return false;
}

}  // namespace

int orient3d_sign(const double* a, const double* b, const double* c, const double* d) {
    // Infinite or NaN coordinates have no sign.
    for (const double* p : {a, b, c, d})
        if (!std::isfinite(p[0]) || !std::isfinite(p[1]) || !std::isfinite(p[2])) return 0;
    // Exact zeros known without arithmetic, frequent here (the shared
    // corners of neighbouring triangles; four points on one axis-aligned
    // plane in CAD surfaces), which a floating-point filter cannot certify.
    auto same = [](const double* p, const double* q) { return p[0] == q[0] && p[1] == q[1] && p[2] == q[2]; };
    if (same(a, b) || same(a, c) || same(a, d) || same(b, c) || same(b, d) || same(c, d)) return 0;
    for (int k = 0; k < 3; ++k)
        if (a[k] == b[k] && a[k] == c[k] && a[k] == d[k]) return 0;
    return orient3d(a, b, c, d);
}

bool seg_tri(const double* p, const double* q, const double* a, const double* b, const double* c) {
    const int s1 = orient3d_sign(a, b, c, p);
    const int s2 = orient3d_sign(a, b, c, q);
    if (s1 == s2) return false;  // both ends on one side, or both in the plane
    const int u = orient3d_sign(p, q, a, b);
    const int v = orient3d_sign(p, q, b, c);
    const int w = orient3d_sign(p, q, c, a);
    const bool pos = u > 0 || v > 0 || w > 0;
    const bool neg = u < 0 || v < 0 || w < 0;
    return !(pos && neg);
}

uint64_t repeated_corner_triangles(const std::vector<int32_t>& tris) {
    uint64_t n = 0;
    for (size_t t = 0; t + 3 <= tris.size(); t += 3)
        if (tris[t] == tris[t + 1] || tris[t + 1] == tris[t + 2] || tris[t] == tris[t + 2]) ++n;
    return n;
}

uint64_t self_intersections(const std::vector<double>& nodes, const std::vector<int32_t>& tris,
                            std::vector<std::pair<int32_t, int32_t>>* pairs, uint64_t max_pairs) {
    if (tris.size() < 6) return 0;
    const size_t T = tris.size() / 3;

    // Boxes, levels, and the extent of the whole surface. Triangles with a
    // repeated corner are left out (level -1).
    std::vector<Box> box(T);
    std::vector<int8_t> level(T, -1);
    double glo[3] = {HUGE_VAL, HUGE_VAL, HUGE_VAL}, ghi[3] = {-HUGE_VAL, -HUGE_VAL, -HUGE_VAL};
    for (size_t t = 0; t < T; ++t) {
        const int32_t* v = &tris[3 * t];
        if (v[0] == v[1] || v[1] == v[2] || v[0] == v[2]) continue;
        Box& b = box[t];
        bool finite = true;
        for (int k = 0; k < 3; ++k) {
            const double x0 = nodes[3 * size_t(v[0]) + k], x1 = nodes[3 * size_t(v[1]) + k],
                         x2 = nodes[3 * size_t(v[2]) + k];
            finite = finite && std::isfinite(x0) && std::isfinite(x1) && std::isfinite(x2);
            b.lo[k] = std::min({x0, x1, x2});
            b.hi[k] = std::max({x0, x1, x2});
        }
        if (!finite) continue;  // no geometry to test (the readers refuse such nodes)
        for (int k = 0; k < 3; ++k) {
            glo[k] = std::min(glo[k], b.lo[k]);
            ghi[k] = std::max(ghi[k], b.hi[k]);
        }
        level[t] = 0;
    }
    double extent = 0;  // half scale
    for (int k = 0; k < 3; ++k)
        if (glo[k] <= ghi[k]) extent = std::max(extent, 0.5 * ghi[k] - 0.5 * glo[k]);
    double h0 = std::ldexp(extent, -kFineShift);
    if (!(h0 > 0)) h0 = 1.0;

    bool level_used[kMaxLevel + 1] = {};
    size_t nentries = 0;
    for (size_t t = 0; t < T; ++t) {
        if (level[t] < 0) continue;
        const Box& b = box[t];
        const double e = std::max({0.5 * b.hi[0] - 0.5 * b.lo[0], 0.5 * b.hi[1] - 0.5 * b.lo[1],
                                   0.5 * b.hi[2] - 0.5 * b.lo[2]});
        level[t] = int8_t(level_of(e, h0));
        level_used[level[t]] = true;
        nentries += 8;
    }

    auto cell_range = [&](const Box& b, int lv, uint64_t lo[3], uint64_t hi[3]) {
        const double h = std::ldexp(h0, lv);
        for (int k = 0; k < 3; ++k) {
            lo[k] = cell_of(b.lo[k], glo[k], h);
            hi[k] = std::max(lo[k], cell_of(b.hi[k], glo[k], h));
        }
    };

    // Each triangle into the (at most 8) cells of its own level.
    std::vector<CellEntry> entries;
    entries.reserve(nentries);
    for (size_t t = 0; t < T; ++t) {
        if (level[t] < 0) continue;
        uint64_t lo[3], hi[3];
        cell_range(box[t], level[t], lo, hi);
        for (uint64_t ix = lo[0]; ix <= hi[0]; ++ix)
            for (uint64_t iy = lo[1]; iy <= hi[1]; ++iy)
                for (uint64_t iz = lo[2]; iz <= hi[2]; ++iz)
                    entries.push_back({{uint64_t(level[t]) << 32 | ix, iy << 32 | iz}, int32_t(t)});
    }
    std::sort(entries.begin(), entries.end(), [](const CellEntry& a, const CellEntry& b) {
        if (a.key.k1 != b.key.k1) return a.key.k1 < b.key.k1;
        if (a.key.k2 != b.key.k2) return a.key.k2 < b.key.k2;
        return a.tri < b.tri;
    });
    const CellTable table(entries);

    // Candidates: the pairs whose boxes meet, each found once, from its finer
    // triangle (equal levels: from the smaller id) and in the first cell the
    // two share. Each is decided at once; only the smallest crossing pairs
    // that the list has room for are kept (a max-heap), so memory does not
    // grow with the number of candidates or crossings.
    const size_t room = pairs && pairs->size() < max_pairs ? size_t(max_pairs - pairs->size()) : 0;
    // The triangles are walked in ranges on every core; each range keeps its
    // own count and smallest crossing pairs, merged afterwards, so the result
    // does not depend on the thread count.
    constexpr uint64_t kGrain = 2048;
    const uint64_t ranges = (T + kGrain - 1) / kGrain;
    std::vector<uint64_t> range_count(ranges, 0);
    std::vector<std::vector<uint64_t>> range_smallest(ranges);
    pool::parallel_for(ranges, 0, [&](uint64_t r) {
        std::vector<uint64_t>& smallest = range_smallest[r];  // packed (a << 32 | b), a max-heap
        uint64_t count = 0;
        const size_t t_end = std::min<size_t>(T, size_t(r + 1) * kGrain);
        for (size_t t = size_t(r) * kGrain; t < t_end; ++t) {
            const int lt = level[t];
            if (lt < 0) continue;
            for (int m = lt; m <= kMaxLevel; ++m) {
                if (!level_used[m]) continue;
                const double h = std::ldexp(h0, m);
                uint64_t lo[3], hi[3];
                cell_range(box[t], m, lo, hi);
                for (uint64_t ix = lo[0]; ix <= hi[0]; ++ix)
                    for (uint64_t iy = lo[1]; iy <= hi[1]; ++iy)
                        for (uint64_t iz = lo[2]; iz <= hi[2]; ++iz) {
                            const auto run = table.find({uint64_t(m) << 32 | ix, iy << 32 | iz});
                            for (uint64_t i = run.first; i < run.second; ++i) {
                                const size_t u = size_t(entries[i].tri);
                                if (m == lt && u <= t) continue;
                                if (boxes_apart(box[t], box[u])) continue;
                                if (std::max(lo[0], cell_of(box[u].lo[0], glo[0], h)) != ix ||
                                    std::max(lo[1], cell_of(box[u].lo[1], glo[1], h)) != iy ||
                                    std::max(lo[2], cell_of(box[u].lo[2], glo[2], h)) != iz)
                                    continue;
                                const size_t a = std::min(t, u), b = std::max(t, u);
                                if (!pair_crosses(nodes, &tris[3 * a], &tris[3 * b], box[a], box[b]))
                                    continue;
                                ++count;
                                const uint64_t key = uint64_t(a) << 32 | b;
                                if (smallest.size() < room) {
                                    smallest.push_back(key);
                                    std::push_heap(smallest.begin(), smallest.end());
                                } else if (room > 0 && key < smallest.front()) {
                                    std::pop_heap(smallest.begin(), smallest.end());
                                    smallest.back() = key;
                                    std::push_heap(smallest.begin(), smallest.end());
                                }
                            }
                        }
            }
        }
        range_count[r] = count;
    });
    uint64_t count = 0;
    std::vector<uint64_t> smallest;
    for (uint64_t r = 0; r < ranges; ++r) {
        count += range_count[r];
        smallest.insert(smallest.end(), range_smallest[r].begin(), range_smallest[r].end());
    }
    std::sort(smallest.begin(), smallest.end());
    if (smallest.size() > room) smallest.resize(room);
    for (uint64_t key : smallest) pairs->emplace_back(int32_t(key >> 32), int32_t(key & 0xffffffffu));
    return count;
}

}  // namespace tn
