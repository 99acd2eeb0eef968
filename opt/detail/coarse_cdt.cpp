// The optimiser's working mesh: orientation, adjacency and compactions.
//
// The adjacency rebuild avoids a global sort: every face slot 4t + f is put,
// by a counting pass and a prefix sum, into the bucket of the smallest point
// of its face, in slot order; each bucket then holds the few faces around
// one point, whose equal (middle, largest) pairs a small reused table finds.
// Buckets are independent, so they are matched in parallel.
#include "opt/detail/coarse_cdt.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "kit/predicates.h"
#include "kit/tet_layout.h"
#include "opt/detail/opt_parallel.h"
#include "pool/group_pairs.h"
#include "pool/log.h"
#include "pool/stopwatch.h"

namespace tn {
namespace {

std::atomic<int> g_threads{0};

// The face-key record: the face's middle and largest point and its slot;
// the smallest point is the bucket the record sits in.
struct Rec {
    int32_t b, c, s;
};

void sorted_face(const int32_t* tet, int f, int32_t& a, int32_t& b, int32_t& c) {
    a = tet[kOtherCorners[f][0]];
    b = tet[kOtherCorners[f][1]];
    c = tet[kOtherCorners[f][2]];
    if (a > b) std::swap(a, b);
    if (b > c) std::swap(b, c);
    if (a > b) std::swap(a, b);
}

// Links the equal faces of one bucket, whose records are in slot order:
// the first two records of each (b, c) face each other; any further record
// of it stays -1.
void match_bucket(const Rec* begin, const Rec* end, int32_t* adj, GroupPairs& pairs) {
    if (end - begin < 2) return;
    pairs.start(size_t(end - begin));
    for (const Rec* r = begin; r < end; ++r) {
        const GroupPairs::Hit hit = pairs.enter(pair_key(r->b, r->c), r->s);
        if (hit.seen != 1) continue;
        adj[hit.first] = r->s / 4;
        adj[r->s] = int32_t(hit.first / 4);
    }
}

}  // namespace

void set_opt_threads(int threads) { g_threads.store(threads < 0 ? 0 : threads); }
int opt_threads() { return g_threads.load(); }

double orientation_det(const double* p0, const double* p1, const double* p2, const double* p3) {
    const double ax = p0[0] - p3[0], ay = p0[1] - p3[1], az = p0[2] - p3[2];
    const double bx = p1[0] - p3[0], by = p1[1] - p3[1], bz = p1[2] - p3[2];
    const double cx = p2[0] - p3[0], cy = p2[1] - p3[1], cz = p2[2] - p3[2];
    return ax * (by * cz - bz * cy) + ay * (bz * cx - bx * cz) + az * (bx * cy - by * cx);
}

int orientation_sign(const double* p0, const double* p1, const double* p2, const double* p3) {
    const double ax = p1[0] - p0[0], ay = p1[1] - p0[1], az = p1[2] - p0[2];
    const double bx = p2[0] - p0[0], by = p2[1] - p0[1], bz = p2[2] - p0[2];
    const double cx = p3[0] - p0[0], cy = p3[1] - p0[1], cz = p3[2] - p0[2];
    const double t1 = cx * ay * bz, t2 = cy * ax * bz, t3 = bx * cy * az;
    const double t4 = cx * by * az, t5 = ax * by * cz, t6 = ay * bx * cz;
    const double det = ((t1 - t2) + (t3 - t4)) + (t5 - t6);
    const double bound = 7.771561172376103e-16 * (std::fabs(t1) + std::fabs(t2) + std::fabs(t3) +
                                                  std::fabs(t4) + std::fabs(t5) + std::fabs(t6));
    if (det >= bound && det != 0) return 1;
    if (det <= -bound && det != 0) return -1;
    return orient3d_exact(p0[0], p0[1], p0[2], p1[0], p1[1], p1[2], p2[0], p2[1], p2[2], p3[0],
                          p3[1], p3[2]);
}

void normalize_orientation(CoarseCDT& mesh) {
    const size_t nt = mesh.num_tets();
    auto det_of = [&](size_t t) {
        const int32_t* q = &mesh.tets[4 * t];
        return orientation_det(mesh.point(q[0]), mesh.point(q[1]), mesh.point(q[2]),
                               mesh.point(q[3]));
    };
    auto sign_of = [&](size_t t) {
        const int32_t* q = &mesh.tets[4 * t];
        return orientation_sign(mesh.point(q[0]), mesh.point(q[1]), mesh.point(q[2]),
                                mesh.point(q[3]));
    };
    // Reference: the first tet of largest |D|; its plain sign calibrates the
    // predicate's convention (U = -1 whenever some tet is not flat).
    double best = 0;
    size_t ref = nt;
    for (size_t t = 0; t < nt; ++t) {
        const double a = std::fabs(det_of(t));
        if (a > best) {
            best = a;
            ref = t;
        }
    }
    int u = 0;
    if (ref < nt) u = det_of(ref) > 0 ? sign_of(ref) : -sign_of(ref);
    for_chunks(nt, [&](uint64_t begin, uint64_t end) {
        for (uint64_t t = begin; t < end; ++t) {
            double v;
            if (u != 0) {
                v = double(u * sign_of(t));
                if (v == 0) v = det_of(t);
            } else {
                v = det_of(t);
            }
            if (v < 0) std::swap(mesh.tets[4 * t + 2], mesh.tets[4 * t + 3]);
        }
    });
}

void compact_dead_cpu(CoarseCDT& mesh, const std::vector<uint8_t>& dead) {
    const size_t old_count = mesh.num_tets();
    const bool any_dead = !dead.empty();
    std::vector<int32_t> live;
    size_t count = old_count;
    if (any_dead) {
        live.reserve(old_count);
        for (size_t t = 0; t < old_count; ++t)
            if (dead[t] == 0) live.push_back(int32_t(t));
        count = live.size();
    }
    const auto t0 = timing::Clock::now();

    if (any_dead) {
        std::vector<int32_t> tets(4 * count), labels(count);
        std::vector<uint8_t> marks(4 * count);
        for (size_t i = 0; i < count; ++i) {
            const size_t t = size_t(live[i]);
            std::copy_n(&mesh.tets[4 * t], 4, &tets[4 * i]);
            labels[i] = mesh.labels[t];
            std::copy_n(&mesh.face_mark[4 * t], 4, &marks[4 * i]);
        }
        mesh.tets.swap(tets);
        mesh.labels.swap(labels);
        mesh.face_mark.swap(marks);
    }
    mesh.adj.assign(4 * count, -1);

    // Face keys: one counter per smallest point.
    const size_t np = mesh.num_points();
    std::vector<int32_t> start(np + 1, 0);
    for (size_t t = 0; t < count; ++t)
        for (int f = 0; f < 4; ++f) {
            int32_t a, b, c;
            sorted_face(&mesh.tets[4 * t], f, a, b, c);
            ++start[size_t(a)];
        }
    const auto t1 = timing::Clock::now();

    int32_t sum = 0;
    for (size_t p = 0; p <= np; ++p) {
        const int32_t k = start[p];
        start[p] = sum;
        sum += k;
    }
    std::vector<Rec> recs(4 * count);
    {
        std::vector<int32_t> next(start.begin(), start.end() - 1);
        for (size_t t = 0; t < count; ++t)
            for (int f = 0; f < 4; ++f) {
                int32_t a, b, c;
                sorted_face(&mesh.tets[4 * t], f, a, b, c);
                recs[size_t(next[size_t(a)]++)] = Rec{b, c, int32_t(4 * t + size_t(f))};
            }
    }
    const auto t2 = timing::Clock::now();

    int32_t* adj = mesh.adj.data();
    for_chunks(np, [&](uint64_t begin, uint64_t end) {
        GroupPairs pairs;
        for (uint64_t p = begin; p < end; ++p)
            match_bucket(&recs[size_t(start[p])], recs.data() + start[p + 1], adj, pairs);
    });

    if (std::getenv("KOR_OPT_PROFILE"))
        log_fprintf(stderr, "[adjacency] compact+keys %.0f, count/fill %.0f, match %.0f ms\n",
                  timing::ms_between(t0, t1), timing::ms_between(t1, t2),
                  timing::ms_between(t2, timing::Clock::now()));
    mesh.fixed.resize(np, 0);
}

void adopt_links(CoarseCDT& mesh, const std::vector<int32_t>& given, std::vector<int32_t> links) {
    mesh.adj = std::move(links);
    for (size_t t = 0; t < mesh.num_tets(); ++t)
        if (mesh.tets[4 * t + 2] != given[4 * t + 2]) std::swap(mesh.adj[4 * t + 2], mesh.adj[4 * t + 3]);
    mesh.fixed.resize(mesh.num_points(), 0);
}

namespace {

// A face left open by an edit: its sorted points, its slot after the
// compaction, and whether it was an unlinked face of a kept tet before.
struct OpenFace {
    int32_t a, b, c, slot;
    bool was_unlinked;
};

bool open_face_less(const OpenFace& x, const OpenFace& y) {
    if (x.a != y.a) return x.a < y.a;
    if (x.b != y.b) return x.b < y.b;
    if (x.c != y.c) return x.c < y.c;
    return x.slot < y.slot;
}

bool same_face(const OpenFace& x, const OpenFace& y) { return x.a == y.a && x.b == y.b && x.c == y.c; }

// The links among the open faces, pairs of slots, as the full rebuild makes
// them; false when a face is found three or more times, or twice with one
// copy unlinked before: a face of three or more tets, which only the full
// rebuild decides (in a mesh whose faces have at most two tets, an unlinked
// face is an outer one and no new tet meets it).
bool link_open_faces(std::vector<OpenFace>& open, std::vector<std::array<int32_t, 2>>& links) {
    std::sort(open.begin(), open.end(), [](const OpenFace& x, const OpenFace& y) { return open_face_less(x, y); });
    for (size_t i = 0; i < open.size();) {
        size_t j = i + 1;
        while (j < open.size() && same_face(open[i], open[j])) ++j;
        if (j - i > 2 || (j - i == 2 && (open[i].was_unlinked || open[i + 1].was_unlinked))) return false;
        if (j - i == 2) links.push_back({open[i].slot, open[i + 1].slot});
        i = j;
    }
    return true;
}

}  // namespace

void compact_dead_patched(CoarseCDT& mesh, const std::vector<uint8_t>& dead, size_t first_new) {
    const size_t old_count = mesh.num_tets();
    std::vector<int32_t> index(old_count, -1);
    int32_t count = 0;
    for (size_t t = 0; t < old_count; ++t)
        if (dead[t] == 0) index[t] = count++;
    // Faces of kept tets across a dead tet or none, and every face of a new tet.
    std::vector<OpenFace> open;
    for (size_t t = 0; t < old_count; ++t) {
        if (index[t] < 0) continue;
        for (int f = 0; f < 4; ++f) {
            const int32_t n = t < first_new ? mesh.adj[4 * t + size_t(f)] : -1;
            if (n >= 0 && index[size_t(n)] >= 0) continue;
            OpenFace face{0, 0, 0, 4 * index[t] + f, t < first_new && n < 0};
            sorted_face(&mesh.tets[4 * t], f, face.a, face.b, face.c);
            open.push_back(face);
        }
    }
    std::vector<std::array<int32_t, 2>> links;
    if (!link_open_faces(open, links)) {
        compact_dead_cpu(mesh, dead);
        return;
    }
    compact_tets_32(mesh, index, count);
    for (const auto& [x, y] : links) {
        mesh.adj[size_t(x)] = y / 4;
        mesh.adj[size_t(y)] = x / 4;
    }
    mesh.fixed.resize(mesh.num_points(), 0);
}

void compact_tets_32(CoarseCDT& mesh, const std::vector<int32_t>& new_index, int32_t count) {
    const size_t nt = mesh.num_tets();
    const size_t kept = size_t(count < 0 ? 0 : count);
    std::vector<int32_t> tets(4 * kept), labels(kept), adj(4 * kept, -1);
    std::vector<uint8_t> marks(4 * kept, 0);
    for (size_t t = 0; t < nt; ++t) {
        const int32_t i = new_index[t];
        if (i < 0) continue;
        const size_t d = size_t(i);
        std::copy_n(&mesh.tets[4 * t], 4, &tets[4 * d]);
        labels[d] = mesh.labels[t];
        std::copy_n(&mesh.face_mark[4 * t], 4, &marks[4 * d]);
        for (int f = 0; f < 4; ++f) {
            const int32_t n = mesh.adj[4 * t + size_t(f)];
            adj[4 * d + size_t(f)] = n < 0 ? -1 : new_index[size_t(n)];
        }
    }
    mesh.tets.swap(tets);
    mesh.labels.swap(labels);
    mesh.adj.swap(adj);
    mesh.face_mark.swap(marks);
}

void compact_points(CoarseCDT& mesh) {
    const size_t np = mesh.num_points();
    std::vector<int32_t> remap(np, -1);
    for (int32_t v : mesh.tets) remap[size_t(v)] = 0;
    int32_t next = 0;
    for (size_t p = 0; p < np; ++p)
        if (remap[p] == 0) remap[p] = next++;
    if (size_t(next) == np) return;

    auto keep = [&](auto& arr, size_t per) {
        if (arr.size() != per * np) return;
        size_t w = 0;
        for (size_t p = 0; p < np; ++p)
            if (remap[p] >= 0)
                for (size_t k = 0; k < per; ++k) arr[w++] = arr[per * p + k];
        arr.resize(w);
    };
    keep(mesh.xyz, 3);
    keep(mesh.fixed, 1);
    keep(mesh.point_id, 1);
    if (mesh.move_failed.size() == np && mesh.move_sig.size() == np) {
        keep(mesh.move_failed, 1);
        keep(mesh.move_sig, 1);
    }
    // The angle cache follows the renumbering, so the tets the compaction
    // only renumbers keep their last measured angles.
    const size_t measured = mesh.quality_xyz.size() / 3;
    if (measured <= np) {
        size_t w = 0;
        for (size_t p = 0; p < measured; ++p)
            if (remap[p] >= 0)
                for (size_t k = 0; k < 3; ++k) mesh.quality_xyz[w++] = mesh.quality_xyz[3 * p + k];
        mesh.quality_xyz.resize(w);
        for (int32_t& v : mesh.quality_tets) v = v >= 0 && size_t(v) < measured ? remap[size_t(v)] : -1;
    }
    for (int32_t& v : mesh.tets) v = remap[size_t(v)];
}

void recompute_face_markers(CoarseCDT& mesh) {
    const size_t nt = mesh.num_tets();
    mesh.face_mark.assign(4 * nt, 0);
    for_chunks(nt, [&](uint64_t begin, uint64_t end) {
        for (uint64_t t = begin; t < end; ++t)
            for (size_t f = 0; f < 4; ++f) {
                const int32_t n = mesh.adj[4 * t + f];
                mesh.face_mark[4 * t + f] = n < 0 || mesh.labels[size_t(n)] != mesh.labels[t];
            }
    });
}

void build_v2t(const CoarseCDT& mesh, std::vector<int32_t>& offsets, std::vector<int32_t>& list) {
    const size_t np = mesh.num_points();
    const size_t nt = mesh.num_tets();
    offsets.assign(np + 1, 0);
    for (int32_t v : mesh.tets) ++offsets[size_t(v)];
    int32_t sum = 0;
    for (size_t p = 0; p <= np; ++p) {
        const int32_t k = offsets[p];
        offsets[p] = sum;
        sum += k;
    }
    list.assign(4 * nt, 0);
    std::vector<int32_t> next(offsets.begin(), offsets.end() - 1);
    // Tets are visited in ascending order, so every run comes out sorted.
    for (size_t t = 0; t < nt; ++t)
        for (size_t k = 0; k < 4; ++k) list[size_t(next[size_t(mesh.tets[4 * t + k])]++)] = int32_t(t);
}

void boundary_vertices(const CoarseCDT& mesh, std::vector<uint8_t>& out) {
    out.assign(mesh.num_points(), 0);
    const size_t nt = mesh.num_tets();
    for (size_t t = 0; t < nt; ++t)
        for (int f = 0; f < 4; ++f)
            if (mesh.face_mark[4 * t + size_t(f)])
                for (int k = 0; k < 3; ++k) out[size_t(mesh.tets[4 * t + kOtherCorners[f][k]])] = 1;
}

void face_points(const CoarseCDT& mesh, size_t t, int f, int32_t out[3]) {
    for (int k = 0; k < 3; ++k) out[k] = mesh.tets[4 * t + kOtherCorners[f][k]];
}

std::array<int32_t, 3> sorted3(int32_t a, int32_t b, int32_t c) {
    std::array<int32_t, 3> s = {a, b, c};
    if (s[0] > s[1]) std::swap(s[0], s[1]);
    if (s[1] > s[2]) std::swap(s[1], s[2]);
    if (s[0] > s[1]) std::swap(s[0], s[1]);
    return s;
}

std::array<int32_t, 3> face_key(const CoarseCDT& mesh, size_t t, int f) {
    int32_t p[3];
    face_points(mesh, t, f, p);
    return sorted3(p[0], p[1], p[2]);
}

bool faces_on_edge(const CoarseCDT& mesh, int32_t t, int32_t a, int32_t b, int (&f)[2]) {
    int n = 0;
    for (int c = 0; c < 4; ++c) {
        const int32_t v = mesh.tets[4 * size_t(t) + size_t(c)];
        if (v == a || v == b) continue;
        if (n == 2) return false;
        f[n++] = c;
    }
    return n == 2;
}

}  // namespace tn
