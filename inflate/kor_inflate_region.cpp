// The tets of a label set and their boundary surface.
//
// The face-neighbour table walks, for every tet face, the incidence list of
// one of its nodes (built by counting sort). A set's region starts from its
// labels, may be cut at a midline plane fitted by a two-stage grid search
// over slopes (the plane across which the region is thinnest), then loses
// what an exclusion flood reaches from excluded labels before the seed label
// does (breadth-first by levels, owners taken in frontier order), and is
// cleaned of loose tets and pinholes by passes that decide every change from
// the state at the start of the pass. Label tables are bounded by the
// largest label present in the mesh: a larger label cannot match, so a
// huge label on the command line allocates nothing.
#include "inflate/kor_inflate_region.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <numeric>
#include <stdexcept>

#include "inflate/detail/kor_inflate_run.h"
#include "kit/tet_layout.h"
#include "pool/log.h"

namespace tn::infl {

double tet_volume(const double* xyz, const int32_t* tet) {
    const double* p = xyz + 3 * size_t(tet[0]);
    const double* q = xyz + 3 * size_t(tet[1]);
    const double* r = xyz + 3 * size_t(tet[2]);
    const double* s = xyz + 3 * size_t(tet[3]);
    const double a[3] = {q[0] - p[0], q[1] - p[1], q[2] - p[2]};
    const double b[3] = {r[0] - p[0], r[1] - p[1], r[2] - p[2]};
    const double c[3] = {s[0] - p[0], s[1] - p[1], s[2] - p[2]};
    const double x[3] = {b[1] * c[2] - b[2] * c[1], b[2] * c[0] - b[0] * c[2], b[0] * c[1] - b[1] * c[0]};
    return (a[0] * x[0] + a[1] * x[1] + a[2] * x[2]) / 6;
}

std::vector<int32_t> tet_adjacency(const Mesh& mesh) {
    const size_t nt = mesh.tets.size() / 4;
    const size_t nn = mesh.nodes.size() / 3;
    std::vector<int32_t> nbr(4 * nt, -1);
    if (nt == 0) return nbr;
    std::vector<int64_t> start(nn + 1, 0);
    for (size_t i = 0; i < 4 * nt; ++i) ++start[size_t(mesh.tets[i]) + 1];
    std::partial_sum(start.begin(), start.end(), start.begin());
    std::vector<int32_t> inc(static_cast<size_t>(start[nn]));
    std::vector<int64_t> fill(start.begin(), start.end() - 1);
    for (size_t t = 0; t < nt; ++t)
        for (int c = 0; c < 4; ++c) inc[size_t(fill[size_t(mesh.tets[4 * t + size_t(c)])]++)] = int32_t(t);
    for (size_t t = 0; t < nt; ++t) {
        const int32_t* tet = &mesh.tets[4 * t];
        for (int k = 0; k < 4; ++k) {
            // The tets holding the face are the same in the (ascending)
            // list of each of its nodes: walk the shortest.
            int32_t v0 = tet[kFaceOf[k][0]], v1 = tet[kFaceOf[k][1]], v2 = tet[kFaceOf[k][2]];
            const auto len = [&](int32_t v) { return start[size_t(v) + 1] - start[size_t(v)]; };
            if (len(v1) < len(v0)) std::swap(v0, v1);
            if (len(v2) < len(v0)) std::swap(v0, v2);
            for (int64_t i = start[size_t(v0)]; i < start[size_t(v0) + 1]; ++i) {
                const int32_t u = inc[size_t(i)];
                if (size_t(u) == t) continue;
                const int32_t* o = &mesh.tets[4 * size_t(u)];
                const auto has = [o](int32_t v) { return o[0] == v || o[1] == v || o[2] == v || o[3] == v; };
                if (has(v1) && has(v2)) {
                    nbr[4 * t + size_t(k)] = u;
                    break;
                }
            }
        }
    }
    return nbr;
}

namespace {

struct PlaneFit {
    double cost = 1e300;
    double a = 0, b = 0, c = 0;
};

// One stage of the slope search: a (2h + 1)^2 grid of step `step` around
// (a0, b0); a grid point replaces fit only when strictly cheaper.
void search_slopes(const std::vector<double>& xyz, const std::vector<double>& w, size_t stride, double a0,
                   double b0, int h, double step, PlaneFit& fit) {
    const size_t n = w.size();
    const int d = 2 * h + 1;
    for (int i = 0; i < d * d; ++i) {
        const double a = a0 + double(i / d - h) * step;
        const double b = b0 + double(i % d - h) * step;
        double sw = 0, swp = 0;
        for (size_t k = 0; k < n; k += stride) {
            const double p = xyz[3 * k] + a * xyz[3 * k + 1] + b * xyz[3 * k + 2];
            sw += w[k];
            swp += w[k] * p;
        }
        const double m = sw > 0 ? swp / sw : 0;
        const double o = m - 20.5;
        double bins[41] = {};
        for (size_t k = 0; k < n; k += stride) {
            const double t = xyz[3 * k] + a * xyz[3 * k + 1] + b * xyz[3 * k + 2] - o;
            if (t >= 0 && t < 41) bins[int(std::floor(t))] += w[k];  // NaN fails both tests
        }
        const double g = std::sqrt(1 + a * a + b * b);
        double cost = 0;
        int best_v = 2;
        for (int v = 2; v <= 38; ++v) {
            const double win = (bins[v - 2] + bins[v - 1] + bins[v] + bins[v + 1] + bins[v + 2]) * g +
                               std::abs(v - 20) * 1e-9;
            if (v == 2 || win < cost) {
                cost = win;
                best_v = v;
            }
        }
        if (cost < fit.cost) fit = {cost, a, b, o + best_v + 0.5};
    }
}

}  // namespace

std::array<double, 3> mid_plane(const std::vector<double>& xyz, const std::vector<double>& weights) {
    const size_t n = weights.size();
    const size_t stride = n >= 2000000 ? n / 1000000 : 1;
    PlaneFit fit;
    search_slopes(xyz, weights, stride, 0, 0, 6, 0.05, fit);
    search_slopes(xyz, weights, stride, fit.a, fit.b, 4, 0.01, fit);
    return {fit.a, fit.b, fit.c};
}

namespace {

int32_t largest_label(const std::vector<int32_t>& labels) {
    int32_t m = 0;
    for (int32_t l : labels) m = std::max(m, l);
    return m;
}

// The label table of a set over 0..M: M is the largest of 0 and the given
// labels, bounded by the largest label present.
struct LabelTable {
    size_t top = 0;  // M
    std::vector<uint8_t> in;
    LabelTable(const std::vector<int32_t>& labels, int32_t extra, int32_t present_max) {
        int32_t m = std::max(0, extra);
        for (int32_t l : labels) m = std::max(m, l);
        top = size_t(std::min(m, present_max));
        in.assign(top + 1, 0);
        for (int32_t l : labels)
            if (l >= 0 && size_t(l) <= top) in[size_t(l)] = 1;
    }
    bool has(int32_t l) const { return l >= 0 && size_t(l) <= top && in[size_t(l)]; }
};

void centroid(const Mesh& mesh, size_t t, double out[3]) {
    const int32_t* tet = &mesh.tets[4 * t];
    for (int c = 0; c < 3; ++c)
        out[c] = (mesh.nodes[3 * size_t(tet[0]) + size_t(c)] + mesh.nodes[3 * size_t(tet[1]) + size_t(c)] +
                  mesh.nodes[3 * size_t(tet[2]) + size_t(c)] + mesh.nodes[3 * size_t(tet[3]) + size_t(c)]) /
                 4;
}

// Keeps the region tets on the set's side of the plane fitted to them.
void cut_at_midline(const Mesh& mesh, int32_t side, std::vector<uint8_t>& region, std::array<double, 3>& plane) {
    std::vector<double> pts, w;
    for (size_t t = 0; t < region.size(); ++t) {
        if (!region[t]) continue;
        double c[3];
        centroid(mesh, t, c);
        pts.insert(pts.end(), c, c + 3);
        w.push_back(std::abs(tet_volume(mesh.nodes.data(), &mesh.tets[4 * t])));
    }
    plane = mid_plane(pts, w);
    for (size_t t = 0; t < region.size(); ++t) {
        if (!region[t]) continue;
        double c[3];
        centroid(mesh, t, c);
        const bool left = c[0] + plane[0] * c[1] + plane[1] * c[2] < plane[2];
        if (left != (side < 0)) region[t] = 0;
    }
}

// Drops the region tets that the flood reaches from an excluded label before
// it does from the seed label, or never.
void exclusion_flood(const Mesh& mesh, const std::vector<int32_t>& nbr, int32_t seed, const LabelTable& excl,
                     std::vector<uint8_t>& region, size_t& excluded) {
    const size_t nt = region.size();
    enum : uint8_t { kNone = 0, kSeed = 1, kExcluded = 2 };
    std::vector<uint8_t> allowed(nt), owner(nt, kNone);
    std::vector<int32_t> frontier, next;
    for (size_t t = 0; t < nt; ++t) {
        const int32_t l = mesh.tet_labels[t];
        allowed[t] = region[t] || l == seed || excl.has(l);
        if (l == seed) owner[t] = kSeed;
        else if (allowed[t] && !region[t]) owner[t] = kExcluded;
        if (owner[t] != kNone) frontier.push_back(int32_t(t));
    }
    while (!frontier.empty()) {
        next.clear();
        for (int32_t t : frontier)
            for (int k = 0; k < 4; ++k) {
                const int32_t u = nbr[4 * size_t(t) + size_t(k)];
                if (u < 0 || !allowed[size_t(u)] || owner[size_t(u)] != kNone) continue;
                owner[size_t(u)] = owner[size_t(t)];
                next.push_back(u);
            }
        frontier.swap(next);
    }
    for (size_t t = 0; t < nt; ++t)
        if (region[t] && owner[t] != kSeed) {
            region[t] = 0;
            ++excluded;
        }
}

// At most 5 passes: a region tet with at most one region neighbour leaves,
// an outside tet with at least three joins; decided from the pass's start.
void clean_region(const std::vector<int32_t>& nbr, std::vector<uint8_t>& region, size_t& cleaned) {
    std::vector<int32_t> flips;
    for (int pass = 0; pass < 5; ++pass) {
        flips.clear();
        for (size_t t = 0; t < region.size(); ++t) {
            int count = 0;
            for (int k = 0; k < 4; ++k) {
                const int32_t u = nbr[4 * t + size_t(k)];
                count += u >= 0 && region[size_t(u)];
            }
            if (region[t] ? count <= 1 : count >= 3) flips.push_back(int32_t(t));
        }
        if (flips.empty()) break;
        for (int32_t t : flips) region[size_t(t)] ^= 1;
        cleaned += flips.size();
    }
}

}  // namespace

std::vector<uint8_t> region_tets(const Mesh& mesh, const InflateSet& set, const std::vector<int32_t>& nbr,
                                 size_t& excluded, size_t& cleaned, std::array<double, 3>& plane) {
    const size_t nt = mesh.tets.size() / 4;
    std::vector<uint8_t> region(nt, 0);
    const int32_t seed = set.seed != -1 ? set.seed : (set.labels.empty() ? -1 : set.labels[0]);
    const int32_t present = largest_label(mesh.tet_labels);
    int32_t top = std::max(0, seed);
    for (int32_t l : set.excludes) top = std::max(top, l);
    const LabelTable in(set.labels, top, present);
    const LabelTable excl(set.excludes, std::max(0, seed), present);
    for (size_t t = 0; t < nt; ++t) region[t] = in.has(mesh.tet_labels[t]);
    if (set.side != 0) cut_at_midline(mesh, set.side, region, plane);
    if (!set.excludes.empty() && seed >= 0) exclusion_flood(mesh, nbr, seed, excl, region, excluded);
    clean_region(nbr, region, cleaned);
    return region;
}

std::vector<Face> tet_boundary(const Mesh& mesh, const std::vector<uint8_t>& region,
                               const std::vector<int32_t>& nbr) {
    std::vector<Face> faces;
    for (size_t t = 0; t < region.size(); ++t) {
        if (!region[t]) continue;
        const int32_t* tet = &mesh.tets[4 * t];
        bool known = false, positive = false;
        for (int k = 0; k < 4; ++k) {
            const int32_t u = nbr[4 * t + size_t(k)];
            if (u >= 0 && region[size_t(u)]) continue;
            if (!known) {
                positive = tet_volume(mesh.nodes.data(), tet) > 0;
                known = true;
            }
            Face f;
            const int32_t a = tet[kFaceOf[k][0]], b = tet[kFaceOf[k][1]], c = tet[kFaceOf[k][2]];
            f.node = positive ? std::array<int32_t, 3>{a, b, c} : std::array<int32_t, 3>{a, c, b};
            f.key = f.node;
            std::sort(f.key.begin(), f.key.end());
            faces.push_back(f);
        }
    }
    return faces;
}

bool tet_input(const Mesh& mesh) {
    const size_t nt = mesh.tets.size() / 4, ntri = mesh.tris.size() / 3;
    if (nt >= 1 && mesh.tet_labels.size() == nt) return true;
    if (ntri >= 1 && mesh.tri_labels.size() == 2 * ntri) return false;
    throw std::runtime_error(
        "inflate: the mesh has neither labelled tets nor labelled triangles (MeshTri inner outer)");
}

namespace {

double face_area(const Mesh& mesh, const Face& f, double c[3]) {
    const double* p[3];
    for (int j = 0; j < 3; ++j) p[j] = &mesh.nodes[3 * size_t(f.node[size_t(j)])];
    for (int k = 0; k < 3; ++k) c[k] = (p[0][k] + p[1][k] + p[2][k]) / 3;
    const double u[3] = {p[1][0] - p[0][0], p[1][1] - p[0][1], p[1][2] - p[0][2]};
    const double v[3] = {p[2][0] - p[0][0], p[2][1] - p[0][1], p[2][2] - p[0][2]};
    const double x = u[1] * v[2] - u[2] * v[1], y = u[2] * v[0] - u[0] * v[2], z = u[0] * v[1] - u[1] * v[0];
    return 0.5 * std::sqrt(x * x + y * y + z * z);
}

// The faces of the labelled triangles that bound the set, cut at the
// midline fitted to them when the set has a side.
std::vector<Face> triangle_faces(const Mesh& mesh, const InflateSet& set, std::array<double, 3>& plane) {
    const LabelTable in(set.labels, 0, largest_label(mesh.tri_labels));
    std::vector<Face> faces;
    for (size_t t = 0; t < mesh.tris.size() / 3; ++t) {
        const bool inner = in.has(mesh.tri_labels[2 * t]), outer = in.has(mesh.tri_labels[2 * t + 1]);
        if (inner == outer) continue;
        const int32_t* v = &mesh.tris[3 * t];
        Face f;
        f.node = inner ? std::array<int32_t, 3>{v[0], v[1], v[2]} : std::array<int32_t, 3>{v[0], v[2], v[1]};
        f.key = f.node;
        std::sort(f.key.begin(), f.key.end());
        faces.push_back(f);
    }
    if (set.side == 0 || faces.empty()) return faces;
    std::vector<double> pts(3 * faces.size()), w(faces.size());
    for (size_t i = 0; i < faces.size(); ++i) w[i] = face_area(mesh, faces[i], &pts[3 * i]);
    plane = mid_plane(pts, w);
    std::vector<Face> kept;
    for (size_t i = 0; i < faces.size(); ++i) {
        const double* c = &pts[3 * i];
        const bool left = c[0] + plane[0] * c[1] + plane[1] * c[2] < plane[2];
        if (left == (set.side < 0)) kept.push_back(faces[i]);
    }
    return kept;
}

}  // namespace

std::vector<Face> set_faces(const Mesh& mesh, const InflateSet& set, const std::vector<int32_t>* nbr,
                            bool verbose, InflateStats& stats) {
    std::array<double, 3> plane{0, 0, 0};
    std::vector<Face> faces;
    if (nbr) {
        const std::vector<uint8_t> region = region_tets(mesh, set, *nbr, stats.excluded, stats.cleaned, plane);
        faces = tet_boundary(mesh, region, *nbr);
    } else {
        faces = triangle_faces(mesh, set, plane);
    }
    if (verbose && set.side != 0)
        log_fprintf(stderr, "[infl]  %s: midline x + %.2f y + %.2f z = %.1f (yaw %.1f, roll %.1f deg)\n",
                     set.name.c_str(), plane[0], plane[1], plane[2], std::atan(plane[0]) * 57.29577951308232,
                     std::atan(plane[1]) * 57.29577951308232);
    return faces;
}

void extract_surfaces(const Mesh& mesh, const InflateParams& params, const std::vector<int32_t>* nbr, Run& run,
                      InflateStats& stats) {
    const auto t0 = std::chrono::steady_clock::now();
    const size_t nn = mesh.nodes.size() / 3;
    for (const InflateSet& set : params.sets) {
        std::vector<Face> faces = set_faces(mesh, set, nbr, params.verbose, stats);
        prepare_faces(faces);
        const Surf s = split_pinches(faces, nn, stats.pinch_copies);
        const int32_t base = int32_t(run.node_map.size());
        run.node_map.insert(run.node_map.end(), s.orig.begin(), s.orig.end());
        for (int32_t v : s.tri) run.faces.push_back(v + base);
        run.node_off.push_back(int64_t(run.node_map.size()));
        run.face_off.push_back(int64_t(run.faces.size() / 3));
    }
    if (run.faces.empty())
        throw std::runtime_error("inflate: no surface: none of the label sets has a boundary in the mesh");
    if (params.verbose)
        log_fprintf(stderr, "[infl]  %-22s %8.0f ms\n", "regions + surfaces",
                     std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
}

}  // namespace tn::infl
