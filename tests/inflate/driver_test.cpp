// Whole inflation runs on small generated meshes: the kind of input, one
// run per set, components, the rescale clamp, the depth and curvature with
// references computed here from the written surfaces, the named surfaces,
// the summary line and the moving tet mesh.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <set>

#include "inflate/kor_inflate.h"
#include "inflate/kor_inflate_region.h"
#include "inflate/kor_inflate_stages.h"
#include "lattice.h"
#include "support/kor_regex.h"

using tn::InflateParams;
using tn::InflateStats;
using tn::Mesh;

namespace {

using Named = Mesh::NamedSurface;

// A lattice of n^3 cubes: label 2 inside [lo, hi)^3, label 3 inside a
// second block when `two`, label 1 elsewhere.
infl_test::Lattice blocks(int n, int lo, int hi, bool two = false) {
    return infl_test::make_lattice(n, n, n, [=](int i, int j, int k, int) {
        const auto in = [&](int a, int b) { return i >= a && i < b && j >= a && j < b && k >= a && k < b; };
        if (in(lo, hi)) return 2;
        if (two && i >= hi + 1 && i < n - 1 && j >= lo && j < hi && k >= lo && k < hi) return 3;
        return 1;
    });
}

InflateParams params_for(const std::string& sets) {
    InflateParams p;
    p.sets = tn::parse_inflate_sets(sets);
    return p;
}

const Named& surface(const Mesh& m, const std::string& name) {
    for (const Named& s : m.surfaces)
        if (s.name == name) return s;
    throw std::runtime_error("no surface " + name);
}

const std::vector<double>& property(const Named& s, const std::string& name) {
    for (const auto& [key, values] : s.properties)
        if (key == name) return values;
    throw std::runtime_error("no property " + name);
}

std::vector<std::string> names(const Mesh& m) {
    std::vector<std::string> v;
    for (const Named& s : m.surfaces) v.push_back(s.name);
    return v;
}

// A closed triangle surface given as labelled triangles: inside 1, outside 0.
Mesh triangle_mesh(const std::vector<double>& xyz, const std::vector<int32_t>& faces) {
    Mesh m;
    m.nodes = xyz;
    m.tris = faces;
    for (size_t t = 0; t < faces.size() / 3; ++t) m.tri_labels.insert(m.tri_labels.end(), {1, 0});
    return m;
}

struct P3 {
    double x, y, z;
};
P3 pt(const std::vector<double>& v, size_t i) { return {v[3 * i], v[3 * i + 1], v[3 * i + 2]}; }
P3 minus(P3 a, P3 b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
P3 crossp(P3 a, P3 b) { return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x}; }
double dotp(P3 a, P3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }

// Area of the surface's faces on vertices v.
double area_of(const std::vector<double>& v, const std::vector<int32_t>& f) {
    double a = 0;
    for (size_t t = 0; t < f.size() / 3; ++t) {
        const P3 p = pt(v, size_t(f[3 * t]));
        a += 0.5 * std::sqrt(dotp(crossp(minus(pt(v, size_t(f[3 * t + 1])), p), minus(pt(v, size_t(f[3 * t + 2])), p)),
                                  crossp(minus(pt(v, size_t(f[3 * t + 1])), p), minus(pt(v, size_t(f[3 * t + 2])), p))));
    }
    return a;
}

// The area-weighted median of d (node areas: a third of each face's area on
// v), the lower one on ties of the running sum, for a one-component surface.
double weighted_median(const std::vector<double>& d, const std::vector<double>& v, const std::vector<int32_t>& f) {
    std::vector<double> w(d.size(), 0.0);
    for (size_t t = 0; t < f.size() / 3; ++t) {
        const double a = area_of(v, {f[3 * t], f[3 * t + 1], f[3 * t + 2]}) / 3;
        for (int j = 0; j < 3; ++j) w[size_t(f[3 * t + size_t(j)])] += a;
    }
    std::vector<std::pair<double, double>> p;
    double W = 0;
    for (size_t i = 0; i < d.size(); ++i) {
        p.push_back({d[i], w[i]});
        W += w[i];
    }
    std::sort(p.begin(), p.end());
    double s = 0;
    for (const auto& x : p)
        if ((s += x.second) >= 0.5 * W) return x.first;
    return p.front().first;
}

}  // namespace

