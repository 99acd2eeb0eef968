// The planar constrained triangulator against CGAL's
// Constrained_Delaunay_triangulation_2 on the same points and segments, with
// CGAL's exact predicates as the judge of chains and crossings, and the edge
// cases and messages of segment recovery.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <numeric>
#include <stdexcept>
#include <string>
#include <random>
#include <tuple>
#include <vector>

#include "planar/planar_oracle.h"
#include "surface_peer.h"
#include "surface/detail/facet_cdt.h"
#include "surface/kor_cdt2d.h"
#include "surface/pixel_contours.h"
#include "volume/kor_volume.h"

namespace {

using namespace planar_oracle;

// The result of one cdt2d call. triangles holds three point ids per triangle and tri_region one
// region number per triangle; region_outer is indexed by that region number, not by triangle, and
// is nonzero for a region that reaches the frame.
struct Output {
    std::vector<int> triangles, tri_region;
    std::vector<char> region_outer;
};

Output run_cdt2d(const std::vector<double>& xy, const std::vector<int>& segments) {
    Output out;
    tn::cdt2d(xy, segments, out.triangles, out.tri_region, out.region_outer);
    return out;
}

// Signed area from the cross product of the two sides at the first corner: (0,0), (1,0), (0,1)
// gives 0.5, the reverse order -0.5. The result is rounded, so sums of it are compared with a
// tolerance and orientation is left to orient().
double area(const std::vector<double>& xy, const int* c) {
    const double* a = &xy[2 * size_t(c[0])];
    const double* b = &xy[2 * size_t(c[1])];
    const double* d = &xy[2 * size_t(c[2])];
    return 0.5 * ((b[0] - a[0]) * (d[1] - a[1]) - (b[1] - a[1]) * (d[0] - a[0]));
}

struct Box {
    double x0, x1, y0, y1;
};

Box box_of(const std::vector<double>& xy, int a, int b) {
    const double* p = &xy[2 * size_t(a)];
    const double* q = &xy[2 * size_t(b)];
    return {std::min(p[0], q[0]), std::max(p[0], q[0]), std::min(p[1], q[1]), std::max(p[1], q[1])};
}

// Boxes that only touch count as overlapping, which also keeps the flat boxes of axis-parallel
// edges. Two segments that cross share a point, so their boxes always pass this test and skipping
// the other pairs hides no crossing.
bool overlap(const Box& a, const Box& b) { return a.x0 <= b.x1 && b.x0 <= a.x1 && a.y0 <= b.y1 && b.y0 <= a.y1; }

// Everything a caller of cdt2d relies on, judged by CGAL.
void expect_constrained(const std::vector<double>& xy, const std::vector<int>& segments) {
    const Output out = run_cdt2d(xy, segments);
    const size_t count = out.triangles.size() / 3;
    // A failed ASSERT returns from this helper only; the calling loop goes on with its next case.
    ASSERT_EQ(out.tri_region.size(), count);
    const surface_peer::CdtRegions cgal = surface_peer::cdt_regions(xy, segments);

    // Tiling: counter-clockwise, no edge on three triangles, as many
    // triangles as any triangulation of the points, the hull's area.
    double total = 0;
    for (size_t t = 0; t < count; ++t) {
        // Asserted before the area is added: with every triangle counter-clockwise, a flipped one
        // cannot cancel an overlap in the total.
        ASSERT_EQ(orient(xy, out.triangles[3 * t], out.triangles[3 * t + 1], out.triangles[3 * t + 2]), 1);
        total += area(xy, &out.triangles[3 * t]);
    }
    const auto edges = edge_triangles(out.triangles);
    for (const auto& [edge, on] : edges) ASSERT_LE(on.size(), 2u);
    EXPECT_EQ(count, cgal.faces);
    EXPECT_NEAR(total, cgal.hull_area, 1e-9 * cgal.hull_area);

    // Chains, and no edge crossing a segment properly.
    std::vector<std::tuple<int, int, Box>> edge_list;
    // The boxes are worked out once here because every segment below runs through the whole edge
    // list.
    for (const auto& [edge, on] : edges) edge_list.emplace_back(edge.first, edge.second, box_of(xy, edge.first, edge.second));
    // The bound s + 1 skips an odd trailing index, and equal ends are passed over below; the
    // EdgeCases test expects cdt2d to ignore both.
    for (size_t s = 0; s + 1 < segments.size(); s += 2) {
        const int a = segments[s], b = segments[s + 1];
        if (a == b) continue;
        // A segment that passes through other points is recovered as several edges. With points 0
        // to 3 evenly spaced on a line, segment 0-3 needs the edges 0-1, 1-2 and 2-3, not an edge
        // 0-3.
        const std::vector<int> on = surface_peer::chain(xy, a, b);
        for (size_t k = 0; k + 1 < on.size(); ++k)
            ASSERT_TRUE(edges.count({std::min(on[k], on[k + 1]), std::max(on[k], on[k + 1])}))
                << "segment " << a << "-" << b << ": no edge " << on[k] << "-" << on[k + 1];
        const Box box = box_of(xy, a, b);
        // A proper crossing has each segment's ends strictly on opposite sides of the other, so
        // both products are -1. An edge that ends on the segment or lies along it has a zero
        // orientation, hence a zero product, and passes.
        for (const auto& [p, q, edge_box] : edge_list)
            if (overlap(box, edge_box))
                ASSERT_FALSE(orient(xy, a, b, p) * orient(xy, a, b, q) == -1 && orient(xy, p, q, a) * orient(xy, p, q, b) == -1)
                    << "edge " << p << "-" << q << " crosses segment " << a << "-" << b;
    }

    // Regions that do not reach the frame: CGAL's inner components.
    std::vector<double> inner(out.region_outer.size(), 0);
    for (size_t t = 0; t < count; ++t) inner[size_t(out.tri_region[t])] += area(xy, &out.triangles[3 * t]);
    std::vector<double> ours;
    for (size_t r = 0; r < inner.size(); ++r)
        if (!out.region_outer[r]) ours.push_back(inner[r]);
    // Region numbers are cdt2d's own and need not follow CGAL's order, so the regions are matched
    // by ascending area.
    std::sort(ours.begin(), ours.end());
    // The sizes must agree before the loop below indexes both lists.
    ASSERT_EQ(ours.size(), cgal.inner_areas.size());
    for (size_t r = 0; r < ours.size(); ++r) EXPECT_NEAR(ours[r], cgal.inner_areas[r], 1e-9 * cgal.hull_area);
}

// A closed polygon of n points around (cx, cy); ids from first.
void add_polygon(std::vector<double>& xy, std::vector<int>& seg, int n, double cx, double cy, double r, double wobble) {
    // xy holds two numbers per point, so this is the id the next point gets. It lets several
    // polygons, and loose points after them, share one array.
    const int first = int(xy.size() / 2);
    for (int i = 0; i < n; ++i) {
        // Seven waves around the loop: the radius runs between r (1 - wobble) and r (1 + wobble),
        // for example 9 to 11 for r = 10 and wobble = 0.1. A wobble below 1 keeps the radius
        // positive, so the loop does not cross itself.
        const double a = 2 * M_PI * i / n, rr = r * (1 + wobble * std::sin(7 * a));
        xy.insert(xy.end(), {cx + rr * std::cos(a), cy + rr * std::sin(a)});
        // The modulo closes the loop: with n = 12 the last segment joins first + 11 to first.
        seg.insert(seg.end(), {first + i, first + (i + 1) % n});
    }
}

TEST(Cdt2d, SameAsCgalConstrainedDelaunay) {
    struct Case {
        std::string name;
        std::vector<double> xy;
        std::vector<int> segments;
    };
    std::vector<Case> cases;
    {  // two nested squares with points between and inside
        Case c{"squares", {0, 0, 10, 0, 10, 10, 0, 10, 3, 3, 7, 3, 7, 7, 3, 7}, {0, 1, 1, 2, 2, 3, 3, 0, 4, 5, 5, 6, 6, 7, 7, 4}};
        const std::vector<double> inside = uniform_points(60, 21);
        for (size_t i = 0; i < inside.size(); ++i) c.xy.push_back(0.5 + 9 * inside[i]);
        cases.push_back(c);
    }
    {  // a wobbly polygon with three holes and points everywhere
        Case c{"polygon with holes", {}, {}};
        // The loops must stay clear of one another, since crossing segments make cdt2d throw. The
        // outer one keeps a radius of about 9 or more, while the farthest hole reaches at most
        // about 7.2 from the origin.
        add_polygon(c.xy, c.segments, 200, 0, 0, 10, 0.1);
        add_polygon(c.xy, c.segments, 40, -4, 0, 2, 0.2);
        add_polygon(c.xy, c.segments, 30, 4, 2, 1.5, 0.0);
        add_polygon(c.xy, c.segments, 12, 3, -5, 1, 0.3);
        const std::vector<double> pts = uniform_points(300, 22);
        for (double v : pts) c.xy.push_back(-13 + 26 * v);
        cases.push_back(c);
    }
    {  // overlapping collinear, repeated and reversed segments on a lattice
        // Ids 0 to 5 lie on the line y = x / 2, in halves that doubles hold exactly, so they are
        // truly collinear. Together the first six segments need the five edges 0-1 to 4-5. Ids 6,
        // 7 and 8 close a triangle of area 5, an inner region.
        Case c{"collinear overlaps", {}, {0, 3, 1, 5, 2, 4, 4, 2, 0, 3, 3, 0, 6, 7, 7, 8, 6, 8}};
        for (int i = 0; i < 6; ++i) c.xy.insert(c.xy.end(), {double(i), 0.5 * i});
        c.xy.insert(c.xy.end(), {0, 4, 5, 4, 2.5, 6, 1, 1, 4, -1});
        cases.push_back(c);
    }
    {  // long chords through a cloud: each crosses dozens of edges
        Case c{"chords through a cloud", uniform_points(3000, 23), {}};
        for (int k = 0; k < 20; ++k) {
            const int first = int(c.xy.size() / 2);
            // Each chord rises by 0.003 and lies 0.05 above the one before, so the chords are
            // parallel and never cross each other.
            c.xy.insert(c.xy.end(), {-0.1, 0.025 + 0.05 * k, 1.1, 0.028 + 0.05 * k});
            c.segments.insert(c.segments.end(), {first, first + 1});
        }
        cases.push_back(c);
    }
    const auto aal = kor_test::shared_data("labels/aal.nii.gz");
    KOR_REQUIRE_FILE(aal);
    {
        const tn::LabelVolume vol = tn::load_label_volume(aal.string(), false);
        // The middle slice: with nz = 5, z is 2 and the slice is the labels from 2 * plane up to 3
        // * plane.
        const size_t plane = size_t(vol.nx) * size_t(vol.ny), z = size_t(vol.nz / 2);
        const std::vector<uint16_t> slice(vol.labels.begin() + std::ptrdiff_t(z * plane),
                                          vol.labels.begin() + std::ptrdiff_t((z + 1) * plane));
        const planar_contours::Contours contours = planar_contours::pixel_contours(slice, vol.nx, vol.ny);
        // Two indices per segment, so this asks for more than 500 segments and keeps a nearly
        // empty slice from passing as a comparison.
        ASSERT_GT(contours.segments.size(), 1000u);
        cases.push_back({"aal slice contours", contours.xy, contours.segments});
    }
    int compared = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        expect_constrained(c.xy, c.segments);
        ++compared;
    }
    EXPECT_EQ(compared, 5);
}

