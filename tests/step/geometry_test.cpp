// Surfaces and curves from STEP entities: units, typed measures, shared
// records, surfaces of revolution and extrusion, and the B-spline checks.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "step/detail/step_model.h"

namespace {

using tn::sg::Curve;
using tn::sg::Surf;
using tn::step::Model;

// Every Loaded file starts with these four instances, so the data of a test must number its own
// from #5 up: the parser refuses a number defined twice. #4 is the placement at the origin with z
// up and x as reference, shared by the surfaces and circles below.
const std::string kPlacement =
    "#1=CARTESIAN_POINT('',(0.,0.,0.));#2=DIRECTION('',(0.,0.,1.));#3=DIRECTION('',(1.,0.,0.));"
    "#4=AXIS2_PLACEMENT_3D('',#1,#2,#3);\n";

// Parses kPlacement and the test's data into a model ready for surf() and curve(). The units are
// set by hand after the parse instead of through read_unit_context, so a test picks them without
// writing a unit context. The bounds of 40 expected further down for unlimited lines are four
// times the size of 10 given here.
struct Loaded {
    Model m;
    explicit Loaded(const std::string& data, double length_unit = 1, double angle_unit = 1) {
        m.path = "g.step";
        tn::step::parse_step_text("ISO-10303-21;\nHEADER;\nENDSEC;\nDATA;\n" + kPlacement + data, "g.step", m.ents);
        m.length_unit = length_unit, m.angle_unit = angle_unit, m.size = 10;
    }
};

TEST(StepGeometry, AnalyticSurfacesAndSharedRecords) {
    Loaded f("#10=CYLINDRICAL_SURFACE('',#4,1.);#11=CONICAL_SURFACE('',#4,LENGTH_MEASURE(2.),30.);"
             "#12=TOROIDAL_SURFACE('',#4,5.,1.);#13=FOO_SURFACE('');#14=BAR_SURFACE('');#15=FOO_SURFACE('');\n",
             25.4, M_PI / 180);
    // Lengths are scaled by 25.4 and angles by pi/180 when the record is built: radius 1 becomes
    // 25.4, the typed 2 becomes 50.8, the major radius 5 becomes 127, and the half angle 30
    // becomes pi/6.
    const auto cyl = f.m.surf(10);
    EXPECT_EQ(cyl->type, Surf::Cylinder);
    EXPECT_DOUBLE_EQ(cyl->r, 25.4);
    EXPECT_TRUE(cyl->periodic_u);
    EXPECT_EQ(f.m.surf(10), cyl);  // one record per entity
    const auto cone = f.m.surf(11);
    EXPECT_DOUBLE_EQ(cone->r, 50.8);  // a typed measure reads as its number
    EXPECT_NEAR(cone->semi_angle, M_PI / 6, 1e-15);
    const auto torus = f.m.surf(12);
    EXPECT_TRUE(torus->periodic_u && torus->periodic_v);
    EXPECT_DOUBLE_EQ(torus->R, 127);
    for (int id : {13, 14, 15}) EXPECT_EQ(f.m.surf(id)->type, Surf::None);
    // Three unsupported surfaces leave two notes, because the second FOO_SURFACE repeats a text
    // already in the list.
    EXPECT_EQ(f.m.notes, (std::vector<std::string>{"surface FOO_SURFACE not supported", "surface BAR_SURFACE not supported"}));
    // The tolerance is set on the empty record of an unsupported surface too, not just on a usable
    // one.
    for (int id : {10, 13}) EXPECT_DOUBLE_EQ(f.m.surf(id)->tol, 1e-5);
    // An unknown kind of surface gives a record of type None, but a number that is not defined at
    // all throws.
    EXPECT_THROW(f.m.surf(99), std::runtime_error);
}

TEST(StepGeometry, RevolutionExtrusionAndWrappedCurves) {
    Loaded f("#20=CIRCLE('',#4,2.);#21=TRIMMED_CURVE('',#20,(),(),.T.,.PARAMETER.);"
             "#22=CARTESIAN_POINT('',(5.,0.,0.));#23=AXIS1_PLACEMENT('',#22,$);"
             "#24=SURFACE_OF_REVOLUTION('',#21,#23);"
             "#25=VECTOR('',#2,3.);#26=LINE('',#1,#25);#27=SURFACE_OF_REVOLUTION('',#26,#23);"
             "#28=SURFACE_OF_LINEAR_EXTRUSION('',#20,#25);#29=SURFACE_OF_REVOLUTION('',#30,#23);#30=SPIRAL('');"
             "#31=SURFACE_OF_REVOLUTION('',#20,#4);\n");
    EXPECT_EQ(f.m.curve(21), f.m.curve(20));  // a trimmed curve is its basis, untrimmed
    // Both directions close here: u is the turn about the axis, and v is the circle's own
    // parameter, which runs to 2 pi. The axis direction is written as $ and reads as +z.
    const auto rev = f.m.surf(24);
    EXPECT_EQ(rev->type, Surf::Revolution);
    EXPECT_TRUE(rev->periodic_u && rev->periodic_v);
    EXPECT_DOUBLE_EQ(rev->vmax, 2 * M_PI);
    EXPECT_EQ(rev->axis_dir, (tn::sg::Vec3{0, 0, 1}));
    const auto cone = f.m.surf(27);
    // A line has no ends, so its v range is cut to a finite one on both sides of its start.
    EXPECT_DOUBLE_EQ(cone->vmin, -40);
    EXPECT_DOUBLE_EQ(cone->vmax, 40);
    const auto ext = f.m.surf(28);
    EXPECT_TRUE(ext->periodic_u);
    EXPECT_DOUBLE_EQ(ext->vmax, 40);
    // The profile #30 is defined after the surface that uses it, which is fine as references are
    // followed only after the parse. Its unsupported kind makes the whole surface None, and the
    // note names the curve, not the surface.
    EXPECT_EQ(f.m.surf(29)->type, Surf::None);
    EXPECT_EQ(f.m.notes, std::vector<std::string>{"curve SPIRAL not supported"});
    // A placement of the wrong kind is an error in the file, so it throws instead of leaving a
    // note. The text is compared because it must carry the model's path and the entity's name.
    try {
        f.m.surf(31);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "g.step: a SURFACE_OF_REVOLUTION without an AXIS1_PLACEMENT");
    }
}

