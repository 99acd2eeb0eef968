// Passes after the first: new nodes inserted into the kept tetrahedralization
// (against a fresh build and CGAL), the canonical flag, the edge cache, the
// stage lines, the debug dump and the refusal of non-finite nodes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <random>
#include <set>

#include "support/diagnostics_scope.h"
#include "support/kor_regex.h"
#include "support/kor_test_support.h"
#include "tess_fixture.h"
#include "tess_reference.h"
#include "tetra/detail/tess_stages.h"
#include "tetra/kor_quality.h"

namespace {

using tess_test::first_nodes;
using tess_test::PassResult;
using tess_test::Quad;
using tess_test::Scene;

// Any string other than "aal" gives the jhu crop. The comparison goes through std::string because
// == on two const char* would compare addresses. The result can be null when the sample volume is
// absent, so each caller hands it to KOR_SKIP_UNLESS before using it.
std::shared_ptr<const Scene> crop(const char* which) {
    return std::string(which) == "aal" ? tess_test::aal_crop() : tess_test::jhu_crop();
}

// One more pass on the kept state of r.

std::map<Quad, int32_t> labelled(const tn::TetOut& out) {
    // The key is the sorted node quadruple, so two passes compare equal when they keep the same
    // tets with the same labels, whatever the order of the tets or of the corners within a tet.
    std::map<Quad, int32_t> m;
    for (size_t k = 0; k < out.labels.size(); ++k)
        m[tess_test::sorted({uint32_t(out.tets[4 * k]), uint32_t(out.tets[4 * k + 1]), uint32_t(out.tets[4 * k + 2]),
                             uint32_t(out.tets[4 * k + 3])})] = out.labels[k];
    return m;
}

// The fixture holds no state; the parameter is the name that crop() turns into a scene, so each
// TEST_P below runs once per sample volume.
class Repeat : public ::testing::TestWithParam<const char*> {};

TEST_P(Repeat, InsertionGivesTheFreshTets) {
    const auto s = crop(GetParam());
    KOR_SKIP_UNLESS(s, "sample volume not on this machine");
    // Integer division: 10000 nodes give base 9800 and 200 inserted nodes. Below 50 nodes base
    // would equal n and the second pass would insert nothing.
    const size_t n = s->nodes.lab.size(), base = n - n / 50;  // 2 % more nodes in the second pass
    PassResult r;
    r.run(s->grid, first_nodes(s->nodes, base), true, -1);
    EXPECT_TRUE(r.stats.canonical);
    // The same PassResult is used again because it carries the kept mesh from the first pass. The
    // last argument is the number of nodes that mesh already has, so nodes base to n - 1 are the
    // new ones.
    r.run(s->grid, s->nodes, false, int(base));
    EXPECT_FALSE(r.stats.canonical);
    EXPECT_EQ(r.mesh->numVertices(), n);

    const PassResult fresh = tess_test::fresh_pass(*s, false);
    const std::vector<Quad> inserted = tess_test::finite_tets(*r.mesh);
    EXPECT_TRUE(inserted == tess_test::finite_tets(*fresh.mesh));
    std::vector<Quad> cgal;
    // CGAL gives its cells in its own order. Sorting the corners of each cell and then the list
    // brings them to the form of finite_tets, which the plain vector comparison needs.
    for (const Quad& q : tess_test::cgal_delaunay(s->nodes.P).cells) cgal.push_back(tess_test::sorted(q));
    std::sort(cgal.begin(), cgal.end());
    EXPECT_TRUE(inserted == cgal);
    // The count matches CGAL's finite cells, so the ghost tets stored in the mesh must not be
    // included in it.
    EXPECT_EQ(r.stats.delaunay_tets, cgal.size());
    // Equal Delaunay tets are not enough: the labels and the peeling after them must also come out
    // the same, and they are compared as maps because the output order may differ.
    EXPECT_TRUE(labelled(r.out) == labelled(fresh.out));
    EXPECT_EQ(r.stats.peeled_tets, fresh.stats.peeled_tets);
    EXPECT_EQ(r.stats.bad_faces, fresh.stats.bad_faces);
    EXPECT_EQ(r.stats.spanning, fresh.stats.spanning);
    std::printf("[ compared ] %s: %zu + %zu nodes, %zu tets\n", GetParam(), base, n - base, cgal.size());

    // Nothing new: the kept tets and the flag of the last pass stay.
    r.run(s->grid, s->nodes, false, int(n));
    // The flag tells how the tets were reached, not whether they are right: it stays false here
    // although the tets were just shown to equal the fresh ones.
    EXPECT_FALSE(r.stats.canonical);
    // A fresh build with no new nodes is canonical.
    r.run(s->grid, s->nodes, true, int(n));
    EXPECT_TRUE(r.stats.canonical);
    // Three nodes inserted into the kept tets clear it.
    PassResult three;
    // A separate result is used so that this split (n - 3, then 3) starts from its own mesh. It
    // must end in the same tets as the 2 % split above.
    three.run(s->grid, first_nodes(s->nodes, n - 3), true, -1);
    three.run(s->grid, s->nodes, false, int(n - 3));
    EXPECT_FALSE(three.stats.canonical);
    EXPECT_TRUE(tess_test::finite_tets(*three.mesh) == inserted);
}

TEST_P(Repeat, EdgeCacheReusesWhatDidNotMove) {
    const auto s = crop(GetParam());
    KOR_SKIP_UNLESS(s, "sample volume not on this machine");
    const size_t n = s->nodes.lab.size();
    PassResult r;
    // The timing lines are written only while this switch is on, so the scope object has to live
    // through all three captured passes of the test.
    const kor_test::DiagnosticsScope tess_timing_on([](tn::Diagnostics& d) { d.tess_timing = true; });
    testing::internal::CaptureStderr();
    r.run(s->grid, s->nodes, true, -1);
    const std::string first = testing::internal::GetCapturedStderr();
    // A copy of what the next run overwrites. The mesh stays null and the output and stats stay
    // empty, since only the fix lists and the spanning tets are compared afterwards.
    const PassResult before{tn::TetOut{}, {}, nullptr, r.face_fixes, r.edge_fixes, r.span_tets, r.cache};
    const size_t edges = r.cache.keys.size();
    testing::internal::CaptureStderr();
    r.run(s->grid, s->nodes, false, int(n));
    const std::string second = testing::internal::GetCapturedStderr();

    // The first pass starts with an empty cache, so nothing can be reused; the second sees the
    // same nodes and must reuse every edge. With 500 edges the lines read "0 of 500" and "500 of
    // 500".
    EXPECT_NE(first.find("[tt] edge cache 0 of " + std::to_string(edges) + " reused\n"), std::string::npos) << first;
    EXPECT_NE(second.find("[tt] edge cache " + std::to_string(edges) + " of " + std::to_string(edges) + " reused\n"),
              std::string::npos)
        << second;
    // Reused results must give the same lists as tested ones, or a cached edge would lose or
    // repeat its fix.
    EXPECT_TRUE(r.face_fixes == before.face_fixes);
    EXPECT_TRUE(r.edge_fixes == before.edge_fixes);
    EXPECT_EQ(r.span_tets, before.span_tets);
    // Every stage line, in order, the cache line between "dirty" and "edges-out".
    const std::string lines(
        "\\[tt\\] delaunay +\\d+ ms\n\\[tt\\] label +\\d+ ms\n\\[tt\\] sculpt +\\d+ ms\n\\[tt\\] faces +\\d+ ms\n"
        "\\[tt\\] uniq-edges +\\d+ ms\n\\[tt\\] dirty +\\d+ ms\n\\[tt\\] edge cache \\d+ of \\d+ reused\n"
        "\\[tt\\] edges-out +\\d+ ms\n\\[tt\\] gather +\\d+ ms\n\\[tt\\] deviation +\\d+ ms\n");
    // The pattern runs from one line straight into the next, so an extra, missing or swapped line
    // between "delaunay" and "deviation" makes the search fail.
    EXPECT_TRUE(kor_test::re_search(second, lines)) << second;

    // One node moved in the last bit of one coordinate: exactly its edges
    // are tested again; the node is moved in its star, no rebuild.
    const std::vector<tn::Edge> old_keys = r.cache.keys;
    tn::Nodes moved = s->nodes;
    // Taking an end of an edge in the middle of the list guarantees that the node has at least one
    // edge to be tested again.
    const uint32_t v = r.cache.keys[edges / 2][0];
    // nextafter gives the neighbouring float, the smallest change there is. It fails any cache
    // check that compares positions with a tolerance instead of exactly.
    moved.P[3 * v + 1] = std::nextafter(moved.P[3 * v + 1], 1e30f);
    // This has to come before the run, which replaces the cached positions with the moved ones;
    // afterwards every node would count as clean.
    const std::vector<uint8_t> clean = tn::tess::clean_nodes(r.cache, moved);
    EXPECT_EQ(size_t(std::count(clean.begin(), clean.end(), 0)), 1u);
    EXPECT_EQ(clean[v], 0);
    const std::vector<uint32_t> list{v};
    testing::internal::CaptureStderr();
    r.run(s->grid, moved, false, int(n), &list);
    const std::string third = testing::internal::GetCapturedStderr();
    size_t expect_reused = 0;
    // An edge counts as reused when neither end is the moved node and it was already cached. The
    // second condition matters because the move may change the tets around v and so create edges
    // between its neighbours. The binary search relies on the cache keeping its keys sorted.
    for (const tn::Edge& e : r.cache.keys)
        if (e[0] != v && e[1] != v && std::binary_search(old_keys.begin(), old_keys.end(), e)) ++expect_reused;
    EXPECT_NE(third.find("[tt] local moves 1 of 1\n"), std::string::npos) << third;
    EXPECT_NE(third.find("[tt] edge cache " + std::to_string(expect_reused) + " of " +
                         std::to_string(r.cache.keys.size()) + " reused\n"),
              std::string::npos)
        << third;
    // Keeps the comparison above from holding trivially: at least one edge must have been tested
    // again.
    EXPECT_LT(expect_reused, r.cache.keys.size());
    EXPECT_FALSE(r.stats.canonical);
    EXPECT_EQ(r.cache.pos, moved.P);
}

// A kept tet's peeling verdict stands only while its nodes keep their
// positions, types and labels: a kept sliver on the hull whose nodes are
// given the exterior as a partner label (not moved) is judged again, and the
// pass equals a fresh one on the changed nodes.
TEST_P(Repeat, PeelingVerdictsFollowTheNodesLabels) {
    const auto s = crop(GetParam());
    KOR_SKIP_UNLESS(s, "sample volume not on this machine");
    const size_t n = s->nodes.lab.size();
    PassResult r;
    r.run(s->grid, s->nodes, true, -1);
    const std::map<Quad, int32_t> before = labelled(r.out);
    // One verdict per tet of the mesh array, ghosts included, so an index found in peel_verdict is
    // also valid for tet_node.
    ASSERT_EQ(r.cache.peel_verdict.size(), r.mesh->numTets());
    // a tested, kept tet that is flat enough for the exterior rule
    int64_t pick = -1;
    for (uint64_t t = 0; t < r.mesh->numTets() && pick < 0; ++t) {
        if (r.cache.peel_verdict[t] != 0) continue;
        const uint32_t* q = &r.mesh->tet_node[4 * t];
        // tet_quality takes four pointers to double triples, so the float positions are widened
        // into a local array first.
        double p[4][3];
        for (int k = 0; k < 4; ++k)
            for (int a = 0; a < 3; ++a) p[k][a] = s->nodes.P[3 * size_t(q[k]) + size_t(a)];
        const double* c[4] = {p[0], p[1], p[2], p[3]};
        double dihedral, quality, volume;
        tn::tet_quality(c, dihedral, quality, volume);
        if (quality < 0.2) pick = int64_t(t);
    }
    ASSERT_GE(pick, 0) << "no kept flat tet on the hull";
    tn::Nodes changed = s->nodes;
    for (int k = 0; k < 4; ++k) {
        const size_t v = r.mesh->tet_node[4 * size_t(pick) + size_t(k)];
        if (changed.typ[v] == 0) changed.typ[v] = 1;  // an interior node becomes an interface node
        // Each node has two partner slots, and 2 * v is the first. Positions are left as they are,
        // so a pass that looked only for moved nodes would find nothing to judge again.
        changed.part[2 * v] = 0;  // the exterior beside its own label
    }
    r.run(s->grid, changed, false, int(n));
    PassResult fresh;
    fresh.run(s->grid, changed, true, -1);
    // Without this guard the test could pass on stale verdicts, because the changed labels might
    // not have affected the result at all.
    EXPECT_TRUE(labelled(fresh.out) != before) << "the changed labels must change the pass";
    EXPECT_TRUE(labelled(r.out) == labelled(fresh.out));
    EXPECT_EQ(r.stats.peeled_tets, fresh.stats.peeled_tets);
    EXPECT_EQ(r.stats.bad_faces, fresh.stats.bad_faces);
    EXPECT_EQ(r.stats.spanning, fresh.stats.spanning);
    EXPECT_EQ(r.cache.roles.size(), n);
}

INSTANTIATE_TEST_SUITE_P(Atlases, Repeat, ::testing::Values("aal", "jhu"),
                         [](const auto& info) { return std::string(info.param); });

// Tets recorded by the debug dump: kept tets that are spanning or have a
// face towards another label or the exterior that does not conform.
size_t failing_tets(const Scene& s, const tn::TetMesh& mesh, const std::vector<int32_t>& mesh_labels) {
    size_t count = 0;
    for (uint64_t t = 0; t < mesh.numTets(); ++t) {
        const int32_t L = mesh_labels[t];
        // Skips ghosts (-1) and dropped tets (0); only kept tets can be recorded as failing.
        if (L <= 0) continue;
        const uint32_t* q = &mesh.tet_node[4 * t];
        // Starts with the label set of corner 0 and removes whatever another corner lacks. Sets
        // {1,2}, {1}, {1,2} and {2} leave nothing, so that tet is spanning.
        std::vector<int32_t> common = tess_test::ref_label_set(s.nodes, q[0]);
        for (int k = 1; k < 4; ++k) {
            const auto set = tess_test::ref_label_set(s.nodes, q[k]);
            common.erase(std::remove_if(common.begin(), common.end(),
                                        [&](int32_t l) { return std::find(set.begin(), set.end(), l) == set.end(); }),
                         common.end());
        }
        bool fails = common.empty();
        for (int f = 0; f < 4 && !fails; ++f) {
            // The neighbour entry names a corner, which corner_tet turns into its tet. The max
            // folds a ghost's -1 into 0, so the hull and a dropped tet both count as the exterior.
            const int32_t m = std::max(0, mesh_labels[tn::corner_tet(mesh.tet_neigh[4 * t + f])]);
            if (m == L) continue;
            // Face f lies opposite corner f, so its nodes are the other three. Each must be an
            // interface node or higher (typ not 0) and carry both L and m.
            for (int k = 0; k < 4; ++k) {
                if (k == f) continue;
                const auto set = tess_test::ref_label_set(s.nodes, q[k]);
                if (s.nodes.typ[q[k]] == 0 || std::find(set.begin(), set.end(), L) == set.end() ||
                    std::find(set.begin(), set.end(), m) == set.end())
                    fails = true;
            }
        }
        // Adds at most one per tet, however many faces fail, and a spanning tet skips the face
        // test. The dump is expected to hold one record per tet in the same way.
        count += fails;
    }
    return count;
}

TEST(DebugDump, ReadsAsFloat32RecordsOfSeven) {
    const auto s = crop("jhu");
    KOR_SKIP_UNLESS(s, "sample volume not on this machine");
    kor_test::ScratchDir dir;
    const std::string path = (dir / "fail.bin").string();
    const kor_test::DiagnosticsScope tess_debug_on([&](tn::Diagnostics& d) { d.tess_debug = path; });
    const kor_test::DiagnosticsScope tess_verbose_on([](tn::Diagnostics& d) { d.tess_verbose = true; });
    testing::internal::CaptureStderr();
    const PassResult r = tess_test::fresh_pass(*s, false);
    const std::string err = testing::internal::GetCapturedStderr();
    // The labels of the mesh's tets from out (kept tets in array order).
    std::vector<int32_t> mesh_labels(r.mesh->numTets(), 0);
    {
        // Walks the mesh and the output together: k advances only when tet t equals the next kept
        // tet, corner by corner. Tets that do not match were dropped and keep label 0; the final
        // assertion shows that every output tet was found.
        size_t k = 0;
        for (uint64_t t = 0; t < r.mesh->numTets(); ++t) {
            if (r.mesh->isGhost(t)) {
                mesh_labels[t] = -1;
                continue;
            }
            if (k < r.out.labels.size() && std::equal(&r.mesh->tet_node[4 * t], &r.mesh->tet_node[4 * t + 4],
                                                      r.out.tets.begin() + long(4 * k)))
                mesh_labels[t] = r.out.labels[k++];
        }
        ASSERT_EQ(k, r.out.labels.size());
    }
    const size_t expect = failing_tets(*s, *r.mesh, mesh_labels);
    ASSERT_GT(expect, 0u);
    size_t fail_lines = 0;
    for (size_t at = err.find("[fail] tet "); at != std::string::npos; at = err.find("[fail] tet ", at + 1)) ++fail_lines;
    EXPECT_EQ(fail_lines, expect);
    EXPECT_TRUE(kor_test::re_search(err, "\\[fail\\] tet \\d+ (SPAN|FACE) label \\d+, centroid \\(-?\\d+\\.\\d\\d "
                                         "-?\\d+\\.\\d\\d -?\\d+\\.\\d\\d\\) field \\d+\n        node \\d+ typ \\d set "
                                         "\\{\\d+(,\\d+)*\\} at \\("));
    // Reads the file as little-endian float32, seven values per tet. A failed Python assertion
    // gives a non-zero exit code, and its message is shown by the check below. Column 3 is 1 for
    // spanning tets, so 5 records with 2 spanning print "5 2".
    const kor_test::RunResult py = kor_test::run_python(
        "import numpy as np, sys\n"
        "a = np.fromfile(sys.argv[1], dtype='<f4')\n"
        "assert a.size % 7 == 0, a.size\n"
        "r = a.reshape(-1, 7)\n"
        "assert set(np.unique(r[:, 3])) <= {1.0, 2.0}\n"
        "assert (r[:, 4] > 0).all() and (r[:, 4] == np.round(r[:, 4])).all()\n"
        "assert ((r[:, 5] >= 1) & (r[:, 5] <= 16)).all() and ((r[:, 6] >= 0) & (r[:, 6] <= 4)).all()\n"
        "print(len(r), int((r[:, 3] == 1).sum()))\n",
        {path});
    ASSERT_EQ(py.exit_code, 0) << py.err;
    EXPECT_EQ(py.out, std::to_string(expect) + " " + std::to_string(r.stats.spanning) + "\n");
}

TEST(DebugDump, UnwritablePathWarnsOnceAndGoesOn) {
    // Voxels 2 to 13 in i and 2 to 9 in j and k are labelled, 1 up to i = 7 and 2 from i = 8; the
    // rest is exterior.
    const auto s = tess_test::relaxed_synthetic("slabs-small", 16, 12, 12,
                                                [](int i, int j, int k) { return (i > 1 && j > 1 && k > 1 && i < 14 && j < 10 && k < 10) ? 1 + (i > 7) : 0; },
                                                20);
    const kor_test::DiagnosticsScope tess_debug_on([](tn::Diagnostics& d) { d.tess_debug = "/nonexistent-folder/fail.bin"; });
    testing::internal::CaptureStderr();
    PassResult r = tess_test::fresh_pass(*s, false);
    // A second pass with the same path: comparing the whole captured text shows that the warning
    // is not repeated and that nothing else is printed.
    r.run(s->grid, s->nodes, true, -1);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err,
              "korvane: warning: cannot write the tessellation debug dump /nonexistent-folder/fail.bin (No such file or "
              "directory)\n");
    EXPECT_GT(r.out.labels.size(), 0u);
}