TEST(Cdt2d, EdgeCases) {
    const std::vector<double> square = {0, 0, 1, 0, 1, 1, 0, 1};
    struct Case {
        const char* name;
        std::vector<double> xy;
        std::vector<int> segments;
        size_t triangles;
        std::vector<char> region_outer;  // empty: not checked
        std::vector<std::pair<int, int>> edges, no_edges;
    };
    // The square's corners lie on one circle, so either diagonal is Delaunay: the rows without a
    // usable segment pin the choice 1-3, and segment 0-2 must force the other. Edges are written
    // with the smaller id first, as edge_triangles keys them. Collinear points give no triangle
    // but still one outer region.
    const std::vector<Case> cases = {
        {"three points", {0, 0, 1, 0, 0, 1}, {}, 1, {1}, {}, {}},
        {"collinear points", {0, 0, 1, 1, 2, 2, 4, 4}, {}, 0, {1}, {}, {}},
        {"square, no segments", square, {}, 2, {1}, {{1, 3}}, {{0, 2}}},
        {"square, one diagonal", square, {0, 2}, 2, {1}, {{0, 2}}, {{1, 3}}},
        {"square, (a, a) ignored", square, {2, 2}, 2, {1}, {{1, 3}}, {}},
        {"point on the segment", {0, 0, 4, 0, 2, 0, 2, 3}, {0, 1}, 2, {1}, {{0, 2}, {1, 2}}, {{0, 1}}},
        {"repeated and reversed", square, {0, 2, 2, 0, 0, 2}, 2, {1}, {{0, 2}}, {{1, 3}}},
        {"odd trailing index", square, {0, 2, 1}, 2, {1}, {{0, 2}}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Output out = run_cdt2d(c.xy, c.segments);
        EXPECT_EQ(out.triangles.size(), 3 * c.triangles);
        // None of these segment sets closes a loop, so every triangle belongs to region 0.
        EXPECT_EQ(out.tri_region, std::vector<int>(c.triangles, 0));
        EXPECT_EQ(out.region_outer, c.region_outer);
        const auto edges = edge_triangles(out.triangles);
        for (const auto& e : c.edges) EXPECT_TRUE(edges.count(e)) << e.first << "-" << e.second;
        for (const auto& e : c.no_edges) EXPECT_FALSE(edges.count(e)) << e.first << "-" << e.second;
        for (size_t t = 0; t < c.triangles; ++t)
            EXPECT_EQ(orient(c.xy, out.triangles[3 * t], out.triangles[3 * t + 1], out.triangles[3 * t + 2]), 1);
    }
}

// The square's four sides: its two triangles form a region of their own.
TEST(Cdt2d, ClosedSquareIsAnInnerRegion) {
    const Output out = run_cdt2d({0, 0, 1, 0, 1, 1, 0, 1}, {0, 1, 1, 2, 2, 3, 3, 0});
    ASSERT_EQ(out.triangles.size(), 6u);
    ASSERT_EQ(out.region_outer.size(), 2u);
    EXPECT_EQ(out.tri_region[0], out.tri_region[1]);
    EXPECT_EQ(out.region_outer[size_t(out.tri_region[0])], 0);
    // With exactly two regions, 1 minus the one found is the other. It is the outside, and none of
    // the returned triangles lies in it.
    EXPECT_EQ(out.region_outer[size_t(1 - out.tri_region[0])], 1);
}

TEST(Cdt2d, FailuresLeaveTheOutputsEmpty) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::vector<double> square = {0, 0, 1, 0, 1, 1, 0, 1};
    // In the run of pieces, point 2 splits segment 0-1 at (2,0), and 3-4 then crosses the piece
    // 2-1 at (3,0), where there is no point. In the repeated point row, point 3 has the
    // coordinates of point 1. Index 4 is the first one past the square's four points.
    const struct {
        const char* name;
        std::vector<double> xy;
        std::vector<int> segments;
        const char* message;
    } cases[] = {
        {"crossing", square, {0, 2, 1, 3}, "cdt2d: two polygon edges cross"},
        {"crossing a run of pieces", {0, 0, 4, 0, 2, 0, 3, -2, 3, 2, 1, 1}, {0, 1, 3, 4}, "cdt2d: two polygon edges cross"},
        {"end at a repeated point", {0, 0, 1, 0, 1, 1, 1, 0}, {0, 3}, "cdt2d: a polygon edge could not be recovered"},
        {"index past the points", square, {0, 1, 1, 4}, "cdt2d: segment index 4 is out of range"},
        {"negative index", square, {-1, 2}, "cdt2d: segment index -1 is out of range"},
        {"not a number", {0, 0, 1, nan, 0, 1}, {}, "delaunay2d: point 1 has a coordinate that is not a finite number"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Filled beforehand, so that the checks after the catch show that a failing call clears
        // all three outputs rather than leaving them alone.
        std::vector<int> triangles{1, 2, 3}, tri_region{4};
        std::vector<char> region_outer{1};
        try {
            tn::cdt2d(c.xy, c.segments, triangles, tri_region, region_outer);
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error& e) {
            // The whole text is compared, so rewording a message in the library means changing it
            // here too.
            EXPECT_STREQ(e.what(), c.message);
        }
        EXPECT_TRUE(triangles.empty());
        EXPECT_TRUE(tri_region.empty());
        EXPECT_TRUE(region_outer.empty());
    }
}

// Too few points is no error: the call returns with stale contents cleared. Unlike the collinear
// case above, not even an outer region is reported.
TEST(Cdt2d, FewerThanThreePointsGiveNothing) {
    std::vector<int> triangles{1}, tri_region{1};
    std::vector<char> region_outer{1};
    tn::cdt2d({0, 0, 1, 1}, {0, 1}, triangles, tri_region, region_outer);
    EXPECT_TRUE(triangles.empty() && tri_region.empty() && region_outer.empty());
}

}  // namespace

