// Edges and faces of the tessellation builder on small synthetic models:
// sample counts of circles and lines, seam bands, pole caps, whole closed
// surfaces and every failure reason of a face.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "step/detail/step_builder.h"
#include "step/detail/step_parser.h"

namespace {

using tn::sg::Surf;
using tn::sg::Vec3;
using tn::step::Builder;
using tn::step::Model;

// Exercises the builder through two entry points. Edge tests parse short STEP texts behind this
// header and call edge() by entity number, which returns a polyline of node ids. Face tests skip
// the parser: they set up a surface by hand, add loops of nodes on it and call face(), which fills
// a triangle list or gives a reason. Triangles are then judged by total area and by the number of
// open border edges. Nodes belong to the fixture's builder, so ids from one fixture mean nothing
// in another.
const std::string kHead = "ISO-10303-21;\nHEADER;\nENDSEC;\nDATA;\n";

// Owns all that the builder points to. The builder keeps the addresses of model and options, so a
// copied fixture would still refer to the original's members.
struct Fixture {
    Model model;
    tn::StepOptions options;
    Builder b;
    explicit Fixture(const std::string& data, double tol = 0.01, double angle_deg = 15, double size = 0) {
        model.path = "t.step";
        // Face tests pass an empty text, since their surfaces do not come from entities.
        if (!data.empty()) tn::step::parse_step_text(kHead + data, "t.step", model.ents);
        b.model = &model;
        b.options = &options;
        b.tol = tol;
        b.angle = angle_deg * M_PI / 180;
        // A size of 0 sets no limit on segment length; the straight-line cases below show both
        // settings.
        b.size = size;
    }
};

// A circle of radius 10 about z through vertex (10, 0, 0); the edge runs
// from the vertex back to it with the given sense.
std::string circle_edge(const char* sense) {
    // Start and end are both vertex #7, so the edge has to be taken as a full turn and not as one
    // of zero length.
    return "#1=CARTESIAN_POINT('',(0.,0.,0.));#2=DIRECTION('',(0.,0.,1.));#3=DIRECTION('',(1.,0.,0.));"
           "#4=AXIS2_PLACEMENT_3D('',#1,#2,#3);#5=CIRCLE('',#4,10.);#6=CARTESIAN_POINT('',(10.,0.,0.));"
           "#7=VERTEX_POINT('',#6);#8=EDGE_CURVE('',#7,#7,#5," + std::string(sense) + ");\n";
}

TEST(StepBuilder, CircleAndLineSampling) {
    // Entries are segments + 1. At tol 0.01 the chord error decides: cos(a/2) = 1 - 0.01/10 gives
    // a = 0.0894, and 2 pi / a = 70.2 rounds up to 71 segments. At tol 0.5 that step would be
    // 0.635, above the 15 degree limit, so 360 / 15 = 24 segments. The lower-case ".t." is
    // expected to run like ".F.".
    struct Case {
        double tol;
        const char* sense;
        size_t entries;
    } cases[] = {{0.01, ".T.", 72}, {0.5, ".T.", 25}, {0.01, ".F.", 72}, {0.01, ".t.", 72}};
    for (const Case& c : cases) {
        Fixture f(circle_edge(c.sense), c.tol);
        const std::vector<int32_t>& poly = f.b.edge(8);
        ASSERT_EQ(poly.size(), c.entries) << c.tol << c.sense;
        // The closed edge ends on the very node it began with, not on a second node at the same
        // place.
        EXPECT_EQ(poly.front(), poly.back());
        // The second node lies at +y with same sense, at -y against it.
        const double y = f.b.at(poly[1])[1];
        EXPECT_EQ(y > 0, std::string(c.sense) == ".T.") << c.sense;
        const size_t nodes = f.b.nodes.size();
        // Comparing addresses shows that the second call returns the stored polyline; an equal but
        // rebuilt one would fail.
        EXPECT_EQ(&f.b.edge(8), &poly);
        EXPECT_EQ(f.b.nodes.size(), nodes);  // cached: no new node
    }
    // Edge #8 is complete, while #9 leaves out the sense argument.
    const std::string line =
        "#1=CARTESIAN_POINT('',(0.,0.,0.));#2=CARTESIAN_POINT('',(10.,0.,0.));#3=VERTEX_POINT('',#1);"
        "#4=VERTEX_POINT('',#2);#5=DIRECTION('',(1.,0.,0.));#6=VECTOR('',#5,1.);#7=LINE('',#1,#6);"
        "#8=EDGE_CURVE('',#3,#4,#7,.T.);#9=EDGE_CURVE('',#3,#4,#7);\n";
    Fixture capped(line, 0.01, 15, 3);
    const std::vector<int32_t>& poly = capped.b.edge(8);
    // Length 10 with segments of at most 3 needs 4 pieces of 2.5, hence 5 nodes.
    ASSERT_EQ(poly.size(), 5u);
    for (int k = 1; k < 4; ++k) EXPECT_DOUBLE_EQ(capped.b.at(poly[size_t(k)])[0], 2.5 * k);
    Fixture plain(line, 1e-9);
    // A straight line has no chord error, so even a tolerance of 1e-9 adds nothing between its
    // ends.
    EXPECT_EQ(plain.b.edge(8).size(), 2u);
    EXPECT_THROW(plain.b.edge(9), std::runtime_error);  // four arguments
}

// Builds a loop of nodes on s along (u(t), v(t)), t in [0, 1), n points.
template <class F>
std::vector<int32_t> loop_on(Builder& b, const Surf& s, int n, F uv) {
    std::vector<int32_t> out;
    for (int k = 0; k < n; ++k) {
        double u, v;
        // t stops at (n - 1) / n, so the first point is not repeated: loops close implicitly,
        // unlike the closed polylines from edge().
        uv(double(k) / n, u, v);
        out.push_back(b.add(s.eval(u, v)));
    }
    return out;
}

// Adds unsigned areas, so overlapping or folded triangles raise the total instead of cancelling
// out.
double area_of(const Builder& b, const std::vector<int32_t>& tris) {
    double a = 0;
    for (size_t t = 0; t + 2 < tris.size(); t += 3) {
        const Vec3 p = b.at(tris[t]), q = b.at(tris[t + 1]), r = b.at(tris[t + 2]);
        a += tn::sg::norm(tn::sg::cross(q - p, r - p)) / 2;
    }
    return a;
}

// Directed edges not walked back by another triangle: the open border.
size_t border_edges(const std::vector<int32_t>& tris) {
    std::map<std::pair<int, int>, int> count;
    for (size_t t = 0; t + 2 < tris.size(); t += 3)
        for (int c = 0; c < 3; ++c) {
            const int a = tris[t + size_t(c)], b = tris[t + size_t(c + 1) % 3];
            // Each edge is keyed by its smaller node first, +1 when walked upwards and -1
            // downwards. If one triangle walks 3 to 7 and its neighbour 7 to 3, the sum is 0. Two
            // neighbours walking it the same way leave 2, so inconsistent orientation is counted
            // as well as gaps.
            a < b ? ++count[{a, b}] : --count[{b, a}];
        }
    size_t n = 0;
    for (const auto& [e, k] : count) n += k != 0;
    return n;
}

// For a torus r is the tube radius and R the ring radius. u wraps on every type but the plane, v
// only on the torus; a sphere's v is latitude, with the poles at its two limits.
Surf analytic(int type, double r, double R = 0) {
    Surf s;
    s.type = type;
    s.r = r, s.R = R;
    s.periodic_u = type != Surf::Plane;
    s.periodic_v = type == Surf::Torus;
    if (type == Surf::Sphere) s.vmin = -M_PI / 2, s.vmax = M_PI / 2;
    s.tol = 1e-9;
    return s;
}

TEST(StepBuilder, CylinderBandSharesItsSeamNodes) {
    // The second circle runs with or against the first; the band must come out the same either
    // way.
    for (bool opposite : {false, true}) {
        Fixture f("");
        const Surf s = analytic(Surf::Cylinder, 5);
        const auto a = loop_on(f.b, s, 40, [](double t, double& u, double& v) { u = 2 * M_PI * t, v = 0; });
        const auto c = loop_on(f.b, s, 40, [&](double t, double& u, double& v) {
            u = (opposite ? -1 : 1) * 2 * M_PI * t, v = 10;
        });
        std::vector<int32_t> tris;
        std::string reason;
        ASSERT_TRUE(f.b.face(s, {a, c}, {}, true, tris, reason)) << reason;
        EXPECT_NEAR(area_of(f.b, tris), 2 * M_PI * 5 * 10, 0.01 * 2 * M_PI * 50);
        // Only the two circles are open: every seam edge is shared.
        EXPECT_EQ(border_edges(tris), 80u);
    }
}

TEST(StepBuilder, SphereCapsAndWholeSurfaces) {
    const double r = 10;
    const Surf sphere = analytic(Surf::Sphere, r);
    double total = 0;
    // One ring at latitude 0.3 bounds two caps, and the sense picks which one is filled. Their
    // areas, about 443 and 814, add up to the whole sphere, 4 pi r^2 = 1257.
    for (bool sense : {true, false}) {
        Fixture f("");
        const auto ring = loop_on(f.b, sphere, 60, [](double t, double& u, double& v) { u = 2 * M_PI * t, v = 0.3; });
        std::vector<int32_t> tris;
        std::string reason;
        ASSERT_TRUE(f.b.face(sphere, {ring}, {}, sense, tris, reason)) << reason;
        total += area_of(f.b, tris);
        // Only the 60 ring edges may be open, so the cap has to be closed at its pole.
        EXPECT_EQ(border_edges(tris), 60u);
    }
    EXPECT_NEAR(total, 4 * M_PI * r * r, 0.01 * 4 * M_PI * r * r);

    // With no loops at all, a closed surface is meshed whole.
    for (const Surf& s : {sphere, analytic(Surf::Torus, 2, 6)}) {
        Fixture f("", 0.01);
        std::vector<int32_t> tris;
        std::string reason;
        ASSERT_TRUE(f.b.face(s, {}, {}, true, tris, reason)) << reason;
        EXPECT_EQ(border_edges(tris), 0u) << s.type;  // closed, no slit
        const double want = s.type == Surf::Sphere ? 4 * M_PI * r * r : 4 * M_PI * M_PI * 6 * 2;
        EXPECT_NEAR(area_of(f.b, tris), want, 0.01 * want);
        if (s.type == Surf::Sphere) {
            // Collects node ids, not positions, so two nodes lying on the same pole would count
            // twice.
            std::set<int32_t> poles;
            for (int32_t n : tris)
                if (std::fabs(std::fabs(f.b.at(n)[2]) - r) < 1e-12) poles.insert(n);
            EXPECT_EQ(poles.size(), 2u);  // one node per pole
        }
    }
}

TEST(StepBuilder, FaceFailureReasons) {
    const Surf cyl = analytic(Surf::Cylinder, 5), torus = analytic(Surf::Torus, 2, 6), plane = analytic(Surf::Plane, 0);
    auto round_u = [](double v) {
        // v is captured by value because the returned lambda outlives this call.
        return [v](double t, double& u, double& vv) { u = 2 * M_PI * t, vv = v; };
    };
    auto round_v = [](double t, double& u, double& v) { u = 0.5, v = 2 * M_PI * t; };
    struct Case {
        const char* reason;
        Surf surf;
        // 0 passes no loops, 1 three turns in u, 2 one turn in u and one in v, 3 a turn in v, 4 a
        // single turn in u. That last one works on a sphere, which has a pole to close at, but not
        // on a torus.
        int loops;  // which loop set, below
    } cases[] = {
        {"an unsupported surface", Surf{}, 0},
        {"3 loops round the surface", cyl, 1},
        {"two loops round the surface in different directions", torus, 2},
        {"a loop round the surface's v direction alone", torus, 3},
        {"a single loop round a surface with no pole", torus, 4},
        {"no loop, and not a closed surface", plane, 0},
    };
    for (const Case& c : cases) {
        Fixture f("");
        std::vector<std::vector<int32_t>> loops;
        if (c.loops == 1)
            for (double v : {0.0, 1.0, 2.0}) loops.push_back(loop_on(f.b, c.surf, 20, round_u(v)));
        if (c.loops == 2) loops = {loop_on(f.b, c.surf, 20, round_u(0)), loop_on(f.b, c.surf, 20, round_v)};
        if (c.loops == 3) loops = {loop_on(f.b, c.surf, 20, round_v)};
        if (c.loops == 4) loops = {loop_on(f.b, c.surf, 20, round_u(0.2))};
        std::vector<int32_t> tris;
        std::string reason;
        EXPECT_FALSE(f.b.face(c.surf, loops, {}, true, tris, reason)) << c.reason;
        EXPECT_EQ(reason, c.reason);
        // A refused face must add no triangles to the caller's list.
        EXPECT_TRUE(tris.empty());
    }
}

}  // namespace
