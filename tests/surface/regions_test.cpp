// Region shells and point location: the ray inside test and the shell
// labelling on small boxes built in code, and the locator against CGAL's
// Side_of_triangle_mesh on closed sample surfaces.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "meshio/kor_meshio.h"
#include "support/kor_test_support.h"
#include "surface/detail/regions.h"
#include "surface/kor_regions.h"
#include "surface_fixtures.h"
#include "surface_peer.h"

namespace {

using surface_fixtures::add_box;

struct Built {
    tn::Regions regions;
    tn::RasterStats stats;
};

Built build(const tn::Mesh& m, const std::string& auto_labels = "cell") {
    Built b;
    tn::SurfLabelOptions options;
    options.auto_labels = auto_labels;
    tn::build_regions(m, b.regions, b.stats, options);
    return b;
}

// One triangle a = (0,0,0), b = (0,1,0), c = (0,0,1) in the plane x = 0,
// normal +x: a ray along +x below it crosses with sign +1.
tn::Surf one_triangle() {
    tn::Surf s;
    s.tris.push_back({0, 0, 0, 0, 1, 0, 0, 0, 1});
    tn::build_buckets(s);
    return s;
}

TEST(Regions, InsideTestEdgeCases) {
    const tn::Surf s = one_triangle();
    const double shift = 1.37e-7 * s.cell;
    ASSERT_EQ(-shift + shift, 0.0);  // the shifted ray of y = -shift runs at y' = 0 exactly
    struct Case {
        const char* name;
        double x, y, z;
        bool inside;
    } cases[] = {
        {"crossing ahead", -1, 0.25, 0.25, true},
        {"crossing at the point's x does not count", 0, 0.25, 0.25, false},
        {"crossing behind does not count", 1, 0.25, 0.25, false},
        {"edge-on: an edge function exactly 0 is no crossing", -1, -shift, 0.25, false},
        {"beside the triangle in its bucket", -1, 0.9, 0.9, false},
        {"bucket beyond the grid in y", -1, 50, 0.25, false},
        {"bucket below the grid in z", -1, 0.25, -50, false},
        {"not a number", -1, std::nan(""), 0.25, false},
    };
    for (const Case& c : cases) EXPECT_EQ(tn::inside_surf(s, c.x, c.y, c.z), c.inside) << c.name;

    // The same triangle reversed crosses with sign -1: never inside.
    tn::Surf r;
    r.tris.push_back({0, 0, 0, 0, 0, 1, 0, 1, 0});
    tn::build_buckets(r);
    EXPECT_FALSE(tn::inside_surf(r, -1, 0.25, 0.25));

    // An empty surface: one empty bucket far away.
    tn::Surf e;
    tn::build_buckets(e);
    EXPECT_EQ(e.cell, 1);
    EXPECT_EQ(e.nby, 1);
    EXPECT_EQ(e.nbz, 1);
    EXPECT_FALSE(tn::inside_surf(e, 0, 0, 0));
}

TEST(Regions, BucketGrid) {
    tn::Mesh m;
    add_box(m, {0, 0, 0}, {1, 1, 1});
    const Built b = build(m);
    ASSERT_EQ(b.regions.shells.size(), 1u);
    const tn::Surf& s = b.regions.shells[0];
    // 12 triangles of edges 1, 1 and sqrt 2: cell = 1.5 x (2 + sqrt 2) / 3.
    EXPECT_DOUBLE_EQ(s.cell, 1.5 * (2 + std::sqrt(2.0)) / 3);
    EXPECT_EQ(s.nby, 1);  // trunc(1 / 1.707) + 1
    EXPECT_EQ(s.nbz, 1);
    EXPECT_EQ(s.buckets[0].size(), 12u);

    // 2000 unit boxes along y, 2 apart (two-sided, so no nesting work):
    // 4000 / 1.707 buckets capped at 2048 along y. A point in a box past the
    // capped grid's reach is still inside (its triangles are filed in the
    // last bucket).
    tn::Mesh row;
    for (int i = 0; i < 2000; ++i) add_box(row, {0, 2.0 * i, 0}, {1, 2.0 * i + 1, 1}, false, 1, 2);
    const Built t = build(row);
    const tn::Surf& r = t.regions.label_surfs.at(1);
    EXPECT_EQ(r.nby, 2048);
    EXPECT_EQ(r.nbz, 1);
    EXPECT_EQ(tn::region_label_at(t.regions, 0.5, 3998.5, 0.5), 1);
    EXPECT_EQ(tn::region_label_at(t.regions, 0.5, 3997.5, 0.5), 0);
    EXPECT_EQ(tn::region_label_at(t.regions, 0.5, 0.25, 0.5), 1);
}

TEST(Regions, ShellLabelsAndLocation) {
    struct Probe {
        double x, y, z;
        int label;
    };
    struct Case {
        const char* name;
        tn::Mesh mesh;
        std::string auto_labels;
        uint64_t reoriented;
        std::vector<int> labels, depths, parents;
        std::vector<Probe> probes;
    };
    std::vector<Case> cases;
    const std::vector<Probe> nested_probes = {{0, 0, 0, 2}, {1.5, 0, 0, 1}, {3, 0, 0, 0}, {0, 0, 1.9, 1}};
    {
        Case c{"nested unlabelled boxes, cell", {}, "cell", 12, {1, 2}, {0, 1}, {-1, 0}, nested_probes};
        add_box(c.mesh, {-2, -2, -2}, {2, 2, 2});
        add_box(c.mesh, {-1, -1, -1}, {1, 1, 1}, /*inward=*/true);
        cases.push_back(c);
    }
    {
        Case c{"nested unlabelled boxes, depth, inner given first", {}, "depth", 0, {2, 1}, {1, 0}, {1, -1},
               nested_probes};
        add_box(c.mesh, {-1, -1, -1}, {1, 1, 1});
        add_box(c.mesh, {-2, -2, -2}, {2, 2, 2});
        cases.push_back(c);
    }
    {
        // Hollow region: both boundaries labelled 1; the cavity goes back to 0.
        Case c{"hollow region", {}, "cell", 0, {1, 0}, {0, 1}, {-1, 0}, {{0, 0, 0, 0}, {1.5, 0, 0, 1}, {3, 0, 0, 0}}};
        add_box(c.mesh, {-2, -2, -2}, {2, 2, 2}, false, 1, 0);
        add_box(c.mesh, {-1, -1, -1}, {1, 1, 1}, false, 1, 0);
        cases.push_back(c);
    }
    {
        // Three levels, labels 5 / 5 / 7: the middle boundary hands its cavity
        // to the region around the outer one (0), the innermost keeps 7.
        Case c{"labelled three levels", {}, "cell", 0, {5, 0, 7}, {0, 1, 2}, {-1, 0, 1},
               {{0, 0, 0, 7}, {1.5, 0, 0, 0}, {2.5, 0, 0, 5}}};
        add_box(c.mesh, {-3, -3, -3}, {3, 3, 3}, false, 5, 0);
        add_box(c.mesh, {-2, -2, -2}, {2, 2, 2}, false, 5, 0);
        add_box(c.mesh, {-1, -1, -1}, {1, 1, 1}, false, 7, 0);
        cases.push_back(c);
    }
    {
        // Overlapping, not nested; the larger first; where both hold the
        // point, the first shell.
        Case c{"partly inside is not nested", {}, "cell", 0, {2, 1}, {0, 0}, {-1, -1},
               {{0.5, 0.5, 0.5, 2}, {1.5, 1.5, 1.5, 2}, {3.2, 3.2, 3.2, 1}}};
        add_box(c.mesh, {0, 0, 0}, {2, 2, 2});
        add_box(c.mesh, {1, 1, 1}, {3.5, 3.5, 3.5});
        cases.push_back(c);
    }
    {
        // Larger volume first among equal depths.
        Case c{"separate bodies by volume", {}, "cell", 0, {2, 1}, {0, 0}, {-1, -1},
               {{0.5, 0.5, 0.5, 2}, {12, 12, 12, 1}, {5, 5, 5, 0}}};
        add_box(c.mesh, {0, 0, 0}, {1, 1, 1});
        add_box(c.mesh, {10, 10, 10}, {14, 14, 14});
        cases.push_back(c);
    }
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Built b = build(c.mesh, c.auto_labels);
        EXPECT_FALSE(b.regions.two_sided);
        EXPECT_FALSE(b.regions.non_manifold);
        EXPECT_EQ(b.stats.reoriented, c.reoriented);
        EXPECT_EQ(b.stats.shells, int32_t(c.labels.size()));
        EXPECT_EQ(b.stats.faces, c.mesh.tris.size() / 3);
        EXPECT_EQ(b.regions.shell_label, c.labels);
        EXPECT_EQ(b.regions.shell_depth, c.depths);
        EXPECT_EQ(b.regions.shell_parent, c.parents);
        tn::SurfLabelOptions options;
        options.auto_labels = c.auto_labels;
        const tn::RegionLocator locator(c.mesh, options);
        for (const Probe& p : c.probes)
            EXPECT_EQ(locator.label_at(p.x, p.y, p.z), p.label) << p.x << " " << p.y << " " << p.z;
    }
}