// The adjacency that the recovery keeps through its flips, against the
// edges worked out afresh from the triangles: the triangle across each edge
// is the other one holding that edge (none only on the frame's rim), the
// two agree, exactly one of them comes first, and every point's
// remembered triangle has it as a corner. Long chords through a cloud
// flip dozens of edges each; the polygon loops flip along the rim.
TEST(FacetCdt, AdjacencyFollowsTheFlips) {
    struct Case {
        const char* name;
        std::vector<double> xy;
        std::vector<int> segments;
    };
    std::vector<Case> cases{{"chords through a cloud", uniform_points(2000, 31), {}}, {"polygon with a hole", {}, {}}};
    for (int k = 0; k < 15; ++k) {
        const int first = int(cases[0].xy.size() / 2);
        // The spacing is 0.065 on the left and 0.06 on the right, so the chords keep their order
        // from end to end and do not cross.
        cases[0].xy.insert(cases[0].xy.end(), {-0.1, 0.03 + 0.065 * k, 1.1, 0.05 + 0.06 * k});
        cases[0].segments.insert(cases[0].segments.end(), {first, first + 1});
    }
    add_polygon(cases[1].xy, cases[1].segments, 300, 0, 0, 10, 0.2);
    add_polygon(cases[1].xy, cases[1].segments, 60, 1, 0, 3, 0.3);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tn::FacetCDT cdt;
        cdt.init("test", c.xy);
        for (size_t i = 0; i + 1 < c.segments.size(); i += 2) cdt.insert(c.segments[i], c.segments[i + 1]);
        const size_t count = cdt.tri.size() / 3;
        // adj has one entry per triangle corner, while first has one value per triangle with a bit
        // for each corner.
        ASSERT_EQ(cdt.adj.size(), 3 * count);
        ASSERT_EQ(cdt.first.size(), count);
        std::map<std::pair<int, int>, std::vector<int>> holders;  // edge -> triangles, from the corners alone
        for (size_t t = 0; t < count; ++t)
            for (int k = 0; k < 3; ++k) {
                const int a = cdt.tri[3 * t + size_t(k)], b = cdt.tri[3 * t + size_t(k + 1) % 3];
                holders[{std::min(a, b), std::max(a, b)}].push_back(int(t));
            }
        size_t rim = 0;
        for (size_t t = 0; t < count; ++t)
            for (int k = 0; k < 3; ++k) {
                // Corner k stands for the edge opposite it, from corner k + 1 to k + 2, which is
                // how adj and first are indexed.
                const int a = cdt.tri[3 * t + size_t(k + 1) % 3], b = cdt.tri[3 * t + size_t(k + 2) % 3];
                const std::vector<int>& on = holders.at({std::min(a, b), std::max(a, b)});
                // Taking t from the sum of the two holders leaves the other one: for holders 4 and
                // 9 and t = 4 it is 9.
                const int other = on.size() == 2 ? on[0] + on[1] - int(t) : -1;
                ASSERT_EQ(cdt.adj[3 * t + size_t(k)], other) << "triangle " << t << ", corner " << k;
                // The shift binds before the and, so this reads bit k: a value of 5 marks corners
                // 0 and 2.
                const bool first = cdt.first[t] >> k & 1;
                if (other < 0) {
                    EXPECT_TRUE(first);
                    // Ids from npts on are the frame's own points, placed after the input's, so a
                    // rim edge joins two of them.
                    EXPECT_TRUE(a >= cdt.npts && b >= cdt.npts);
                    ++rim;
                    continue;
                }
                const int* o = &cdt.tri[3 * size_t(other)];
                int back = 0;
                while (o[back] == a || o[back] == b) ++back;
                EXPECT_EQ(cdt.adj[3 * size_t(other) + size_t(back)], int(t));
                EXPECT_NE(first, bool(cdt.first[size_t(other)] >> back & 1)) << "triangles " << t << " and " << other;
            }
        // The frame is a triangle, so three edges have nothing across them, however many flips
        // were made.
        EXPECT_EQ(rim, 3u);
        // Runs over pts rather than the input points, so the frame's points need a remembered
        // triangle as well.
        for (size_t v = 0; v < cdt.pts.size() / 2; ++v) {
            const int t = cdt.corner_tri[v];
            ASSERT_GE(t, 0);
            const int* c = &cdt.tri[3 * size_t(t)];
            EXPECT_TRUE(c[0] == int(v) || c[1] == int(v) || c[2] == int(v)) << "point " << v;
        }
    }
}
