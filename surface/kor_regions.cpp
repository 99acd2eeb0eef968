// Region shells and point location.
//
// Two-sided input (inner / outer label pairs) gives one closed surface per
// label, each face used as stored by its inner label and reversed by its
// outer one. Other input is split into connected shells by a flood over the
// shared edges that turns every face to agree with the face it came from,
// then turns whole shells outward by the sign of their volume; nesting comes
// from sampled ray tests and the labels from the face labels or the
// --auto-labels rule. Every surface gets a y-z bucket grid so that a point's
// +x ray (Jordan crossing count with signs) meets only the faces of one
// bucket.
#include "surface/kor_regions.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <span>
#include <stdexcept>

#include "surface/detail/regions.h"

namespace tn {

namespace {

// trunc(q) limited to 0 .. n - 1 (NaN to 0), without an out-of-range cast.
int32_t clamp_index(double q, int32_t n) {
    if (!(q >= 0)) return 0;
    if (q >= double(n - 1)) return n - 1;
    return int32_t(q);
}

double triple(const std::array<double, 9>& t) {
    const double ax = t[0], ay = t[1], az = t[2], bx = t[3], by = t[4], bz = t[5];
    const double cx = t[6], cy = t[7], cz = t[8];
    return ax * (by * cz - bz * cy) + ay * (bz * cx - bx * cz) + az * (bx * cy - by * cx);
}

std::array<double, 9> corners(const Mesh& mesh, const std::array<int32_t, 3>& f) {
    std::array<double, 9> c;
    for (int k = 0; k < 3; ++k)
        for (int a = 0; a < 3; ++a) c[3 * k + a] = mesh.nodes[3 * size_t(f[k]) + a];
    return c;
}

uint64_t edge_key(int32_t u, int32_t v) {
    const uint32_t lo = uint32_t(std::min(u, v)), hi = uint32_t(std::max(u, v));
    return (uint64_t(lo) << 32) | hi;
}

// Whether face g holds the directed edge u -> v.
bool runs_along(const std::array<int32_t, 3>& g, int32_t u, int32_t v) {
    for (int k = 0; k < 3; ++k)
        if (g[k] == u && g[(k + 1) % 3] == v) return true;
    return false;
}

void turn(std::array<int32_t, 3>& f) { std::swap(f[1], f[2]); }

// The faces round every undirected edge, each list in increasing face
// order, and the list of every face side: one sort of (edge, face side)
// records instead of a table of small lists.
struct EdgeFaces {
    std::vector<uint32_t> start;       // per edge, its first entry in faces; one more at the end
    std::vector<uint32_t> faces;       // the faces of edge i: faces[start[i] .. start[i + 1])
    std::vector<uint32_t> edge_of;     // per face side 3 t + e, its edge