TEST(Regions, FaceLabelsSplitShellsAndFlagOpenLabels) {
    // One box, half its faces labelled 3 and half 4: per label the faces leave
    // edges open, all faces together close them.
    tn::Mesh m;
    add_box(m, {0, 0, 0}, {1, 1, 1}, false, 4, 0);
    for (size_t t = 0; t < 6; ++t) m.tri_labels[2 * t] = 3;
    const Built b = build(m);
    EXPECT_TRUE(b.regions.open_labels);
    EXPECT_FALSE(b.regions.non_manifold);
    EXPECT_GE(b.regions.shells.size(), 2u);
    for (size_t s = 0; s < b.regions.shells.size(); ++s) {
        const int l = b.regions.shell_label[s];
        EXPECT_TRUE(l == 3 || l == 4 || l == 0) << l;
    }

    // A box missing one face: open edges, but not open_labels.
    tn::Mesh open = m;
    for (auto& l : open.tri_labels) l = l ? 2 : 0;
    open.tris.resize(open.tris.size() - 6);
    open.tri_labels.resize(open.tri_labels.size() - 4);
    EXPECT_FALSE(build(open).regions.open_labels);
}

TEST(Regions, ReorientationCounts) {
    struct Case {
        const char* name;
        bool inward;
        int flipped_face;  // -1 none
        uint64_t reoriented;
    } cases[] = {
        {"outward box", false, -1, 0},
        {"inward box", true, -1, 12},
        {"one later face given reversed", false, 5, 1},
        // The first face is the odd one: the 11 others are turned during the
        // flood, then the whole shell (12) is turned outward.
        {"first face given reversed", false, 0, 23},
    };
    for (const Case& c : cases) {
        tn::Mesh m;
        add_box(m, {0, 0, 0}, {1, 1, 1}, c.inward);
        if (c.flipped_face >= 0) std::swap(m.tris[3 * size_t(c.flipped_face) + 1], m.tris[3 * size_t(c.flipped_face) + 2]);
        const Built b = build(m);
        EXPECT_EQ(b.stats.reoriented, c.reoriented) << c.name;
        double volume = 0;
        for (const auto& t : b.regions.shells[0].tris)
            volume += (t[0] * (t[4] * t[8] - t[5] * t[7]) + t[1] * (t[5] * t[6] - t[3] * t[8]) +
                       t[2] * (t[3] * t[7] - t[4] * t[6])) / 6;
        EXPECT_DOUBLE_EQ(volume, 1.0) << c.name;
    }
}