TEST(InflateOutput, NamedSurfacesCarryTheirMetadataAndLinks) {
    struct Case {
        std::string sets;
        bool orig;
        std::vector<std::string> names;
        std::vector<std::pair<std::string, std::string>> meta;  // of the first surface
    };
    using M = std::vector<std::pair<std::string, std::string>>;
    const std::vector<Case> cases = {
        {"pial=2", true, {"pial", "pial_inflated"}, M{{"AnatomicalStructureSecondary", "Pial"}, {"GeometricType", "Anatomical"}}},
        {"2", true, {"surface1", "surface1_inflated"}, M{{"GeometricType", "Anatomical"}}},
        {"lh_white=2@L", true, {"lh_white", "lh_white_inflated"},
         M{{"AnatomicalStructurePrimary", "CortexLeft"}, {"AnatomicalStructureSecondary", "GrayWhite"}, {"GeometricType", "Anatomical"}}},
        {"Pial=2@R", true, {"Pial", "Pial_inflated"}, M{{"AnatomicalStructurePrimary", "CortexRight"}, {"GeometricType", "Anatomical"}}},
        {"x=2", false, {"x_inflated"}, M{{"GeometricType", "Inflated"}}},
    };
    // The midline search wants a region wider than its 41-unit window.
    auto L = blocks(6, 1, 5);
    for (double& x : L.mesh.nodes) x *= 20;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sets);
        Mesh m = L.mesh;
        m.surfaces.push_back(Named{"old", {0, 0, 0}, {}, {}, {}, ""});
        InflateParams p = params_for(c.sets);
        p.orig_surface = c.orig;
        InflateStats st;
        tn::inflate_mesh(m, p, st);
        ASSERT_EQ(names(m), c.names);
        EXPECT_EQ(m.surfaces[0].metadata, c.meta);
        const Named& infl = m.surfaces.back();
        const size_t nv = infl.vertices.size() / 3;
        EXPECT_EQ(nv, st.nodes);
        ASSERT_EQ(infl.properties.size(), 2u);
        EXPECT_EQ(infl.properties[0].first, "SulcalDepth");
        EXPECT_EQ(infl.properties[1].first, "Curvature");
        for (const auto& pr : infl.properties) EXPECT_EQ(pr.second.size(), nv);
        if (!c.orig) {
            EXPECT_EQ(infl.faces.size(), 3 * st.faces);
            EXPECT_TRUE(infl.link.empty());
            continue;
        }
        const Named& anat = m.surfaces[0];
        EXPECT_EQ(anat.faces.size(), 3 * st.faces);
        EXPECT_TRUE(infl.faces.empty());
        EXPECT_EQ(infl.link, "$.GIFTIData." + anat.name + ".MeshTri3.Data");
        EXPECT_EQ(anat.properties, infl.properties);
        M inflated_meta = c.meta;
        inflated_meta.back().second = "Inflated";
        EXPECT_EQ(infl.metadata, inflated_meta);
        EXPECT_EQ(*std::max_element(anat.faces.begin(), anat.faces.end()) + 1, int32_t(nv));
    }
}