    explicit EdgeFaces(const std::vector<std::array<int32_t, 3>>& tris) {
        std::vector<std::pair<uint64_t, uint32_t>> sides(3 * tris.size());
        for (uint32_t t = 0; t < tris.size(); ++t)
            for (uint32_t e = 0; e < 3; ++e)
                sides[3 * size_t(t) + e] = {edge_key(tris[t][e], tris[t][(e + 1) % 3]), 3 * t + e};
        std::sort(sides.begin(), sides.end());
        edge_of.resize(sides.size());
        for (size_t i = 0; i < sides.size(); ++i) {
            const uint32_t t = sides[i].second / 3;
            if (i == 0 || sides[i].first != sides[i - 1].first) start.push_back(uint32_t(faces.size()));
            // A face that names one edge twice (two equal corners) is listed once.
            if (faces.size() == start.back() || faces.back() != t) faces.push_back(t);
            edge_of[sides[i].second] = uint32_t(start.size() - 1);
        }
        start.push_back(uint32_t(faces.size()));
    }
    // The edge u v of face t, whose corners as given are `corners`.
    uint32_t edge(uint32_t t, const std::array<int32_t, 3>& corners, int32_t u, int32_t v) const {
        uint32_t e = 0;
        while (e < 2 && edge_key(corners[e], corners[(e + 1) % 3]) != edge_key(u, v)) ++e;
        return edge_of[3 * size_t(t) + e];
    }
    size_t count() const { return start.size() - 1; }
    const uint32_t* begin(uint32_t edge) const { return faces.data() + start[edge]; }
    const uint32_t* end(uint32_t edge) const { return faces.data() + start[edge + 1]; }
};

struct ShellFlood {
    const Mesh& mesh;
    std::vector<std::array<int32_t, 3>> given;       // the faces as given
    std::vector<std::array<int32_t, 3>> faces;       // working copy, turned in place
    std::vector<int> label;                          // face labels, empty when none
    EdgeFaces edges;                                 // undirected edge -> faces
    std::vector<int> shell_of;                       // per face, -1 before it joins
    std::vector<std::vector<uint32_t>> shell_faces;  // per shell, in pop order
    bool open_edge = false;
    bool non_manifold = false;
    uint64_t reoriented = 0;
};

// Grows shell k from face start, turning each face joined across a two-face
// edge to agree with its neighbour, then turns the shell outward.
void flood_shell(ShellFlood& s, uint32_t start, int k) {
    std::vector<uint32_t> stack{start};
    s.shell_of[start] = k;
    s.shell_faces.emplace_back();
    std::vector<uint32_t>& members = s.shell_faces.back();
    const bool labelled = !s.label.empty();
    while (!stack.empty()) {
        const uint32_t f = stack.back();
        stack.pop_back();
        members.push_back(f);
        for (int e = 0; e < 3; ++e) {
            const int32_t u = s.faces[f][size_t(e)], v = s.faces[f][size_t((e + 1) % 3)];
            const uint32_t edge = s.edges.edge(f, s.given[f], u, v);
            const std::span<const uint32_t> sharing(s.edges.begin(edge), s.edges.end(edge));
            size_t m = sharing.size();
            if (labelled) {
                m = 0;
                for (uint32_t g : sharing) m += s.label[g] == s.label[f];
            }
            if (m == 1) s.open_edge = true;
            if (m >= 3) s.non_manifold = true;
            for (uint32_t g : sharing) {
                if (g == f || s.shell_of[g] >= 0) continue;
                if (labelled && s.label[g] != s.label[f]) continue;
                if (m == 2 && runs_along(s.faces[g], u, v)) {
                    turn(s.faces[g]);
                    ++s.reoriented;
                }
                s.shell_of[g] = k;
                stack.push_back(g);
            }
        }
    }
    double sum = 0;
    for (uint32_t f : members) sum += triple(corners(s.mesh, s.faces[f]));
    if (sum < 0) {
        for (uint32_t f : members) turn(s.faces[f]);
        s.reoriented += members.size();
    }
}

// Sample points of s: the first corners of its triangles 0, step, 2 step, ...
// (at most 64).
std::vector<std::array<double, 3>> nesting_samples(const Surf& s) {
    const size_t n = s.tris.size();
    const size_t step = n <= 64 ? 1 : n / 64;
    std::vector<std::array<double, 3>> out;
    for (size_t i = 0; i < n && out.size() < 64; i += step) out.push_back({s.tris[i][0], s.tris[i][1], s.tris[i][2]});
    return out;
}

// The positive label carried by most of the counted faces (the smaller on
// ties), or 0 when none is positive.
int majority_label(const std::map<int, uint64_t>& counts) {
    int best = 0;
    uint64_t most = 0;
    for (const auto& [label, n] : counts)
        if (label > 0 && n > most) {
            best = label;
            most = n;
        }
    return best;
}

void label_shells(Regions& r, const std::vector<std::map<int, uint64_t>>& face_labels,
                  const SurfLabelOptions& options) {
    const size_t n = r.shells.size();
    std::vector<double> volume(n, 0.0);
    for (size_t s = 0; s < n; ++s)
        for (const auto& t : r.shells[s].tris) volume[s] += triple(t) / 6;
    std::vector<size_t> order(n);
    std::iota(order.begin(), order.end(), size_t(0));
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        if (r.shell_depth[a] != r.shell_depth[b]) return r.shell_depth[a] < r.shell_depth[b];
        if (volume[a] != volume[b]) return volume[a] > volume[b];
        return a < b;
    });
    const bool by_depth = options.auto_labels == "depth";
    int counter = 1;
    r.shell_label.assign(n, 0);
    for (size_t s : order) {
        r.shell_label[s] = by_depth ? r.shell_depth[s] + 1 : counter++;
        const int carried = majority_label(face_labels[s]);
        if (carried > 0) r.shell_label[s] = carried;
    }
    // Holes: an inner boundary labelled like the region around it hands its
    // cavity to the region outside that one. Outer shells first.
    for (size_t s : order) {
        const int p = r.shell_parent[s];
        if (p < 0 || r.shell_label[s] != r.shell_label[size_t(p)]) continue;
        const int pp = r.shell_parent[size_t(p)];
        r.shell_label[s] = pp < 0 ? 0 : r.shell_label[size_t(pp)];
    }
}