TEST(Regions, NonManifoldEdge) {
    // Two boxes touching along one edge: four faces share it.
    tn::Mesh m;
    add_box(m, {0, 0, 0}, {1, 1, 1});
    add_box(m, {1, 1, 0}, {2, 2, 1});
    // Weld the shared edge's nodes so the edge is one edge of four faces.
    // Box 1's corner (1,1,0) is node 8, (1,1,1) node 12; box 0's are 3 and 7.
    for (int32_t& v : m.tris) {
        if (v == 8) v = 3;
        if (v == 12) v = 7;
    }
    const Built b = build(m);
    EXPECT_TRUE(b.regions.non_manifold);
    EXPECT_EQ(b.regions.shells.size(), 1u);
    const tn::RegionLocator locator(m, {});
    EXPECT_EQ(locator.label_at(0.5, 0.5, 0.5), 1);
    EXPECT_EQ(locator.label_at(1.5, 1.5, 0.5), 1);
    EXPECT_EQ(locator.label_at(1.5, 0.5, 0.5), 0);
}

TEST(Regions, TwoSidedLabelSurfaces) {
    tn::Mesh m;
    add_box(m, {-2, -2, -2}, {2, 2, 2}, false, 1, 0);
    add_box(m, {-1, -1, -1}, {1, 1, 1}, false, 2, 1);
    // A face whose outer label equals its inner one is used once.
    add_box(m, {10, 10, 10}, {11, 11, 11}, false, 6, 6);
    const Built b = build(m);
    ASSERT_TRUE(b.regions.two_sided);
    EXPECT_TRUE(b.regions.shells.empty());
    EXPECT_EQ(b.stats.shells, 0);
    EXPECT_EQ(b.stats.reoriented, 0u);
    ASSERT_EQ(b.regions.label_surfs.size(), 3u);
    EXPECT_EQ(b.regions.label_surfs.at(1).tris.size(), 24u);
    EXPECT_EQ(b.regions.label_surfs.at(2).tris.size(), 12u);
    EXPECT_EQ(b.regions.label_surfs.at(6).tris.size(), 12u);
    // The inner box's first face, reversed (first, third, second) in label 1's surface.
    const auto& f = b.regions.label_surfs.at(1).tris[12];
    const auto& g = b.regions.label_surfs.at(2).tris[0];
    for (int a = 0; a < 3; ++a) {
        EXPECT_EQ(f[a], g[a]);
        EXPECT_EQ(f[3 + a], g[6 + a]);
        EXPECT_EQ(f[6 + a], g[3 + a]);
    }
    const tn::RegionLocator locator(m, {});
    EXPECT_EQ(locator.label_at(0, 0, 0), 2);
    EXPECT_EQ(locator.label_at(1.5, 0, 0), 1);
    EXPECT_EQ(locator.label_at(3, 0, 0), 0);
    EXPECT_EQ(locator.label_at(10.5, 10.5, 10.5), 6);

    // Label surfaces that overlap (a pair 7 | 6 elsewhere makes the input
    // two-sided): the largest label holding the point answers.
    tn::Mesh overlap;
    add_box(overlap, {0, 0, 0}, {2, 2, 2}, false, 5, 0);
    add_box(overlap, {1, 1, 1}, {3, 3, 3}, false, 3, 0);
    add_box(overlap, {10, 10, 10}, {11, 11, 11}, false, 7, 6);
    const tn::RegionLocator both(overlap, {});
    EXPECT_EQ(both.label_at(1.5, 1.5, 1.5), 5);
    EXPECT_EQ(both.label_at(2.5, 2.5, 2.5), 3);
    EXPECT_EQ(both.label_at(0.5, 0.5, 0.5), 5);
    EXPECT_EQ(both.label_at(10.5, 10.5, 10.5), 7);
    EXPECT_EQ(both.label_at(5, 5, 5), 0);
}

