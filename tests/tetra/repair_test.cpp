// The conformity repair fix by fix on a grid of three slabs (labels 1 | 2 |
// 3 along x, interfaces at x = 11.5 and 19.5 mm, exterior rim of two
// voxels): what each kind of fix adds or moves, its counter in the
// "[repair]" line, and the node hash against one rebuilt from scratch.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cmath>
#include <sstream>

#include "kernels/tetra_host.h"
#include "support/diagnostics_scope.h"
#include "tess_fixture.h"
#include "tetra/kor_repair.h"

namespace {

constexpr uint16_t kRepairNoLabel = 0xFFFF;

using tess_test::make_nodes;
using tess_test::NodeSpec;
using tess_test::slabs;

const tn::Grid& repair_grid() {
    static const auto s = tess_test::synthetic_scene(32, 16, 16, slabs);
    return s->grid;
}

float h_at(float x, float y, float z) {
    const tn::Grid& g = repair_grid();
    return tn::tetra_host::kor_h_at(g.dims, g.hvox.data(), x, y, z);
}

tn::Fix edge(int a, int b, int la, int lb) {
    tn::Fix f;
    f.a = a;
    f.b = b;
    f.la = la;
    f.lb = lb;
    return f;
}

tn::Fix nodes_fix(int b, std::array<int32_t, 4> v, int la = -1, int lb = -1) {
    tn::Fix f;
    f.a = b == -2 ? 0 : -1;
    f.b = b;
    f.la = la;
    f.lb = lb;
    f.v = v;
    return f;
}

struct RepairOutcome {
    uint64_t applied = 0;
    std::string line;  // the "[repair]" line
    uint64_t moved_count = 0;
    std::vector<uint32_t> moved;
};

RepairOutcome apply(const std::vector<tn::Fix>& fixes, tn::Nodes& nodes, tn::NodeGrid& hash, bool endpoints, bool junctions) {
    RepairOutcome o;
    const kor_test::DiagnosticsScope repair_debug_on([](tn::Diagnostics& d) { d.repair_debug = true; });
    testing::internal::CaptureStderr();
    o.applied = tn::apply_fixes(repair_grid(), fixes, nodes, &o.moved_count, endpoints, hash, junctions, &o.moved);
    o.line = testing::internal::GetCapturedStderr();
    EXPECT_EQ(tess_test::hash_differs_from_rebuilt(repair_grid(), nodes, hash), "");
    return o;
}

std::string line(size_t fixes, size_t applied, size_t junction, size_t face, size_t same, size_t outside, size_t sign,
                 size_t near, size_t jskip, size_t fskip) {
    char buf[300];
    std::snprintf(buf, sizeof buf,
                  "[repair] %zu fixes: %zu applied (%zu junction, %zu face); skipped: %zu same-label, %zu no outside "
                  "sample, %zu no sign change, %zu near a node, %zu junction, %zu face\n",
                  fixes, applied, junction, face, same, outside, sign, near, jskip, fskip);
    return buf;
}

TEST(Repair, EmptyListOnlyRefreshesTheHash) {
    tn::Nodes nodes = make_nodes({{5, 7, 7, {1}}, {14, 7, 7, {2}}});
    const tn::Nodes before = nodes;
    tn::NodeGrid hash;
    const RepairOutcome o = apply({}, nodes, hash, true, true);
    EXPECT_EQ(o.applied, 0u);
    EXPECT_EQ(o.line, line(0, 0, 0, 0, 0, 0, 0, 0, 0, 0));
    EXPECT_EQ(nodes.P, before.P);
    // A cleared valid flag rebuilds the whole hash although no node changed.
    hash.cells.clear();
    hash.valid = false;
    apply({}, nodes, hash, true, true);
}

TEST(Repair, SpanningEdgeAddsAnInterfaceNode) {
    tn::Nodes nodes = make_nodes({{9, 7, 7, {1}}, {14, 7, 7, {2}}});
    tn::NodeGrid hash;
    const RepairOutcome o = apply({edge(0, 1, 1, 2), edge(0, 1, 2, 2)}, nodes, hash, false, false);
    EXPECT_EQ(o.line, line(2, 1, 0, 0, 1, 0, 0, 0, 0, 0));
    ASSERT_EQ(nodes.lab.size(), 3u);
    EXPECT_EQ(nodes.lab[2], 1);
    EXPECT_EQ(nodes.typ[2], 1);
    EXPECT_EQ(nodes.part[4], 2);
    EXPECT_EQ(nodes.part[5], kRepairNoLabel);
    EXPECT_EQ(nodes.part3.size(), 3u);
    EXPECT_NEAR(nodes.P[6], 11.5f, 0.05f);
    EXPECT_EQ(o.moved_count, 0u);
    // The same edge again: the new node blocks the point (near a node).
    const RepairOutcome again = apply({edge(0, 1, 1, 2)}, nodes, hash, false, true);
    EXPECT_EQ(again.line, line(1, 0, 0, 0, 0, 0, 0, 1, 0, 0));
    EXPECT_EQ(nodes.lab.size(), 3u);
}

TEST(Repair, EndpointPromotionWithinThreeTenthsOfH) {
    const float h = h_at(11.5f, 7, 7);
    for (float frac : {0.29f, 0.31f}) {
        tn::Nodes nodes = make_nodes({{11.5f - frac * h, 7, 7, {1}}, {14, 7, 7, {2}}});
        tn::NodeGrid hash;
        const RepairOutcome o = apply({edge(0, 1, 1, 2)}, nodes, hash, true, false);
        EXPECT_EQ(o.applied, 1u) << frac;
        if (frac < 0.3f) {
            EXPECT_EQ(nodes.lab.size(), 2u);
            EXPECT_EQ(nodes.typ[0], 1);
            EXPECT_EQ(nodes.part[0], 2);
            EXPECT_NEAR(nodes.P[0], 11.5f, 0.05f);
            EXPECT_EQ(o.moved_count, 1u);
            EXPECT_EQ(o.moved, (std::vector<uint32_t>{0}));
        } else {
            EXPECT_EQ(nodes.lab.size(), 3u) << "a node is appended instead";
            EXPECT_EQ(nodes.typ[0], 0);
            EXPECT_TRUE(o.moved.empty());
        }
    }
}

TEST(Repair, TetFixNeedsThreeLabels) {
    tn::Nodes nodes = make_nodes({{9, 7, 7, {1}}, {10, 7, 7, {1, 2}}, {9, 8, 7, {2}}, {9, 7, 8, {2, 1}}});
    tn::NodeGrid hash;
    const RepairOutcome o = apply({nodes_fix(-1, {0, 1, 2, 3})}, nodes, hash, false, false);
    EXPECT_EQ(o.line, line(1, 0, 0, 0, 0, 0, 0, 0, 0, 0));  // dropped: counted nowhere
    EXPECT_EQ(nodes.lab.size(), 4u);
}

TEST(Repair, FaceFixAddsANodeOnTheInterface) {
    tn::Nodes nodes = make_nodes({{11, 6, 6, {1}}, {11, 8, 6, {1}}, {11, 7, 8, {1}}});
    tn::NodeGrid hash;
    const RepairOutcome o = apply({nodes_fix(-2, {0, 1, 2, -1}, 1, 2), nodes_fix(-2, {0, 1, 2, -1}, 2, 2)}, nodes, hash,
                            false, false);
    EXPECT_EQ(o.line, line(2, 1, 0, 1, 0, 0, 0, 0, 0, 1));
    ASSERT_EQ(nodes.lab.size(), 4u);
    EXPECT_EQ(nodes.lab[3], 1);
    EXPECT_EQ(nodes.part[6], 2);
    EXPECT_NEAR(nodes.P[9], 11.5f, 0.05f);
}

TEST(Repair, ExteriorEdgeAddsANodeOnTheOuterSurface) {
    // From inside slab 1 to beyond the grid's lower z face; an edge fix
    // whose two labels are 0 is an exterior-edge fix too.
    for (const int la : {1, 0}) {
        tn::Nodes nodes = make_nodes({{5, 7, 4, {1, 0}}, {5, 7, -4, {1, 0}}});
        tn::NodeGrid hash;
        const RepairOutcome o = apply({edge(0, 1, la, 0)}, nodes, hash, false, false);
        EXPECT_EQ(o.line, line(1, 1, 0, 0, 0, 0, 0, 0, 0, 0)) << la;
        ASSERT_EQ(nodes.lab.size(), 3u) << la;
        EXPECT_EQ(nodes.lab[2], 1);
        EXPECT_EQ(nodes.typ[2], 1);
        EXPECT_EQ(nodes.part[4], 0);
        EXPECT_NEAR(nodes.P[8], 1.5f, 0.1f);  // the face between voxel 1 (exterior) and voxel 2
    }
}

TEST(Repair, NodeAppendedInTheSameCallBlocksANearbyPoint) {
    // Two parallel spanning edges a fifth of a millimetre apart: the node
    // the first adds lies within 0.3 h of the second's interface point.
    ASSERT_GT(0.3f * h_at(11.5f, 7, 7), 0.25f);
    tn::Nodes nodes = make_nodes({{9, 7, 7, {1}}, {14, 7, 7, {2}}, {9, 7.2f, 7, {1}}, {14, 7.2f, 7, {2}}});
    tn::NodeGrid hash;
    const RepairOutcome o = apply({edge(0, 1, 1, 2), edge(2, 3, 1, 2)}, nodes, hash, false, false);
    EXPECT_EQ(o.line, line(2, 1, 0, 0, 0, 0, 0, 1, 0, 0));
    EXPECT_EQ(nodes.lab.size(), 5u);
}

TEST(Repair, JunctionPromotionOfAnExteriorInterfaceNode) {
    // Node 2 lies on the lower outer surface (own label 0, partner 1) by the
    // 1 | 2 interface; the spanning edge above it finds it near its
    // interface point and, with junction promotion on, moves it onto the
    // curve of labels 1, 2 and the exterior: its former partner becomes its
    // own label.
    const float h = h_at(11.5f, 7, 2.2f);
    ASSERT_GT(0.3f * h, 0.45f);
    tn::Nodes nodes = make_nodes({{9, 7, 2.2f, {1}}, {14, 7, 2.2f, {2}}, {11.55f, 7, 1.8f, {0, 1}}});
    tn::NodeGrid hash;
    const RepairOutcome o = apply({edge(0, 1, 1, 2)}, nodes, hash, false, true);
    EXPECT_EQ(o.line, line(1, 1, 0, 0, 0, 0, 0, 0, 0, 0));
    ASSERT_EQ(nodes.lab.size(), 3u);
    EXPECT_EQ(nodes.lab[2], 1);
    EXPECT_EQ(nodes.typ[2], 2);
    EXPECT_EQ(nodes.part[4], 2);
    EXPECT_EQ(nodes.part[5], 0);
    EXPECT_NEAR(nodes.P[6], 11.5f, 0.1f);
    EXPECT_EQ(o.moved, (std::vector<uint32_t>{2}));
}

// The cell key by its definition: floor(p / c) per axis in single
// precision, then the three wrapping 64-bit products xored.
int64_t cell_key(const float* p, float c) {
    const int64_t i = int64_t(std::floor(p[0] / c)), j = int64_t(std::floor(p[1] / c)), k = int64_t(std::floor(p[2] / c));
    return int64_t((uint64_t(i) * 73856093u) ^ (uint64_t(j) * 19349663u) ^ (uint64_t(k) * 83492791u));
}

TEST(Repair, SpanningEdgeWalkFromTheFirstToTheLastSample) {
    // Interface 1 | 2 at x = 11.5; samples every L / max(4, ceil(4 L)) mm.
    struct Case {
        const char* what;
        float ax, bx;
        size_t mover;  // the endpoint within 0.3 h of the interface point
    };
    const Case cases[] = {
        // 0.95 mm, 4 samples: the first (11.69) is already in label 2, so
        // the interface lies between node a and it; a moves within its cell.
        {"first sample outside", 11.45f, 12.4f, 0},
        // 6.6 mm, 27 samples: only the last, node b itself, lies in label 2.
        {"only the far endpoint outside", 5.0f, 11.6f, 1},
    };
    for (const Case& c : cases)
        for (const bool promote : {false, true}) {
            tn::Nodes nodes = make_nodes({{c.ax, 7, 7, {1}}, {c.bx, 7, 7, {2}}});
            const tn::Nodes before = nodes;
            tn::NodeGrid hash;
            const RepairOutcome o = apply({edge(0, 1, 1, 2)}, nodes, hash, promote, false);
            ASSERT_EQ(nodes.lab.size(), 2u) << c.what;
            if (!promote) {
                // The interface point lies by an interior endpoint: blocked.
                EXPECT_EQ(o.line, line(1, 0, 0, 0, 0, 0, 0, 1, 0, 0)) << c.what;
                EXPECT_EQ(nodes.P, before.P) << c.what;
                continue;
            }
            EXPECT_EQ(o.line, line(1, 1, 0, 0, 0, 0, 0, 0, 0, 0)) << c.what;
            EXPECT_EQ(o.moved, (std::vector<uint32_t>{uint32_t(c.mover)})) << c.what;
            const float* p = &nodes.P[3 * c.mover];
            EXPECT_NEAR(p[0], 11.5f, 0.05f) << c.what;
            EXPECT_EQ(nodes.typ[c.mover], 1) << c.what;
            EXPECT_EQ(nodes.part[2 * c.mover], c.mover == 0 ? 2 : 1) << c.what;
            if (c.mover == 0) EXPECT_EQ(cell_key(p, hash.cell), cell_key(&before.P[0], hash.cell));
        }
}

TEST(Repair, ExteriorEdgeSamplesItsInnerPoints) {
    // Edges inside label 1 (no exterior sample, so skipped): the
    // "[outdbg]" line lists one owner/runner-up/margin triple per inner
    // sample, max(4, ceil(4 L / vmin)) - 1 of them (1 mm voxels).
    struct Case {
        float dx, dy, dz;
        int inner;
    };
    const Case cases[] = {{0.5f, 0, 0, 3}, {1.0f, 0, 0, 3}, {1.1f, 0, 0, 4}, {3.0f, 0, 0, 11}, {0, 2, 2, 11},
                          {2, 2, 2, 13}};
    for (const Case& c : cases) {
        tn::Nodes nodes = make_nodes({{5, 5, 5, {1}}, {5 + c.dx, 5 + c.dy, 5 + c.dz, {1}}});
        tn::NodeGrid hash;
        const kor_test::DiagnosticsScope out_debug_on([](tn::Diagnostics& d) { d.out_debug = true; });
        const RepairOutcome o = apply({edge(0, 1, 1, 0)}, nodes, hash, false, false);
        const size_t colon = o.line.find(':');
        const size_t end = o.line.find('\n');
        ASSERT_NE(colon, std::string::npos) << o.line;
        ASSERT_EQ(o.line.rfind("[outdbg] edge 0(typ 0 lab 1 part 65535,65535 at 5.0 5.0 5.0)-1(", 0), 0u) << o.line;
        std::istringstream samples(o.line.substr(colon + 1, end - colon - 1));
        int n = 0;
        for (std::string s; samples >> s; ++n) EXPECT_EQ(s.substr(0, 2), "1/") << o.line;
        EXPECT_EQ(n, c.inner) << c.dx << ' ' << c.dy << ' ' << c.dz;
        EXPECT_NE(o.line.find(line(1, 0, 0, 0, 0, 1, 0, 0, 0, 0)), std::string::npos) << o.line;
    }
}

TEST(Repair, CellKeyCollisionIsNoNearNode) {
    // Cells (38, 16, 29) and (199, 966, 364) of side 0.3 mm share a key
    // (found offline). The face fix's interface point lies in the first;
    // node 3 sits far away in the second, in the same cell list, and must
    // not block it.
    ASSERT_EQ(0.3f * repair_grid().hmin, 0.3f);
    const float c = 0.3f;
    const float far[3] = {199.5f * c, 966.5f * c, 364.5f * c}, at[3] = {11.5f, 16.5f * c, 29.5f * c};
    ASSERT_EQ(cell_key(far, c), cell_key(at, c));
    tn::Nodes nodes = make_nodes({{11, at[1] - 1, at[2] - 1, {1}},
                                  {11, at[1] + 1, at[2] - 1, {1}},
                                  {11, at[1], at[2] + 2, {1}},
                                  {far[0], far[1], far[2], {1}}});
    tn::NodeGrid hash;
    const RepairOutcome o = apply({nodes_fix(-2, {0, 1, 2, -1}, 1, 2)}, nodes, hash, false, true);
    EXPECT_EQ(o.line, line(1, 1, 0, 1, 0, 0, 0, 0, 0, 0));
    ASSERT_EQ(nodes.lab.size(), 5u);
    EXPECT_EQ(cell_key(&nodes.P[12], c), cell_key(far, c)) << nodes.P[12] << ' ' << nodes.P[13] << ' ' << nodes.P[14];
    EXPECT_EQ(hash.cells.at(cell_key(far, c)), (std::vector<uint32_t>{3, 4}));
}

}  // namespace
