// Passes after rounds that moved nodes: moves in the kept tetrahedralization
// (equal to a fresh build in every repair round), a give-up turning the
// pass into a fresh build, the canonical flag, the local-moves check and
// the device switch at fresh builds and checks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "kit/support/kit_oracle.h"
#include "support/diagnostics_scope.h"
#include "support/kor_test_support.h"
#include "tess_fixture.h"
#include "tetra/kor_repair.h"

namespace {

using tess_test::PassResult;
using tess_test::Scene;

// The pass with KOR_TESS_TIMING set; its standard error.
std::string timed_pass(const Scene& s, const tn::Nodes& nodes, PassResult& r, bool full, int first_new,
                       const std::vector<uint32_t>* moved) {
    const kor_test::DiagnosticsScope tess_timing_on([](tn::Diagnostics& d) { d.tess_timing = true; });
    testing::internal::CaptureStderr();
    r.run(s.grid, nodes, full, first_new, moved);
    return testing::internal::GetCapturedStderr();
}

// The kit's fresh tetrahedralization of the nodes, as sorted tets.
std::vector<std::array<uint32_t, 4>> fresh_tets(const tn::Nodes& nodes) {
    const std::vector<double> xyz(nodes.P.begin(), nodes.P.begin() + 3 * long(nodes.lab.size()));
    return kor_test::finite_tet_set(kor_test::delaunay(xyz));
}

size_t count_in(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

std::shared_ptr<const Scene> slabs() {
    return tess_test::relaxed_synthetic(
        "slabs-small", 16, 12, 12,
        [](int i, int j, int k) { return (i > 1 && j > 1 && k > 1 && i < 14 && j < 10 && k < 10) ? 1 + (i > 7) : 0; },
        20);
}

// Nodes of the kept tetrahedralization on its hull, and some inside it.
void hull_and_inner(const tn::TetMesh& m, std::vector<uint32_t>& hull, std::vector<uint32_t>& inner) {
    std::vector<uint64_t> star;
    for (uint32_t v = 0; v < m.numVertices(); ++v) {
        m.VTfull(v, star);
        if (star.empty()) continue;
        const bool ghost = std::any_of(star.begin(), star.end(), [&](uint64_t t) { return m.isGhost(t); });
        (ghost ? hull : inner).push_back(v);
    }
}

// Nodes moved by a tenth of a millimetre along x.
tn::Nodes nudged(const tn::Nodes& nodes, const std::vector<uint32_t>& list) {
    tn::Nodes out = nodes;
    for (uint32_t v : list) out.P[3 * size_t(v)] += 0.1f;
    return out;
}

TEST(PassLocalMoves, GiveUpRebuildsAndSetsTheCanonicalFlag) {
    const auto s = slabs();
    const size_t n = s->nodes.lab.size();
    struct Case {
        const char* what;
        int inner_first;  // moved inner nodes before the hull node (-1: no hull node)
        const char* line;
        bool canonical;
    };
    const Case cases[] = {
        {"first move gives up", 0, "[tt] local moves 0 of 1 (rebuild)\n", true},
        {"two moves, then a give-up", 2, "[tt] local moves 2 of 3 (rebuild)\n", false},
        {"three moves", -1, "[tt] local moves 3 of 3\n", false},
    };
    for (const Case& c : cases) {
        PassResult r;
        r.run(s->grid, s->nodes, true, -1, nullptr);
        std::vector<uint32_t> hull, inner;
        hull_and_inner(*r.mesh, hull, inner);
        ASSERT_GE(inner.size(), 3u);
        ASSERT_FALSE(hull.empty());
        std::vector<uint32_t> list;
        if (c.inner_first < 0) {
            list = {inner[0], inner[inner.size() / 2], inner.back()};
        } else {
            list.assign(inner.begin(), inner.begin() + c.inner_first);
            list.push_back(hull[0]);
        }
        const tn::Nodes nodes = nudged(s->nodes, list);
        const std::string err = timed_pass(*s, nodes, r, false, int(n), &list);
        EXPECT_EQ(count_in(err, "[tt] local moves "), 1u) << c.what << "\n" << err;
        EXPECT_NE(err.find(c.line), std::string::npos) << c.what << "\n" << err;
        EXPECT_EQ(r.stats.canonical, c.canonical) << c.what;
        EXPECT_TRUE(tess_test::finite_tets(*r.mesh) == fresh_tets(nodes)) << c.what;
    }
}

TEST(PassLocalMoves, MovedNodeBeyondTheKeptVerticesRebuilds) {
    const auto s = slabs();
    const size_t n = s->nodes.lab.size(), base = n - 5;
    PassResult r;
    r.run(s->grid, tess_test::first_nodes(s->nodes, base), true, -1, nullptr);
    const std::vector<uint32_t> list{uint32_t(n - 1)};  // a node the kept tetrahedralization does not have yet
    const std::string err = timed_pass(*s, s->nodes, r, false, int(base), &list);
    EXPECT_NE(err.find("[tt] local moves 0 of 1 (rebuild)\n"), std::string::npos) << err;
    EXPECT_FALSE(r.stats.canonical);  // the pass had new nodes
    EXPECT_TRUE(tess_test::finite_tets(*r.mesh) == fresh_tets(s->nodes));
}

// KOR_LOCAL_MOVES_CHECK, and the device switch: -2 never asks for the
// device Delaunay, -1 asks at every fresh build and every check (the build
// without a device path refuses and the kit builds).
TEST(PassLocalMoves, CheckLineAndTheDeviceSwitch) {
    const auto s = slabs();
    const size_t n = s->nodes.lab.size();
    const kor_test::DiagnosticsScope local_moves_check_on([](tn::Diagnostics& d) { d.local_moves_check = true; });
    const kor_test::DiagnosticsScope gdel_check_on([](tn::Diagnostics& d) { d.gdel_check = true; });
    for (int device : {-2, -1}) {
        tn::set_gpu_delaunay(device);
        PassResult r;
        const std::string first = timed_pass(*s, s->nodes, r, true, -1, nullptr);
        std::vector<uint32_t> hull, inner;
        hull_and_inner(*r.mesh, hull, inner);
        const std::vector<uint32_t> list{inner[1], inner[2]};
        const tn::Nodes nodes = nudged(s->nodes, list);
        const std::string second = timed_pass(*s, nodes, r, false, int(n), &list);
        const std::string third = timed_pass(*s, nodes, r, false, int(n), nullptr);  // nothing to do
        // A try of the device Delaunay shows as its check line, or as why it is unavailable.
        const size_t tries = device == -1 ? 1 : 0;
        auto tried = [&](const std::string& err) {
            return count_in(err, "[gdel] device Delaunay unavailable (") + count_in(err, "[gdel] check: ");
        };
        EXPECT_EQ(tried(first), tries) << first;
        EXPECT_EQ(tried(second), tries) << second;
        EXPECT_EQ(count_in(third, "[gdel]"), 0u) << third;
        const size_t tets = fresh_tets(nodes).size();
        EXPECT_NE(second.find("[lmcheck] 2 local moves: live " + std::to_string(tets) + " tets, fresh " +
                              std::to_string(tets) + "; only live 0, only fresh 0\n"),
                  std::string::npos)
            << second;
        EXPECT_EQ(count_in(third, "[lmcheck]"), 0u);
        EXPECT_FALSE(r.stats.canonical);  // kept from the pass with the moves
    }
    tn::set_gpu_delaunay(-2);
}

// Repair rounds as the driver runs them by default (edge fixes, else face
// fixes, junction promotion on; then a pass with the moved and new nodes): in every round the kept tetrahedralization
// equals a fresh build of the same nodes, and no move gives up.
class Rounds : public ::testing::TestWithParam<const char*> {};

TEST_P(Rounds, KeptTetrahedralizationEqualsAFreshBuild) {
    const auto s = std::string(GetParam()) == "aal" ? tess_test::aal_crop() : tess_test::jhu_crop();
    KOR_SKIP_UNLESS(s, "sample volume not on this machine");
    // With and without the corner fix: it mends the aal crop in two rounds,
    // without it the rounds go on to a third.
    for (const bool corner_fix : {false, true}) {
        tn::Nodes nodes = s->nodes;
        PassResult r;
        r.run(s->grid, nodes, true, -1, nullptr);
        tn::NodeGrid hash;
        std::vector<uint32_t> moved;
        size_t rounds = 0, moves = 0;
        for (int k = 1; k <= 6 && !(r.edge_fixes.empty() && r.face_fixes.empty()); ++k) {
            const size_t before = nodes.lab.size();
            uint64_t moved_count = 0;
            uint64_t applied = 0;
            auto apply = [&](const std::vector<tn::Fix>& fixes) {
                return tn::apply_fixes(s->grid, fixes, nodes, &moved_count, false, hash, true, &moved, corner_fix);
            };
            if (!r.edge_fixes.empty()) applied = apply(r.edge_fixes);
            if (applied == 0 && !r.face_fixes.empty()) applied = apply(r.face_fixes);
            if (applied == 0) break;
            const std::string err = timed_pass(*s, nodes, r, false, int(before), &moved);
            if (!moved.empty())
                EXPECT_NE(err.find("[tt] local moves " + std::to_string(moved.size()) + " of " +
                                   std::to_string(moved.size()) + "\n"),
                          std::string::npos)
                    << err;
            ASSERT_TRUE(tess_test::finite_tets(*r.mesh) == fresh_tets(nodes)) << "round " << k << ", " << corner_fix;
            ++rounds;
            moves += moved.size();
            moved.clear();
        }
        EXPECT_GE(rounds, corner_fix ? 2u : 3u) << corner_fix;
        EXPECT_GT(moves, 0u) << corner_fix;
    }
}

INSTANTIATE_TEST_SUITE_P(Atlases, Rounds, ::testing::Values("aal", "jhu"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
