// Constrained recovery (PLCx) over the Delaunay TetMesh: every constraint
// triangle must end as a union of tet faces, marked on both sides, in a valid
// tetrahedralization. Each result is judged by the validity oracle and by the
// exact conformity checker (CGAL Epeck, no kit code).
#include <gtest/gtest.h>

#include <CGAL/Exact_predicates_exact_constructions_kernel.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <random>
#include <set>
#include <stdexcept>

#include "kit/detail/key_set.h"
#include "kit/support/recovery_cases.h"
#include "support/kor_test_support.h"

namespace {

using kor_test::Outcome;
using kor_test::Plc;
using kor_test::expect_samples_recovered;
using kor_test::recover;

// The unit cube's corners (bit k of the index: coordinate k is 1).
Plc cube(double lo, double hi, int pattern = 0) {
    Plc p;
    for (int i = 0; i < 8; ++i) p.add(i & 1 ? hi : lo, i & 2 ? hi : lo, i & 4 ? hi : lo);
    // each face as a quad (a, b, c, d) counter-clockwise seen from outside
    const uint32_t quads[6][4] = {{0, 2, 3, 1}, {4, 5, 7, 6}, {0, 1, 5, 4},
                                  {2, 6, 7, 3}, {0, 4, 6, 2}, {1, 3, 7, 5}};
    for (int f = 0; f < 6; ++f) {
        const uint32_t* q = quads[f];
        if (pattern >> f & 1) {
            p.face(q[0], q[1], q[2]);
            p.face(q[0], q[2], q[3]);
        } else {
            p.face(q[1], q[2], q[3]);
            p.face(q[1], q[3], q[0]);
        }
    }
    return p;
}

Plc tetrahedron() {
    Plc p;
    p.add(0, 0, 0), p.add(1, 0, 0), p.add(0, 1, 0), p.add(0, 0, 1);
    p.face(0, 2, 1), p.face(0, 1, 3), p.face(0, 3, 2), p.face(1, 2, 3);
    return p;
}

// The Schoenhardt prism: a triangular prism whose top is twisted so that no
// tetrahedralization of its six corners respects its side faces.
Plc schoenhardt() {
    Plc p;
    const double pi = std::acos(-1.0);
    for (int i = 0; i < 3; ++i) p.add(std::cos(2 * pi * i / 3), std::sin(2 * pi * i / 3), 0);
    for (int i = 0; i < 3; ++i)
        p.add(std::cos(2 * pi * i / 3 + 0.5), std::sin(2 * pi * i / 3 + 0.5), 1.5);
    p.face(0, 2, 1), p.face(3, 4, 5);
    for (uint32_t i = 0; i < 3; ++i) {
        const uint32_t j = (i + 1) % 3;
        p.face(i, j, 3 + j);  // the twisted quad split along its reflex diagonal
        p.face(i, 3 + j, 3 + i);
    }
    return p;
}

// Three tetrahedra around the common edge (0, 0, -1) - (0, 0, 1).
Plc three_on_one_edge() {
    Plc p;
    const uint32_t lo = p.add(0, 0, -1), hi = p.add(0, 0, 1);
    const double pi = std::acos(-1.0);
    for (int k = 0; k < 3; ++k) {
        const double a0 = 2 * pi * k / 3 + 0.3, a1 = 2 * pi * k / 3 + 1.6;
        const uint32_t u = p.add(std::cos(a0), std::sin(a0), 0.1 * k);
        const uint32_t v = p.add(std::cos(a1), std::sin(a1), -0.1 * k);
        p.face(lo, hi, u), p.face(lo, v, hi), p.face(lo, u, v), p.face(hi, v, u);
    }
    return p;
}

Plc with_points(Plc p, bool inside) {
    std::mt19937_64 rng(11);
    std::uniform_real_distribution<double> in(0.05, 0.95), out(1.5, 3.0);
    for (int i = 0; i < 30; ++i) {
        if (inside)
            p.add(in(rng), in(rng), in(rng));
        else
            p.add(out(rng), -out(rng), out(rng));
    }
    return p;
}

// The unit cube with one corner of its top face 1 ulp above the plane, and a
// point 1 ulp below the top face inside the cube.
Plc ulp_off_plane() {
    Plc p = cube(0, 1, 21);
    p.xyz[3 * 7 + 2] = std::nextafter(1.0, 2.0);
    p.add(0.5, 0.5, std::nextafter(1.0, 0.0));
    p.add(0.25, 0.75, std::nextafter(1.0, 0.0));
    return p;
}

Plc two_cubes_sharing_a_face() {
    Plc a = cube(0, 1, 0), b;
    for (int i = 0; i < 8; ++i) b.add(i & 1 ? 2 : 1, i & 2 ? 1 : 0, i & 4 ? 1 : 0);
    // b's faces: the cube pattern re-indexed; its x = 1 face is a's x = 1 face
    const Plc shape = cube(0, 1, 0);
    b.tri = shape.tri;
    Plc out = a;
    out.append(b);
    // merge b's x = 1 corners into a's
    std::map<std::array<double, 3>, uint32_t> first;
    std::vector<uint32_t> remap(out.xyz.size() / 3);
    Plc merged;
    for (uint32_t v = 0; v < remap.size(); ++v) {
        const std::array<double, 3> k{out.xyz[3 * v], out.xyz[3 * v + 1], out.xyz[3 * v + 2]};
        auto it = first.find(k);
        if (it == first.end()) it = first.emplace(k, merged.add(k[0], k[1], k[2])).first;
        remap[v] = it->second;
    }
    for (uint32_t v : out.tri) merged.tri.push_back(remap[v]);
    return merged;
}

void expect_recovered(const Plc& p, const std::string& name) {
    const Outcome o = recover(p);
    EXPECT_EQ(o.thrown, "") << name;
    EXPECT_EQ(o.validity, "") << name;
    EXPECT_EQ(o.conformity, "") << name;
}

TEST(Plcx, SmallCasesAreRecoveredAndMarked) {
    struct Case {
        std::string name;
        Plc plc;
    };
    std::vector<Case> cases = {
        {"tetrahedron", tetrahedron()},
        {"cube inside a cube", [] {
             Plc p = cube(0, 3, 0);
             p.append(cube(1, 2, 45));
             return p;
         }()},
        {"two cubes sharing a face", two_cubes_sharing_a_face()},
        {"three surfaces on one edge", three_on_one_edge()},
        {"interior points", with_points(cube(0, 1, 9), true)},
        {"isolated vertices outside", with_points(cube(0, 1, 17), false)},
        {"1 ulp off a facet's plane", ulp_off_plane()},
    };
    for (int pattern = 0; pattern < 64; ++pattern)
        cases.push_back({"cube diagonals " + std::to_string(pattern), cube(0, 1, pattern)});
    for (const Case& c : cases) expect_recovered(c.plc, c.name);
}

TEST(Plcx, ReversedAndRotatedRepeatsAreAccepted) {
    Plc p = cube(0, 1, 5);
    const std::vector<uint32_t> t = p.tri;
    for (size_t i = 0; i < t.size(); i += 3) p.face(t[i + 1], t[i], t[i + 2]);  // reversed copies
    p.face(t[1], t[2], t[0]);                                                 // a rotated copy
    expect_recovered(p, "cube with repeats");
}

// A prism that no tetrahedralization of its corners respects: recovered
// only with Steiner points.
TEST(Plcx, SchoenhardtPrismNeedsSteinerPoints) {
    const Plc prism = schoenhardt();
    const Outcome o = recover(prism);
    EXPECT_EQ(o.thrown, "");
    EXPECT_EQ(o.conformity, "");
    EXPECT_GT(o.stats.steiner_points, 0u);
}

TEST(Plcx, CrossingConstraintsFailThroughTheHook) {
    Plc p;
    p.add(0, 0, 0), p.add(2, 0, 0), p.add(1, 2, 0);     // a flat triangle
    p.add(1, 0.5, -1), p.add(1, 0.5, 1), p.add(1, 1.5, 0.2);  // one piercing it
    p.add(-1, -1, -2), p.add(3, 3, 2);
    p.face(0, 1, 2), p.face(3, 4, 5);
    const Outcome o = recover(p);
    EXPECT_NE(o.thrown.find("cdt: PLCx::"), std::string::npos) << o.thrown;
}

TEST(Plcx, BadConstraintInputFailsThroughTheHook) {
    Plc p = tetrahedron();
    p.tri[0] = 4;
    EXPECT_EQ(recover(p).thrown, "cdt: PLCx::initialize - a constraint triangle names a vertex out of range");
    p = tetrahedron();
    p.tri[1] = p.tri[0];
    EXPECT_EQ(recover(p).thrown, "cdt: PLCx::initialize - a constraint triangle has two equal corners");
}

// The recovery's key sets are cleared and refilled for every segment: a
// cleared set holds nothing, also once a refill outgrows the old table
// (slots of earlier fillings must not come back), judged against std::set.
TEST(Plcx, KeySetClearedAndRefilledHoldsOnlyTheNewKeys) {
    struct Hash {
        size_t operator()(uint64_t k) const { return size_t(k * 0x9E3779B97F4A7C15ull >> 20); }
    };
    tn::detail::KeySet<uint64_t, Hash> keys;
    struct Fill {
        uint64_t first, count, step;
    };
    // growing, a small refill, a refill past every earlier size, a last one
    const Fill fills[] = {{0, 300, 1}, {1000, 5, 7}, {150, 2000, 3}, {0, 40, 11}};
    std::set<uint64_t> previous;
    for (const Fill& f : fills) {
        keys.clear();
        std::set<uint64_t> now;
        for (uint64_t i = 0; i < f.count; ++i) {
            const uint64_t k = f.first + i * f.step;
            EXPECT_EQ(keys.insert(k), now.insert(k).second);
        }
        EXPECT_EQ(keys.size(), now.size());
        std::set<uint64_t> asked = previous;
        asked.insert(now.begin(), now.end());
        for (uint64_t k : asked) EXPECT_EQ(keys.count(k), now.count(k) == 1) << "key " << k;
        previous = now;
    }
    // the generations wrap: a key of an earlier generation never comes back
    for (uint64_t i = 1; i <= 600; ++i) {
        keys.clear();
        keys.insert(i);
        ASSERT_TRUE(keys.count(i));
        for (uint64_t j = 1; j < i; ++j) ASSERT_FALSE(keys.count(j)) << "key " << j << " after " << i << " clears";
    }
}

// A vertex lying inside a constraint edge splits it: the triangle ends as
// two faces.
TEST(Plcx, VertexOnAConstraintEdgeSplitsIt) {
    Plc p = tetrahedron();
    p.add(0.5, 0, 0);  // on edge (0, 1)
    const Outcome o = recover(p);
    EXPECT_EQ(o.thrown, "");
    EXPECT_EQ(o.validity, "");
    EXPECT_EQ(o.conformity, "");
}

// The TetGen test PLCs (thin slits, spikes, wedges), their polygon facets
// triangulated in their planes.
const std::vector<std::string> kPlcFiles = {
    "plc/drafts-slit-1.smesh",     "plc/drafts-slit-2.smesh",     "plc/drafts-slit-5.smesh",
    "plc/drafts-slit-10.smesh",    "plc/drafts-spike-1-7.smesh",  "plc/drafts-spike-2-10.smesh",
    "plc/drafts-spike-5-7.smesh",  "plc/drafts-spike-10-4.smesh", "plc/drafts-spike-10-10.smesh",
    "plc/drafts-wedge-1.smesh",    "plc/drafts-wedge-5.smesh",    "plc/drafts-wedge-10.smesh",
};

TEST(Plcx, TetgenTestPlcsAreRecovered) {
    size_t compared = 0;
    for (const std::string& rel : kPlcFiles) {
        KOR_REQUIRE_FILE(kor_test::shared_data(rel));
        expect_recovered(kor_test::read_smesh(rel), rel);
        ++compared;
    }
    EXPECT_EQ(compared, kPlcFiles.size());
}

// The compartments flooded across unmarked faces against tetgen -pQAA's
// regions on the same PLCs: same count, same volumes, no more Steiner points.
TEST(Plcx, CompartmentsMatchTetgenRegions) {
    std::vector<kor_test::NamedPlc> cases = {
        {"cube", cube(0, 1, 7)},
        {"cube inside a cube", [] {
             Plc p = cube(0, 3, 0);
             p.append(cube(1, 2, 45));
             return p;
         }()},
        {"three surfaces on one edge", three_on_one_edge()},
        {"Schoenhardt prism", schoenhardt()},
    };
    for (const std::string& rel : kPlcFiles) {
        KOR_REQUIRE_FILE(kor_test::shared_data(rel));
        cases.push_back({rel, kor_test::read_smesh(rel)});
    }
    for (const char* rel : {"surfaces/sphere.off", "surfaces/larger_sphere.off"})
        KOR_REQUIRE_FILE(kor_test::shared_data(rel));
    Plc spheres = kor_test::read_sample("surfaces/sphere.off");
    spheres.append(kor_test::read_sample("surfaces/larger_sphere.off"));
    cases.push_back({"sphere inside larger_sphere", spheres});
    const std::vector<Outcome> ours = kor_test::expect_same_compartments_as_tetgen(cases, true);
    if (ours.empty()) GTEST_SKIP() << "tetgen not on this machine";
    // the inner ball and the shell between the spheres
    const Outcome& o = ours.back();
    ASSERT_EQ(o.compartments.size(), 2u);
    EXPECT_NEAR(o.compartments[0], 0.5059521, 1e-7);
    EXPECT_NEAR(o.compartments[1], 3.6545742, 1e-7);
}

// ---- sample surfaces ------------------------------------------------------

// The sample lever beside a half-size copy of itself, exactly as the
// constraint input hands it to the kit when its median split breaks
// coordinate ties by the next axes (points in that order, then the
// triangles). The vertex order decides where segment Steiner points go:
// in this one, edges from an input vertex to Steiner points on the far wall
// of a bore cross a facet of the bore; no fan of their rings separates their
// ends, and a point where such an edge crosses the facet is neither an LPI
// nor a TPI. Only flips of edges from their ends to their rings, taking one
// more crossing for a while, free the facet.
TEST(Plcx, LeverPairInTieBrokenOrderIsRecovered) {
    const auto path = kor_test::test_data("kit/lever-pair-tie-order.off");
    ASSERT_FALSE(path.empty());
    const Plc p = kor_test::read_surface_file(path.string());
    ASSERT_EQ(p.xyz.size() / 3, 754u);  // unique points, nothing renumbered
    ASSERT_EQ(p.tri.size() / 3, 1548u);
    expect_recovered(p, "lever pair");
}

TEST(Plcx, SampleSurfacesAreRecovered) {
    expect_samples_recovered({
        {"surfaces/cube.off"},     {"surfaces/tetrahedron.off"}, {"surfaces/sphere.off", "surfaces/larger_sphere.off"},
        {"surfaces/3torus.off"},   {"surfaces/double-torus-example.off"},
    });
}

}  // namespace
