// The repair's corner fix at a point where four labels meet: a cube of
// 20 mm, labels 1 | 2 below z = 9.5 (split at x = 9.5) and 3 | 4 above it
// (split at y = 9.5), so the four meet at (9.5, 9.5, 9.5). A face beside
// that point whose nodes lie on the junction curves around it is skipped by
// the face rules (its interface point falls by its own junction nodes); the
// corner fix puts a node of all four labels on the point instead.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <set>
#include <sstream>
#include <string>

#include "kernels/tetra_host.h"
#include "support/diagnostics_scope.h"
#include "support/kor_test_support.h"
#include "tess_fixture.h"
#include "tetra/kor_repair.h"
#include "tetra/kor_tess_settings.h"

namespace {

constexpr uint16_t kCornerNoLabel = 0xFFFF;
constexpr float kCorner = 9.5f;

int quarters(int i, int j, int k) {
    if (k < 10) return i < 10 ? 1 : 2;
    return j < 10 ? 3 : 4;
}

const tn::Grid& grid() {
    static const auto s = tess_test::synthetic_scene(20, 20, 20, quarters);
    return s->grid;
}

float h_corner() {
    const tn::Grid& g = grid();
    return tn::tetra_host::kor_h_at(g.dims, g.hvox.data(), kCorner, kCorner, kCorner);
}

struct CornerNode {
    float x, y, z;
    std::vector<int> set;
};

tn::Nodes corner_nodes(const std::vector<CornerNode>& specs) {
    tn::Nodes n;
    for (const CornerNode& s : specs) {
        n.P.insert(n.P.end(), {s.x, s.y, s.z});
        n.lab.push_back(uint16_t(s.set[0]));
        n.typ.push_back(uint8_t(s.set.size() - 1));
        n.part.push_back(s.set.size() > 1 ? uint16_t(s.set[1]) : kCornerNoLabel);
        n.part.push_back(s.set.size() > 2 ? uint16_t(s.set[2]) : kCornerNoLabel);
        n.part3.push_back(s.set.size() > 3 ? uint16_t(s.set[3]) : kCornerNoLabel);
    }
    return n;
}

std::set<int> label_set(const tn::Nodes& n, size_t i) {
    int32_t s[4];
    const int k = tn::node_label_set(n, i, s);
    return {s, s + k};
}

// The face between labels 1 and 3 whose three nodes sit on the junction
// curves 1-2-3 (x = 9.5, y < 9.5), 1-3-4 (y = 9.5, x < 9.5) and 1-2-4
// (x = 9.5, y > 9.5), at the given distances from the corner (units of h).
tn::Nodes face_nodes(const float at[3]) {
    const float h = h_corner();
    return corner_nodes({{kCorner, kCorner - at[0] * h, kCorner, {1, 2, 3}},
                       {kCorner - at[1] * h, kCorner, kCorner, {1, 3, 4}},
                       {kCorner, kCorner + at[2] * h, kCorner, {1, 2, 4}}});
}

tn::Fix face_fix() {
    tn::Fix f;
    f.a = 0;
    f.b = -2;
    f.la = 1;
    f.lb = 3;
    f.v = {0, 1, 2, -1};
    return f;
}

struct Outcome {
    uint64_t applied = 0;
    std::string err;  // the "[repair]" and "[corner]" lines
    std::vector<uint32_t> moved;
};

Outcome apply(tn::Nodes& nodes, tn::NodeGrid& hash, bool corner_fix = true) {
    Outcome o;
    const kor_test::DiagnosticsScope repair_debug_on([](tn::Diagnostics& d) { d.repair_debug = true; });
    testing::internal::CaptureStderr();
    uint64_t moved_count = 0;
    o.applied = tn::apply_fixes(grid(), {face_fix()}, nodes, &moved_count, false, hash, true, &o.moved, corner_fix);
    o.err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(moved_count, o.moved.size());
    EXPECT_EQ(tess_test::hash_differs_from_rebuilt(grid(), nodes, hash), "");
    return o;
}

float distance_to_corner(const tn::Nodes& n, size_t i) {
    const float d[3] = {n.P[3 * i] - kCorner, n.P[3 * i + 1] - kCorner, n.P[3 * i + 2] - kCorner};
    return std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
}

const char* kSkippedFace =
    "[repair] 1 fixes: 0 applied (0 junction, 0 face); skipped: 0 same-label, 0 no outside sample, 0 no sign "
    "change, 0 near a node, 0 junction, 1 face\n";
const char* kBlockedCorner =
    "[corner] 1 tried: 0 added, 0 moved; 0 no corner point, 0 not dominant, 0 at its corner node, 1 blocked\n";
const char* kAppliedByCorner =
    "[repair] 1 fixes: 1 applied (0 junction, 0 face); skipped: 0 same-label, 0 no outside sample, 0 no sign "
    "change, 0 near a node, 0 junction, 0 face\n";

TEST(CornerFix, FaceBesideAFourLabelPoint) {
    ASSERT_GT(h_corner(), 1.0f);
    // At 0.4 h from the corner the face's centre lies within 0.3 h of its
    // junction nodes (2/3 of 0.4 h), which junction promotion does not
    // move: the face rules skip the face. The corner point itself is 0.4 h
    // from every node.
    const float spread[3] = {0.4f, 0.4f, 0.4f}, one_near[3] = {0.2f, 0.4f, 0.4f};
    enum class Want { skipped, added, moved, blocked };
    struct Case {
        const char* what;
        const float* at;
        bool corner_fix;
        int fifth_label;   // node 0 carries this label instead of 3 (0: no change)
        bool short_part3;  // part3 holds no entry for the nodes
        Want want;
    };
    const Case cases[] = {
        {"switched off", spread, false, 0, false, Want::skipped},
        {"no node within 0.3 h", spread, true, 0, false, Want::added},
        {"a junction node within 0.3 h", one_near, true, 0, false, Want::moved},
        {"the nearest node has a label outside the four", one_near, true, 5, false, Want::blocked},
        {"no fourth label to store", spread, true, 0, true, Want::skipped},
    };
    const std::string corner_line = "[corner] 1 tried: ";
    for (const Case& c : cases) {
        tn::Nodes nodes = face_nodes(c.at);
        if (c.fifth_label != 0) nodes.part[1] = uint16_t(c.fifth_label);
        if (c.short_part3) nodes.part3.clear();
        const tn::Nodes before = nodes;
        tn::NodeGrid hash;
        const Outcome o = apply(nodes, hash, c.corner_fix);
        switch (c.want) {
            case Want::skipped:
            case Want::blocked:
                EXPECT_EQ(o.applied, 0u) << c.what;
                EXPECT_EQ(nodes.P, before.P) << c.what;
                EXPECT_EQ(nodes.typ, before.typ) << c.what;
                EXPECT_EQ(o.err, std::string(kSkippedFace) + (c.want == Want::blocked ? kBlockedCorner : ""))
                    << c.what;
                break;
            case Want::added:
                EXPECT_EQ(o.applied, 1u) << c.what;
                EXPECT_EQ(o.err, std::string(kAppliedByCorner) + corner_line +
                                     "1 added, 0 moved; 0 no corner point, 0 not dominant, 0 at its corner node, "
                                     "0 blocked\n")
                    << c.what;
                ASSERT_EQ(nodes.lab.size(), 4u) << c.what;
                EXPECT_EQ(nodes.typ[3], 3) << c.what;
                EXPECT_EQ(label_set(nodes, 3), (std::set<int>{1, 2, 3, 4})) << c.what;
                EXPECT_LT(distance_to_corner(nodes, 3), 0.25f) << c.what;
                EXPECT_TRUE(std::equal(before.P.begin(), before.P.end(), nodes.P.begin())) << c.what;
                EXPECT_TRUE(o.moved.empty()) << c.what;
                break;
            case Want::moved:
                EXPECT_EQ(o.applied, 1u) << c.what;
                EXPECT_EQ(o.err, std::string(kAppliedByCorner) + corner_line +
                                     "0 added, 1 moved; 0 no corner point, 0 not dominant, 0 at its corner node, "
                                     "0 blocked\n")
                    << c.what;
                ASSERT_EQ(nodes.lab.size(), 3u) << c.what;
                EXPECT_EQ(o.moved, (std::vector<uint32_t>{0})) << c.what;
                EXPECT_EQ(nodes.typ[0], 3) << c.what;
                EXPECT_EQ(label_set(nodes, 0), (std::set<int>{1, 2, 3, 4})) << c.what;
                EXPECT_LT(distance_to_corner(nodes, 0), 0.25f) << c.what;
                break;
        }
    }
}

// Four labels meeting at a tilted corner inside an exterior rim: 1 | 2
// below z = 11.5, split by the oblique plane i + j / 2 = 14, and 3 | 4 above
// it, split at y = 10.5.
int tilted_quarters(int i, int j, int k) {
    if (k < 3 || i < 2 || j < 2 || i >= 22 || j >= 22 || k >= 22) return 0;
    if (k < 12) return i + j / 2 < 14 ? 1 : 2;
    return j < 11 ? 3 : 4;
}

// Bad faces and spanning tets of a tessellation, counted by numpy from the
// tets, their labels and the nodes' label sets: a face between two
// different labels (a face of one kept tet faces the exterior, label 0)
// conforms when its three nodes are not interior and carry both labels; a
// tet spans when its four nodes share no label.
struct Counts {
    uint64_t bad = 0, spanning = 0, tested = 0;
};

const char* kCounter = R"PY(
import sys, numpy as np
sets = np.fromfile(sys.argv[1], np.int32).reshape(-1, 4)
tets = np.fromfile(sys.argv[2], np.int32).reshape(-1, 5)
T, L = tets[:, :4], tets[:, 4]
S = [set(int(x) for x in row if x >= 0) for row in sets]
owner = {}
for t in range(len(T)):
    for f in range(4):
        owner.setdefault(tuple(sorted(int(T[t, c]) for c in range(4) if c != f)), []).append(t)
bad = tested = 0
for face, ts in owner.items():
    assert len(ts) <= 2
    a = int(L[ts[0]]); b = int(L[ts[1]]) if len(ts) == 2 else 0
    if a == b:
        continue
    tested += 1
    bad += not all(len(S[n]) > 1 and a in S[n] and b in S[n] for n in face)
span = sum(1 for t in T if not set.intersection(*(S[int(n)] for n in t)))
print(bad, span, tested)
)PY";

