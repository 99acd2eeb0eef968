// The worst-tets report on two tets of labels 1 and 2 that share a face on
// the plane z = 0, both open to the exterior everywhere else: tet 0 above
// (label 1), tet 1 a flat one below (label 2). The expected angles were
// worked out apart from the code (numpy, same corners).
#include <gtest/gtest.h>

#include <string>

#include "kernels/tetra_host.h"
#include "tetra/kor_tess.h"
#include "tetra/kor_worst_tets.h"

namespace {

struct TwoTets {
    tn::Nodes nodes;
    tn::TetOut mesh;
};

TwoTets two_tets() {
    TwoTets s;
    s.mesh.P = {0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0, 1.5f, 0, 0, -0.2f};
    s.mesh.tets = {0, 1, 2, 3, 0, 1, 2, 4};
    s.mesh.labels = {1, 2};
    s.nodes.P = s.mesh.P;
    // nodes 0..2 on the 1|2 interface and the exterior; 3 and 4 on the exterior of 1 and 2
    s.nodes.lab = {1, 1, 1, 1, 2};
    s.nodes.typ = {KOR_JUNCTION, KOR_JUNCTION, KOR_JUNCTION, KOR_INTERFACE, KOR_INTERFACE};
    s.nodes.part = {2, 0, 2, 0, 2, 0, 0, KOR_NOLAB, 0, KOR_NOLAB};
    return s;
}

std::string report(const TwoTets& s, size_t count) {
    testing::internal::CaptureStderr();
    tn::report_worst_tets(s.nodes, s.mesh, count);
    return testing::internal::GetCapturedStderr();
}

TEST(WorstTets, RolesFacesShellsAndSummary) {
    const std::string out = report(two_tets(), 2);
    const char* expected[] = {
        "[worst] the 2 worst tets after the finishing stages\n",
        "[worst]  12.60 deg tet 1 label 2, 1 interface + 3 exterior faces, across faces 0 0 0 1; nodes: "
        "0 junction/b {1,2,0} 1 junction/b {1,2,0} 2 junction/b {1,2,0} 4 boundary {2,0}\n",
        "edges (dihedral deg: shell tets, blocks): 0-1 90.0: 2 open 3; 0-2 90.0: 2 open 3; 0-3 90.0: 1 open 2; "
        "1-2 12.6: 2 open 3; 1-3 78.7: 1 open 2; 2-3 84.4: 1 open 2; sharpest 1-2 shell labels 1 2\n",
        "[worst]  39.81 deg tet 0 label 1, 1 interface + 3 exterior faces, across faces 0 0 0 2; nodes: "
        "0 junction/b {1,2,0} 1 junction/b {1,2,0} 2 junction/b {1,2,0} 3 boundary {1,0}\n",
        "1-2 59.2: 2 open 3; 1-3 39.8: 1 open 2; 2-3 67.4: 1 open 2; sharpest 1-3 shell labels 1\n",
        // the flat tet only: a junction node, no interior node, 3 blocks at its sharp edge, 2 round its open edges
        "[worst] 1 tets under 15 deg: 0 with a corner node, 1 more with a junction node, 1 without an interior node; "
        "label blocks at the smallest dihedral 1/2/3/4/5+: 0/0/1/0/0; 0 with 3+ blocks round every edge\n",
    };
    size_t from = 0;
    for (const char* line : expected) {
        const size_t at = out.find(line, from);
        ASSERT_NE(at, std::string::npos) << "missing, in order: " << line << "in:\n" << out;
        from = at + 1;
    }
}

TEST(WorstTets, CountZeroOrEmptyMeshPrintsNothing) {
    EXPECT_EQ(report(two_tets(), 0), "");
    TwoTets empty = two_tets();
    empty.mesh.tets.clear();
    empty.mesh.labels.clear();
    EXPECT_EQ(report(empty, 5), "");
}

TEST(NodeRole, TypeLabelsAndExterior) {
    const TwoTets s = two_tets();
    const tn::NodeRole j = tn::node_role(s.nodes, 0);
    EXPECT_EQ(j.typ, KOR_JUNCTION);
    ASSERT_EQ(j.size, 3);
    EXPECT_EQ(j.set[0], 1);
    EXPECT_EQ(j.set[1], 2);
    EXPECT_EQ(j.set[2], 0);
    EXPECT_TRUE(j.outer);
    tn::Nodes inner = s.nodes;
    inner.typ[4] = KOR_INTERFACE;
    inner.part[8] = 1;  // node 4 now on the 2|1 interface, off the exterior
    const tn::NodeRole f = tn::node_role(inner, 4);
    EXPECT_EQ(f.size, 2);
    EXPECT_FALSE(f.outer);
}

}  // namespace