void nest_shells(Regions& r) {
    const size_t n = r.shells.size();
    r.shell_depth.assign(n, 0);
    r.shell_parent.assign(n, -1);
    std::vector<std::vector<int>> enclosing(n);
    for (size_t s = 0; s < n; ++s) {
        if (r.shells[s].tris.empty()) continue;
        const auto samples = nesting_samples(r.shells[s]);
        for (size_t t = 0; t < n; ++t) {
            if (t == s) continue;
            size_t inside = 0;
            for (const auto& p : samples) inside += inside_surf(r.shells[t], p[0], p[1], p[2]);
            if (inside * 100 >= samples.size() * 98) {
                enclosing[s].push_back(int(t));
                ++r.shell_depth[s];
            }
        }
    }
    for (size_t s = 0; s < n; ++s)
        for (int t : enclosing[s])
            if (r.shell_parent[s] < 0 || r.shell_depth[size_t(t)] > r.shell_depth[size_t(r.shell_parent[s])])
                r.shell_parent[s] = t;
}

void build_two_sided(const Mesh& mesh, Regions& r) {
    r.two_sided = true;
    const size_t nt = mesh.tris.size() / 3;
    for (size_t t = 0; t < nt; ++t) {
        const std::array<int32_t, 3> f{mesh.tris[3 * t], mesh.tris[3 * t + 1], mesh.tris[3 * t + 2]};
        const int in = mesh.tri_labels[2 * t], out = mesh.tri_labels[2 * t + 1];
        if (in > 0) r.label_surfs[in].tris.push_back(corners(mesh, f));
        if (out > 0 && out != in) r.label_surfs[out].tris.push_back(corners(mesh, {f[0], f[2], f[1]}));
    }
    for (auto& [label, s] : r.label_surfs) build_buckets(s);
}

}  // namespace

void build_buckets(Surf& s) {
    s.buckets.clear();
    if (s.tris.empty()) {
        s.cell = 1;
        s.y0 = s.z0 = 1e300;
        s.nby = s.nbz = 1;
        s.buckets.resize(1);
        return;
    }
    double edges = 0;
    double ylo = 1e300, yhi = -1e300, zlo = 1e300, zhi = -1e300;
    for (const auto& t : s.tris) {
        for (int k = 0; k < 3; ++k) {
            const int l = (k + 1) % 3;
            const double dx = t[3 * l] - t[3 * k], dy = t[3 * l + 1] - t[3 * k + 1], dz = t[3 * l + 2] - t[3 * k + 2];
            edges += std::sqrt(dx * dx + dy * dy + dz * dz);
            ylo = std::min(ylo, t[3 * k + 1]);
            yhi = std::max(yhi, t[3 * k + 1]);
            zlo = std::min(zlo, t[3 * k + 2]);
            zhi = std::max(zhi, t[3 * k + 2]);
        }
    }
    s.cell = std::max(1.5 * edges / (3.0 * double(s.tris.size())), 1e-9);
    s.y0 = ylo;
    s.z0 = zlo;
    auto count = [&](double extent) {
        const double n = std::trunc(extent / s.cell) + 1;
        return !(n >= 1) ? 1 : n >= 2048 ? 2048 : int32_t(n);
    };
    s.nby = count(yhi - ylo);
    s.nbz = count(zhi - zlo);
    s.buckets.resize(size_t(s.nby) * size_t(s.nbz));
    for (uint32_t i = 0; i < s.tris.size(); ++i) {
        const auto& t = s.tris[i];
        const double ya = std::min({t[1], t[4], t[7]}), yb = std::max({t[1], t[4], t[7]});
        const double za = std::min({t[2], t[5], t[8]}), zb = std::max({t[2], t[5], t[8]});
        const int32_t iy0 = clamp_index((ya - s.y0) / s.cell, s.nby), iy1 = clamp_index((yb - s.y0) / s.cell, s.nby);
        const int32_t iz0 = clamp_index((za - s.z0) / s.cell, s.nbz), iz1 = clamp_index((zb - s.z0) / s.cell, s.nbz);
        for (int32_t iz = iz0; iz <= iz1; ++iz)
            for (int32_t iy = iy0; iy <= iy1; ++iy) s.buckets[size_t(iy) + size_t(s.nby) * size_t(iz)].push_back(i);
    }
}

