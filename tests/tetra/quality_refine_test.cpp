// Radius-edge refinement of the node set on hand-made tets in synthetic
// volumes: which tets give a node (ratios and circumcentres recomputed by
// numpy), where the node goes and what it becomes, and the refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

#include "kernels/tetra_host.h"
#include "support/kor_test_support.h"
#include "tess_fixture.h"
#include "tetra/detail/field_args.h"
#include "tetra/kor_finishing.h"

namespace {

namespace th = tn::tetra_host;

int all_label_one(int, int, int) { return 1; }
// In the 24-voxel volume labels change between voxels 11 and 12, which puts the interface at x =
// 11.5, the value the placement test relies on.
int refine_halves(int i, int, int) { return i < 12 ? 1 : 2; }
int thirds(int i, int, int) { return i < 8 ? 1 : (i < 16 ? 2 : 3); }

// The defaults describe an interior node of label 1 without a partner. The position has no
// default, so whoever makes a node must fill it.
struct RefineNode {
    float p[3];
    uint16_t lab = 1;
    uint8_t typ = 0;
    uint16_t partner = 0xFFFF;
};

// A mesh of the given tets (four node specs each, one label each).
struct TetSet {
    tn::Nodes nodes;
    tn::TetOut mesh;
    // Tets never share nodes here: tet t owns nodes 4t to 4t + 3, because the index is read from
    // the list size before the node is appended. All per-node arrays grow together, with two
    // partner slots and one part3 slot each.
    void tet(const std::array<RefineNode, 4>& corners, int32_t label) {
        for (const RefineNode& s : corners) {
            mesh.tets.push_back(int32_t(nodes.lab.size()));
            nodes.P.insert(nodes.P.end(), s.p, s.p + 3);
            nodes.lab.push_back(s.lab);
            nodes.typ.push_back(s.typ);
            nodes.part.insert(nodes.part.end(), {s.partner, 0xFFFF});
            nodes.part3.push_back(0xFFFF);
        }
        mesh.labels.push_back(label);
    }
};

// Four points on the sphere of radius R about c, two of them theta apart
// (short edge 2 R sin(theta / 2)).
std::array<RefineNode, 4> around(const double c[3], double R, double theta) {
    // All four are unit vectors (0.36 + 0.64 = 1 for the last), so c is the circumcentre and R the
    // circumradius. For theta 0.3 the short edge is 0.299 R, a radius-edge ratio of about 3.35;
    // for 0.2 it is about 5.0.
    const double dirs[4][3] = {{1, 0, 0}, {std::cos(theta), std::sin(theta), 0}, {0, 0, 1}, {-0.6, -0.8, 0}};
    std::array<RefineNode, 4> s;
    for (int k = 0; k < 4; ++k)
        for (int a = 0; a < 3; ++a) s[size_t(k)].p[a] = float(c[a] + R * dirs[k][a]);
    return s;
}

// Reads the local h of the grid, so the tests can size their tets as multiples of it.
float h_at(const tn::Grid& g, const double c[3]) {
    return th::kor_h_at(g.dims, g.hvox.data(), float(c[0]), float(c[1]), float(c[2]));
}

// numpy's circumcentre and radius-edge ratio of each tet of the setup.
std::vector<std::array<double, 4>> numpy_figures(const TetSet& s) {
    std::ostringstream pts;
    pts.precision(17);  // the floats' exact values
    for (float x : s.nodes.P) pts << double(x) << ' ';
    // Setting the squared distances from the centre to corner 0 and to each other corner equal
    // gives three linear equations, which numpy solves. A flat tet would make the matrix singular,
    // so none is passed here.
    const kor_test::RunResult r = kor_test::run_python(
        "import numpy as np, sys\n"
        "p = np.array([float(v) for v in sys.argv[1].split()]).reshape(-1, 4, 3)\n"
        "for t in p:\n"
        "    A = 2 * (t[1:] - t[0]); b = (t[1:] ** 2).sum(1) - (t[0] ** 2).sum()\n"
        "    c = np.linalg.solve(A, b)\n"
        "    e = min(np.linalg.norm(t[i] - t[j]) for i in range(4) for j in range(i + 1, 4))\n"
        "    print('%.17g %.17g %.17g %.17g' % (c[0], c[1], c[2], np.linalg.norm(c - t[0]) / e))\n",
        {pts.str()});
    // An EXPECT, since gtest's ASSERT cannot be used in a function that returns a value. If Python
    // fails, the list comes back short and the caller's size check stops the test.
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::vector<std::array<double, 4>> out;
    std::istringstream in(r.out);
    for (std::array<double, 4> f; in >> f[0] >> f[1] >> f[2] >> f[3];) out.push_back(f);
    return out;
}

TEST(QualityRefine, RatiosAndCircumcentresAgainstNumpy) {
    const auto scene = tess_test::synthetic_scene(24, 24, 24, all_label_one);
    const tn::Grid& g = scene->grid;
    const double c[3] = {12, 11, 13};
    const double R = 2.0 * double(h_at(g, c));
    const struct {
        const char* name;
        double theta;  // short edge angle; 0: the regular tet
        double q_factor;  // q = ratio (numpy) times this
    } cases[] = {
        {"ratio well above q", 0.3, 0.5},
        {"ratio just above q", 0.3, 1 - 1e-9},
        {"ratio just below q", 0.3, 1 + 1e-9},
        {"regular tet under q 2", 0, 0},
    };
    // All cases go into one set so that Python runs only once; the loop below takes them apart
    // again.
    TetSet all;
    for (const auto& k : cases) {
        if (k.theta > 0) {
            all.tet(around(c, R, k.theta), 1);
        } else {
            std::array<RefineNode, 4> reg;
            // Alternate corners of a cube form a regular tet; dividing by sqrt(3) puts them at
            // distance R from the centre.
            const double v[4][3] = {{1, 1, 1}, {1, -1, -1}, {-1, 1, -1}, {-1, -1, 1}};
            for (int i = 0; i < 4; ++i)
                for (int a = 0; a < 3; ++a) reg[size_t(i)].p[a] = float(c[a] + R * v[i][a] / std::sqrt(3.0));
            all.tet(reg, 1);
        }
    }
    const auto fig = numpy_figures(all);
    ASSERT_EQ(fig.size(), std::size(cases));
    size_t compared = 0;
    for (size_t i = 0; i < std::size(cases); ++i) {
        TetSet one;
        std::array<RefineNode, 4> corners;
        // Copies the very floats that numpy was given. The cases within 1e-9 of q would mean
        // nothing if the corners were rounded differently.
        for (int k = 0; k < 4; ++k) std::copy_n(&all.nodes.P[3 * (4 * i + size_t(k))], 3, corners[size_t(k)].p);
        one.tet(corners, 1);
        // q is set relative to numpy's ratio: with 3.35 and factor 0.5 it is 1.67 and the tet is
        // refined. The factors 1 - 1e-9 and 1 + 1e-9 bracket the threshold, so the ratio must be
        // accurate to that level.
        const double q = cases[i].theta > 0 ? fig[i][3] * cases[i].q_factor : 2.0;
        const bool expect = fig[i][3] > q;
        EXPECT_EQ(tn::quality_refine(g, one.mesh, one.nodes, q), expect ? 1u : 0u) << cases[i].name;
        // The new node is appended as node 4, so its position starts at 12 and its partner slots
        // at 8. The size check avoids reading past the end when no node was added.
        if (expect && one.nodes.lab.size() == 5) {
            for (int a = 0; a < 3; ++a) EXPECT_NEAR(one.nodes.P[12 + size_t(a)], fig[i][size_t(a)], 1e-4) << cases[i].name;
            EXPECT_EQ(one.nodes.typ[4], 0) << cases[i].name;
            EXPECT_EQ(one.nodes.lab[4], 1) << cases[i].name;
            EXPECT_EQ(one.nodes.part[8], 0xFFFF);
            EXPECT_EQ(one.nodes.part3.size(), 5u);
        }
        ++compared;
    }
    EXPECT_EQ(compared, 4u);
    EXPECT_GT(fig[0][3], 2.0);   // the needle tets are worth refining at q 2
    EXPECT_LT(fig[3][3], 0.62);  // the regular tet: sqrt(6) / 4
}

TEST(QualityRefine, RefusalsAndTheWorstFirst) {
    const auto scene = tess_test::synthetic_scene(24, 24, 24, all_label_one);
    const tn::Grid& g = scene->grid;
    const double c[3] = {12, 11, 13};
    const double R = 2.0 * double(h_at(g, c));
    const double box_hi = 23.0;  // (n - 1) x voxel size
    const double outside[3] = {-0.5, 11, 13}, beyond[3] = {12, box_hi + 0.25, 13};
    // Takes the tet by value and returns the changed copy, so calls can be nested to alter two
    // corners, as in the three-label case.
    auto with = [&](std::array<RefineNode, 4> t, int corner, uint8_t typ, uint16_t lab, uint16_t partner) {
        t[size_t(corner)].typ = typ;
        t[size_t(corner)].lab = lab;
        t[size_t(corner)].partner = partner;
        return t;
    };
    // Flattening moves the third point onto c itself; four points in one plane have no
    // circumcentre.
    std::array<RefineNode, 4> flat = around(c, R, 0.3);
    for (RefineNode& s : flat) s.p[2] = float(c[2]);  // all four in one plane
    const struct {
        const char* name;
        std::array<RefineNode, 4> tet;
    } cases[] = {
        {"flat", flat},
        {"junction node", with(around(c, R, 0.3), 2, 2, 1, 2)},
        {"corner node", with(around(c, R, 0.3), 0, 3, 1, 2)},
        {"three labels", with(with(around(c, R, 0.3), 1, 1, 1, 2), 3, 1, 3, 1)},
        {"circumcentre below the box", around(outside, R, 0.3)},
        {"circumcentre beyond the box", around(beyond, R, 0.3)},
        {"circumradius under 0.3 h", around(c, 0.25 * double(h_at(g, c)), 0.3)},
    };
    // Apart from the flat one, these tets have a ratio of about 3.35, well above q = 2, so it is
    // the named property that must refuse them. The nodes must then be left untouched.
    for (const auto& k : cases) {
        TetSet s;
        s.tet(k.tet, 1);
        const tn::Nodes before = s.nodes;
        EXPECT_EQ(tn::quality_refine(g, s.mesh, s.nodes, 2.0), 0u) << k.name;
        EXPECT_EQ(s.nodes.P, before.P) << k.name;
        EXPECT_EQ(s.nodes.lab.size(), 4u) << k.name;
    }

    // Two candidates 0.05 mm apart: only the one of the larger ratio (the
    // second tet, shorter edge) gives a node; equal ratios take the smaller x.
    const double c2[3] = {c[0] + 0.05, c[1], c[2]};
    for (const bool equal : {false, true}) {
        TetSet s;
        s.tet(around(c, R, 0.3), 1);
        s.tet(around(c2, R, equal ? 0.3 : 0.2), 1);
        ASSERT_EQ(tn::quality_refine(g, s.mesh, s.nodes, 2.0), 1u);
        // The two tets own nodes 0 to 7, so the new one is node 8. The tolerance is far below the
        // 0.05 gap between the centres and tells clearly which tet gave it.
        EXPECT_NEAR(s.nodes.P[3 * 8], equal ? c[0] : c2[0], 1e-3) << equal;
    }
}

TEST(QualityRefine, PlacementByTheLabelsAtTheCircumcentre) {
    const auto two = tess_test::synthetic_scene(24, 24, 24, refine_halves);
    const auto three = tess_test::synthetic_scene(24, 24, 24, thirds);
    const tn::Grid& g = two->grid;
    auto field_label = [](const tn::Grid& grid, const double p[3], int& second, float& margin) {
        return th::kor_label_of(KOR_TETRA_FIELD(grid), 0, float(p[0]), float(p[1]), float(p[2]), &second, &margin);
    };
    // The interface of the halves is x = 11.5; nodes of a tet are 2 h from
    // its circumcentre, the tet of label 1 has an interface node (1 | 2).
    const double deep[3] = {5, 12, 12}, close[3] = {11.45, 12, 12}, across[3] = {11.8, 12, 12};
    const double third[3] = {19, 12, 12};  // label 3 of the thirds
    int second;
    float margin;
    // These assertions check that the field really has the label and margin each case assumes at
    // its point; otherwise a refusal below could happen for another reason.
    ASSERT_EQ(field_label(g, deep, second, margin), 1);
    ASSERT_TRUE(second == 0xFFFF || margin >= 0.1f);
    ASSERT_EQ(field_label(g, close, second, margin), 1);
    ASSERT_TRUE(second == 2 && margin < 0.1f) << margin;
    ASSERT_EQ(field_label(g, across, second, margin), 2);
    ASSERT_EQ(field_label(three->grid, third, second, margin), 3);
    auto tet = [&](const double c[3], bool interface_node) {
        auto t = around(c, 2.0 * double(h_at(g, c)), 0.3);
        // The partner gives the tet's nodes label 2 as well as 1, which separates the accepted
        // "across" case from the refused one at the same point.
        if (interface_node) t[1].typ = 1, t[1].partner = 2;
        return t;
    };
    const struct {
        const char* name;
        const tn::Grid* grid;
        std::array<RefineNode, 4> tet;
        int added;
        uint8_t typ;
    } cases[] = {
        {"deep in its own label: interior", &g, tet(deep, true), 1, 0},
        {"near the interface, small margin: refused", &g, tet(close, true), 0, 0},
        {"in the other label of its nodes: interface node", &g, tet(across, true), 1, 1},
        {"in a label none of its nodes has: refused", &g, tet(across, false), 0, 0},
        {"in a third label: refused", &three->grid, tet(third, true), 0, 0},
    };
    for (const auto& k : cases) {
        TetSet s;
        s.tet(k.tet, 1);
        ASSERT_EQ(tn::quality_refine(*k.grid, s.mesh, s.nodes, 2.0), uint64_t(k.added)) << k.name;
        if (k.added == 0) continue;
        EXPECT_EQ(s.nodes.typ[4], k.typ) << k.name;
        // The new node keeps label 1 even where its circumcentre lies in label 2; the other label
        // goes into its partner slot.
        EXPECT_EQ(s.nodes.lab[4], 1) << k.name;
        EXPECT_EQ(s.nodes.part[8], k.typ == 1 ? 2 : 0xFFFF) << k.name;
        if (k.typ == 1) {  // on the interface: psi(1, 2) changes sign there
            // The circumcentre was at x = 11.8, 0.3 from the interface, so landing within 0.25 of
            // 11.5 shows that the node was moved towards it.
            EXPECT_NEAR(s.nodes.P[12], 11.5, 0.25) << k.name;
            EXPECT_NE(s.nodes.P[12], float(across[0])) << k.name;
        }
    }
}

}  // namespace