TEST(Regions, NoTriangles) {
    tn::Mesh m;
    m.nodes = {0, 0, 0, 1, 0, 0, 0, 1, 0};
    m.tris = {0, 1};
    try {
        const tn::RegionLocator locator(m, {});
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "the input has no triangles");
    }
}

// label_at against CGAL's Side_of_triangle_mesh at random points of the
// enlarged box, skipping points within 1e-6 of the extent from the surface.
TEST(Regions, LocatorMatchesCgalSideOfTriangleMesh) {
    for (const char* name : {"sphere", "larger_sphere", "elephant", "knot1"}) {
        SCOPED_TRACE(name);
        const auto path = kor_test::shared_data(std::string("surfaces/") + name + ".off");
        KOR_REQUIRE_FILE(path);
        const tn::Mesh mesh = tn::read_mesh(path.string());
        std::vector<std::array<int32_t, 3>> faces;
        for (size_t t = 0; t + 2 < mesh.tris.size(); t += 3) faces.push_back({mesh.tris[t], mesh.tris[t + 1], mesh.tris[t + 2]});
        const surface_peer::Solid solid(mesh.nodes, faces);
        ASSERT_EQ(solid.refused_faces(), 0u);
        ASSERT_TRUE(solid.closed());

        double lo[3] = {1e300, 1e300, 1e300}, hi[3] = {-1e300, -1e300, -1e300};
        for (size_t i = 0; i < mesh.nodes.size(); ++i) {
            lo[i % 3] = std::min(lo[i % 3], mesh.nodes[i]);
            hi[i % 3] = std::max(hi[i % 3], mesh.nodes[i]);
        }
        const double extent = std::max({hi[0] - lo[0], hi[1] - lo[1], hi[2] - lo[2]});
        const double margin2 = (1e-6 * extent) * (1e-6 * extent);

        const tn::RegionLocator locator(mesh, {});
        std::mt19937_64 rng(20261216);
        const int n = 4000;
        int compared = 0, skipped = 0, inside = 0;
        for (int i = 0; i < n; ++i) {
            double p[3];
            for (int a = 0; a < 3; ++a) {
                const double pad = 0.05 * (hi[a] - lo[a]);
                p[a] = std::uniform_real_distribution<double>(lo[a] - pad, hi[a] + pad)(rng);
            }
            if (solid.squared_distance(p) <= margin2) {
                ++skipped;
                continue;
            }
            const bool cgal_inside = solid.inside(p);
            const int label = locator.label_at(p[0], p[1], p[2]);
            EXPECT_EQ(label, cgal_inside ? 1 : 0) << p[0] << " " << p[1] << " " << p[2];
            inside += cgal_inside;
            ++compared;
        }
        EXPECT_EQ(compared + skipped, n);
        EXPECT_GE(compared, n - 10);
        EXPECT_GT(inside, 100);
        EXPECT_LT(inside, compared - 100);
        std::printf("[ label_at ] %s: %d points compared with CGAL (%d inside), %d within 1e-6 of the extent\n", name,
                    compared, inside, skipped);
    }
}

}  // namespace

