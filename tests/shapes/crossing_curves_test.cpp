// Crossing curves of primitive surfaces: the worked scenes against their
// analytic curves and corners, the chaining rules on hand-made point lists,
// the feature-list walk on broken lists, and gmsh's OpenCASCADE
// intersection edges of the same primitives as a peer.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "support/kor_test_support.h"
#include "meshio/kor_mesh.h"
#include "meshio/kor_meshio.h"
#include "pool/vec3.h"
#include "shapes/detail/crossing_chains.h"
#include "shapes/kor_shape_features.h"
#include "shapes/kor_shapes.h"

namespace {

using P3 = tn::Vec3;

struct Polyline {
    std::vector<P3> points;
};

// Only point records and polylines keep their coordinates here; segments and circles are merely
// counted, because the tests ask at most whether any were added.
struct Records {
    std::vector<P3> points;          // point records
    std::vector<Polyline> polylines;
    size_t segments = 0, circles = 0;
};

// The feature list read independently of the walker under test (the lists
// here are well formed).
Records parse(const std::vector<float>& f)
{
    Records r;
    // `at` stands on a kind code at the top of each pass. Every branch must step over its whole
    // record: 4 floats for a point, 7 for a segment, 8 for a circle and 2 + 3n for a polyline. A
    // wrong step would read a coordinate as the next kind.
    size_t at = 0;
    while (at < f.size()) {
        const int kind = int(f[at]);
        if (kind == 1) {
            r.points.push_back({f[at + 1], f[at + 2], f[at + 3]});
            at += 4;
        } else if (kind == 2) {
            ++r.segments;
            at += 7;
        } else if (kind == 3) {
            ++r.circles;
            at += 8;
        } else {
            // EXPECT is used because the ASSERT macros return without a value and so cannot stand
            // in a function that returns Records.
            EXPECT_EQ(kind, 4);
            const size_t n = size_t(f[at + 1]);
            Polyline p;
            for (size_t i = 0; i < n; ++i) p.points.push_back({f[at + 2 + 3 * i], f[at + 3 + 3 * i], f[at + 4 + 3 * i]});
            r.polylines.push_back(p);
            at += 2 + 3 * n;
        }
    }
    return r;
}

// Records after the builder's: what the crossing curves appended.
Records added(const tn::ShapeScene& s, size_t builder_floats)
{
    // `builder_floats` must end exactly on a record boundary, or parse() would start in the middle
    // of a record.
    return parse(std::vector<float>(s.features.begin() + std::ptrdiff_t(builder_floats), s.features.end()));
}

double dist(const P3& a, const P3& b) { return std::sqrt((a[0] - b[0]) * (a[0] - b[0]) + (a[1] - b[1]) * (a[1] - b[1]) + (a[2] - b[2]) * (a[2] - b[2])); }

double sphere_gap(const P3& p, const P3& c, double r) { return std::fabs(dist(p, c) - r); }

// Distance of p to the surface of the axis-aligned box [lo, hi] (p near it).
double box_gap(const P3& p, const P3& lo, const P3& hi)
{
    // Outside the box the result is the length of the vector of per-axis overshoots; inside it is
    // the depth below the nearest face. For the box [0, 2]^3, (2.3, 1, 2.4) overshoots by 0.3 and
    // 0.4 and gives 0.5, while (1.7, 1, 1.9) gives min(0.3, 1, 0.1) = 0.1. Neither is negative.
    double out = 0, in = std::numeric_limits<double>::max();
    for (int k = 0; k < 3; ++k) {
        const double d = std::max(lo[k] - p[k], p[k] - hi[k]);
        if (d > 0) out += d * d;
        in = std::min(in, -d);
    }
    return out > 0 ? std::sqrt(out) : in;
}

// The entries must already be separated by commas, with none after the last one.
std::string doc(const std::string& entries) { return "{\"Clip\":false,\"Shapes\":[" + entries + "]}"; }

// The pair's cell size: the largest extent of the two boxes' common part / 48.
double cell(const P3& alo, const P3& ahi, const P3& blo, const P3& bhi)
{
    // Starting at 0 keeps an axis on which the boxes do not overlap from giving a negative extent.
    // For the two unit spheres one apart the common part is 1 x 2 x 2, so the cell is 2 / 48 =
    // 0.0417.
    double e = 0;
    for (int k = 0; k < 3; ++k) e = std::max(e, std::min(ahi[k], bhi[k]) - std::max(alo[k], blo[k]));
    return e / 48;
}

TEST(CrossingCurves, TwoUnitSpheresGiveOneClosedCircle)
{
    const tn::ShapeScene s = tn::load_shapes(
        doc("{\"Sphere\":{\"O\":[0,0,0],\"R\":1,\"Tag\":1}},{\"Sphere\":{\"O\":[1,0,0],\"R\":1,\"Tag\":2}}"), true, "");
    const double h = cell({-1, -1, -1}, {1, 1, 1}, {0, -1, -1}, {2, 1, 1});
    const Records r = parse(s.features);
    EXPECT_TRUE(r.points.empty());
    ASSERT_EQ(r.polylines.size(), 1u);
    const std::vector<P3>& c = r.polylines[0].points;
    // The circle is 2 pi * 0.866 = 5.44 long, and steps below 3h = 0.125 need at least 44 points,
    // so 40 is a loose floor that one point per cell (about 130) clears easily.
    ASSERT_GE(c.size(), 40u);  // a circle of 5.4 about every h = 0.042
    // A closed curve is written with its first point repeated at the end. The comparison is exact
    // because the repeat must be the same floats, not a point nearby.
    EXPECT_EQ(c.front(), c.back());
    for (const P3& p : c) {
        EXPECT_LT(sphere_gap(p, {0, 0, 0}, 1), 1e-4 * h);
        EXPECT_LT(sphere_gap(p, {1, 0, 0}, 1), 1e-4 * h);
        // Subtracting x^2 + y^2 + z^2 = 1 from (x - 1)^2 + y^2 + z^2 = 1 leaves x = 0.5, and then
        // y^2 + z^2 = 0.75, whose root is the radius checked next.
        EXPECT_NEAR(p[0], 0.5, 1e-4 * h);
        EXPECT_NEAR(std::hypot(p[1], p[2]), std::sqrt(3.0) / 2, 1e-4 * h);
    }
    // 3h is also the distance at which chaining stops joining points, so a longer step would mean
    // the curve had jumped over a gap.
    for (size_t i = 1; i < c.size(); ++i) EXPECT_LT(dist(c[i - 1], c[i]), 3 * h);
    ASSERT_FALSE(s.notes.empty());
    // The point count in the note includes the repeated closing point, since it is compared with
    // the size of the record as written.
    EXPECT_EQ(s.notes.back(), "1 crossing curves of the objects' surfaces (" + std::to_string(c.size()) +
                                  " points), pinned");
    EXPECT_EQ(s.notes[s.notes.size() - 2], "Sphere -> label 2");
}

TEST(CrossingCurves, SphereThroughABoxEdge)
{
    // box [0, 2]^3; sphere at (1.7, 1, 2) of radius 0.5 crosses the faces
    // z = 2 and x = 2 in two arcs that meet the edge x = z = 2 at y = 1 -+ 0.4
    const tn::ShapeScene s = tn::load_shapes(
        doc("{\"Box\":{\"O\":[0,0,0],\"Size\":[2,2,2],\"Tag\":1}},"
            "{\"Sphere\":{\"O\":[1.7,1,2],\"R\":0.5,\"Tag\":2}}"),
        true, "");
    // The common part measures 0.8 x 1 x 0.5, so h = 1 / 48 = 0.0208 and the tolerance 1e-4 * h is
    // about 2e-6.
    const double h = cell({0, 0, 0}, {2, 2, 2}, {1.2, 0.5, 1.5}, {2.2, 1.5, 2.5});
    // The box writes 8 points of 4 floats and 12 segments of 7, 116 floats in all. What follows
    // them must be only points and polylines.
    const Records r = added(s, 8 * 4 + 12 * 7);  // after the box's corners and edges
    ASSERT_EQ(r.segments + r.circles, 0u);
    // On the edge x = z = 2 the sphere's equation becomes 0.3^2 + (y - 1)^2 = 0.25, so y - 1 =
    // -+0.4.
    const P3 corners[2] = {{2, 0.6, 2}, {2, 1.4, 2}};
    ASSERT_GE(r.points.size(), 2u);
    // The check runs both ways: here no point may lie away from the two corners, and below each
    // corner must have a point. Repeated corner records pass, stray or missing ones do not.
    for (const P3& p : r.points) {
        const double d = std::min(dist(p, corners[0]), dist(p, corners[1]));
        EXPECT_LT(d, 1e-4 * h) << p[0] << " " << p[1] << " " << p[2];
    }
    for (const P3& c : corners) {
        bool found = false;
        for (const P3& p : r.points) found = found || dist(p, c) < 1e-4 * h;
        EXPECT_TRUE(found) << c[1];
    }
    ASSERT_GE(r.polylines.size(), 1u);
    size_t on_top = 0, on_side = 0;
    for (const Polyline& pl : r.polylines)
        for (const P3& p : pl.points) {
            EXPECT_LT(sphere_gap(p, {1.7, 1, 2}, 0.5), 1e-4 * h);
            EXPECT_LT(std::fabs(box_gap(p, {0, 0, 0}, {2, 2, 2})), 1e-4 * h);
            // The half-cell margin from the shared edge leaves points close to it out of both
            // counts, so a point there cannot stand in for an arc on either face.
            on_top += std::fabs(p[2] - 2) < 1e-4 * h && p[0] < 2 - 0.5 * h;
            on_side += std::fabs(p[0] - 2) < 1e-4 * h && p[2] < 2 - 0.5 * h;
            // Polylines stop at least half a cell short of the corners, which are given by their
            // own point records. The 1e-9 only lets a distance of half a cell through despite
            // rounding.
            EXPECT_GT(std::min(dist(p, corners[0]), dist(p, corners[1])), 0.5 * h - 1e-9);
        }
    EXPECT_GT(on_top, 5u);
    EXPECT_GT(on_side, 5u);
}

TEST(CrossingCurves, ScenesThatAddNothingOrOnlyCorners)
{
    // `polylines` is matched exactly, while `points` is a lower bound because the same corner can
    // be recorded more than once.
    struct Case {
        const char* what;
        std::string entries;
        size_t points, polylines;
        std::vector<P3> corners;  // where the points must lie
    };
    const Case cases[] = {
        {"one sphere", "{\"Sphere\":{\"O\":[0,0,0],\"R\":1}}", 0, 0, {}},
        {"boxes apart", "{\"Box\":{\"O\":[0,0,0],\"Size\":[1,1,1]}},{\"Box\":{\"O\":[1.01,0.5,0.5],\"Size\":[1,1,1]}}", 0, 0,
         {}},
        // equal bounds: a pair; the faces share the square [0.5, 1]^2 of
        // x = 1, whose four corners lie on the boxes' edges
        {"touching box faces",
         "{\"Box\":{\"O\":[0,0,0],\"Size\":[1,1,1]}},{\"Box\":{\"O\":[1,0.5,0.5],\"Size\":[1,1,1]}}", 4, 0,
         {{1, 1, 0.5}, {1, 0.5, 1}, {1, 1, 1}, {1, 0.5, 0.5}}},
        {"copies of one sphere", "{\"Sphere\":{\"O\":[0,0,0],\"R\":1}},{\"Sphere\":{\"O\":[0,0,0],\"R\":1}}", 0, 0, {}},
        {"tangent spheres", "{\"Sphere\":{\"O\":[0,0,0],\"R\":1}},{\"Sphere\":{\"O\":[2,0,0],\"R\":1}}", 0, 0, {}},
        {"sphere segment",
         "{\"ShapeSphereSegment\":{\"O\":[0,0,0],\"N\":[0,0,1],\"Height\":[-0.5,0.5],\"R\":1}}", 0, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const tn::ShapeScene bare = tn::load_shapes(doc(c.entries), true, "");
        const Records r = parse(bare.features);
        EXPECT_EQ(r.polylines.size(), c.polylines);
        // builder records: 8 points per box, the rest segments and circles
        const size_t builder_points = 8 * (c.entries.find("Box") != std::string::npos ? 2 : 0);
        ASSERT_GE(r.points.size(), builder_points);
        std::vector<P3> extra(r.points.begin() + std::ptrdiff_t(builder_points), r.points.end());
        // a corner may come from each edge that carries it
        EXPECT_GE(extra.size(), c.points);
        for (const P3& p : extra) {
            // With no expected corners d stays at 1e30, so a single unexpected point fails the
            // case.
            double d = 1e30;
            for (const P3& q : c.corners) d = std::min(d, dist(p, q));
            EXPECT_LT(d, 1e-5) << p[0] << " " << p[1] << " " << p[2];
        }
        for (const P3& q : c.corners) {
            bool found = false;
            for (const P3& p : extra) found = found || dist(p, q) < 1e-5;
            EXPECT_TRUE(found) << q[0] << " " << q[1] << " " << q[2];
        }
        // This also covers the touching boxes, which do add corner points: corners alone must not
        // produce a note about curves.
        for (const std::string& n : bare.notes) EXPECT_EQ(n.find("crossing curves"), std::string::npos) << n;
    }
}

TEST(CrossingCurves, CopiesOfAPrimitiveWriteTheirCurveOnce)
{
    // two copies of the unit sphere at the origin and one at (1, 0, 0): the
    // copies share their surface, and both cross the third on one circle
    const std::string ball = "{\"Sphere\":{\"O\":[0,0,0],\"R\":1}},";
    const tn::ShapeScene one = tn::load_shapes(doc(ball + "{\"Sphere\":{\"O\":[1,0,0],\"R\":1}}"), true, "");
    const tn::ShapeScene two = tn::load_shapes(doc(ball + ball + "{\"Sphere\":{\"O\":[1,0,0],\"R\":1}}"), true, "");
    EXPECT_EQ(parse(two.features).polylines.size(), 1u);
    // Equality of the whole lists is stronger than the polyline count above: the extra copy may
    // neither add a record of any kind nor shift a coordinate of the shared circle.
    EXPECT_EQ(two.features, one.features);
    EXPECT_EQ(two.notes.back(), one.notes.back());
}

TEST(CrossingCurves, ChainingRules)
{
    using tn::crossing_detail::append_polylines;
    using tn::crossing_detail::chain_points;
    // With h = 1 the joining distance 3h is simply 3, so the cases can be checked by eye.
    const double h = 1;
    struct Case {
        const char* what;
        std::vector<P3> q;
        std::vector<std::vector<P3>> chains;  // expected, in order
        std::vector<size_t> polyline_sizes;  // records written
    };
    // In the tie case (0, 2, 0) and (0, -2, 0) are both 2 from the start. The earlier one is
    // taken, the back goes on to (0, 4, 0), and only then does (0, -2, 0) join at the front. The
    // limit is strict: points exactly 3 apart stay three separate chains. In the square the ends
    // are 2 apart, so its 4 points become a record of 5.
    const Case cases[] = {
        {"two points: dropped", {{0, 0, 0}, {1, 0, 0}}, {{{0, 0, 0}, {1, 0, 0}}}, {}},
        {"grows at the back, then the front",
         {{2, 0, 0}, {4, 0, 0}, {0, 0, 0}, {6, 0, 0}},
         {{{0, 0, 0}, {2, 0, 0}, {4, 0, 0}, {6, 0, 0}}},
         {4}},
        {"3h apart is too far", {{0, 0, 0}, {3, 0, 0}, {6, 0, 0}}, {{{0, 0, 0}}, {{3, 0, 0}}, {{6, 0, 0}}}, {}},
        {"a tie goes to the first in the list",
         {{0, 0, 0}, {0, 2, 0}, {0, -2, 0}, {0, 4, 0}},
         {{{0, -2, 0}, {0, 0, 0}, {0, 2, 0}, {0, 4, 0}}},
         {4}},
        {"ends closer than 3h close the curve",
         {{0, 0, 0}, {2, 0, 0}, {2, 2, 0}, {0, 2, 0}},
         {{{0, 0, 0}, {2, 0, 0}, {2, 2, 0}, {0, 2, 0}}},
         {5}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // chain_points() returns even the short chains, in order of their making. Dropping them
        // and closing curves happens in append_polylines(), which is why the two expectations are
        // listed separately.
        const auto chains = chain_points(c.q, h);
        EXPECT_EQ(chains, c.chains);
        std::vector<float> rec;
        size_t points = 0;
        const size_t curves = append_polylines(chains, h, rec, points);
        // The sizes are indexed by `curves` below, so a differing count has to end the test here.
        ASSERT_EQ(curves, c.polyline_sizes.size());
        const Records r = parse(rec);
        ASSERT_EQ(r.polylines.size(), curves);
        size_t total = 0;
        for (size_t i = 0; i < curves; ++i) {
            EXPECT_EQ(r.polylines[i].points.size(), c.polyline_sizes[i]);
            total += c.polyline_sizes[i];
        }
        // The count handed back covers points as written, so the closed square adds 5 and not 4,
        // and dropped chains add nothing.
        EXPECT_EQ(points, total);
    }
}

TEST(FeatureList, WalkStopsAtTheEndAndCountsBadPolylinesAsEmpty)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char* what;
        std::vector<float> list;
        // The third number is the polyline's point count and is 0 for every other kind, as well as
        // for a polyline whose count is NaN or negative.
        std::vector<std::array<size_t, 3>> seen;  // at, kind, points
    };
    // A polyline with a bad count takes up just its 2 leading floats, so the point after {4, nan}
    // is found at 2. A count that is too large ends the walk instead: 3 points at offset 4 need 11
    // floats and reach 15 in a list of 12. The count 1e30 does not fit a size_t, and converting it
    // would be undefined, so it has to be judged as a float.
    const Case cases[] = {
        {"whole records", {1, 0, 0, 0, 2, 0, 0, 0, 1, 1, 1, 4, 2, 0, 0, 0, 1, 1, 1},
         {{0, 1, 0}, {4, 2, 0}, {11, 4, 2}}},
        {"NaN count", {4, nan, 1, 5, 5, 5}, {{0, 4, 0}, {2, 1, 0}}},
        {"negative count", {4, -3, 1, 5, 5, 5}, {{0, 4, 0}, {2, 1, 0}}},
        {"count past the end", {1, 0, 0, 0, 4, 3, 1, 1, 1, 2, 2, 2}, {{0, 1, 0}}},
        {"huge count", {4, 1e30f, 1, 1, 1}, {}},
        {"point cut short", {2, 0, 0, 0, 1, 1, 1, 1, 5, 5}, {{0, 2, 0}}},
        {"count missing", {4}, {}},
        {"unknown kind", {1, 0, 0, 0, 7, 1, 1, 1, 1, 0, 0, 0}, {{0, 1, 0}}},
        {"NaN kind", {nan, 0, 0, 0}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::array<size_t, 3>> seen;
        tn::for_each_feature(c.list, [&](size_t at, int kind, size_t n) {
            seen.push_back({at, size_t(kind), n});
        });
        EXPECT_EQ(seen, c.seen);
    }
    // a walk that takes an unknown code as a record of 8 floats hands it over
    // with kind 0 and goes on; one cut short still ends the walk
    const std::pair<std::vector<float>, std::vector<std::array<size_t, 3>>> eight[] = {
        {{1, 0, 0, 0, 7, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0}, {{0, 1, 0}, {4, 0, 0}, {12, 1, 0}}},
        {{nan, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0}, {{0, 0, 0}, {8, 1, 0}}},
        {{1, 0, 0, 0, 7, 1, 1, 1, 1}, {{0, 1, 0}}},
    };
    // In the first list the unknown code at 4 covers 4 to 11 and the walk resumes at 12. In the
    // last one only 5 floats remain from offset 4, fewer than 8, so nothing is reported for them.
    for (const auto& [list, expected] : eight) {
        std::vector<std::array<size_t, 3>> seen;
        tn::for_each_feature(
            list, [&](size_t at, int kind, size_t n) { seen.push_back({at, size_t(kind), n}); },
            tn::UnknownFeatureCode::eight_floats);
        EXPECT_EQ(seen, expected) << list.size() << " floats";
    }
    // the queries walk the same way: a list whose polyline runs past its end
    // is read only up to the last whole record (ASan checks the reads)
    std::vector<float> prog = {2, 1, 0, 0, 0, 11, 14, 0, 0, 1e30f, 0, 5, -1e30f, 0, 1, 1, 0, 0, 0, 1, 0};
    // The count asks for 3 million coordinates where the list holds 6, so it has no whole record
    // and both queries must come back empty.
    const std::vector<float> broken = {4, 1e6f, 0, 0, 0, 1, 1, 1};
    EXPECT_TRUE(tn::sdf_feature_points(prog, broken, 0.1f).empty());
    EXPECT_TRUE(tn::sdf_acute_points(prog, broken, 0.1f, 0.5f, 75).empty());
    // Here the walk does get past the bad polyline and reaches the point at offset 2, so the empty
    // result below comes from the labels and not from an early stop.
    const std::vector<float> nan_count = {4, nan, 1, 0, 0, 0};
    EXPECT_TRUE(tn::sdf_feature_points(prog, nan_count, 0.1f).empty());  // the point at the sphere's centre: one label
}

TEST(CrossingCurves, PinnedAlongTheCircleInModePoints)
{
    kor_test::ScratchDir dir;
    kor_test::write_file(dir / "two.json", "{\"Shapes\":[{\"Sphere\":{\"O\":[0,0,0],\"R\":1,\"Tag\":1}},"
                                           "{\"Sphere\":{\"O\":[1,0,0],\"R\":1,\"Tag\":2}}]}");
    // The program is started inside the scratch directory, which is why the input and output can
    // be given as bare file names.
    const kor_test::RunResult r =
        kor_test::run_korvane({"-i", "two.json", "--mode", "points", "--raster-voxel", "0.08", "-o", "p.jmsh"}, dir.path());
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // The number of points is left open, so the text is matched in two parts, before and after it.
    // Together they also fix the order: label note, curve note, then the object count.
    const std::string note = "[shape] Sphere -> label 2\n[shape] 1 crossing curves of the objects' surfaces (";
    const size_t at = r.err.find(note);
    ASSERT_NE(at, std::string::npos) << r.err;
    EXPECT_NE(r.err.find(" points), pinned\n[shape] 2 objects"), std::string::npos) << r.err;

    const tn::Mesh m = tn::read_mesh((dir / "p.jmsh").string());
    const size_t n = m.nodes.size() / 3;
    // node_types is indexed by node in the loop, so its length must match before any entry is
    // read.
    ASSERT_EQ(m.node_types.size(), n);
    size_t pinned = 0;
    for (size_t k = 0; k < n; ++k) {
        // Spheres bring no corners or edges of their own, so every node of type 3 is expected on
        // the crossing circle. The tolerance of 1e-3 is an eightieth of the voxel, so a node that
        // merely lies in a voxel near the curve fails.
        if (m.node_types[k] != 3) continue;
        const double x = m.nodes[3 * k], y = m.nodes[3 * k + 1], z = m.nodes[3 * k + 2];
        EXPECT_NEAR(x, 0.5, 1e-3);
        EXPECT_NEAR(std::hypot(y, z), std::sqrt(3.0) / 2, 1e-3);
        ++pinned;
    }
    // 5.44 / 0.24 is about 22.7, which leaves the bound of 20 a little room for uneven spacing.
    EXPECT_GE(pinned, 20u);  // a circle of 5.4 at about one node per element size (0.24)
}

// ---- peer: gmsh's OpenCASCADE kernel ------------------------------------------

bool have_gmsh()
{
    // The import is tried with the same interpreter path that later runs the script, so a
    // different python3 on the PATH cannot change the answer.
    return kor_test::run_command({"/usr/bin/python3", "-c", "import gmsh"}).exit_code == 0;
}

// Distance of p to the polyline's segments.
double to_polyline(const P3& p, const std::vector<P3>& pl)
{
    double best = 1e30;
    for (size_t i = 0; i + 1 < pl.size(); ++i) {
        const P3& a = pl[i];
        const P3 ab{pl[i + 1][0] - a[0], pl[i + 1][1] - a[1], pl[i + 1][2] - a[2]};
        const double l2 = ab[0] * ab[0] + ab[1] * ab[1] + ab[2] * ab[2];
        // A zero-length segment, from a repeated point, takes t = 0 and so measures to its start
        // instead of dividing by zero. Clamping keeps the foot on the segment: for (0, 0, 0) to
        // (2, 0, 0) and p = (3, 1, 0), t = 6 / 4 is cut to 1 and the distance is sqrt(2), not 1.
        double t = l2 > 0 ? ((p[0] - a[0]) * ab[0] + (p[1] - a[1]) * ab[1] + (p[2] - a[2]) * ab[2]) / l2 : 0;
        t = std::clamp(t, 0.0, 1.0);
        best = std::min(best, dist(p, {a[0] + t * ab[0], a[1] + t * ab[1], a[2] + t * ab[2]}));
    }
    // A single point has no segments, so the loop leaves 1e30 and the distance is taken to the
    // point itself. An empty polyline keeps 1e30 and never wins a minimum.
    if (pl.size() == 1) best = dist(p, pl[0]);
    return best;
}

TEST(CrossingCurvesPeer, GmshIntersectionEdges)
{
    if (!have_gmsh()) KOR_SKIP_MISSING("python3-gmsh not installed");
    struct Case {
        const char* name;   // the script's case
        std::string entries;
        // These bounds are worked out by hand from `entries` and set h, and with it both
        // tolerances, so they must be changed together with the shapes.
        P3 alo, ahi, blo, bhi;  // the two primitives' boxes
    };
    const Case cases[] = {
        {"sphere-sphere", "{\"Sphere\":{\"O\":[0,0,0],\"R\":1,\"Tag\":1}},{\"Sphere\":{\"O\":[1,0.2,0],\"R\":0.8,\"Tag\":2}}",
         {-1, -1, -1}, {1, 1, 1}, {0.2, -0.6, -0.8}, {1.8, 1.0, 0.8}},
        {"sphere-box", "{\"Box\":{\"O\":[0,0,0],\"Size\":[2,2,2],\"Tag\":1}},{\"Sphere\":{\"O\":[1.7,1,2],\"R\":0.5,\"Tag\":2}}",
         {0, 0, 0}, {2, 2, 2}, {1.2, 0.5, 1.5}, {2.2, 1.5, 2.5}},
        {"cylinders",
         "{\"ShapeCylinder\":{\"O\":[0,0,-2],\"P\":[0,0,2],\"R\":1,\"Tag\":1}},"
         "{\"ShapeCylinder\":{\"O\":[-2,0,0.3],\"P\":[2,0,0.3],\"R\":0.6,\"Tag\":2}}",
         {-1, -1, -2}, {1, 1, 2}, {-2, -0.6, -0.3}, {2, 0.6, 0.9}},
        {"cone-box",
         "{\"Box\":{\"O\":[0,0,0],\"Size\":[2,2,2],\"Tag\":1}},{\"ShapeCone\":{\"O\":[1,1,1.2],\"P\":[1,1,3],\"R\":0.9,\"Tag\":2}}",
         {0, 0, 0}, {2, 2, 2}, {0.1, 0.1, 1.2}, {1.9, 1.9, 3}},
    };
    const std::string script = (kor_test::tests_dir() / "shapes" / "gmsh_crossings.py").string();
    size_t compared_ours = 0, compared_peer = 0, cases_done = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const tn::ShapeScene s = tn::load_shapes(doc(c.entries), true, "");
        std::vector<P3> ours;
        std::vector<std::vector<P3>> lines;
        for (const Polyline& pl : parse(s.features).polylines) {
            ours.insert(ours.end(), pl.points.begin(), pl.points.end());
            lines.push_back(pl.points);
        }
        ASSERT_FALSE(ours.empty());
        const double h = cell(c.alo, c.ahi, c.blo, c.bhi);
        const kor_test::RunResult run = kor_test::run_command({"/usr/bin/python3", script, c.name});
        ASSERT_EQ(run.exit_code, 0) << run.err;
        std::vector<std::vector<P3>> edges;  // gmsh's intersection edges, sampled
        std::vector<P3> peer;
        std::istringstream in(run.out);
        // The script's output is a stream of words: "E" opens a new edge, and any other word is
        // the x of a point whose y and z follow.
        for (std::string word; in >> word;) {
            if (word == "E") {
                edges.emplace_back();
                continue;
            }
            P3 p{std::stod(word), 0, 0};
            in >> p[1] >> p[2];
            // A point ahead of the first "E" has no edge to go to, and back() on an empty vector
            // is undefined.
            ASSERT_FALSE(edges.empty());
            edges.back().push_back(p);
            peer.push_back(p);
        }
        ASSERT_GE(peer.size(), 400u) << run.err;
        // Each of our points must lie on a peer edge to a tenth of a cell, which catches curves
        // that are misplaced or should not exist.
        for (const P3& p : ours) {
            double d = 1e30;
            for (const auto& e : edges) d = std::min(d, to_polyline(p, e));
            EXPECT_LT(d, h / 10) << p[0] << " " << p[1] << " " << p[2];
        }
        // The reverse direction catches missing stretches of curve. It allows a whole cell because
        // our polylines stop half a cell or more short of corners, where the peer's edges run
        // right up to them.
        for (const P3& q : peer) {
            double d = 1e30;
            for (const auto& pl : lines) d = std::min(d, to_polyline(q, pl));
            EXPECT_LT(d, h) << q[0] << " " << q[1] << " " << q[2];
        }
        compared_ours += ours.size();
        compared_peer += peer.size();
        ++cases_done;
    }
    EXPECT_EQ(cases_done, 4u);
    // These totals keep the comparison from passing on a handful of points; over four cases they
    // ask for about 50 of ours each on average.
    EXPECT_GT(compared_ours, 200u);
    EXPECT_GT(compared_peer, 400u);
}

}  // namespace