TEST(InflateDriver, PerSetRunsAddUpTheirStatsAndKeepTheSetOrder) {
    const auto L = blocks(8, 1, 4, true);
    InflateStats one, two, both;
    Mesh a = L.mesh, b = L.mesh, ab = L.mesh;
    tn::inflate_mesh(a, params_for("2"), one);
    tn::inflate_mesh(b, params_for("3"), two);
    tn::inflate_mesh(ab, params_for("2,3"), both);
    EXPECT_EQ(names(ab), (std::vector<std::string>{"surface1", "surface1_inflated", "surface2", "surface2_inflated"}));
    EXPECT_EQ(both.nodes, one.nodes + two.nodes);
    EXPECT_EQ(both.faces, one.faces + two.faces);
    EXPECT_EQ(both.surfaces, 2u);
    EXPECT_EQ(both.closed, 2u);
    EXPECT_DOUBLE_EQ(both.area, one.area + two.area);
    EXPECT_DOUBLE_EQ(both.volume, one.volume + two.volume);
    EXPECT_EQ(both.steps, two.steps);
    EXPECT_EQ(both.keep_area, two.keep_area);
    EXPECT_EQ(both.sulc_min, std::min(one.sulc_min, two.sulc_min));
    EXPECT_EQ(both.sulc_max, std::max(one.sulc_max, two.sulc_max));
    EXPECT_EQ(both.min_ratio, 1.0);
    EXPECT_EQ(both.held + both.moved, 0u);
    // Each set's surfaces are those of its own run.
    EXPECT_EQ(surface(ab, "surface2_inflated").vertices, surface(b, "surface1_inflated").vertices);
}

TEST(InflateDriver, Refusals) {
    const auto L = blocks(6, 1, 5);
    Mesh unlabelled = L.mesh;
    unlabelled.tet_labels.pop_back();
    const std::string none = "inflate: no surface: none of the label sets has a boundary in the mesh";
    struct Case {
        Mesh mesh;
        std::string sets;
        bool move;
        std::string err;
    };
    const std::vector<Case> cases = {
        {unlabelled, "2", false,
         "inflate: the mesh has neither labelled tets nor labelled triangles (MeshTri inner outer)"},
        {L.mesh, "99", false, none},
        {L.mesh, "2,99", false, none},  // a run per set: the empty one ends all
        {L.mesh, "99,98", true, none},  // one run: no set has a face
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sets);
        Mesh m = c.mesh;
        InflateParams p = params_for(c.sets);
        p.move_mesh = c.move;
        InflateStats st;
        try {
            tn::inflate_mesh(m, p, st);
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), c.err);
        }
        EXPECT_EQ(m.nodes, c.mesh.nodes);
    }
    // One moving run over two sets where only one has faces goes on.
    Mesh m = L.mesh;
    InflateParams p = params_for("2,99");
    p.move_mesh = true;
    InflateStats st;
    tn::inflate_mesh(m, p, st);
    EXPECT_EQ(names(m).size(), 4u);
}