Counts numpy_counts(const tn::Nodes& nodes, const tn::TetOut& out) {
    kor_test::ScratchDir dir;
    std::vector<int32_t> sets(4 * nodes.lab.size(), -1), tets;
    for (size_t i = 0; i < nodes.lab.size(); ++i) {
        int32_t s[4];
        const int k = tn::node_label_set(nodes, i, s);
        std::copy(s, s + k, &sets[4 * i]);
    }
    for (size_t t = 0; t < out.labels.size(); ++t) {
        tets.insert(tets.end(), &out.tets[4 * t], &out.tets[4 * t + 4]);
        tets.push_back(out.labels[t]);
    }
    auto bytes = [](const std::vector<int32_t>& v) {
        return std::string(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(int32_t));
    };
    kor_test::write_file(dir / "sets.i32", bytes(sets));
    kor_test::write_file(dir / "tets.i32", bytes(tets));
    const kor_test::RunResult r =
        kor_test::run_python(kCounter, {(dir / "sets.i32").string(), (dir / "tets.i32").string()});
    Counts c;
    std::istringstream in(r.out);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(in >> c.bad >> c.spanning >> c.tested) << r.out << r.err;
    return c;
}

// The repair (six rounds, no later stages) with the corner fix switched as
// given; the numpy counts of the result must equal the "[tess]" figures.
Counts repaired(const tess_test::Scene& s, bool corner_fix) {
    tn::TessSettings settings;
    settings.corner_fix = corner_fix;
    tn::Nodes nodes = s.nodes;
    tn::TetOut out;
    tn::TetStats stats;
    tn::tessellate(s.grid, nodes, false, 6, out, stats, 0, false, 0.0, false, nullptr, settings);
    const Counts c = numpy_counts(nodes, out);
    EXPECT_EQ(c.bad, stats.bad_faces) << corner_fix;
    EXPECT_EQ(c.spanning, stats.spanning) << corner_fix;
    EXPECT_GT(c.tested, 100u) << corner_fix;
    return c;
}

TEST(CornerFix, MendsTheFacesAroundARelaxedCorner) {
    const auto s = tess_test::relaxed_synthetic("tilted-quarters", 24, 24, 24, tilted_quarters, 30);
    const Counts off = repaired(*s, false), on = repaired(*s, true);
    // The face and tet fixes leave faces around the corner unmended; the
    // corner fix mends some of them.
    EXPECT_GT(off.bad + off.spanning, 0u);
    EXPECT_LE(on.bad, off.bad);
    EXPECT_LE(on.spanning, off.spanning);
    EXPECT_LT(on.bad + on.spanning, off.bad + off.spanning);
}

TEST(CornerFix, JhuCropConformsBetter) {
    const auto s = tess_test::jhu_checked_crop();
    if (!s) KOR_SKIP_MISSING("atlas not on this machine");
    const Counts off = repaired(*s, false), on = repaired(*s, true);
    EXPECT_LE(on.bad, off.bad);
    EXPECT_LE(on.spanning, off.spanning);
    EXPECT_LT(on.bad + on.spanning, off.bad + off.spanning);
}

}  // namespace