const std::vector<uint32_t>* ray_bucket(const Surf& s, double yr, double zr) {
    const double qy = (yr - s.y0) / s.cell, qz = (zr - s.z0) / s.cell;
    // Truncation toward zero: (-1, 0) is bucket 0; below that, or NaN, the
    // line misses the grid. Past the last bucket the line goes to the last
    // one: a grid capped at 2048 files every farther triangle there, and an
    // uncapped grid has nothing there that a ray beyond it could cross.
    if (!(qy > -1.0) || !(qz > -1.0) || qy != qy || qz != qz) return nullptr;
    const int32_t iy = clamp_index(qy, s.nby), iz = clamp_index(qz, s.nbz);
    return &s.buckets[size_t(iy) + size_t(s.nby) * size_t(iz)];
}

int ray_crossing(const std::array<double, 9>& t, double yr, double zr, double& xc) {
    const double ax = t[0], ay = t[1], az = t[2], bx = t[3], by = t[4], bz = t[5];
    const double cx = t[6], cy = t[7], cz = t[8];
    const double wa = (by - ay) * (zr - az) - (bz - az) * (yr - ay);
    const double wb = (cy - by) * (zr - bz) - (cz - bz) * (yr - by);
    const double wc = (ay - cy) * (zr - cz) - (az - cz) * (yr - cy);
    int sign = 0;
    if (wa > 0 && wb > 0 && wc > 0) sign = 1;
    else if (wa < 0 && wb < 0 && wc < 0) sign = -1;
    else return 0;
    xc = (ax * wb + bx * wc + cx * wa) / (wa + wb + wc);
    return sign;
}

namespace {

// Calls fn(x, sign) for each crossing of s by the +x line through (y, z),
// shifted off the grid lines and the vertices of axis-aligned input, in
// bucket order.
template <class Fn>
void for_each_line_crossing(const Surf& s, double y, double z, Fn&& fn) {
    const double yr = y + 1.37e-7 * s.cell, zr = z + 2.71e-7 * s.cell;
    const std::vector<uint32_t>* bucket = ray_bucket(s, yr, zr);
    if (bucket == nullptr) return;
    for (uint32_t i : *bucket) {
        double xc = 0;
        const int sign = ray_crossing(s.tris[i], yr, zr, xc);
        if (sign != 0) fn(xc, sign);
    }
}

}  // namespace

bool inside_surf(const Surf& s, double x, double y, double z) {
    int sum = 0;
    for_each_line_crossing(s, y, z, [&](double xc, int sign) {
        if (xc > x) sum += sign;
    });
    return sum > 0;
}

