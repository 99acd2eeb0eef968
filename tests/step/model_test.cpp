// The entity model: points, directions and placements in millimetres, unit
// scales with the prefix table and conversion-based units, bounded walks
// over cyclic references, the unit context, and the note list.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "step/detail/step_model.h"
#include "step_test_util.h"

namespace {

using tn::sg::Frame;
using tn::sg::Vec3;
using tn::step::Model;
using tn::step::Val;

// The text has no ENDSEC, so the section runs to its end. The units keep their defaults of 1 until
// a test sets them or reads a unit context.
Model model_of(const std::string& data) {
    Model m;
    m.path = "m.step";
    tn::step::parse_step_text("ISO-10303-21;\nDATA;\n" + data, m.path, m.ents);
    return m;
}

// The model's readers take an argument value, not a number, so this builds the value that the
// parser makes of "#id".
Val ref(int id) {
    Val v;
    v.kind = Val::Ref;
    v.ref = id;
    return v;
}

// "#id", the instance name in traces.
std::string instance(int id) {
    std::string name = "#";
    name += std::to_string(id);
    return name;
}

// Returns the message so that a test can compare the whole text. Only runtime_error is caught;
// another type of exception passes through and fails the test. The fallback text shows up in the
// comparison when nothing was thrown.
template <class F>
std::string failure_in(F&& f) {
    try {
        f();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "(no failure)";
}

void expect_vec(const Vec3& got, const Vec3& want, const std::string& what) {
    // The bound is relative for components above 1 and absolute below, since a relative bound on
    // an expected 0 would allow no rounding at all. For 76.2 it is about 7.6e-13.
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(got[k], want[k], 1e-14 * std::max(1.0, std::fabs(want[k]))) << what << " [" << k << "]";
}

TEST(StepModel, PointsInMillimetres) {
    Model m = model_of(
        "#1=CARTESIAN_POINT('',(1.,2.,3.));#2=CARTESIAN_POINT('',(1.,2.));#3=CARTESIAN_POINT('',());"
        "#4=CARTESIAN_POINT('',(1.,2.,3.,4.));#5=CARTESIAN_POINT('',(LENGTH_MEASURE(2.),$,3));"
        "#6=(CARTESIAN_POINT('',(0.,1.,0.))GEOMETRIC_REPRESENTATION_ITEM()REPRESENTATION_ITEM(''));"
        "#7=DIRECTION('',(1.,0.,0.));#8=CARTESIAN_POINT('');"
        "#9=CARTESIAN_POINT('',(#9,0.,0.));#10=CARTESIAN_POINT('',(1.,'2',0.));");
    // Set after the parse, and still it scales the points: the table keeps the numbers as written,
    // and point() applies the unit on each read.
    m.length_unit = 25.4;
    const struct {
        int id;
        Vec3 want;
    } rows[] = {{1, Vec3{25.4, 50.8, 76.2}}, {2, Vec3{25.4, 50.8, 0}}, {3, Vec3{0, 0, 0}},
                {4, Vec3{25.4, 50.8, 76.2}}, {5, Vec3{50.8, 0, 76.2}}, {6, Vec3{0, 25.4, 0}}};
    // Missing coordinates and $ read as 0, a fourth coordinate is dropped, a typed measure counts
    // as its number, and a point may sit as one part of a complex instance.
    for (const auto& row : rows) expect_vec(m.point(ref(row.id)), row.want, instance(row.id));
    EXPECT_EQ(failure_in([&] { m.point(ref(7)); }), "m.step: expected a CARTESIAN_POINT");
    // #8 has the right name but no coordinate list, and gets the same message as an entity of
    // another kind.
    EXPECT_EQ(failure_in([&] { m.point(ref(8)); }), "m.step: expected a CARTESIAN_POINT");
    // A point that refers to itself, or holds a text, is no point at the origin.
    EXPECT_EQ(failure_in([&] { m.point(ref(9)); }), "m.step: #9: a CARTESIAN_POINT coordinate that is not a number");
    EXPECT_EQ(failure_in([&] { m.point(ref(10)); }), "m.step: #10: a CARTESIAN_POINT coordinate that is not a number");
    EXPECT_EQ(failure_in([&] { m.point(ref(99)); }), "m.step: #99 is not defined");
    // A default value is not a reference, which is reported before any lookup in the table.
    EXPECT_EQ(failure_in([&] { m.point(Val{}); }), "m.step: expected a reference");
    EXPECT_EQ(failure_in([&] { m.ent(-5); }), "m.step: #-5 is not defined");
}

TEST(StepModel, DirectionsAndVectors) {
    const Model m = model_of(
        "#1=DIRECTION('',(0.,0.,0.));#2=DIRECTION('',(3.,4.));#3=DIRECTION('',(0.,0.,2.));"
        "#4=VECTOR('',#2,10.);#5=VECTOR('',#4,1.);"
        "#6=VECTOR('',#7,1.);#7=VECTOR('',#6,1.);#8=VECTOR('',#8,1.);#9=VECTOR('',$,1.);"
        "#10=CARTESIAN_POINT('',(1.,0.,0.));");
    // A zero direction stays zero; dividing by its length would give NaN in every component.
    expect_vec(m.direction(ref(1)), Vec3{0, 0, 0}, "zero");
    // (3,4) has length 5, so it becomes (0.6,0.8), with the absent third component as 0.
    expect_vec(m.direction(ref(2)), Vec3{0.6, 0.8, 0}, "2-D");
    expect_vec(m.direction(ref(3)), Vec3{0, 0, 1}, "scaled");
    expect_vec(m.direction(ref(4)), Vec3{0.6, 0.8, 0}, "vector");
    // #5 leads to #4 and from there to the direction #2. The magnitudes 1 and 10 do not reach the
    // result.
    expect_vec(m.direction(ref(5)), Vec3{0.6, 0.8, 0}, "vector of a vector");
    // #6 and #7 point at each other and #8 at itself. The walk over vectors is bounded, so both
    // end in the ordinary message instead of a hang or a stack overflow.
    EXPECT_EQ(failure_in([&] { m.direction(ref(6)); }), "m.step: expected a DIRECTION");
    EXPECT_EQ(failure_in([&] { m.direction(ref(8)); }), "m.step: expected a DIRECTION");
    EXPECT_EQ(failure_in([&] { m.direction(ref(9)); }), "m.step: expected a reference");
    // A point also holds three numbers, but the entity's name decides, not the shape of its
    // arguments.
    EXPECT_EQ(failure_in([&] { m.direction(ref(10)); }), "m.step: expected a DIRECTION");
}

TEST(StepModel, PlacementsAndTheirFallbacks) {
    const Model m = model_of(
        "#1=CARTESIAN_POINT('',(1.,2.,3.));#2=DIRECTION('',(0.,0.,1.));#3=DIRECTION('',(0.,0.,2.));"
        "#4=DIRECTION('',(0.,0.,0.));#5=DIRECTION('',(1.,0.,0.));#6=DIRECTION('',(1.,1.,0.));"
        "#10=AXIS2_PLACEMENT_3D('',#1,$,$);#11=AXIS2_PLACEMENT_3D('',#1,#2,#3);"
        "#12=AXIS2_PLACEMENT_3D('',#1,#4,$);#13=AXIS2_PLACEMENT_3D('',#1,#5,$);"
        "#14=AXIS2_PLACEMENT_3D('',#1,#2,#6);#15=AXIS2_PLACEMENT_3D('',#1);#16=AXIS2_PLACEMENT_3D('',#1,$,#6);"
        "#17=DIRECTION('',(0.,0.,1.));");
    // Half the square root of 2, the components of the unit vector along (1,1,0).
    const double h = std::sqrt(0.5);
    const struct {
        int id;
        Vec3 x, y, z;
    } rows[] = {
        {10, Vec3{1, 0, 0}, Vec3{0, 1, 0}, Vec3{0, 0, 1}},   // location only: identity
        {11, Vec3{0, 1, 0}, Vec3{-1, 0, 0}, Vec3{0, 0, 1}},  // reference along the axis
        {12, Vec3{1, 0, 0}, Vec3{0, 0, 0}, Vec3{0, 0, 0}},   // zero axis
        {13, Vec3{0, 1, 0}, Vec3{0, 0, 1}, Vec3{1, 0, 0}},   // axis along x, no reference
        {14, Vec3{h, h, 0}, Vec3{-h, h, 0}, Vec3{0, 0, 1}},
        {15, Vec3{1, 0, 0}, Vec3{0, 1, 0}, Vec3{0, 0, 1}},   // two arguments only
        {16, Vec3{h, h, 0}, Vec3{-h, h, 0}, Vec3{0, 0, 1}},  // unset axis, reference still read
    };
    // z is the axis, x the unit reference direction and y their product z cross x. In row 14, z =
    // (0,0,1) and x = (h,h,0) give y = (-h,h,0). In rows 11 and 13 the reference or its default is
    // parallel to the axis and leaves no x, so +y stands in. A zero axis, unlike an unset one,
    // gets no default: z stays zero, and with it y.
    for (const auto& row : rows) {
        const Frame f = m.placement(ref(row.id));
        const std::string what = instance(row.id);
        expect_vec(f.origin, Vec3{1, 2, 3}, what + " origin");
        expect_vec(f.x, row.x, what + " x");
        expect_vec(f.y, row.y, what + " y");
        expect_vec(f.z, row.z, what + " z");
    }
    // The kind of entity is checked before its arguments are read.
    EXPECT_EQ(failure_in([&] { m.placement(ref(17)); }), "m.step: expected an AXIS2_PLACEMENT_3D");
}

TEST(StepModel, UnitScales) {
    const Model m = model_of(
        "#1=(LENGTH_UNIT()NAMED_UNIT(*)SI_UNIT(.CENTI.,.METRE.));"
        "#2=(LENGTH_UNIT()NAMED_UNIT(*)SI_UNIT($,.METRE.));"
        "#3=(LENGTH_UNIT()NAMED_UNIT(*)SI_UNIT(.MILLI.,.METRE.));"
        "#4=(LENGTH_UNIT()NAMED_UNIT(*)SI_UNIT(.milli.,.METRE.));"
        "#5=(LENGTH_UNIT()NAMED_UNIT(*)SI_UNIT(.KILO.,.METRE.));"
        "#6=LENGTH_MEASURE_WITH_UNIT(LENGTH_MEASURE(25.4),#3);"
        "#7=(CONVERSION_BASED_UNIT('INCH',#6)LENGTH_UNIT()NAMED_UNIT(#20));"
        "#8=(NAMED_UNIT(*)PLANE_ANGLE_UNIT()SI_UNIT($,.RADIAN.));"
        "#9=PLANE_ANGLE_MEASURE_WITH_UNIT(PLANE_ANGLE_MEASURE(0.0174532925199433),#8);"
        "#10=(CONVERSION_BASED_UNIT('DEGREE',#9)NAMED_UNIT(#20)PLANE_ANGLE_UNIT());"
        "#11=MEASURE_WITH_UNIT(LENGTH_MEASURE(12.),#7);"
        "#12=(CONVERSION_BASED_UNIT('FOOT',#11)LENGTH_UNIT()NAMED_UNIT(#20));"
        "#13=LENGTH_MEASURE_WITH_UNIT(LENGTH_MEASURE(2.),#14);"
        "#14=(CONVERSION_BASED_UNIT('LOOP',#13)LENGTH_UNIT()NAMED_UNIT(#20));"
        "#15=(CONVERSION_BASED_UNIT('NONE',#20)LENGTH_UNIT());"
        "#16=(LENGTH_UNIT()NAMED_UNIT(*));"
        "#20=DIMENSIONAL_EXPONENTS(1.,0.,0.,0.,0.,0.,0.);");
    // The flag says whether the unit is read as a length, which brings in the factor 1000 from
    // metres to millimetres: .CENTI. gives 0.01 x 1000 = 10 as a length and plain 0.01 otherwise,
    // as in the last row.
    const struct {
        int id;
        bool length;
        double want;
    } rows[] = {
        {1, true, 10},   {2, true, 1000}, {3, true, 1},   {4, true, 1000},
        {5, true, 1e6},  {7, true, 25.4}, {8, false, 1},  {10, false, 0.0174532925199433},
        {12, true, 12 * 25.4},
        {15, true, 1},   // a measure part missing
        {16, true, 1},   // neither SI nor conversion-based
        {1, false, 0.01},
    };
    // Prefixes compare exactly, so .milli. in #4 counts as no prefix and gives 1000.
    // Conversion-based units multiply along their chain: #12 is 12 of #7, which is 25.4 of the
    // millimetre #3, so 304.8. In #15 the reference leads to an entity that is no measure, and the
    // scale falls back to 1.
    for (const auto& row : rows)
        EXPECT_DOUBLE_EQ(m.unit_scale(m.ent(row.id), row.length), row.want) << "#" << row.id;
    // NaN keeps the loop apart from the fallback of 1, which is also the honest scale of a
    // millimetre. The next test reads the same loop through a unit context.
    EXPECT_TRUE(std::isnan(m.unit_scale(m.ent(14), true)));  // a unit defined by itself has no size
}

TEST(StepModel, UnitContextOfTheLowestInstance) {
    const std::string units =
        "#3=(LENGTH_UNIT()NAMED_UNIT(*)SI_UNIT(.MILLI.,.METRE.));"
        "#4=LENGTH_MEASURE_WITH_UNIT(LENGTH_MEASURE(25.4),#3);"
        "#5=(CONVERSION_BASED_UNIT('INCH',#4)LENGTH_UNIT()NAMED_UNIT(*));"
        "#6=(NAMED_UNIT(*)PLANE_ANGLE_UNIT()SI_UNIT($,.RADIAN.));"
        "#7=PLANE_ANGLE_MEASURE_WITH_UNIT(PLANE_ANGLE_MEASURE(0.01745329252),#6);"
        "#8=(CONVERSION_BASED_UNIT('DEGREE',#7)NAMED_UNIT(*)PLANE_ANGLE_UNIT());"
        "#9=(NAMED_UNIT(*)SI_UNIT($,.STERADIAN.)SOLID_ANGLE_UNIT());";
    // #20 comes first in the text, but #10 has the lower number and must win. Going by file order
    // would give millimetres and radians, a scale of 1 for both. The solid angle #9 and the $ in
    // its list must be passed over without disturbing the angle unit.
    Model m = model_of(units +
                       "#20=(GEOMETRIC_REPRESENTATION_CONTEXT(3)GLOBAL_UNIT_ASSIGNED_CONTEXT((#3,#6))"
                       "REPRESENTATION_CONTEXT('',''));"
                       "#10=(GEOMETRIC_REPRESENTATION_CONTEXT(3)GLOBAL_UNIT_ASSIGNED_CONTEXT((#5,#8,#9,$))"
                       "REPRESENTATION_CONTEXT('',''));");
    tn::step::read_unit_context(m);
    EXPECT_DOUBLE_EQ(m.length_unit, 25.4);
    EXPECT_DOUBLE_EQ(m.angle_unit, 0.01745329252);

    Model none = model_of(units);
    tn::step::read_unit_context(none);
    // Without a unit context the defaults stay: millimetres and radians.
    EXPECT_EQ(none.length_unit, 1);
    EXPECT_EQ(none.angle_unit, 1);

    // A length unit defined through itself: millimetres, with a note naming it.
    Model cyclic = model_of(
        "#1=(GLOBAL_UNIT_ASSIGNED_CONTEXT((#14))REPRESENTATION_CONTEXT('',''));"
        "#13=LENGTH_MEASURE_WITH_UNIT(LENGTH_MEASURE(2.),#14);"
        "#14=(CONVERSION_BASED_UNIT('LOOP',#13)LENGTH_UNIT()NAMED_UNIT(*));");
    tn::step::read_unit_context(cyclic);
    EXPECT_EQ(cyclic.length_unit, 1);
    EXPECT_EQ(cyclic.notes,
              std::vector<std::string>{"unit #14: its conversion-based units refer back to themselves; millimetres assumed"});

    Model broken = model_of("#1=(GLOBAL_UNIT_ASSIGNED_CONTEXT((#42))REPRESENTATION_CONTEXT('',''));");
    // A unit that is not defined throws, while the loop above only leaves a note and goes on with
    // millimetres.
    EXPECT_EQ(failure_in([&] { tn::step::read_unit_context(broken); }), "m.step: #42 is not defined");
}

TEST(StepModel, NotesAreDistinctAndCapped) {
    Model m;
    // Offers 13 different notes, with "note 0" again after each. The repeats take no room, and the
    // list stops at 12, so the earliest notes are kept and "note 12" is dropped.
    for (int k = 0; k < 13; ++k) {
        m.note("note " + std::to_string(k));
        m.note("note 0");
    }
    // An ASSERT, because front() and back() below need a list that is not empty.
    ASSERT_EQ(m.notes.size(), 12u);
    EXPECT_EQ(m.notes.front(), "note 0");
    EXPECT_EQ(m.notes.back(), "note 11");
}

TEST(StepModel, ListAndPartNeverFail) {
    const Model m = model_of("#1=(A(1)B(2)A(3));#2=B(4);");
    const Val number = m.ent(2).args[0];
    // A value that is no list gives an empty one, so callers can loop over it without checking its
    // kind first.
    EXPECT_TRUE(Model::list(number).empty());
    const auto* a = Model::part(m.ent(1), "A");
    // Asserted before use, since part() answers a missing name with a null pointer.
    ASSERT_NE(a, nullptr);
    EXPECT_EQ((*a)[0].num, 1);  // the first part of that name
    EXPECT_EQ(Model::part(m.ent(1), "C"), nullptr);
    EXPECT_EQ(Model::part(m.ent(2), "b"), nullptr);  // names compare exactly
    // An instance with a single name counts as its own only part, so callers need not tell the
    // simple form from the complex one.
    ASSERT_NE(Model::part(m.ent(2), "B"), nullptr);
}

}  // namespace