TEST(InflateDriver, TriangleInputAndComponents) {
    std::vector<double> xyz;
    std::vector<int32_t> f;
    infl_test::icosphere(0, 1.0, {0, 0, 0}, xyz, f);
    const double t = (1 + std::sqrt(5.0)) / 2, edge = 2 / std::sqrt(1 + t * t);
    const double ico_volume = 5.0 * (3 + std::sqrt(5.0)) / 12 * edge * edge * edge;
    struct Case {
        std::string what;
        Mesh mesh;
        size_t surfaces, closed;
        double volume;
    };
    Mesh open = triangle_mesh(xyz, f);
    open.tris.resize(open.tris.size() - 3);
    open.tri_labels.resize(open.tri_labels.size() - 2);
    // A fin on edge (0, 11): no face is linked across that edge, so the fin
    // becomes a component of its own with its edges used once.
    Mesh fin = triangle_mesh(xyz, f);
    fin.nodes.insert(fin.nodes.end(), {-2, 2, 0});
    fin.tris.insert(fin.tris.end(), {0, 11, 12});
    fin.tri_labels.insert(fin.tri_labels.end(), {1, 0});
    // Tets whose labels do not match them in number: the triangles count.
    Mesh mixed = triangle_mesh(xyz, f);
    mixed.tets = {0, 1, 2, 3};
    const std::vector<Case> cases = {
        {"closed", triangle_mesh(xyz, f), 1, 1, ico_volume},
        {"one face missing", open, 1, 0, 0},
        {"edge on three faces", fin, 2, 1, ico_volume},
        {"tets without labels", mixed, 1, 1, ico_volume},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Mesh m = c.mesh;
        InflateParams p = params_for("1");
        p.presmooth = 0;
        p.move_mesh = true;  // ignored for triangle input
        InflateStats st;
        tn::inflate_mesh(m, p, st);
        EXPECT_EQ(st.surfaces, c.surfaces);
        EXPECT_EQ(st.closed, c.closed);
        EXPECT_NEAR(st.volume, c.volume, 1e-12);
        EXPECT_TRUE(st.keep_area);
        EXPECT_EQ(st.held + st.moved, 0u);
        EXPECT_EQ(m.nodes, c.mesh.nodes);
        EXPECT_NEAR(st.area, area_of(c.mesh.nodes, c.mesh.tris), 1e-12);
        // presmooth 0: the anatomical surface is the input boundary itself.
        const Named& anat = surface(m, "surface1");
        std::set<std::vector<double>> input;
        for (size_t i = 0; i < c.mesh.nodes.size() / 3; ++i)
            input.insert({c.mesh.nodes[3 * i], c.mesh.nodes[3 * i + 1], c.mesh.nodes[3 * i + 2]});
        for (size_t i = 0; i < anat.vertices.size() / 3; ++i)
            EXPECT_TRUE(input.count({anat.vertices[3 * i], anat.vertices[3 * i + 1], anat.vertices[3 * i + 2]}));
    }
}

TEST(InflateSteps, RescaleIsClampedAtOnePointOne) {
    // One explicit step on the unit icosahedron pulls every vertex to the
    // mean of its five neighbours halfway: radius (1 + 1/sqrt 5) / 2, area
    // 0.52 of the start, volume 0.38: both rules ask for more than 1.1.
    std::vector<double> xyz;
    std::vector<int32_t> f;
    infl_test::icosphere(0, 1.0, {0, 0, 0}, xyz, f);
    const double r = (1 + 1 / std::sqrt(5.0)) / 2 * 1.1;
    for (int keep : {1, 2}) {
        SCOPED_TRACE(keep);
        Mesh m = triangle_mesh(xyz, f);
        InflateParams p = params_for("1");
        p.tau = 0;
        p.iters = 1;
        p.presmooth = p.finish = p.cot_finish = 0;
        p.dist = 0;
        p.keep = keep;
        InflateStats st;
        tn::inflate_mesh(m, p, st);
        EXPECT_EQ(st.keep_area, keep == 1);
        EXPECT_EQ(st.steps, 1);
        const Named& infl = surface(m, "surface1_inflated");
        const Named& anat = surface(m, "surface1");
        for (size_t k = 0; k < infl.vertices.size(); ++k) EXPECT_NEAR(infl.vertices[k], r * anat.vertices[k], 1e-12);
    }
}

