// The optimiser's working mesh: orientation signs against CGAL's exact
// orientation, the adjacency against a sorted-triple reference and handed links,
// markers,
// the compactions and the incidence lists.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <random>

#include "kit/tet_layout.h"
#include "opt/detail/coarse_cdt.h"
#include "opt/detail/tet_quality.h"
#include "opt_fixtures.h"

namespace {

using kor_opt_test::cgal_orientation;
using tn::CoarseCDT;

// Tets in general position, near-flat ones (corners of a lattice plane
// perturbed by multiples of 2^-45), exactly flat ones in an axis plane and
// on a slanted lattice plane.
std::vector<std::array<double, 12>> sign_cases() {
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> u(-1, 1);
    std::uniform_int_distribution<int> small(-4, 4), nudge(-2, 2);
    std::vector<std::array<double, 12>> cases;
    for (int i = 0; i < 2000; ++i) {
        std::array<double, 12> t;
        for (double& x : t) x = u(rng);
        cases.push_back(t);
    }
    const double eps = std::ldexp(1.0, -45);
    for (int i = 0; i < 2000; ++i) {
        std::array<double, 12> t;
        for (int k = 0; k < 4; ++k) {
            const double x = small(rng) * 0.25, y = small(rng) * 0.25;
            t[3 * k] = x + nudge(rng) * eps;
            t[3 * k + 1] = y + nudge(rng) * eps;
            t[3 * k + 2] = (i % 2 ? x + y : 0.5) + nudge(rng) * eps * (i % 3 == 0 ? 0 : 1);
        }
        cases.push_back(t);
    }
    return cases;
}

TEST(OrientationSign, EqualsCgalExactOrientation) {
    size_t compared = 0, flat = 0;
    for (const auto& t : sign_cases()) {
        const double *a = &t[0], *b = &t[3], *c = &t[6], *d = &t[9];
        const int expected = cgal_orientation(a, b, c, d);
        EXPECT_EQ(tn::orientation_sign(a, b, c, d), expected);
        ++compared;
        flat += expected == 0;
    }
    EXPECT_EQ(compared, 4000u);
    EXPECT_GT(flat, 100u);  // the exact path was exercised on truly flat tets
}

CoarseCDT mesh_of(const std::vector<double>& xyz, const std::vector<int32_t>& tets) {
    CoarseCDT m;
    m.xyz = xyz;
    m.tets = tets;
    m.labels.assign(tets.size() / 4, 1);
    return m;
}

TEST(NormalizeOrientation, UnitTetAndFlatTets) {
    // The unit tet has D = -1: its third and fourth corners swap.
    CoarseCDT unit = mesh_of({0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1}, {0, 1, 2, 3});
    tn::normalize_orientation(unit);
    EXPECT_EQ(unit.tets, (std::vector<int32_t>{0, 1, 3, 2}));

    // Flat tets keep their order when their plain D is 0, as in an axis
    // plane (where every product of the filter is 0) or on a slanted plane.
    CoarseCDT flat = mesh_of({0, 0, 0, 1, 0, 0, 0, 1, 0, 1, 1, 0,  // z = 0
                              0, 0, 1, 1, 0, 2, 0, 1, 2, 1, 1, 3,  // z = 1 + x + y
                              2, 2, 2},
                             {0, 1, 2, 3, 4, 5, 6, 7, 0, 1, 2, 8});
    tn::normalize_orientation(flat);
    EXPECT_EQ(flat.tets, (std::vector<int32_t>{0, 1, 2, 3, 4, 5, 6, 7, 0, 1, 8, 2}));
}

TEST(NormalizeOrientation, EveryTetPositiveWithItsCornersAndLabel) {
    CoarseCDT m = kor_opt_test::delaunay_mesh(400, 11);
    std::mt19937_64 rng(5);
    for (size_t t = 0; t < m.num_tets(); ++t)  // scramble the corner order
        std::shuffle(m.tets.begin() + long(4 * t), m.tets.begin() + long(4 * t + 4), rng);
    const CoarseCDT before = m;
    tn::normalize_orientation(m);
    for (size_t t = 0; t < m.num_tets(); ++t) {
        const int32_t* q = &m.tets[4 * t];
        const int32_t* p = &before.tets[4 * t];
        EXPECT_EQ(cgal_orientation(m.point(q[0]), m.point(q[1]), m.point(q[2]), m.point(q[3])), -1);
        EXPECT_TRUE((q[2] == p[2] && q[3] == p[3]) || (q[2] == p[3] && q[3] == p[2]));
        EXPECT_TRUE(q[0] == p[0] && q[1] == p[1]);
    }
    EXPECT_EQ(m.labels, before.labels);
}

std::vector<int32_t> reference_adjacency(const CoarseCDT& m) {
    return kor_opt_test::sorted_triple_adjacency(m);
}

TEST(CompactDead, AdjacencyMatchesSortedTriplesAndIsMutual) {
    CoarseCDT m = kor_opt_test::delaunay_mesh(600, 3);
    tn::normalize_orientation(m);
    m.face_mark.assign(m.tets.size(), 0);
    for (size_t i = 0; i < m.face_mark.size(); i += 5) m.face_mark[i] = 1;  // markers travel
    std::vector<uint8_t> dead(m.num_tets(), 0);
    for (size_t t = 0; t < dead.size(); t += 7) dead[t] = 1;
    CoarseCDT kept = m;
    kept.tets.clear();
    kept.labels.clear();
    kept.face_mark.clear();
    for (size_t t = 0; t < dead.size(); ++t)
        if (!dead[t]) {
            kept.tets.insert(kept.tets.end(), &m.tets[4 * t], &m.tets[4 * t + 4]);
            kept.labels.push_back(m.labels[t]);
            kept.face_mark.insert(kept.face_mark.end(), &m.face_mark[4 * t], &m.face_mark[4 * t + 4]);
        }
    m.fixed.assign(10, 1);  // resized to the point count
    tn::compact_dead_cpu(m, dead);
    EXPECT_EQ(m.tets, kept.tets);
    EXPECT_EQ(m.labels, kept.labels);
    EXPECT_EQ(m.face_mark, kept.face_mark);
    EXPECT_EQ(m.adj, reference_adjacency(m));
    ASSERT_EQ(m.fixed.size(), m.num_points());
    EXPECT_EQ(m.fixed[9], 1);
    EXPECT_EQ(m.fixed[10], 0);
    size_t links = 0;
    for (size_t t = 0; t < m.num_tets(); ++t)
        for (int f = 0; f < 4; ++f) {
            const int32_t u = m.adj[4 * t + size_t(f)];
            if (u < 0) continue;
            ++links;
            int back = 0;
            for (int g = 0; g < 4; ++g) back += m.adj[4 * size_t(u) + size_t(g)] == int32_t(t);
            EXPECT_EQ(back, 1);
        }
    EXPECT_GT(links, 3 * m.num_tets());
}

TEST(AdoptLinks, CallersLinksBecomeTheRebuildsAfterReorienting) {
    std::mt19937_64 rng(17);
    for (uint64_t seed : {3u, 8u}) {
        CoarseCDT m = kor_opt_test::delaunay_mesh(500, seed);
        for (size_t t = 0; t < m.num_tets(); ++t)  // both orientations among the given tets
            std::shuffle(m.tets.begin() + long(4 * t), m.tets.begin() + long(4 * t + 4), rng);
        const std::vector<int32_t> given = m.tets;
        const std::vector<int32_t> links = reference_adjacency(m);
        tn::normalize_orientation(m);
        size_t swapped = 0;
        for (size_t t = 0; t < m.num_tets(); ++t) swapped += m.tets[4 * t + 2] != given[4 * t + 2];
        EXPECT_GT(swapped, m.num_tets() / 4);
        EXPECT_LT(swapped, 3 * m.num_tets() / 4);
        CoarseCDT rebuilt = m;
        tn::compact_dead_cpu(rebuilt, {});
        m.fixed.clear();
        tn::adopt_links(m, given, links);
        EXPECT_EQ(m.adj, rebuilt.adj);
        EXPECT_EQ(m.fixed, rebuilt.fixed);
    }
}

TEST(CompactDead, ThreeTetFaceLinksItsTwoLowestSlots) {
    // Tets 0, 1, 2 share face (0, 1, 2); tet 1 has another label.
    CoarseCDT m = mesh_of({0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, -1, 0.3, 0.3, 2},
                          {0, 1, 2, 3, 0, 1, 2, 4, 5, 0, 1, 2});
    m.labels = {3, 5, 3};
    kor_opt_test::connect(m);
    EXPECT_EQ(m.adj, reference_adjacency(m));
    EXPECT_EQ(m.adj, (std::vector<int32_t>{-1, -1, -1, 1, -1, -1, -1, 0, -1, -1, -1, -1}));
    // Between labels 3 and 5: marked on both sides; the third tet's copy of
    // the face is unlinked and marked like an outer face.
    EXPECT_EQ(m.face_mark[3], 1);
    EXPECT_EQ(m.face_mark[7], 1);
    EXPECT_EQ(m.face_mark[8], 1);
}

// The edit a pass makes: the dead tets dropped and new ones appended with
// no links, then compacted by the patch and by the full rebuild.
void expect_patch_equals_rebuild(CoarseCDT m, const std::vector<uint8_t>& dead_old,
                                 const std::vector<std::array<int32_t, 4>>& appended, int32_t label) {
    const size_t first_new = m.num_tets();
    for (const auto& t : appended) {
        m.tets.insert(m.tets.end(), t.begin(), t.end());
        m.labels.push_back(label);
        m.adj.insert(m.adj.end(), 4, -1);
        m.face_mark.insert(m.face_mark.end(), 4, 0);
    }
    std::vector<uint8_t> dead = dead_old;
    dead.resize(m.num_tets(), 0);
    CoarseCDT full = m;
    tn::compact_dead_cpu(full, dead);
    tn::compact_dead_patched(m, dead, first_new);
    EXPECT_EQ(m.tets, full.tets);
    EXPECT_EQ(m.labels, full.labels);
    EXPECT_EQ(m.face_mark, full.face_mark);
    EXPECT_EQ(m.adj, full.adj);
    EXPECT_EQ(m.adj, reference_adjacency(m));
    EXPECT_EQ(m.fixed.size(), m.num_points());
}

TEST(CompactDeadPatched, StarReplacementsAndDeletionsMatchTheFullRebuild) {
    CoarseCDT m = kor_opt_test::delaunay_mesh(600, 5);
    tn::normalize_orientation(m);
    kor_opt_test::connect(m);
    // Every 9th tet split at its centroid (four new tets, one new point each),
    // every 13th tet deleted; tets at both, split.
    std::vector<uint8_t> dead(m.num_tets(), 0);
    std::vector<std::array<int32_t, 4>> made;
    for (size_t t = 0; t < m.num_tets(); ++t) {
        if (t % 9 == 0) {
            const int32_t* v = &m.tets[4 * t];
            double c[3] = {0, 0, 0};
            for (int k = 0; k < 4; ++k)
                for (int d = 0; d < 3; ++d) c[d] += 0.25 * m.point(v[k])[d];
            const int32_t x = int32_t(m.num_points());
            m.xyz.insert(m.xyz.end(), c, c + 3);
            for (int f = 0; f < 4; ++f) {
                std::array<int32_t, 4> n = {v[0], v[1], v[2], v[3]};
                n[size_t(f)] = x;
                made.push_back(n);
            }
            dead[t] = 1;
        } else if (t % 13 == 0) {
            dead[t] = 1;
        }
    }
    ASSERT_GT(made.size(), 100u);
    expect_patch_equals_rebuild(m, dead, made, 7);
    expect_patch_equals_rebuild(m, std::vector<uint8_t>(m.num_tets(), 0), {}, 7);  // no edit
}

TEST(CompactDeadPatched, FacesOfThreeOrMoreTetsAsTheFullRebuildLinksThem) {
    // Tets 0, 1, 2 share face (0, 1, 2): 0 and 1 are linked, 2 is not.
    const std::vector<double> xyz = {0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, -1, 0.3, 0.3, 2, 0.2, 0.2, 3};
    CoarseCDT m = mesh_of(xyz, {0, 1, 2, 3, 0, 1, 2, 4, 5, 0, 1, 2});
    m.labels = {3, 5, 3};
    kor_opt_test::connect(m);
    struct Case {
        std::vector<uint8_t> dead;
        std::vector<std::array<int32_t, 4>> appended;
    } cases[] = {
        {{1, 0, 0}, {}},               // the linked partner gone: the third copy links
        {{0, 0, 0}, {{0, 1, 2, 6}}},   // a fourth copy: unlinked with the third
        {{1, 0, 0}, {{0, 1, 2, 6}}},   // three open copies
        {{0, 0, 1}, {}},               // the unlinked copy gone
    };
    for (const Case& c : cases) expect_patch_equals_rebuild(m, c.dead, c.appended, 3);
}

TEST(FaceMarkers, InterfaceMarkedBothSidesSameLabelNeither) {
    CoarseCDT m = kor_opt_test::delaunay_mesh(300, 9);
    tn::normalize_orientation(m);
    kor_opt_test::connect(m);
    size_t interface = 0, inner = 0;
    for (size_t s = 0; s < m.adj.size(); ++s) {
        const int32_t u = m.adj[s];
        const bool expected = u < 0 || m.labels[size_t(u)] != m.labels[s / 4];
        EXPECT_EQ(m.face_mark[s], expected) << "slot " << s;
        if (u >= 0) (expected ? interface : inner) += 1;
    }
    EXPECT_GT(interface, 0u);
    EXPECT_GT(inner, 0u);
}

TEST(CompactTets32, MovesTetsAndTranslatesNeighbours) {
    CoarseCDT m = kor_opt_test::delaunay_mesh(200, 4);
    tn::normalize_orientation(m);
    kor_opt_test::connect(m);
    const CoarseCDT before = m;
    const size_t nt = m.num_tets();
    std::vector<int32_t> new_index(nt, -1);
    int32_t count = 0;
    for (size_t t = nt; t-- > 0;)  // keep two in three, in reverse order
        if (t % 3 != 1) new_index[t] = count++;
    tn::compact_tets_32(m, new_index, count);
    ASSERT_EQ(m.num_tets(), size_t(count));
    for (size_t t = 0; t < nt; ++t) {
        if (new_index[t] < 0) continue;
        const size_t d = size_t(new_index[t]);
        EXPECT_TRUE(std::equal(&m.tets[4 * d], &m.tets[4 * d + 4], &before.tets[4 * t]));
        EXPECT_EQ(m.labels[d], before.labels[t]);
        for (size_t f = 0; f < 4; ++f) {
            const int32_t n = before.adj[4 * t + f];
            EXPECT_EQ(m.adj[4 * d + f], n < 0 ? -1 : new_index[size_t(n)]);
            EXPECT_EQ(m.face_mark[4 * d + f], before.face_mark[4 * t + f]);
        }
    }
}

TEST(CompactPoints, Rules) {
    // Every point used: nothing changes, not even the order.
    CoarseCDT all = kor_opt_test::delaunay_mesh(100, 2);
    const CoarseCDT same = all;
    tn::compact_points(all);
    EXPECT_EQ(all.xyz, same.xyz);
    EXPECT_EQ(all.tets, same.tets);

    // Point 1 is used only by a dropped tet; point 5 by none.
    CoarseCDT m = mesh_of({0, 0, 0, 9, 9, 9, 1, 0, 0, 0, 1, 0, 0, 0, 1, 7, 7, 7},
                          {0, 2, 3, 4, 4, 3, 2, 0});
    m.fixed = {0, 1, 1, 0, 1, 0};
    m.point_id = {0, 1, 2, 3, 4, -1};
    m.move_failed = {0, 1, 0, 1, 0, 1};
    m.move_sig = {10, 11, 12, 13, 14, 15};
    tn::compact_points(m);
    EXPECT_EQ(m.xyz, (std::vector<double>{0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1}));
    EXPECT_EQ(m.tets, (std::vector<int32_t>{0, 1, 2, 3, 3, 2, 1, 0}));
    EXPECT_EQ(m.fixed, (std::vector<uint8_t>{0, 1, 0, 1}));
    EXPECT_EQ(m.point_id, (std::vector<int32_t>{0, 2, 3, 4}));
    EXPECT_EQ(m.move_failed, (std::vector<uint8_t>{0, 0, 1, 0}));
    EXPECT_EQ(m.move_sig, (std::vector<uint64_t>{10, 12, 13, 14}));

    // An empty move cache stays empty.
    CoarseCDT e = mesh_of({0, 0, 0, 9, 9, 9, 1, 0, 0, 0, 1, 0, 0, 0, 1}, {0, 2, 3, 4});
    e.fixed.assign(5, 0);
    e.point_id = {0, 1, 2, 3, 4};
    tn::compact_points(e);
    EXPECT_TRUE(e.move_failed.empty());
    EXPECT_TRUE(e.move_sig.empty());
    EXPECT_EQ(e.point_id, (std::vector<int32_t>{0, 2, 3, 4}));
}

TEST(CompactPoints, AngleCacheFollowsTheRenumbering) {
    // Point 1 used by no tet, point 5 added after the angles were measured.
    // Planted angles (not the tets' own) show which ones are reused.
    CoarseCDT m = mesh_of({0, 0, 0, 9, 9, 9, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, -1},
                          {0, 2, 3, 4, 0, 3, 2, 5});
    m.quality_tets = {0, 2, 3, 4, 0, 3, 2, 1};
    m.quality_xyz.assign(m.xyz.begin(), m.xyz.begin() + 15);
    m.quality = {11, 22};
    tn::compact_points(m);
    EXPECT_EQ(m.tets, (std::vector<int32_t>{0, 1, 2, 3, 0, 2, 1, 4}));
    EXPECT_EQ(m.quality_tets, (std::vector<int32_t>{0, 1, 2, 3, 0, 2, 1, -1}));
    EXPECT_EQ(m.quality_xyz, (std::vector<double>{0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1}));
    std::vector<double> q;
    tn::tet_quality_current(m, q);
    ASSERT_EQ(q.size(), 2u);
    EXPECT_EQ(q[0], 11);  // only renumbered: kept
    EXPECT_NEAR(q[1], std::acos(1 / std::sqrt(3.0)) * 180 / M_PI, 1e-9);  // new: measured
}

TEST(Incidence, V2tAndBoundaryVerticesAgainstBruteForce) {
    CoarseCDT m = kor_opt_test::delaunay_mesh(250, 6);
    m.xyz.insert(m.xyz.end(), {5, 5, 5});  // a point no tet uses
    tn::normalize_orientation(m);
    kor_opt_test::connect(m);
    std::vector<int32_t> offsets, list;
    tn::build_v2t(m, offsets, list);
    ASSERT_EQ(offsets.size(), m.num_points() + 1);
    EXPECT_EQ(size_t(offsets.back()), 4 * m.num_tets());
    std::vector<uint8_t> boundary;
    tn::boundary_vertices(m, boundary);
    ASSERT_EQ(boundary.size(), m.num_points());
    for (size_t v = 0; v < m.num_points(); ++v) {
        std::vector<int32_t> around;
        uint8_t on_mark = 0;
        for (size_t t = 0; t < m.num_tets(); ++t)
            for (int c = 0; c < 4; ++c)
                if (m.tets[4 * t + size_t(c)] == int32_t(v)) {
                    around.push_back(int32_t(t));
                    for (int f = 0; f < 4; ++f) on_mark |= f != c && m.face_mark[4 * t + size_t(f)];
                }
        EXPECT_EQ(std::vector<int32_t>(list.begin() + offsets[v], list.begin() + offsets[v + 1]),
                  around);
        EXPECT_EQ(boundary[v], on_mark) << "point " << v;
    }
    EXPECT_EQ(offsets[m.num_points() - 1], offsets[m.num_points()]);
}

TEST(Threads, OneAndManyGiveTheSameMesh) {
    CoarseCDT a = kor_opt_test::delaunay_mesh(30000, 12);
    CoarseCDT b = a;
    tn::set_opt_threads(1);
    tn::normalize_orientation(a);
    kor_opt_test::connect(a);
    tn::set_opt_threads(0);
    tn::normalize_orientation(b);
    kor_opt_test::connect(b);
    EXPECT_EQ(a.tets, b.tets);
    EXPECT_EQ(a.adj, b.adj);
    EXPECT_EQ(a.face_mark, b.face_mark);
}

}  // namespace