void build_regions(const Mesh& mesh, Regions& r, RasterStats& stats, const SurfLabelOptions& options) {
    if (mesh.tris.size() < 3) throw std::runtime_error("the input has no triangles");
    const size_t nt = mesh.tris.size() / 3;
    stats.faces = nt;
    const bool pairs = mesh.tri_labels.size() == 2 * nt;
    if (pairs)
        for (size_t t = 0; t < nt; ++t)
            if (mesh.tri_labels[2 * t + 1] != 0) {
                build_two_sided(mesh, r);
                return;
            }

    std::vector<std::array<int32_t, 3>> faces(nt);
    for (size_t t = 0; t < nt; ++t) faces[t] = {mesh.tris[3 * t], mesh.tris[3 * t + 1], mesh.tris[3 * t + 2]};
    EdgeFaces edges(faces);
    ShellFlood s{mesh, faces, faces, {}, std::move(edges), {}, {}};
    if (pairs) {
        s.label.resize(nt);
        for (size_t t = 0; t < nt; ++t) s.label[t] = mesh.tri_labels[2 * t];
    }
    s.shell_of.assign(nt, -1);
    int shells = 0;
    for (uint32_t t = 0; t < nt; ++t)
        if (s.shell_of[t] < 0) flood_shell(s, t, shells++);
    stats.reoriented = s.reoriented;
    r.non_manifold = s.non_manifold;
    if (pairs && s.open_edge) {
        r.open_labels = true;
        for (uint32_t edge = 0; edge < s.edges.count(); ++edge)
            if (s.edges.end(edge) - s.edges.begin(edge) < 2) r.open_labels = false;
    }

    r.shells.resize(size_t(shells));
    std::vector<std::map<int, uint64_t>> face_labels(static_cast<size_t>(shells));
    for (size_t t = 0; t < nt; ++t) {
        const size_t k = size_t(s.shell_of[t]);
        r.shells[k].tris.push_back(corners(mesh, s.faces[t]));
        if (pairs) ++face_labels[k][s.label[t]];
    }
    for (Surf& shell : r.shells) build_buckets(shell);
    nest_shells(r);
    label_shells(r, face_labels, options);
    stats.shells = shells;
}

namespace {

// The region label by an inside test inside(surface, its index).
template <class Inside>
int label_by(const Regions& r, Inside&& inside) {
    if (r.two_sided) {
        // The largest label whose surface holds the point: from the top down,
        // the first hit.
        size_t i = r.label_surfs.size();
        for (auto it = r.label_surfs.rbegin(); it != r.label_surfs.rend(); ++it)
            if (inside(it->second, --i)) return it->first;
        return 0;
    }
    int best = -1;
    for (size_t s = 0; s < r.shells.size(); ++s)
        if (inside(r.shells[s], s) && (best < 0 || r.shell_depth[s] > r.shell_depth[size_t(best)]))
            best = int(s);
    return best < 0 ? 0 : r.shell_label[size_t(best)];
}

}  // namespace

int region_label_at(const Regions& r, double x, double y, double z) {
    return label_by(r, [&](const Surf& s, size_t) { return inside_surf(s, x, y, z); });
}

int region_label_at(const Regions& r, double x, double y, double z, RayMemo& memo) {
    if (!(memo.valid && memo.y == y && memo.z == z)) {
        const size_t n = std::max(r.label_surfs.size(), r.shells.size());
        memo.valid = true;
        memo.y = y;
        memo.z = z;
        memo.known.assign(n, 0);
        memo.crossings.resize(n);
    }
    return label_by(r, [&](const Surf& s, size_t i) {
        if (!memo.known[i]) {
            memo.crossings[i].clear();
            for_each_line_crossing(s, y, z, [&](double xc, int sign) { memo.crossings[i].push_back({xc, sign}); });
            memo.known[i] = 1;
        }
        int sum = 0;
        for (const auto& c : memo.crossings[i])
            if (c.first > x) sum += c.second;
        return sum > 0;
    });
}

struct RegionLocator::Impl {
    Regions regions;
};

RegionLocator::RegionLocator(const Mesh& mesh, const SurfLabelOptions& options) : impl_(std::make_unique<Impl>()) {
    RasterStats scratch;
    build_regions(mesh, impl_->regions, scratch, options);
}

RegionLocator::~RegionLocator() = default;

int RegionLocator::label_at(double x, double y, double z) const { return region_label_at(impl_->regions, x, y, z); }

int RegionLocator::label_at(double x, double y, double z, RayMemo& memo) const {
    return region_label_at(impl_->regions, x, y, z, memo);
}

}  // namespace tn