// One memo for many points, line after line and back to an earlier line:
// the labels the boxes give, for label surfaces and for nested shells.
TEST(Regions, MemoOfALineGivesTheBoxesLabels) {
    auto in = [](double v, double lo, double hi) { return v > lo && v < hi; };
    auto in_box = [&](const double p[3], double lo, double hi) {
        return in(p[0], lo, hi) && in(p[1], lo, hi) && in(p[2], lo, hi);
    };
    tn::Mesh two_sided;
    add_box(two_sided, {-2, -2, -2}, {2, 2, 2}, false, 1, 0);
    add_box(two_sided, {-1, -1, -1}, {1, 1, 1}, false, 2, 1);
    add_box(two_sided, {10, 10, 10}, {11, 11, 11}, false, 6, 0);
    tn::Mesh shells;
    add_box(shells, {-2, -2, -2}, {2, 2, 2}, false, 5, 0);
    add_box(shells, {-1, -1, -1}, {1, 1, 1}, false, 7, 0);
    add_box(shells, {10, 10, 10}, {11, 11, 11}, false, 6, 0);
    struct Case {
        const char* name;
        const tn::Mesh& mesh;
        int outer, inner, far;
    };
    const Case cases[] = {{"label surfaces", two_sided, 1, 2, 6}, {"shells", shells, 5, 7, 6}};
    const double lines[][2] = {{0.1, 0.2}, {1.5, 0.3}, {10.5, 10.4}, {0.1, 0.2}, {-1.7, 1.2}};
    size_t compared = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const tn::RegionLocator locator(c.mesh, {});
        tn::RayMemo memo;
        for (const auto& line : lines)
            for (double x = -3; x < 12; x += 0.37) {
                const double p[3] = {x, line[0], line[1]};
                const int expected = in_box(p, -1, 1)   ? c.inner
                                     : in_box(p, -2, 2) ? c.outer
                                     : in_box(p, 10, 11) ? c.far
                                                         : 0;
                EXPECT_EQ(locator.label_at(p[0], p[1], p[2], memo), expected) << x << " " << line[0];
                ++compared;
            }
    }
    EXPECT_EQ(compared, 2u * 5u * 41u);
}