TEST(StepGeometry, BsplineChecks) {
    const std::string pts =
        "#5=CARTESIAN_POINT('',(0.,0.,0.));#6=CARTESIAN_POINT('',(1.,0.,0.));"
        "#7=CARTESIAN_POINT('',(0.,1.,0.));#8=CARTESIAN_POINT('',(1.,1.,0.));\n";
    // Varies the u degree, the net and the u multiplicities; v stays at degree 1 with
    // multiplicities (2,2). A valid direction needs poles + degree + 1 knots: two poles at degree
    // 1 need 4, which is 2 + 2.
    auto surface = [](const std::string& degree, const std::string& net, const std::string& mults) {
        return "B_SPLINE_SURFACE_WITH_KNOTS(''," + degree + ",1," + net + ",.UNSPECIFIED.,.F.,.F.,.F.," + mults +
               ",(2,2),(0.,1.),(0.,1.),.UNSPECIFIED.);";
    };
    Loaded f(pts + "#40=" + surface("1", "((#5,#6),(#7,#8))", "(2,2)") + "#41=" +
             surface("1", "((#5,#6),(#7))", "(2,2)") + "#42=" + surface("31", "((#5,#6),(#7,#8))", "(2,2)") + "#43=" +
             surface("1", "((#5,#6),(#7,#8))", "(2000000000,2)") + "#44=" +
             surface("1", "((#5,#6),(#7,#8))", "(2,2,7)") +
             "#45=(BOUNDED_SURFACE() B_SPLINE_SURFACE(1,1,((#5,#6),(#7,#8)),.UNSPECIFIED.,.F.,.F.,.F.) "
             "B_SPLINE_SURFACE_WITH_KNOTS((2,2),(2,2),(0.,1.),(0.,1.),.UNSPECIFIED.) "
             "RATIONAL_B_SPLINE_SURFACE(((1.,1.),(1.,1.))) GEOMETRIC_REPRESENTATION_ITEM() "
             "REPRESENTATION_ITEM('') SURFACE());"
             "#46=B_SPLINE_CURVE_WITH_KNOTS('',1,(#5,#6,#5),.UNSPECIFIED.,.F.,.F.,(2,1,2),(0.,1.,2.),.UNSPECIFIED.);"
             "#47=B_SPLINE_CURVE_WITH_KNOTS('',1,(#5,#6),.UNSPECIFIED.,.F.,.F.,(9,2),(0.,1.),.UNSPECIFIED.);\n");
    EXPECT_EQ(f.m.surf(40)->type, Surf::BSpline);
    EXPECT_FALSE(f.m.surf(40)->periodic_u);
    EXPECT_EQ(f.m.surf(41)->type, Surf::None);
    EXPECT_EQ(f.m.notes.back(), "a ragged B-spline control net");
    // Both must be refused before any knots are laid out: taken at its word, #43 would ask for two
    // billion of them. The second failure repeats the first one's note, so the last note stays the
    // same.
    for (int id : {42, 43}) {
        EXPECT_EQ(f.m.surf(id)->type, Surf::None) << id;
        EXPECT_EQ(f.m.notes.back(), "a malformed B-spline surface");
    }
    // Extra multiplicities without knots are ignored; the count decides.
    EXPECT_EQ(f.m.surf(44)->type, Surf::BSpline);
    // In the complex form the degrees and net, the knots and the weights sit in separate parts.
    // The 2 x 2 net brings four weights.
    const auto complex = f.m.surf(45);
    EXPECT_EQ(complex->type, Surf::BSpline);
    EXPECT_EQ(complex->weights.size(), 4u);
    EXPECT_EQ(f.m.curve(46)->type, Curve::BSpline);
    // Multiplicities 2 + 1 + 2 expand to 5 knots, which is 3 poles + degree 1 + 1.
    EXPECT_EQ(f.m.curve(46)->knots.size(), 5u);
    // 9 + 2 gives 11 knots where two poles at degree 1 need 4.
    EXPECT_EQ(f.m.curve(47)->type, Curve::None);
    EXPECT_EQ(f.m.notes.back(), "a malformed B-spline curve");
}

}  // namespace