TEST(InflateSteps, FinishingPassesKeepWhatTheStepsKept) {
    // A coarse ellipsoid (642 nodes) under tau 2 shrinks by more per step
    // than the rescale clamp gives back, so the steps end well below the
    // starting area (volume): 0.69 (0.57). The finishing passes then smooth
    // on, and the run scales every component back to the measure the steps
    // left: the same area (volume) as a run without finishing passes, on
    // another shape.
    std::vector<double> xyz;
    std::vector<int32_t> f;
    infl_test::icosphere(3, 1.0, {0, 0, 0}, xyz, f);
    for (size_t i = 0; i < xyz.size() / 3; ++i) {
        xyz[3 * i] = 20 * xyz[3 * i] + 4;
        xyz[3 * i + 1] *= 12;
        xyz[3 * i + 2] = 8 * xyz[3 * i + 2] - 1;
    }
    const auto volume_of = [](const std::vector<double>& v, const std::vector<int32_t>& faces) {
        double s = 0;
        for (size_t t = 0; t < faces.size() / 3; ++t)
            s += dotp(pt(v, size_t(faces[3 * t])), crossp(pt(v, size_t(faces[3 * t + 1])), pt(v, size_t(faces[3 * t + 2])))) / 6;
        return s;
    };
    for (int keep : {1, 2}) {
        SCOPED_TRACE(keep);
        double kept[2] = {0, 0};
        std::vector<double> shape[2];
        for (int finished : {0, 1}) {
            Mesh m = triangle_mesh(xyz, f);
            InflateParams p = params_for("1");
            p.keep = keep;
            p.tau = 2;
            if (!finished) p.finish = p.cot_finish = 0;
            InflateStats st;
            tn::inflate_mesh(m, p, st);
            const Named& anat = surface(m, "surface1");
            shape[finished] = surface(m, "surface1_inflated").vertices;
            kept[finished] = keep == 1 ? area_of(shape[finished], anat.faces) / st.area
                                       : volume_of(shape[finished], anat.faces) / st.volume;
        }
        EXPECT_LT(kept[0], 0.9);
        EXPECT_NEAR(kept[1], kept[0], 1e-9);
        double moved = 0;
        for (size_t k = 0; k < xyz.size(); ++k) moved = std::max(moved, std::abs(shape[1][k] - shape[0][k]));
        EXPECT_GT(moved, 0.01);
    }
}

