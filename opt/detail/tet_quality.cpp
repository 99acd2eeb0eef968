// Tet measures of the optimiser. The smallest dihedral angle comes from the
// largest cosine between the two face normals around each edge (edge order
// of kit/tet_layout.h); the report sums the angles in tet order, so its mean
// does not depend on the thread count that computed them.
#include "opt/detail/tet_quality.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "opt/detail/opt_parallel.h"
#include "pool/log.h"
#include "pool/vec3.h"

namespace tn {

bool tet_circum(const double* a, const double* b, const double* c, const double* d,
                double* centre, double& r2) {
    const Vec3 u = sub(b, a), v = sub(c, a), w = sub(d, a);
    const Vec3 vw = cross(v, w), wu = cross(w, u), uv = cross(u, v);
    const double l = 2 * dot(u, vw);
    if (std::fabs(l) < 1e-300) return false;
    const double uu = dot(u, u), vv = dot(v, v), ww = dot(w, w);
    Vec3 o;
    for (int k = 0; k < 3; ++k) o[k] = (uu * vw[k] + vv * wu[k] + ww * uv[k]) / l;
    for (int k = 0; k < 3; ++k) centre[k] = a[k] + o[k];
    r2 = dot(o, o);
    return true;
}

double radius_edge(const double* a, const double* b, const double* c, const double* d) {
    double centre[3], r2;
    if (!tet_circum(a, b, c, d, centre, r2)) return 1e30;
    double e2 = 1e300;
    for (double x : {dist2(a, b), dist2(a, c), dist2(a, d), dist2(b, c), dist2(b, d), dist2(c, d)})
        e2 = std::min(e2, x);
    return e2 > 0 ? std::sqrt(r2 / e2) : 1e30;
}

namespace {

// Cosine between two face normals from their dot product and lengths.
double normal_cosine(double dot_fg, double norm_f, double norm_g) { return dot_fg / (norm_f * norm_g + 1e-300); }

}  // namespace

// Around edge (a, b) with the other corners c, d the normals are
// (pb - pa) x (pc - pa) and (pb - pa) x (pd - pa) (edge order of
// kit/tet_layout.h). Edges from one corner share their normals up to sign:
// a x b = -(b x a) and a sign flip passes exactly through products and
// sums, so eight normals give the same six cosines, bit for bit, as twelve.
double qav_tet_min_dihedral(const double* p0, const double* p1, const double* p2,
                            const double* p3) {
    // Edges (0 1), (0 2), (0 3): normals of faces 012, 013, 023 from corner 0.
    const Vec3 d1 = sub(p1, p0), d2 = sub(p2, p0), d3 = sub(p3, p0);
    const Vec3 n12 = cross(d1, d2), n13 = cross(d1, d3), n23 = cross(d2, d3);
    const double l12 = norm(n12), l13 = norm(n13), l23 = norm(n23);
    // Edges (1 2), (1 3): normals of faces 120, 123, 130 from corner 1.
    const Vec3 e10 = sub(p0, p1), e12 = sub(p2, p1), e13 = sub(p3, p1);
    const Vec3 m20 = cross(e12, e10), m23 = cross(e12, e13), m30 = cross(e13, e10);
    const double k20 = norm(m20), k23 = norm(m23), k30 = norm(m30);
    // Edge (2 3): normals of faces 230, 231 from corner 2.
    const Vec3 e23 = sub(p3, p2);
    const Vec3 f = cross(e23, sub(p0, p2)), g = cross(e23, sub(p1, p2));
    const double c[6] = {
        normal_cosine(dot(n12, n13), l12, l13),   // (0 1 2 3)
        normal_cosine(-dot(n12, n23), l12, l23),  // (0 2 1 3): -n12 and n23
        normal_cosine(dot(n13, n23), l13, l23),   // (0 3 1 2): -n13 and -n23
        normal_cosine(dot(m20, m23), k20, k23),   // (1 2 0 3)
        normal_cosine(-dot(m30, m23), k30, k23),  // (1 3 0 2): m30 and -m23
        normal_cosine(dot(f, g), norm(f), norm(g)),  // (2 3 0 1)
    };
    double m = -1;
    for (double x : c)
        if (x > m) m = x;
    m = std::clamp(m, -1.0, 1.0);
    return std::acos(m) * 57.29577951308232;
}

void tet_quality_par(const CoarseCDT& mesh, std::vector<double>& q) {
    const size_t nt = mesh.num_tets();
    q.resize(nt);
    for_chunks(nt, [&](uint64_t begin, uint64_t end) {
        for (uint64_t t = begin; t < end; ++t) {
            const int32_t* v = &mesh.tets[4 * t];
            q[t] = qav_tet_min_dihedral(mesh.point(v[0]), mesh.point(v[1]), mesh.point(v[2]),
                                        mesh.point(v[3]));
        }
    });
}

namespace {

// The old slot holding tet t's corners, searched from `from` over at most
// kGap slots; -1 when none does.
constexpr size_t kGap = 16;

int64_t matching_slot(const std::vector<int32_t>& old_tets, size_t from, const int32_t* tet) {
    const size_t old_count = old_tets.size() / 4;
    for (size_t j = from; j < old_count && j <= from + kGap; ++j)
        if (std::equal(tet, tet + 4, &old_tets[4 * j])) return int64_t(j);
    return -1;
}

}  // namespace

std::vector<int64_t> unchanged_tet_slots(const CoarseCDT& mesh, const std::vector<int32_t>& old_tets,
                                         const std::vector<double>& old_xyz) {
    const size_t nt = mesh.num_tets();
    const size_t kept_points = std::min(mesh.xyz.size(), old_xyz.size()) / 3;
    // A point keeps its figures only with every coordinate bit unchanged.
    std::vector<uint8_t> same(mesh.num_points(), 0);
    for (size_t p = 0; p < kept_points; ++p)
        same[p] = std::memcmp(&mesh.xyz[3 * p], &old_xyz[3 * p], 3 * sizeof(double)) == 0;
    // Old slot of each tet, or -1: matched in order, as compaction keeps tets.
    std::vector<int64_t> from(nt, -1);
    size_t next = 0;
    for (size_t t = 0; t < nt; ++t) {
        const int32_t* v = &mesh.tets[4 * t];
        const int64_t j = matching_slot(old_tets, next, v);
        if (j < 0) continue;
        next = size_t(j) + 1;
        bool still = true;
        for (int c = 0; c < 4; ++c) still = still && v[c] >= 0 && size_t(v[c]) < same.size() && same[size_t(v[c])];
        if (still) from[t] = j;
    }
    return from;
}

void tet_quality_current(CoarseCDT& mesh, std::vector<double>& q) {
    const size_t nt = mesh.num_tets();
    const std::vector<int64_t> from = unchanged_tet_slots(mesh, mesh.quality_tets, mesh.quality_xyz);
    q.resize(nt);
    for_chunks(nt, [&](uint64_t begin, uint64_t end) {
        for (uint64_t t = begin; t < end; ++t) {
            if (from[t] >= 0) {
                q[t] = mesh.quality[size_t(from[t])];
                continue;
            }
            const int32_t* v = &mesh.tets[4 * t];
            q[t] = qav_tet_min_dihedral(mesh.point(v[0]), mesh.point(v[1]), mesh.point(v[2]), mesh.point(v[3]));
        }
    });
    mesh.quality_tets = mesh.tets;
    mesh.quality_xyz = mesh.xyz;
    mesh.quality = q;
}

void quality_report(const CoarseCDT& mesh, const char* tag) {
    const size_t nt = mesh.num_tets();
    if (nt == 0) {
        log_fprintf(stderr, "[quality] %-8s empty\n", tag);
        return;
    }
    std::vector<double> q;
    tet_quality_par(mesh, q);
    const uint64_t chunks = (nt + kOptChunk - 1) / kOptChunk;
    std::vector<long long> flat(chunks, 0);
    for_chunks(nt, [&](uint64_t begin, uint64_t end) {
        long long n = 0;
        for (uint64_t t = begin; t < end; ++t) {
            const int32_t* v = &mesh.tets[4 * t];
            n += orientation_det(mesh.point(v[0]), mesh.point(v[1]), mesh.point(v[2]),
                                 mesh.point(v[3])) == 0;
        }
        flat[begin / kOptChunk] = n;
    });
    long long degenerate = 0;
    for (long long n : flat) degenerate += n;

    static constexpr double kBinTop[5] = {5, 10, 20, 30, 40};
    long long hist[6] = {0, 0, 0, 0, 0, 0};
    double smallest = 180, sum = 0;
    for (double d : q) {
        int bin = 0;
        while (bin < 5 && !(d < kBinTop[bin])) ++bin;
        ++hist[bin];
        smallest = std::min(smallest, d);
        sum += d;
    }
    const double count = double(nt);
    log_fprintf(stderr, "[quality] %-8s tets=%lld min-dih=%.2f deg mean=%.2f deg  hist[<5:%lld 5-10:%lld "
              "10-20:%lld 20-30:%lld 30-40:%lld >40:%lld] slivers(<10)=%.1f%% degenerate=%lld\n",
              tag, (long long)nt, smallest, sum / count, hist[0], hist[1], hist[2], hist[3], hist[4],
              hist[5], double(hist[0] + hist[1]) * 100 / count, degenerate);
}

}  // namespace tn
