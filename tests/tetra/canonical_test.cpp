// Canonical form and order of tets.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <random>

#include "kit/support/kit_oracle.h"
#include "pool/parallel_for.h"
#include "tetra/kor_canonical.h"

namespace {

constexpr uint32_t INF = tn::kInfinite;

TEST(CanonicalTet, FormTable) {
    struct Case {
        std::array<uint32_t, 4> in, out;
    };
    const Case cases[] = {
        {{5, 2, 9, 7}, {2, 5, 7, 9}},
        {{9, 7, 5, 2}, {2, 5, 7, 9}},    // the same oriented tet
        {{2, 7, 9, 5}, {2, 5, 7, 9}},    // smallest first already: rotate the rest
        {{2, 5, 9, 7}, {2, 5, 9, 7}},    // opposite orientation: unchanged
        {{8, 3, 6, INF}, {3, 6, 8, INF}},
        {{3, 6, 8, INF}, {3, 6, 8, INF}},
        {{6, 8, 3, INF}, {3, 6, 8, INF}},
        {{8, 6, 3, INF}, {3, 8, 6, INF}},  // a ghost keeps its orientation too
    };
    for (const Case& c : cases) {
        uint32_t out[4];
        uint8_t pos[4];
        tn::canonical_tet(c.in.data(), out, pos);
        EXPECT_EQ(std::vector<uint32_t>(out, out + 4), std::vector<uint32_t>(c.out.begin(), c.out.end()))
            << c.in[0] << ' ' << c.in[1] << ' ' << c.in[2] << ' ' << c.in[3];
        for (int i = 0; i < 4; ++i) EXPECT_EQ(out[pos[i]], c.in[i]);
    }
}

// The 12 even orderings of a finite tet share one form, the 12 odd ones another.
TEST(CanonicalTet, EvenPermutationsShareOneForm) {
    std::array<uint32_t, 4> p = {4, 11, 7, 30};
    std::sort(p.begin(), p.end());
    std::vector<std::array<uint32_t, 4>> forms[2];
    do {
        int inversions = 0;
        for (int i = 0; i < 4; ++i)
            for (int j = i + 1; j < 4; ++j) inversions += p[i] > p[j];
        std::array<uint32_t, 4> out;
        uint8_t pos[4];
        tn::canonical_tet(p.data(), out.data(), pos);
        forms[inversions % 2].push_back(out);
    } while (std::next_permutation(p.begin(), p.end()));
    for (const auto& f : forms) {
        ASSERT_EQ(f.size(), 12u);
        EXPECT_TRUE(std::all_of(f.begin(), f.end(), [&](const auto& x) { return x == f[0]; }));
        EXPECT_EQ(f[0][0], 4u);
        EXPECT_EQ(f[0][1], 7u);
    }
    EXPECT_NE(forms[0][0], forms[1][0]);
}

TEST(CanonicalizeTets, OrderLinksAndIncidentTets) {
    std::mt19937_64 rng(9);
    std::vector<double> xyz = kor_test::random_points(200, rng);
    xyz.insert(xyz.end(), xyz.begin() + 30, xyz.begin() + 33);  // a duplicate: in no tet
    tn::TetMesh mesh = kor_test::delaunay(xyz);
    const auto tets = kor_test::finite_tet_set(mesh);
    for (uint32_t& m : mesh.tet_mark) m = 0x5;  // callers' bits: cleared
    tn::canonicalize_tets(mesh);

    ASSERT_EQ(kor_test::check_delaunay(mesh), "");
    EXPECT_EQ(kor_test::finite_tet_set(mesh), tets);
    const uint64_t nt = mesh.numTets();
    for (uint64_t t = 0; t < nt; ++t) {
        EXPECT_EQ(mesh.tet_mark[t], 0u);
        uint32_t form[4];
        uint8_t pos[4];
        tn::canonical_tet(&mesh.tet_node[4 * t], form, pos);
        EXPECT_TRUE(std::equal(form, form + 4, &mesh.tet_node[4 * t])) << "tet " << t;
        if (t > 0) {
            EXPECT_TRUE(std::lexicographical_compare(&mesh.tet_node[4 * t - 4], &mesh.tet_node[4 * t],
                                                     &mesh.tet_node[4 * t], &mesh.tet_node[4 * t + 4]));
        }
    }
    // Each vertex's incident tet: the first finite tet holding it (ghosts may come earlier).
    bool ghost_before = false;
    for (uint32_t v = 0; v < mesh.numVertices(); ++v) {
        uint64_t first = tn::kNoTet;
        for (uint64_t t = 0; t < nt && first == tn::kNoTet; ++t) {
            const uint32_t* n = &mesh.tet_node[4 * t];
            if (std::find(n, n + 4, v) == n + 4) continue;
            if (n[3] == INF)
                ghost_before = true;
            else
                first = t;
        }
        EXPECT_EQ(mesh.inc_tet[v], first) << "vertex " << v;
    }
    EXPECT_TRUE(ghost_before);
    EXPECT_EQ(mesh.inc_tet[200], tn::kNoTet);

    const tn::TetMesh again = mesh;
    tn::canonicalize_tets(mesh);
    EXPECT_EQ(mesh.tet_node, again.tet_node);
    EXPECT_EQ(mesh.tet_neigh, again.tet_neigh);
}

TEST(CanonicalizeTets, DropsDeletedTets) {
    std::mt19937_64 rng(10);
    const std::vector<double> xyz = kor_test::random_points(50, rng);
    tn::TetMesh mesh = kor_test::delaunay(xyz, 50);
    tn::canonicalize_tets(mesh);
    const tn::TetMesh ref = mesh;
    // A deleted copy of tet 3 appended at the end.
    const uint64_t n = mesh.numTets();
    mesh.resizeTets(n + 1);
    std::copy(&mesh.tet_node[12], &mesh.tet_node[16], &mesh.tet_node[4 * n]);
    mesh.tet_mark[n] = tn::kDeletedBit;
    mesh.deleted_tets.push_back(4 * n);
    tn::canonicalize_tets(mesh);
    EXPECT_EQ(mesh.tet_node, ref.tet_node);
    EXPECT_EQ(mesh.tet_neigh, ref.tet_neigh);
    EXPECT_TRUE(mesh.deleted_tets.empty());
}

// The canonical arrays by definition: every live tet's form (canonical_tet,
// checked above), sorted as whole quadruples by std::sort; links follow the
// faces' vertex sets.
struct Reference {
    std::vector<std::array<uint32_t, 4>> forms;
};
Reference reference_order(const tn::TetMesh& mesh) {
    Reference r;
    for (uint64_t t = 0; t < mesh.numTets(); ++t) {
        if (mesh.isDeleted(t)) continue;
        std::array<uint32_t, 4> f;
        uint8_t pos[4];
        tn::canonical_tet(&mesh.tet_node[4 * t], f.data(), pos);
        r.forms.push_back(f);
    }
    std::sort(r.forms.begin(), r.forms.end());
    return r;
}

// Meshes large enough for several ranges of tets and buckets of vertices,
// and a vertex in hundreds of tets (a point at the centre of a sphere of
// points: every tet holds it, and it has the smallest index), on one and
// eight threads: the arrays of the definition, links and incident tets
// that the oracle accepts, and the finite list equal to the finite tets of
// the canonical mesh.
TEST(CanonicalizeTets, LargeMeshesOnOneAndEightThreads) {
    std::mt19937_64 rng(11);
    std::vector<double> cloud = kor_test::random_points(15000, rng);
    std::vector<double> ball = {0.5, 0.5, 0.5};
    std::normal_distribution<double> g(0.0, 1.0);
    for (int i = 0; i < 400; ++i) {
        const double d[3] = {g(rng), g(rng), g(rng)};
        const double len = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
        for (int k = 0; k < 3; ++k) ball.push_back(0.5 + 0.4 * d[k] / len);
    }
    for (const std::vector<double>* xyz : {&cloud, &ball}) {
        const tn::TetMesh built = kor_test::delaunay(*xyz);
        const Reference ref = reference_order(built);
        std::vector<uint32_t> first_nodes;
        std::vector<uint64_t> first_neigh;
        for (int threads : {1, 8}) {
            tn::pool::set_default_threads(threads);
            tn::TetMesh mesh = built;
            std::vector<int32_t> finite;
            tn::canonical_finite_tets(mesh, finite);
            tn::canonicalize_tets(mesh);
            tn::pool::set_default_threads(0);
            ASSERT_EQ(mesh.numTets(), ref.forms.size());
            for (uint64_t t = 0; t < mesh.numTets(); ++t)
                ASSERT_TRUE(std::equal(ref.forms[t].begin(), ref.forms[t].end(), &mesh.tet_node[4 * t])) << "tet " << t;
            ASSERT_EQ(kor_test::check_delaunay(mesh), "");
            std::vector<int32_t> expect;
            for (const auto& f : ref.forms)
                if (f[3] != INF) expect.insert(expect.end(), f.begin(), f.end());
            EXPECT_EQ(finite, expect);
            if (threads == 1) {
                first_nodes = mesh.tet_node;
                first_neigh = mesh.tet_neigh;
            } else {
                EXPECT_EQ(mesh.tet_node, first_nodes);
                EXPECT_EQ(mesh.tet_neigh, first_neigh);
            }
        }
    }
}

}  // namespace
