// A tessellation pass on the relaxed nodes of crops of real atlases, held
// against peers: CGAL's Delaunay_triangulation_3 for the tets, an
// independent reference for labels, spanning flags and peeling, and brute
// force checkers for the fix lists.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <set>

#include "support/kor_test_support.h"
#include "tess_fixture.h"
#include "tess_reference.h"

namespace {

using tess_test::Quad;
using tess_test::Scene;

// Two blocks of labels 1 and 2 on a bridge of label 3: a U whose pocket of
// exterior the hull spans, so the exterior tests and the peeling have work.
int u_shape(int i, int j, int k) {
    // Labels stay three voxels off the grid's sides: j and k run over 3 to 28 here, i over 3 to 44
    // in the tests below.
    if (k < 3 || k >= 29 || j < 3 || j >= 29) return 0;
    // Tested before the blocks, so the bridge wins where they would overlap: (5, 5, 10) gives 3,
    // (5, 12, 10) gives 1. The pocket is i from 17 to 30 at j from 10 up, which falls through to
    // 0.
    if (i >= 3 && i < 45 && j < 10) return 3;
    if (i >= 3 && i < 17) return 1;
    if (i >= 31 && i < 45) return 2;
    return 0;
}

// Holds a function and not a scene, so that listing the parameters builds or loads nothing; the
// scene is made when a test asks for it.
struct Crop {
    const char* name;
    std::shared_ptr<const Scene> (*scene)();
};

std::shared_ptr<const Scene> u_scene() { return tess_test::relaxed_synthetic("u_shape", 48, 32, 32, u_shape, 20); }

const Crop kCrops[] = {{"aal", tess_test::aal_crop}, {"jhu", tess_test::jhu_crop}, {"u_shape", u_scene}};

// May return null, which the caller has to test before use. With CI set to "true" a missing scene
// also counts as a failure, so a skip cannot hide it there.
std::shared_ptr<const Scene> scene_of(const Crop& c) {
    auto s = c.scene();
    if (!s && std::getenv("CI") && std::string(std::getenv("CI")) == "true") ADD_FAILURE() << c.name << " missing";
    return s;
}

// True if the label sets of the two nodes have a label in common; the edge fixes below call an
// edge spanning when this is false.
bool share(const tn::Nodes& nodes, uint32_t a, uint32_t b) {
    const auto sa = tess_test::ref_label_set(nodes, a), sb = tess_test::ref_label_set(nodes, b);
    for (int32_t l : sa)
        if (std::find(sb.begin(), sb.end(), l) != sb.end()) return true;
    return false;
}

class PassOnCrop : public ::testing::TestWithParam<Crop> {};

// The peer's tets depend on the positions alone and are built once, while labels and fixes are
// worked out anew for each mode. The later blocks start from the pass's own output (r.out,
// r.span_tets), which the earlier ones compare with the reference. Those are mostly EXPECTs and do
// not stop the test, so a wrong label can bring further mismatches after it: read the first
// failure first.
TEST_P(PassOnCrop, TetsLabelsAndFixesMatchPeers) {
    const auto s = scene_of(GetParam());
    KOR_SKIP_UNLESS(s, "sample volume not on this machine");
    const tn::Nodes& nodes = s->nodes;
    ASSERT_GT(nodes.lab.size(), 1000u);
    const tess_test::PeerMesh peer = tess_test::cgal_delaunay(nodes.P);
    // Keyed by sorted corners, since the two meshes may list the corners of a tet in different
    // orders; the value indexes ref.label and ref.spanning.
    std::map<Quad, size_t> peer_cell;
    for (size_t c = 0; c < peer.cells.size(); ++c) peer_cell[tess_test::sorted(peer.cells[c])] = c;

    for (bool surface_only : {false, true}) {
        SCOPED_TRACE(surface_only ? "surface only" : "volume");
        const tess_test::PassResult r = tess_test::fresh_pass(*s, surface_only);
        const tn::TetMesh& mesh = *r.mesh;

        // The tets are CGAL's cells, and delaunay_tets counts them.
        const std::vector<Quad> ours = tess_test::finite_tets(mesh);
        // The equal count matters as well: the loop after it only shows that each of our tets is a
        // peer cell, not that each peer cell was found.
        ASSERT_EQ(ours.size(), peer.cells.size());
        for (const Quad& q : ours) ASSERT_TRUE(peer_cell.count(q));
        EXPECT_EQ(r.stats.delaunay_tets, peer.cells.size());
        EXPECT_TRUE(r.stats.canonical);

        // out holds the reference's labelled tets in the mesh's array order.
        const tess_test::RefLabels ref = tess_test::reference_labels(*s, peer, surface_only);
        std::vector<int32_t> expect_tets, expect_labels;
        // Ghosts and unlabelled tets are skipped in out, so a position there is not a mesh index;
        // face fixes name the latter.
        std::vector<int64_t> mesh_index;  // per kept tet: its index in the TetMesh
        std::set<std::vector<uint32_t>> expect_span;
        for (uint64_t t = 0; t < mesh.numTets(); ++t) {
            if (mesh.isGhost(t)) continue;
            const Quad q{mesh.tet_node[4 * t], mesh.tet_node[4 * t + 1], mesh.tet_node[4 * t + 2],
                         mesh.tet_node[4 * t + 3]};
            const size_t c = peer_cell.at(tess_test::sorted(q));
            if (ref.label[c] <= 0) continue;
            for (uint32_t v : q) expect_tets.push_back(int32_t(v));
            expect_labels.push_back(ref.label[c]);
            mesh_index.push_back(int64_t(t));
            if (ref.spanning[c]) expect_span.insert({q[0], q[1], q[2], q[3], uint32_t(ref.label[c])});
        }
        EXPECT_EQ(r.out.tets, expect_tets);
        EXPECT_EQ(r.out.labels, expect_labels);
        EXPECT_EQ(r.out.P, nodes.P);
        EXPECT_EQ(r.stats.kept_tets, expect_labels.size());
        EXPECT_EQ(r.stats.peeled_tets, ref.peeled);
        // Compared as sets because the order is not under test here; the count of spanning tets
        // checked below would still show an entry listed twice.
        std::set<std::vector<uint32_t>> span;
        for (const auto& e : r.span_tets) span.insert(std::vector<uint32_t>(e.begin(), e.end()));
        EXPECT_EQ(span, expect_span);
        EXPECT_EQ(r.stats.spanning, expect_span.size());

        // Face fixes by brute force over out's faces: every non-conforming
        // face once, named after the lower-index labelled tet.
        std::map<std::array<uint32_t, 3>, std::vector<size_t>> faces;  // face -> kept tets (out order)
        const size_t kept = expect_labels.size();
        for (size_t k = 0; k < kept; ++k)
            for (int f = 0; f < 4; ++f) {
                std::array<uint32_t, 3> key;
                int m = 0;
                for (int j = 0; j < 4; ++j)
                    if (j != f) key[m++] = uint32_t(r.out.tets[4 * k + j]);
                std::sort(key.begin(), key.end());
                faces[key].push_back(k);
            }
        std::vector<tn::Fix> expect_faces;
        for (size_t k = 0; k < kept; ++k) {
            const int32_t L = r.out.labels[k];
            for (int f = 0; f < 4; ++f) {
                // Two orders of the same three nodes: the sorted key finds the face whichever tet
                // lists it, while corner_order keeps the tet's own order, which the expected fix
                // must have.
                std::array<uint32_t, 3> key;
                std::vector<uint32_t> corner_order;
                for (int j = 0; j < 4; ++j)
                    if (j != f) corner_order.push_back(uint32_t(r.out.tets[4 * k + j]));
                std::copy(corner_order.begin(), corner_order.end(), key.begin());
                std::sort(key.begin(), key.end());
                const auto& sharing = faces.at(key);
                // These values stand if no other kept tet has the face: m = 0 is then the exterior
                // and other == k marks the missing neighbour.
                int32_t m = 0;
                size_t other = k;
                for (size_t o : sharing)
                    if (o != k) {
                        other = o;
                        m = r.out.labels[o];
                    }
                // A face shared by kept tets 3 and 7 is handled at k = 3 and skipped at k = 7. A
                // face with no neighbour has other == k and is never skipped as a repeat.
                if (m == L || (other != k && other < k)) continue;
                bool ok = true;
                // A face conforms only if its three nodes all have a nonzero type and carry both
                // labels; on an outer face that includes label 0.
                for (uint32_t v : corner_order) {
                    const auto set = tess_test::ref_label_set(nodes, v);
                    ok = ok && nodes.typ[v] != 0 && std::count(set.begin(), set.end(), L) &&
                         std::count(set.begin(), set.end(), m);
                }
                if (ok) continue;
                tn::Fix fix;
                // Here a is a tet of the mesh, whereas in the edge fixes below a and b are nodes.
                fix.a = int32_t(mesh_index[k]);
                fix.b = -2;
                fix.la = L;
                fix.lb = m;
                for (int j = 0; j < 3; ++j) fix.v[j] = int32_t(corner_order[j]);
                expect_faces.push_back(fix);
            }
        }
        EXPECT_EQ(r.face_fixes.size(), expect_faces.size());
        // Compares order too: by kept tet, then by the corner opposite the face.
        EXPECT_TRUE(r.face_fixes == expect_faces);
        EXPECT_EQ(r.stats.bad_faces, expect_faces.size());

        // Edge fixes: spanning edges, tet fixes, then every edge the plain
        // sampler finds running through the exterior.
        std::set<std::pair<uint32_t, uint32_t>> span_edges, all_edges;
        std::vector<tn::Fix> expect_edges, tet_fixes;
        for (size_t k = 0; k < kept; ++k) {
            const int32_t* q = &r.out.tets[4 * k];
            for (int a = 0; a < 4; ++a)
                for (int b = a + 1; b < 4; ++b)
                    all_edges.insert({uint32_t(std::min(q[a], q[b])), uint32_t(std::max(q[a], q[b]))});
        }
        // Walks the pass's own list and not the reference set, because the tet fixes are expected
        // in that order.
        for (const auto& sp : r.span_tets) {
            bool any = false;
            for (int a = 0; a < 4; ++a)
                for (int b = a + 1; b < 4; ++b)
                    if (!share(nodes, sp[a], sp[b])) {
                        span_edges.insert({std::min(sp[a], sp[b]), std::max(sp[a], sp[b])});
                        any = true;
                    }
            // Each pair can share a label although none is common to all four, as with {1,2},
            // {1,3}, {2,3} and {1,2,3}. No edge can be named then, so the fix lists the four nodes
            // and leaves its other fields at their defaults.
            if (!any) {
                tn::Fix fix;
                for (int j = 0; j < 4; ++j) fix.v[j] = int32_t(sp[j]);
                tet_fixes.push_back(fix);
            }
        }
        for (const auto& [a, b] : span_edges) {
            tn::Fix fix;
            fix.a = int32_t(a);
            fix.b = int32_t(b);
            fix.la = nodes.lab[a];
            fix.lb = nodes.lab[b];
            expect_edges.push_back(fix);
        }
        expect_edges.insert(expect_edges.end(), tet_fixes.begin(), tet_fixes.end());
        size_t sampled = 0, exterior = 0;
        for (const auto& [a, b] : all_edges) {
            ++sampled;
            // An edge already listed as spanning is not left out here, so it can appear a second
            // time with lb = 0.
            if (!tess_test::ref_exterior_edge(*s, &nodes.P[3 * size_t(a)], &nodes.P[3 * size_t(b)])) continue;
            ++exterior;
            tn::Fix fix;
            fix.a = int32_t(a);
            fix.b = int32_t(b);
            fix.la = nodes.lab[a];
            fix.lb = 0;
            expect_edges.push_back(fix);
        }
        // The pass's cache has to hold one key per distinct edge of the kept tets, whether or not
        // the edge meets the exterior.
        EXPECT_EQ(sampled, r.cache.keys.size());
        EXPECT_EQ(r.stats.exterior_edges, exterior);
        EXPECT_EQ(r.edge_fixes.size(), expect_edges.size());
        EXPECT_TRUE(r.edge_fixes == expect_edges);
        std::printf("[ compared ] %s%s: %zu tets, %zu kept, %llu peeled, %zu spanning, %zu face fixes, "
                    "%zu edges sampled, %zu exterior\n",
                    GetParam().name, surface_only ? " (surface)" : "", ours.size(), kept,
                    (unsigned long long)ref.peeled, expect_span.size(), expect_faces.size(), sampled, exterior);
    }
}

INSTANTIATE_TEST_SUITE_P(Atlases, PassOnCrop, ::testing::ValuesIn(kCrops),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
