// The output stage of a run: sulcal depth (the accumulated normal motion, or
// the snapshot's offset from the anatomical surface along its normals),
// optionally high-passed, centred on the area-weighted median of every
// component; the curvature of the anatomical surface from the umbrella
// vector, 4 ((m - x) . n) / mean squared edge, averaged over rings; and the
// named surfaces of every set, the inflated one linking the anatomical
// one's faces.
#include <algorithm>
#include <string>
#include <utility>

#include "inflate/detail/kor_inflate_vec.h"
#include "inflate/kor_inflate_stages.h"
#include "inflate/kor_inflate_steps.h"

namespace tn::infl {

namespace {

// `passes` Jacobi passes of v_i := (v_i + sum of neighbours) / (degree + 1).
void ring_average(const Csr& g, std::vector<double>& v, int passes) {
    std::vector<double> w(v.size());
    // Each pass reads v only and writes w, so the result does not depend on node order. A node
    // with value 3 and two neighbours at 0 becomes 1; a node without neighbours keeps its value,
    // and passes below 1 change nothing.
    for (int p = 0; p < passes; ++p) {
        for (size_t i = 0; i < v.size(); ++i) {
            double s = v[i];
            for (int64_t e = g.row[i]; e < g.row[i + 1]; ++e) s += v[size_t(g.col[size_t(e)])];
            w[i] = s / double(g.row[i + 1] - g.row[i] + 1);
        }
        v.swap(w);
    }
}

std::vector<double> raw_depth(Run& run, const InflateParams& params) {
    // The step loop takes the snapshot only once tau * step reaches sulc_tau. A run that never got
    // there measures its depth on the final surface instead.
    if (run.ref.empty()) run.ref = run.X;
    if (params.sulc_fs == 1) return run.sulc;
    std::vector<double> N, d(run.nodes());
    vertex_normals(run, run.ref, N);
    for (size_t i = 0; i < d.size(); ++i) d[i] = dot(sub(at(run.ref, i), at(run.X0, i)), at(N, i));
    return d;
}

// Subtracts from every node the area-weighted median depth of its
// component (node areas on X).
void centre_depth(const Run& run, std::vector<double>& d) {
    const size_t n = run.nodes(), nc = run.comp_closed.size();
    std::vector<double> area(n, 0.0);
    for (size_t f = 0; f < run.faces.size() / 3; ++f) {
        const size_t a = size_t(run.faces[3 * f]), b = size_t(run.faces[3 * f + 1]), c = size_t(run.faces[3 * f + 2]);
        const Vec3 pa = at(run.X, a);
        // A third of the triangle's area goes to each corner, so the node areas of a component add
        // up to its surface area.
        const double third = 0.5 * norm(cross(sub(at(run.X, b), pa), sub(at(run.X, c), pa))) / 3;
        for (size_t v : {a, b, c}) area[v] += third;
    }
    std::vector<std::vector<std::pair<double, double>>> pairs(nc);
    for (size_t i = 0; i < n; ++i) pairs[size_t(run.comp[i])].push_back({d[i], area[i]});
    std::vector<double> centre(nc, 0.0);
    for (size_t c = 0; c < nc; ++c) {
        auto& p = pairs[c];
        if (p.empty()) continue;
        std::sort(p.begin(), p.end());
        double W = 0;
        for (const auto& x : p) W += x.second;
        centre[c] = p.front().first;
        double run_sum = 0;
        for (const auto& x : p) {
            run_sum += x.second;
            // The first depth at which the running area reaches half the total. Depths 1, 2, 5
            // with areas 1, 1, 4 give W = 6 and running sums 1, 2, 6, so the centre is 5, where an
            // unweighted median would be 2. If all areas are 0, the test holds at once and the
            // smallest depth is taken.
            if (run_sum >= 0.5 * W) {
                centre[c] = x.first;
                break;
            }
        }
    }
    for (size_t i = 0; i < n; ++i) d[i] -= centre[size_t(run.comp[i])];
}

// On a sphere of radius R with outward normals, a neighbour at distance h lies h * h / (2R) below
// the tangent plane, so the quotient is -2/R whatever the edge lengths: -0.04 for R = 50. Convex
// parts are then negative and hollows positive. Nodes without neighbours start at 0.
std::vector<double> curvature(const Run& run, int avg) {
    const Csr& g = run.graph;
    std::vector<double> N, k(run.nodes(), 0.0);
    vertex_normals(run, run.X0, N);
    for (size_t i = 0; i < k.size(); ++i) {
        const int64_t deg = g.row[i + 1] - g.row[i];
        if (deg == 0) continue;
        const Vec3 x = at(run.X0, i);
        double q = 0;
        Vec3 m{0, 0, 0};
        for (int64_t e = g.row[i]; e < g.row[i + 1]; ++e) {
            const Vec3 y = at(run.X0, size_t(g.col[size_t(e)]));
            q += dot(sub(y, x), sub(y, x));
            m = add(m, y);
        }
        q /= double(deg);
        m = scale(m, 1.0 / double(deg));
        // q is 0 when all neighbours coincide with the node; k stays 0 rather than becoming 0/0.
        if (q > 0) k[i] = 4 * dot(sub(m, x), at(N, i)) / q;
    }
    ring_average(g, k, avg);
    return k;
}

bool ends_with(const std::string& s, const std::string& tail) {
    // The size test comes first because the unsigned difference would wrap around for a name
    // shorter than the tail.
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

std::vector<std::pair<std::string, std::string>> metadata(const InflateSet& set, const char* type) {
    std::vector<std::pair<std::string, std::string>> m;
    if (set.side != 0) m.push_back({"AnatomicalStructurePrimary", set.side < 0 ? "CortexLeft" : "CortexRight"});
    // Tested on the set's own name, without the "_inflated" suffix, so both surfaces of a set get
    // the same secondary structure; other names get none.
    if (ends_with(set.name, "white")) m.push_back({"AnatomicalStructureSecondary", "GrayWhite"});
    else if (ends_with(set.name, "pial")) m.push_back({"AnatomicalStructureSecondary", "Pial"});
    m.push_back({"GeometricType", type});
    return m;
}

// Positions P of surface nodes [u0, u1).
std::vector<double> slice(const std::vector<double>& P, size_t u0, size_t u1) {
    return std::vector<double>(P.begin() + std::ptrdiff_t(3 * u0), P.begin() + std::ptrdiff_t(3 * u1));
}

}  // namespace

void output_surfaces(Run& run, const InflateParams& params, Mesh& mesh, InflateStats& stats) {
    std::vector<double> d = raw_depth(run, params);
    if (params.sulc_hp >= 1) {
        // The smoothing works in place, so it runs on a copy; what remains of d is the detail
        // finer than the smoothing.
        std::vector<double> low = d;
        ring_average(run.graph, low, params.sulc_hp);
        for (size_t i = 0; i < d.size(); ++i) d[i] -= low[i];
    }
    // Centring follows the high-pass, which would otherwise shift the median off 0 again; the
    // range below is that of the values written out.
    centre_depth(run, d);
    stats.sulc_min = 1e30;
    stats.sulc_max = -1e30;
    for (double x : d) {
        stats.sulc_min = std::min(stats.sulc_min, x);
        stats.sulc_max = std::max(stats.sulc_max, x);
    }
    const std::vector<double> k = curvature(run, params.curv_avg);

    mesh.surfaces.clear();
    for (size_t s = 0; s < params.sets.size(); ++s) {
        const InflateSet& set = params.sets[s];
        // Set s owns the nodes from node_off[s] up to node_off[s + 1], so the offset tables need
        // one entry more than there are sets.
        const size_t u0 = size_t(run.node_off[s]), u1 = size_t(run.node_off[s + 1]);
        const size_t f0 = size_t(run.face_off[s]), f1 = size_t(run.face_off[s + 1]);
        Mesh::NamedSurface inflated;
        inflated.name = set.name + "_inflated";
        inflated.vertices = slice(run.X, u0, u1);
        // Run faces index the nodes of all sets together, a surface its own from 0: with u0 =
        // 1000, node 1004 becomes 4.
        for (size_t e = 3 * f0; e < 3 * f1; ++e) inflated.faces.push_back(run.faces[e] - int32_t(u0));
        inflated.properties = {{"SulcalDepth", std::vector<double>(d.begin() + std::ptrdiff_t(u0), d.begin() + std::ptrdiff_t(u1))},
                               {"Curvature", std::vector<double>(k.begin() + std::ptrdiff_t(u0), k.begin() + std::ptrdiff_t(u1))}};
        inflated.metadata = metadata(set, "Inflated");
        if (!params.orig_surface) {
            mesh.surfaces.push_back(std::move(inflated));
            continue;
        }
        // Copied while inflated still holds its faces and properties, so the anatomical surface
        // gets both; only afterwards are the inflated faces cleared and replaced by the link.
        Mesh::NamedSurface anatomical = inflated;
        anatomical.name = set.name;
        anatomical.vertices = slice(run.X0, u0, u1);
        anatomical.metadata = metadata(set, "Anatomical");
        inflated.faces.clear();
        // The path contains the anatomical surface's name, so the two must change together.
        inflated.link = "$.GIFTIData." + set.name + ".MeshTri3.Data";
        mesh.surfaces.push_back(std::move(anatomical));
        mesh.surfaces.push_back(std::move(inflated));
    }
}

}  // namespace tn::infl