TEST(Pass, RefusesANonFiniteNode) {
    const auto s = tess_test::relaxed_synthetic("slabs-small", 16, 12, 12,
                                                [](int i, int j, int k) { return (i > 1 && j > 1 && k > 1 && i < 14 && j < 10 && k < 10) ? 1 + (i > 7) : 0; },
                                                20);
    for (float bad : {NAN, INFINITY, -INFINITY}) {
        tn::Nodes nodes = s->nodes;
        // Index 16 is the y coordinate of node 5, the node that the message must name.
        nodes.P[3 * 5 + 1] = bad;
        PassResult r;
        try {
            r.run(s->grid, nodes, true, -1);
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "tessellate: node 5 has a coordinate that is not a finite number");
        }
        // The refusal has to come before a mesh is stored, so the caller is not left with a
        // half-built state.
        EXPECT_FALSE(r.mesh);
    }
}

TEST(Pass, KeepingNoTetLeavesEmptyLists) {
    // Nodes on the exterior side of every region, outside the grid: every
    // tet's only common label is 0.
    const auto s = tess_test::relaxed_synthetic("slabs-small", 16, 12, 12,
                                                [](int i, int j, int k) { return (i > 1 && j > 1 && k > 1 && i < 14 && j < 10 && k < 10) ? 1 + (i > 7) : 0; },
                                                20);
    tn::Nodes nodes;
    std::mt19937_64 rng(5);
    std::uniform_real_distribution<float> u(40.0f, 60.0f);
    for (int i = 0; i < 200; ++i) {
        nodes.P.insert(nodes.P.end(), {u(rng), u(rng), u(rng)});
        nodes.lab.push_back(uint16_t(1 + i % 2));
        nodes.typ.push_back(1);
        // The first partner slot holds the exterior label 0; 0xFFFF marks the second as empty.
        nodes.part.insert(nodes.part.end(), {0, 0xFFFF});
    }
    PassResult r;
    r.stats.repair_rounds = 7;  // not the pass's field: kept
    r.run(s->grid, nodes, true, -1);
    EXPECT_EQ(r.out.P, nodes.P);
    EXPECT_TRUE(r.out.tets.empty());
    EXPECT_TRUE(r.out.labels.empty());
    EXPECT_TRUE(r.face_fixes.empty());
    EXPECT_TRUE(r.edge_fixes.empty());
    EXPECT_TRUE(r.span_tets.empty());
    EXPECT_TRUE(r.cache.keys.empty());
    EXPECT_EQ(r.cache.pos, nodes.P);
    // The tetrahedralization itself was built, so the empty lists come from dropping every tet and
    // not from a pass that stopped early.
    EXPECT_GT(r.stats.delaunay_tets, 0u);
    EXPECT_EQ(r.stats.kept_tets, 0u);
    EXPECT_EQ(r.stats.repair_rounds, 7);
}

}  // namespace