TEST(InflateDepth, ReferenceDepthAndCentringMatchARecomputation) {
    // "ref" depth: (S - X0) . N(S), S the snapshot, centred on the
    // area-weighted median (node areas on the final X). With tau 0 or a
    // snapshot time never reached, S is the final X.
    const auto L = blocks(6, 1, 5);
    struct Case {
        std::string what;
        double tau, sulc_tau;
        int sulc_fs, finish;
        bool final_snapshot;
    };
    const std::vector<Case> cases = {
        {"explicit steps", 0, 150, 0, 10, true},
        {"snapshot never reached", 50, 1e9, 0, 10, true},
        {"snapshot after the first step", 50, 0, 0, 10, false},
        {"accumulated", 50, 150, 1, 10, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Mesh m = L.mesh;
        InflateParams p = params_for("2");
        p.tau = c.tau;
        p.sulc_tau = c.sulc_tau;
        p.sulc_fs = c.sulc_fs;
        InflateStats st;
        tn::inflate_mesh(m, p, st);
        const Named& anat = surface(m, "surface1");
        const Named& infl = surface(m, "surface1_inflated");
        const std::vector<double>& d = property(infl, "SulcalDepth");
        EXPECT_LE(st.sulc_min, 0);
        EXPECT_GE(st.sulc_max, 0);
        EXPECT_EQ(st.sulc_min, *std::min_element(d.begin(), d.end()));
        EXPECT_EQ(st.sulc_max, *std::max_element(d.begin(), d.end()));
        EXPECT_EQ(weighted_median(d, infl.vertices, anat.faces), 0.0);
        // Normals of the final X, computed here.
        const size_t n = d.size();
        std::vector<P3> N(n, P3{0, 0, 0});
        for (size_t t = 0; t < anat.faces.size() / 3; ++t) {
            const size_t a = size_t(anat.faces[3 * t]), b = size_t(anat.faces[3 * t + 1]), cc = size_t(anat.faces[3 * t + 2]);
            const P3 pa = pt(infl.vertices, a);
            const P3 x = crossp(minus(pt(infl.vertices, b), pa), minus(pt(infl.vertices, cc), pa));
            for (size_t v : {a, b, cc}) N[v] = {N[v].x + x.x, N[v].y + x.y, N[v].z + x.z};
        }
        std::vector<double> raw(n);
        for (size_t i = 0; i < n; ++i) {
            const double len = std::sqrt(dotp(N[i], N[i]));
            raw[i] = dotp(minus(pt(infl.vertices, i), pt(anat.vertices, i)), {N[i].x / len, N[i].y / len, N[i].z / len});
        }
        const double centre = weighted_median(raw, infl.vertices, anat.faces);
        double worst = 0;
        for (size_t i = 0; i < n; ++i) worst = std::max(worst, std::abs(raw[i] - centre - d[i]));
        if (c.final_snapshot) EXPECT_LT(worst, 1e-9);
        else EXPECT_GT(worst, 1e-3);
    }
}

TEST(InflateCurvature, FineSphereGivesMinusTwoOverRadius) {
    for (double r : {1.0, 25.0}) {
        SCOPED_TRACE(r);
        std::vector<double> xyz;
        std::vector<int32_t> f;
        infl_test::icosphere(5, r, {3, -2, 7}, xyz, f);
        Mesh m = triangle_mesh(xyz, f);
        InflateParams p = params_for("1");
        p.presmooth = 0;
        p.curv_avg = 0;
        p.iters = 1;
        InflateStats st;
        tn::inflate_mesh(m, p, st);
        const std::vector<double>& k = property(surface(m, "surface1"), "Curvature");
        ASSERT_EQ(k.size(), xyz.size() / 3);
        double worst = 0;
        for (double x : k) worst = std::max(worst, std::abs(x * r / -2 - 1));
        EXPECT_LT(worst, 0.02);
    }
}

TEST(InflateSummary, SuffixesAndFigures) {
    InflateStats s;
    s.nodes = 10;
    s.pinch_copies = 1;
    s.faces = 16;
    s.excluded = 2;
    s.cleaned = 3;
    s.surfaces = 1;
    s.closed = 1;
    s.area = 12345;
    s.volume = 67890;
    s.steps = 6;
    s.folded = 4;
    s.sulc_min = -1.234;
    s.sulc_max = 5.678;
    s.ms = 12.4;
    struct Case {
        int shortened;
        bool stopped, keep_area;
        std::string middle;
    };
    const std::vector<Case> cases = {
        {0, false, true, "area: 123 cm2, 68 mL); 6 steps; tets"},
        {2, true, false, "volume: 123 cm2, 68 mL); 6 steps, 2 shortened, stopped (a further step would invert a tet); tets"},
        {1, false, true, "area: 123 cm2, 68 mL); 6 steps, 1 shortened; tets"},
        {0, true, true, "area: 123 cm2, 68 mL); 6 steps, stopped (a further step would invert a tet); tets"},
    };
    for (const Case& c : cases) {
        s.shortened = c.shortened;
        s.stopped = c.stopped;
        s.keep_area = c.keep_area;
        EXPECT_EQ(tn::inflate_summary("3", s),
                  "[infl]  3: 10 surface nodes (1 pinch copies), 16 faces, 2 tets excluded, 3 cleaned (1 surfaces, 1 "
                  "closed, keeping their " + c.middle +
                      ": 0 moved, 0 held on the boundary, smallest volume ratio 1; 4 faces folded; sulc -1.23 .. 5.68 "
                      "mm  (12 ms)\n");
    }
}

namespace {

// Outer boundary nodes of the lattice.
std::vector<uint8_t> outer(const infl_test::Lattice& L) {
    std::vector<uint8_t> b;
    for (int k = 0; k <= L.nz; ++k)
        for (int j = 0; j <= L.ny; ++j)
            for (int i = 0; i <= L.nx; ++i) b.push_back(i == 0 || j == 0 || k == 0 || i == L.nx || j == L.ny || k == L.nz);
    return b;
}

double smallest_ratio(const Mesh& before, const Mesh& after) {
    double r = 1e30;
    for (size_t t = 0; t < before.tets.size() / 4; ++t)
        r = std::min(r, tn::infl::tet_volume(after.nodes.data(), &after.tets[4 * t]) /
                            tn::infl::tet_volume(before.nodes.data(), &before.tets[4 * t]));
    return r;
}

std::vector<int> update_steps(const std::string& err) {
    std::vector<int> steps;
    for (const std::vector<std::string>& m : kor_test::re_search_all(err, R"(\[infl\]  step +(\d+): domain step )"))
        steps.push_back(std::stoi(m[1]));
    return steps;
}

}  // namespace

TEST(InflateMovingMesh, MeshFollowsAtSubstepsAndTheOuterBoundaryStays) {
    const auto L = blocks(7, 2, 5);
    const auto held = outer(L);
    struct Case {
        int substep, iters;
        std::vector<int> updates;
    };
    for (const Case& c : std::vector<Case>{{3, 7, {3, 6, 7}}, {1, 2, {1, 2}}, {10, 4, {4}}}) {
        SCOPED_TRACE(c.substep);
        Mesh m = L.mesh;
        InflateParams p = params_for("2");
        p.move_mesh = true;
        p.verbose = true;
        p.substep = c.substep;
        p.iters = c.iters;
        InflateStats st;
        testing::internal::CaptureStderr();
        tn::inflate_mesh(m, p, st);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(update_steps(err), c.updates) << err;
        EXPECT_FALSE(st.keep_area);  // auto keeps the volume of a moving run
        EXPECT_FALSE(st.stopped);
        EXPECT_EQ(st.steps, c.iters);
        size_t n_held = 0;
        for (size_t v = 0; v < held.size(); ++v) {
            n_held += held[v];
            if (held[v])
                for (int a = 0; a < 3; ++a) EXPECT_EQ(m.nodes[3 * v + size_t(a)], L.mesh.nodes[3 * v + size_t(a)]);
        }
        EXPECT_EQ(st.held, n_held);
        EXPECT_EQ(st.moved, held.size() - n_held - (4 * 4 * 4 - 2 * 2 * 2));  // less the block's boundary nodes
        const double r = smallest_ratio(L.mesh, m);
        EXPECT_GT(r, 0);
        EXPECT_DOUBLE_EQ(st.min_ratio, r);
        EXPECT_NE(m.nodes, L.mesh.nodes);
        // The inflated surface is where the mesh went.
        const Named& infl = surface(m, "surface1_inflated");
        std::set<std::vector<double>> nodes;
        for (size_t i = 0; i < m.nodes.size() / 3; ++i) nodes.insert({m.nodes[3 * i], m.nodes[3 * i + 1], m.nodes[3 * i + 2]});
        for (size_t i = 0; i < infl.vertices.size() / 3; ++i)
            EXPECT_TRUE(nodes.count({infl.vertices[3 * i], infl.vertices[3 * i + 1], infl.vertices[3 * i + 2]}));
    }
}

TEST(InflateMovingMesh, AStopReturnsToTheLastAcceptedStateWithItsDepth) {
    // A tet with all four nodes on the held outer boundary counts as
    // inverted from the start (its starting volume negated), so the first
    // mesh update, forced at the last step 7 (substep 10), cannot be
    // accepted at any domain step.
    const auto L = blocks(7, 2, 5);
    const auto held = outer(L);
    Mesh m = L.mesh;
    InflateParams p = params_for("2");
    p.move_mesh = true;
    p.iters = 7;
    p.substep = 10;
    InflateStats st;
    const auto nbr = tn::infl::tet_adjacency(m);
    tn::infl::Run run;
    tn::infl::extract_surfaces(m, p, &nbr, run, st);
    tn::infl::measure_surfaces(m, true, &nbr, p.presmooth, run, st);
    tn::infl::setup_tet_mesh(m, run, st);
    size_t t = 0;
    while (!(held[size_t(m.tets[4 * t])] && held[size_t(m.tets[4 * t + 1])] && held[size_t(m.tets[4 * t + 2])] &&
             held[size_t(m.tets[4 * t + 3])]))
        ++t;
    run.tet_v0[t] = -run.tet_v0[t];
    tn::infl::step_loop(run, p, &m, st);
    EXPECT_TRUE(st.stopped);
    EXPECT_EQ(st.steps, 0);  // no update was accepted
    EXPECT_EQ(st.shortened, 0);
    EXPECT_EQ(m.nodes, L.mesh.nodes);
    for (size_t i = 0; i < run.nodes(); ++i)
        for (int a = 0; a < 3; ++a)
            EXPECT_EQ(run.X[3 * i + size_t(a)], m.nodes[3 * size_t(run.node_map[i]) + size_t(a)]);
    // The depth of the seven discarded steps is gone with them.
    for (double d : run.sulc) EXPECT_EQ(d, 0.0);
    tn::infl::output_surfaces(run, p, m, st);
    EXPECT_EQ(st.sulc_min, 0.0);
    EXPECT_EQ(st.sulc_max, 0.0);
}

TEST(InflateMovingMesh, AHalfStepIsTakenWhenTheFullStepInvertsATet) {
    // A row of 24 cubes, every node on the held outer boundary, so the
    // update moves nothing of its own: the mesh is set to the lattice with
    // the columns from x = 1 on shifted by -1.5, which folds the first cube.
    // Each hold-back round returns the nodes around the folded tets, and so
    // folds the next cube along; after the ten rounds the full step still
    // folds one, half of it does not.
    const auto L = infl_test::make_lattice(24, 1, 1, [](int i, int, int, int) { return i < 3 ? 2 : 1; });
    Mesh m = L.mesh;
    InflateParams p = params_for("2");
    p.move_mesh = true;
    p.iters = 1;
    p.verbose = true;
    InflateStats st;
    const auto nbr = tn::infl::tet_adjacency(m);
    tn::infl::Run run;
    run.verbose = true;
    tn::infl::extract_surfaces(m, p, &nbr, run, st);
    tn::infl::measure_surfaces(m, true, &nbr, p.presmooth, run, st);
    tn::infl::setup_tet_mesh(m, run, st);
    ASSERT_EQ(st.moved, 0u);
    for (size_t v = 0; v < m.nodes.size() / 3; ++v)
        if (m.nodes[3 * v] >= 1) m.nodes[3 * v] -= 1.5;
    testing::internal::CaptureStderr();
    tn::infl::step_loop(run, p, &m, st);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(kor_test::re_search_all(err, R"(nodes held back)").size(), 10u) << err;
    EXPECT_NE(err.find("[infl]  step    1: domain step 0.5, smallest tet volume ratio"), std::string::npos) << err;
    EXPECT_EQ(st.shortened, 1);
    EXPECT_FALSE(st.stopped);
    EXPECT_EQ(st.steps, 1);
    // Every node is where it started or half way along its shift; the far
    // end took the half step.
    size_t halfway = 0;
    for (size_t v = 0; v < m.nodes.size() / 3; ++v) {
        const double x0 = L.mesh.nodes[3 * v], x = m.nodes[3 * v];
        EXPECT_TRUE(x == x0 || x == x0 - 0.75) << v << ": " << x0 << " -> " << x;
        halfway += x == x0 - 0.75;
        EXPECT_EQ(m.nodes[3 * v + 1], L.mesh.nodes[3 * v + 1]);
        EXPECT_EQ(m.nodes[3 * v + 2], L.mesh.nodes[3 * v + 2]);
    }
    EXPECT_EQ(m.nodes[3 * size_t(L.node(24, 1, 1))], 24 - 0.75);
    EXPECT_GT(halfway, 0u);
    EXPECT_GT(smallest_ratio(L.mesh, m), 0);
    for (size_t i = 0; i < run.nodes(); ++i)
        EXPECT_EQ(run.X[3 * i], m.nodes[3 * size_t(run.node_map[i])]);
    EXPECT_EQ(run.last_pos, m.nodes);
}