namespace {

TEST(Pass, TriesTheDeviceDelaunayOnlyWhenAsked) {
    const auto s = tess_test::relaxed_synthetic("slabs-small", 16, 12, 12,
                                                [](int i, int j, int k) { return (i > 1 && j > 1 && k > 1 && i < 14 && j < 10 && k < 10) ? 1 + (i > 7) : 0; },
                                                20);
    // A try says so: the check line when the device builds, else why it cannot.
    const kor_test::DiagnosticsScope gdel_check_on([](tn::Diagnostics& d) { d.gdel_check = true; });
    // -2 must not try the device at all, while -1 and 0 must leave a [gdel] line whether or not a
    // device is present. The pass has to succeed and be canonical in all three cases.
    for (int device : {-2, -1, 0}) {
        tn::set_gpu_delaunay(device);
        testing::internal::CaptureStderr();
        const PassResult r = tess_test::fresh_pass(*s, false);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err.find("[gdel]") != std::string::npos, device >= -1) << device << ": " << err;
        EXPECT_GT(r.out.labels.size(), 0u);
        EXPECT_TRUE(r.stats.canonical);
    }
    // The setting outlives this test, so it is switched off again for whatever runs next in the
    // same process.
    tn::set_gpu_delaunay(-2);
    EXPECT_EQ(tn::gpu_delaunay(), -2);
}

}  // namespace
