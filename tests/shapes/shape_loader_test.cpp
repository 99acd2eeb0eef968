// The shapes loader: every refusal from one table of documents, the worked
// codes and feature records of the builder, object selection by name, the
// domain, the overlap rules' regions and notes, the label codes with and
// without a selection, and the size limits of the compiled program.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "kernels/kor_host_prelude.h"
#include "kernels/sdf_host.h"
#include "shapes/detail/shape_builder.h"
#include "shapes/kor_sdfshape.h"
#include "shapes/kor_shapes.h"

namespace {

using tn::load_shapes;

// Turns a refusal into its text so that it can be compared. A document that loads gives
// "(loaded)", which matches no expected message, so a missing refusal fails the test too. The
// defaults are clipping on and no overlap rule named.
std::string error_of(const std::string& doc, bool clip = true, const std::string& rule = "")
{
    try {
        load_shapes(doc, clip, rule);
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(loaded)";
}

// The entries are pasted in as they are, so several of them need their own separating commas.
std::string wrap(const std::string& entries) { return "{\"Shapes\":[" + entries + "]}"; }

TEST(ShapeLoader, Refusals)
{
    struct Case {
        std::string doc;
        std::string message;  // exact, or a part of the library's own text when `part`
        bool part = false;
    };
    // With subtraction kept in postfix order, each left operand waits on the stack while its right
    // operand is worked out. Twelve wrappings leave twelve waiting spheres plus the innermost one:
    // 13 operands, one more than the evaluator holds.
    const std::string deep = [] {
        // (((s1 - (s2 - (s3 - ... )))): every right operand nests one level deeper
        std::string d = "{\"Sphere\":{\"O\":[0,0,0],\"R\":1}}";
        for (int i = 0; i < 12; ++i) d = "{\"CSGSubtract\":[{\"Sphere\":{\"O\":[0,0,0],\"R\":2}}," + d + "]}";
        return "[" + d + "]";
    }();
    // Several rows also fix which check comes first. A segment with a zero N and no R is reported
    // for the missing R, and only once R is present for the zero vector. Text that does not start
    // like JSON, blanks included, is taken as a file name, hence "cannot open".
    const Case cases[] = {
        {"   ", "shapes: cannot open    "},
        {"nosuch.json", "shapes: cannot open nosuch.json"},
        {"{\"Shapes\": [", "shapes: not valid JSON (", true},
        {"[1] x", "shapes: not valid JSON (", true},
        {"{\"Shapes\": 3}", "shapes: \"Shapes\" must be an array or an object"},
        {"{\"Clip\": \"yes\", \"Shapes\": []}", "type must be boolean, but is string", true},
        {"{\"Name\": 1, \"Origin\": 2, \"_DataInfo_\": 3}", "shapes: no shape objects"},
        {wrap("{\"Sphere\":{\"O\":[1,2],\"R\":1}}"), "shapes: Sphere O wants [x, y, z]"},
        {wrap("{\"ShapeSphere\":{\"R\":1}}"), "shapes: Sphere O wants [x, y, z]"},
        {wrap("{\"Sphere\":{\"O\":[0,0,0]}}"), "shapes: missing \"R\""},
        {wrap("{\"Sphere\":{\"O\":[0,0,0],\"R\":[]}}"), "shapes: missing \"R\""},
        {wrap("{\"Sphere\":{\"O\":[0,0,0],\"R\":true}}"), "type must be number, but is boolean", true},
        {wrap("{\"Sphere\":{\"O\":[0,\"a\",0],\"R\":1}}"), "type must be number, but is string", true},
        {wrap("{\"Sphere\":{\"O\":[0,0,0],\"R\":1,\"Tag\":\"2\"}}"), "type must be number, but is string", true},
        {wrap("{\"Box\":{\"Size\":[1,1,1]}}"), "shapes: Box O wants [x, y, z]"},
        {wrap("{\"Box\":{\"O\":[0,0,0]}}"), "shapes: Box Size wants [x, y, z]"},
        {wrap("{\"Grid\":{}}"), "shapes: Grid Size wants [x, y, z]"},
        {wrap("{\"Subgrid\":{\"O\":[1,1,1]}}"), "shapes: Subgrid Size wants [x, y, z]"},
        {wrap("{\"ShapeBox3\":{\"O\":[0,0,0]}}"), "shapes: ShapeBox3 P wants [x, y, z]"},
        {wrap("{\"Cylinder\":{\"R\":1,\"C0\":[0,0,0]}}"), "shapes: Cylinder C1 wants [x, y, z]"},
        {wrap("{\"Cylinder\":{\"C0\":[0,0,0],\"C1\":[0,0,1]}}"), "shapes: missing \"R\""},
        {wrap("{\"ShapeCylinder\":{\"R\":1,\"P\":[0,0,1]}}"), "shapes: ShapeCylinder O wants [x, y, z]"},
        {wrap("{\"ShapeCone\":{\"R\":1,\"O\":[0,0,1]}}"), "shapes: ShapeCone P wants [x, y, z]"},
        // element 1 of "R" is read first
        {wrap("{\"ShapeConeFrustum\":{\"R\":[true,\"x\"],\"P\":[0,0,1],\"O\":[0,0,0]}}"),
         "type must be number, but is string", true},
        {wrap("{\"ShapeConeFrustum\":{\"R\":[1],\"P\":[0,0,1],\"O\":[0,0,0]}}"),
         "shapes: ShapeConeFrustum R wants [a, b]"},
        {wrap("{\"ShapeConeFrustum\":{\"P\":[0,0,1],\"O\":[0,0,0]}}"), "shapes: missing \"R\""},
        {wrap("{\"ShapeSphereShell\":{\"R\":[1,2]}}"), "shapes: ShapeSphereShell O wants [x, y, z]"},
        {wrap("{\"ShapeSphereSegment\":{\"O\":[0,0,0],\"N\":[0,0,1],\"R\":1}}"), "shapes: missing \"Height\""},
        {wrap("{\"ShapeSphereSegment\":{\"O\":[0,0,0],\"N\":[0,0,0],\"Height\":[0,1]}}"), "shapes: missing \"R\""},
        {wrap("{\"ShapeSphereSegment\":{\"O\":[0,0,0],\"N\":[0,0,0],\"Height\":[0,1],\"R\":1}}"),
         "shapes: a zero direction vector"},
        {wrap("{\"ShapeTorus\":{\"O\":[0,0,0],\"N\":[0,0,0],\"R\":1}}"), "shapes: a zero direction vector"},
        {wrap("{\"ShapeTorus\":{\"O\":[0,0,0],\"N\":[0,0,1],\"R\":1}}"), "shapes: missing \"Rtube\""},
        {wrap("{\"ShapeEllipsoid\":{\"O\":[0,0,0],\"R\":[1,2]}}"), "shapes: ShapeEllipsoid R wants [x, y, z]"},
        {wrap("{\"ShapePlane3\":{\"N\":[0,0,0],\"O\":[0,0,0]}}"), "shapes: a zero direction vector"},
        {wrap("{\"ShapePlane3\":{\"O\":[0,0,0]}}"), "shapes: ShapePlane3 N wants [x, y, z]"},
        {wrap("{\"Lens\":{\"O\":[0,0,0],\"Dir\":[0,0,1],\"R\":1}}"), "shapes: missing \"Front\""},
        {wrap("{\"Lens\":{\"O\":[0,0,0],\"Dir\":[0,0,1],\"R\":1,\"Front\":{\"D\":1,\"R\":2}}}"),
         "shapes: missing \"Back\""},
        {wrap("{\"Lens\":{\"O\":[0,0,0],\"Dir\":[0,0,1],\"R\":1,\"Front\":{\"D\":1}}}"), "shapes: missing \"R\""},
        {wrap("{\"Pyramid\":{}}"), "shapes: unknown construct \"Pyramid\""},
        {wrap("{\"CSGUnion\":{\"a\":1}}"), "shapes: CSGUnion wants [obj1, obj2]"},
        {wrap("{\"CSGUnion\":[{\"_DataInfo_\":{}}]}"), "shapes: an empty CSGUnion"},
        {wrap("{\"CSGObject\":[{\"Tag\":4}]}"), "shapes: an empty CSGObject"},
        {wrap("{\"CSGObject\":3}"), "shapes: an empty CSGObject"},
        {wrap("{\"CSGIntersect\":[{\"Tag\":2,\"_DataInfo_\":1}]}"), "shapes: an empty CSG operand"},
        {wrap("{\"CSGIntersect\":[3]}"), "shapes: a CSG operand must be a construct or a name"},
        {wrap("{\"CSGUnion\":[\"ghost\"]}"), "shapes: no object named \"ghost\""},
        {wrap("{\"ShapePlane3\":{\"N\":[0,0,1],\"O\":[0,0,0]}},{\"Sphere\":{\"O\":[0,0,0],\"R\":1}}"),
         "shapes: the first object is unbounded (it clips all others)"},
        {"{\"Clip\":false,\"Shapes\":[{\"ShapePlane3\":{\"N\":[0,0,1],\"O\":[0,0,0]}}]}",
         "shapes: the objects are unbounded"},
        {wrap("{\"ZSlabs\":{\"Tag\":1}}"), "shapes: missing \"Bound\""},
        {wrap("{\"ZSlabs\":{\"Bound\":[[1]]}}"), "shapes: ZSlabs Bound wants [lo, hi]"},
        {wrap("{\"ZSlabs\":[[0,1]]}"), "cannot use value() with array", true},
        {wrap("{\"XLayers\":[[1,10]]}"), "shapes: XLayers wants [start, end, tag]"},
        {wrap("{\"Sphere\":{\"O\":[0,0,0],\"R\":1,\"Tag\":65535}}"), "shapes: a tag of 65535 (tags run from 0 to 65534)"},
        {wrap("{\"Sphere\":{\"O\":[0,0,0],\"R\":1,\"Tag\":2147483647}}"),
         "shapes: a tag of 2147483647 (tags run from 0 to 65534)"},
        {[] {
             // Each round opens an object and an array, so this makes 40000 nested containers
             // around one valid sphere. The nesting limit has to be what refuses it, not the tree
             // depth limit of the next row.
             std::string open, close;
             for (int i = 0; i < 20000; ++i) open += "{\"CSGUnion\":[", close += "]}";
             return "[" + open + "{\"Sphere\":{\"O\":[0,0,0],\"R\":1}}" + close + "]";
         }(),
         "shapes: containers nested deeper than 512 levels"},
        {deep, "shapes: a CSG tree too deep for the evaluator (13 > 12 operands at once); nest it less"},
    };
    for (const Case& c : cases) {
        const std::string got = error_of(c.doc);
        // The JSON library's messages carry positions and prefixes of its own, so only a piece of
        // them is looked for; the loader's own texts must match to the letter.
        if (c.part)
            EXPECT_NE(got.find(c.message), std::string::npos) << c.doc << "\n got: " << got;
        else
            EXPECT_EQ(got, c.message) << c.doc;
    }
    // Rule names are matched exactly: neither the capital here nor the trailing blank below is
    // forgiven.
    EXPECT_EQ(error_of(wrap("{\"Sphere\":{\"O\":[0,0,0],\"R\":1}}"), true, "Max"),
              "shapes: unknown --overlap rule \"Max\"");
    EXPECT_EQ(error_of(wrap("{\"Sphere\":{\"O\":[0,0,0],\"R\":1}}"), true, "overwrite "),
              "shapes: unknown --overlap rule \"overwrite \"");
}

TEST(ShapeLoader, OneSphere)
{
    // The leading blanks matter: the argument must still be seen as a document and not as a file
    // name. The empty rule selects "overwrite", as checked below.
    const tn::ShapeScene s = load_shapes("  [{\"Sphere\":{\"O\":[0,0,0],\"R\":1}}]", true, "");
    // The label count is the highest label plus one, since label 0, the background, has a code as
    // well.
    EXPECT_EQ(s.nlab, 2);
    EXPECT_EQ(s.obj_label, std::vector<int32_t>{1});
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(s.lo[size_t(k)], -1);
        EXPECT_EQ(s.hi[size_t(k)], 1);
    }
    EXPECT_EQ(s.notes, std::vector<std::string>{"Sphere -> label 1"});
    EXPECT_EQ(s.overlap, "overwrite");
    // header: N, w 1, origin 0, two offsets, blend 0, gap 0, margin 1e30, no bricks
    ASSERT_GE(s.program.size(), 11u);
    EXPECT_EQ(s.program[0], 2);
    EXPECT_EQ(s.program[1], 1);
    // The two label offsets fill slots 5 and 6, so the blend, gap, margin and brick fields move to
    // 7, 8, 9 and 10. With another number of labels they would sit elsewhere.
    EXPECT_EQ(s.program[9], 1e30f);
    EXPECT_EQ(s.program[10], 0);
    // The origin is 0 and the width 1, so grid and world positions agree here. At distance 3 the
    // sphere gives 1 - 3 = -2, and the background is its negation, 2.
    const float centre[3] = {0, 0, 0}, outside[3] = {3, 0, 0};
    EXPECT_FLOAT_EQ(tn::sdf_eval(s.program, 1, centre), 1);
    EXPECT_FLOAT_EQ(tn::sdf_eval(s.program, 1, outside), -2);
    EXPECT_FLOAT_EQ(tn::sdf_eval(s.program, 0, outside), 2);
}

TEST(ShapeLoader, TagsClipAndNames)
{
    auto scene = [](const std::string& doc, bool clip = true) { return load_shapes(doc, clip, ""); };
    // Left open on purpose: each use adds its own members, such as a tag, and then the closing
    // braces.
    const std::string ball = "{\"O\":[0,0,0],\"R\":1";
    EXPECT_EQ(scene(wrap("{\"Sphere\":" + ball + ",\"Tag\":2}}")).nlab, 3);
    // A boolean tag is accepted and gives two labels, as tag 1 would, whereas a string tag is
    // refused in the table above.
    EXPECT_EQ(scene(wrap("{\"Sphere\":" + ball + ",\"Tag\":true}}")).nlab, 2);
    EXPECT_EQ(scene(wrap("{\"Sphere\":" + ball + ",\"Tag\":0}}")).nlab, 1);
    const tn::ShapeScene negative = scene(wrap("{\"Sphere\":" + ball + ",\"Tag\":-3}}"));
    // A negative tag does not lower the label count below 1, the background alone, but the note
    // still shows the tag as written.
    EXPECT_EQ(negative.nlab, 1);
    EXPECT_EQ(negative.notes.back(), "Sphere -> label -3");
    // only the root object's "Clip" counts
    EXPECT_FALSE(scene("{\"Clip\":false,\"Sphere\":" + ball + "}}").clip);
    EXPECT_TRUE(scene("{\"Shapes\":{\"Clip\":false,\"Sphere\":" + ball + "}}}").clip);
    // an operand entry is no object of its own; a CSGObject entry still is
    const std::string two = wrap("{\"Sphere(a)\":" + ball + "}},{\"Box(b)\":{\"O\":[0,0,0],\"Size\":[1,1,1]}}," +
                                 "{\"CSGSubtract\":[\"a\",\"b\"]}");
    // Only the subtraction remains, because "a" and "b" are named as its operands.
    EXPECT_EQ(scene(two).obj_code.size(), 1u);
    const std::string object = wrap("{\"CSGObject(a)\":{\"Sphere\":" + ball + "}}},{\"Box\":{\"O\":[0,0,0],"
                                    "\"Size\":[1,1,1]}},{\"CSGSubtract\":[\"a\",{\"Box\":{\"O\":[0,0,0],\"Size\":[2,2,2]}}]}");
    // The CSGObject keeps its place although "a" is used as an operand; with the box and the
    // subtraction that makes three.
    EXPECT_EQ(scene(object).obj_code.size(), 3u);
    // objects built from each other are refused, whatever else the scene holds
    EXPECT_EQ(error_of(wrap("{\"CSGUnion(a)\":[\"a\"]}")),
              "shapes: objects refer to each other in a cycle (\"a\" -> \"a\"); none of them can be built");
    // The unrelated box can be built, yet the whole document is refused. The message follows the
    // references in order until a name repeats, and the box is not part of it.
    EXPECT_EQ(error_of(wrap("{\"Box\":{\"O\":[0,0,0],\"Size\":[9,9,9]}},{\"CSGUnion(a)\":[\"b\",{\"Sphere\":" + ball +
                            "}}]},{\"CSGIntersect(b)\":[{\"Sphere\":{\"O\":[1,1,1],\"R\":1}},\"a\"]}")),
              "shapes: objects refer to each other in a cycle (\"a\" -> \"b\" -> \"a\"); none of them can be built");
    // the later definition of a name is the one operands get
    const tn::ShapeScene later = scene(wrap("{\"Sphere(a)\":" + ball + "}},{\"Sphere(a)\":{\"O\":[5,0,0],\"R\":2}}," +
                                            "{\"CSGUnion\":[\"a\"]}"));
    // Both entries called "a" count as operands and vanish as objects, including the earlier one
    // that no operand gets.
    ASSERT_EQ(later.obj_code.size(), 1u);
    // The primitive code and the sphere type, then centre (5, 0, 0) and radius 2 from the second
    // definition.
    EXPECT_EQ(later.obj_code[0], (std::vector<float>{1, 1, 5, 0, 0, 2}));
    // CSGObject over an array: tag holder and a name
    const tn::ShapeScene tagged = scene(wrap("{\"Sphere(ball)\":" + ball + "}},{\"CSGObject\":[{\"Tag\":4},\"ball\"]}"));
    // The {"Tag":4} element adds no geometry; it only sets the label of the object built from
    // "ball".
    EXPECT_EQ(tagged.obj_label, std::vector<int32_t>{4});
    EXPECT_EQ(tagged.nlab, 5);
    // two operands naming one entry share one primitive
    const tn::ShapeScene shared = scene(wrap("{\"Sphere(a)\":" + ball + "}},{\"CSGUnion\":[\"a\",\"a\"]}"));
    // The object's code may still repeat the sphere; what is shared is the primitive entry. A
    // second entry here would mean that the name was built twice.
    EXPECT_EQ(shared.prim_code.size(), 1u);
    // an operand object's "Tag" is ignored, its name is used
    const tn::ShapeScene inline_op =
        scene(wrap("{\"CSGUnion\":[{\"Tag\":2,\"Sphere(s)\":" + ball + "}}]},{\"Sphere(s)\":{\"O\":[9,9,9],\"R\":1}}"));
    EXPECT_EQ(inline_op.obj_label, std::vector<int32_t>{1});
    // The inline operand is called "s", so the separate entry "s" counts as an operand too and is
    // no object of its own. Without that rule there would be two objects.
    EXPECT_EQ(inline_op.obj_code.size(), 1u);
    // without clip a half-space beside a box takes the box's extent
    const tn::ShapeScene half = scene(
        wrap("{\"ShapePlane3\":{\"N\":[0,0,1],\"O\":[0,0,0]}},{\"Box\":{\"O\":[1,2,3],\"Size\":[1,1,1]}}"), false);
    // The half-space has no finite extent and must not widen the result: the low corner is O and
    // the high corner O + Size.
    EXPECT_EQ(half.lo, (std::array<double, 3>{1, 2, 3}));
    EXPECT_EQ(half.hi, (std::array<double, 3>{2, 3, 4}));
}

TEST(ShapeLoader, SlabsAndLayers)
{
    const tn::ShapeScene s = load_shapes(
        wrap("{\"Box\":{\"O\":[0,0,0],\"Size\":[10,10,10]}},{\"ZSlabs\":{\"Bound\":[[0,2],[2,5]]}},"
             "{\"XLayers\":[[1,10,3]]}"),
        true, "");
    // A slab or layer entry makes one object per interval: the box, two slabs and one layer give
    // four.
    ASSERT_EQ(s.obj_code.size(), 4u);
    EXPECT_EQ(s.notes[1], "ZSlabs [0.000000, 2.000000] -> label 1");
    EXPECT_EQ(s.notes[2], "ZSlabs [2.000000, 5.000000] -> label 1");
    // Layer numbers start at 1 and include both ends, so layers 1 to 10 cover x from 1 - 1 = 0 to
    // 10. The third number is the label; the slabs above carry no tag and get 1.
    EXPECT_EQ(s.notes[3], "XLayers [0.000000, 10.000000] -> label 3");
    // After the primitive code and type come a point, the x direction, and the low and high bound
    // measured along it.
    EXPECT_EQ(s.obj_code[3], (std::vector<float>{1, 5, 0, 0, 0, 1, 0, 0, 0, 10}));
    // A box holds the low x, y, z and then the high x, y, z. Slots 0 and 3 are therefore the x
    // range, the only finite one; y, slot 1, is unbounded.
    EXPECT_EQ(s.obj_box[3][0], 0);
    EXPECT_EQ(s.obj_box[3][3], 10);
    EXPECT_TRUE(std::isinf(s.obj_box[3][1]));
}

TEST(ShapeBuilder, WorkedRecordsAndCodes)
{
    tn::Builder b;
    // Any two opposite corners will do. They are sorted axis by axis, so y = 5 and y = 2 trade
    // places while x and z are handled on their own.
    const int32_t box = b.box({1, 5, 0}, {0, 2, 3});
    EXPECT_EQ(b.nodes[size_t(box)].lo, (tn::Vec3{0, 2, 0}));
    EXPECT_EQ(b.nodes[size_t(box)].hi, (tn::Vec3{1, 5, 3}));
    // Eight corners of four floats (kind 1 and a point) and twelve edges of seven (kind 2 and both
    // end points): 32 + 84 = 116. Edges therefore start at 32, and the fifth at 32 + 4 * 7 = 60.
    ASSERT_EQ(b.features.size(), 116u);
    // The first two corners differ in x, so x runs fastest in the corner order.
    EXPECT_EQ(std::vector<float>(b.features.begin(), b.features.begin() + 8),
              (std::vector<float>{1, 0, 2, 0, 1, 1, 2, 0}));
    // first edge: along x at the low y and z; the fifth along y
    EXPECT_EQ(std::vector<float>(b.features.begin() + 32, b.features.begin() + 39),
              (std::vector<float>{2, 0, 2, 0, 1, 2, 0}));
    EXPECT_EQ(std::vector<float>(b.features.begin() + 60, b.features.begin() + 67),
              (std::vector<float>{2, 0, 2, 0, 0, 5, 0}));

    tn::Builder c;
    c.cylinder({0, 0, 0}, {0, 0, 2}, 1);
    // One eight-float record per rim: kind 3, the centre, the unit axis and the radius. The axis
    // is stored as (0, 0, 1) although the ends are 2 apart.
    EXPECT_EQ(c.features, (std::vector<float>{3, 0, 0, 0, 0, 0, 1, 1, 3, 0, 0, 2, 0, 0, 1, 1}));
    // The builder adds records to one growing list, so it is emptied before each further case.
    c.features.clear();
    c.cylinder({0, 0, 0}, {0, 0, 2}, 0);
    // With radius 0 there are no rims, just a point record at the second end.
    EXPECT_EQ(c.features, (std::vector<float>{1, 0, 0, 2}));
    c.features.clear();
    c.cylinder({1, 1, 1}, {1, 1, 1}, 1);
    // Coinciding ends give no axis direction, and then no record is made at all.
    EXPECT_TRUE(c.features.empty());
    c.cone({0, 0, 0}, {0, 0, 2}, 2, 0);
    // A cone that closes at its second end gets the rim of the first end and a point for the tip.
    // Closed at the first end, as in the next case, it gets the one rim and no point.
    EXPECT_EQ(c.features, (std::vector<float>{3, 0, 0, 0, 0, 0, 1, 2, 1, 0, 0, 2}));
    c.features.clear();
    c.cone({0, 0, 0}, {0, 0, 2}, 0, 2);
    EXPECT_EQ(c.features, (std::vector<float>{3, 0, 0, 2, 0, 0, 1, 2}));

    tn::Builder d;
    const int32_t cube = d.box({0, 0, 0}, {1, 1, 1});
    const int32_t half = d.halfspace({0, 0, 0}, {0, 0, 2});
    // The operator numbers are 2 for union, 3 for intersection and -1 for subtraction. A union
    // reaches as far as its unbounded operand, an intersection is cut to the finite one, and a
    // subtraction keeps the box of its first operand.
    EXPECT_TRUE(std::isinf(d.nodes[size_t(d.op(2, cube, half))].hi[0]));
    EXPECT_EQ(d.nodes[size_t(d.op(3, cube, half))].hi, (tn::Vec3{1, 1, 1}));
    EXPECT_EQ(d.nodes[size_t(d.op(-1, cube, half))].lo, (tn::Vec3{0, 0, 0}));
    // The point comes first, then the normal, scaled from (0, 0, 2) to unit length.
    EXPECT_EQ(d.nodes[size_t(half)].params, (std::vector<float>{0, 0, 0, 0, 0, 1}));

    tn::Builder e;
    const int32_t ball = e.sphere({0, 0, 0}, 2);
    const int32_t block = e.box({0, 0, 0}, {1, 1, 1});
    std::vector<float> code;
    // Operands are written before their operator: the ball, the block, then the subtraction as 4,
    // 11. The label codes further down subtract with 4, 3 instead, so the two forms must not be
    // mixed up in expected values.
    e.emit(e.op(-1, ball, block), code);
    EXPECT_EQ(code, (std::vector<float>{1, 1, 0, 0, 0, 2, 1, 2, 0, 0, 0, 1, 1, 1, 4, 11}));
}

TEST(ShapeConstructs, ShapesAndBoxes)
{
    auto one = [](const std::string& entry) { return load_shapes(wrap(entry), true, ""); };
    const tn::ShapeScene sub = one("{\"Subgrid\":{\"O\":[1,1,1],\"Size\":[10,10,10]}}");
    // Subgrid origins count cells from 1, so O = 1 becomes 0 and the far side is 0 + 10. A Box
    // takes O as it is.
    EXPECT_EQ(sub.lo, (std::array<double, 3>{0, 0, 0}));
    EXPECT_EQ(sub.hi, (std::array<double, 3>{10, 10, 10}));
    const tn::ShapeScene neg = one("{\"Box\":{\"O\":[1,1,1],\"Size\":[-1,2,3]}}");
    // Along x the far corner is 1 - 1 = 0, below O, so the two are swapped.
    EXPECT_EQ(neg.lo, (std::array<double, 3>{0, 1, 1}));
    EXPECT_EQ(neg.hi, (std::array<double, 3>{1, 3, 4}));
    const tn::ShapeScene grid = one("{\"Grid\":{\"P\":[4,5,6]}}");
    EXPECT_EQ(grid.hi, (std::array<double, 3>{4, 5, 6}));
    // Where one number is wanted, an array is accepted and its first element is used.
    EXPECT_EQ(one("{\"Sphere\":{\"O\":[0,0,0],\"R\":[2,3]}}").hi[0], 2);
    // Shell radii may come in either order; the codes must be identical, not merely equivalent.
    EXPECT_EQ(one("{\"ShapeSphereShell\":{\"O\":[0,0,0],\"R\":[5,3]}}").obj_code,
              one("{\"ShapeSphereShell\":{\"O\":[0,0,0],\"R\":[3,5]}}").obj_code);
    // CSGSubtract over [a, b, c] is (a - b) - c
    const tn::ShapeScene fold = one(
        "{\"CSGSubtract\":[{\"Sphere\":{\"O\":[0,0,0],\"R\":3}},{\"Sphere\":{\"O\":[0,0,0],\"R\":2}},"
        "{\"Sphere\":{\"O\":[0,0,0],\"R\":1}}]}");
    // Each further operand is subtracted from the result so far, so 4, 11 follows the second
    // sphere and again the third. Folding this way never holds more than two operands at once.
    EXPECT_EQ(fold.obj_code[0], (std::vector<float>{1, 1, 0, 0, 0, 3, 1, 1, 0, 0, 0, 2, 4, 11, 1, 1, 0, 0, 0, 1, 4, 11}));
    // segment with heights reversed: an empty slab, both rims pinned
    const tn::ShapeScene seg =
        one("{\"ShapeSphereSegment\":{\"O\":[0,0,0],\"N\":[0,0,2],\"Height\":[2,-1],\"R\":3}}");
    // Two rim records of eight floats each. The reversed heights are still sorted for the box,
    // whose z range below is -1 to 2.
    EXPECT_EQ(seg.features.size(), 16u);
    EXPECT_EQ(seg.obj_box[0][2], -1);
    EXPECT_EQ(seg.obj_box[0][5], 2);
    // ellipsoid turned about z only
    const tn::ShapeScene ell = one("{\"ShapeEllipsoid\":{\"O\":[0,0,0],\"R\":[1,2,3],\"Angle\":0.5}}");
    const std::vector<float>& p = ell.obj_code[0];
    // Two leading floats, six for centre and radii, and nine for a 3 x 3 rotation from index 8 on.
    // A turn about z alone leaves cos(0.5) in its first entry, 0 in its third and 1 in its last.
    ASSERT_EQ(p.size(), 17u);
    EXPECT_FLOAT_EQ(p[8], std::cos(0.5f));
    EXPECT_FLOAT_EQ(p[10], 0);
    EXPECT_FLOAT_EQ(p[16], 1);
    const tn::ShapeScene ell2 = one("{\"ShapeEllipsoid\":{\"O\":[0,0,0],\"R\":[1,2,3],\"Angle\":[0.5,0.2]}}");
    // The second angle tilts the axis, which shows in the first row's third entry, 0 for the plain
    // turn.
    EXPECT_FLOAT_EQ(ell2.obj_code[0][10], float(-std::sin(0.2)));
    // biconvex lens: box O +- 4, two rim circles
    const tn::ShapeScene lens = one(
        "{\"Lens\":{\"O\":[0,0,0],\"Dir\":[0,0,1],\"R\":3,\"Front\":{\"D\":1,\"R\":10},\"Back\":{\"D\":1,\"R\":10}}}");
    EXPECT_EQ(lens.lo, (std::array<double, 3>{-4, -4, -4}));
    EXPECT_EQ(lens.hi, (std::array<double, 3>{4, 4, 4}));
    // its two rim circles, then the crossings of its spheres beyond the cylinder
    ASSERT_GE(lens.features.size(), 16u);
    EXPECT_EQ(lens.features[0], 3);
    EXPECT_EQ(lens.features[8], 3);
    // The crossing records are optional; when present they follow the two rims, at 2 * 8 = 16.
    if (lens.features.size() > 16) EXPECT_EQ(lens.features[16], 4);
    // Front has D = 1, so the surface meets the axis at z = 1. The two points lie 0.01 to either
    // side of it, and the sign must change between them.
    const double at_vertex[3] = {0, 0, 0.99}, beyond[3] = {0, 0, 1.01};
    EXPECT_GT(tn::scene_sdf(lens, 1, at_vertex), 0);
    EXPECT_LT(tn::scene_sdf(lens, 1, beyond), 0);
}

// The extra text lands right after the first tag, so it has to begin with a comma. Both balls have
// radius 1 and centres 1 apart, so they overlap and are equally deep at x = 0.5.
std::string two_balls(const std::string& extra = "")
{
    return wrap("{\"Sphere\":{\"O\":[0,0,0],\"R\":1,\"Tag\":1" + extra +
                "}},{\"Sphere\":{\"O\":[1,0,0],\"R\":1,\"Tag\":2}}");
}

// The expected box test of nine floats: its code, the six bounds, the length of the body it can
// skip, and -1.
std::vector<float> bbox(const std::array<double, 6>& b, size_t len)
{
    // Braces make this one element of value 6; parentheses would make six zeros.
    std::vector<float> r{6};
    for (double x : b) r.push_back(float(x));
    r.push_back(float(len));
    r.push_back(-1);
    return r;
}

std::vector<float> joined(std::initializer_list<std::vector<float>> parts)
{
    std::vector<float> c;
    for (const auto& p : parts) c.insert(c.end(), p.begin(), p.end());
    return c;
}

TEST(OverlapRules, OverwriteCodes)
{
    const tn::ShapeScene s = load_shapes(two_balls(), false, "overwrite");
    const auto& a = s.obj_code[0];
    const auto& b = s.obj_code[1];
    const auto A = bbox(s.obj_box[0], a.size()), B = bbox(s.obj_box[1], b.size());
    EXPECT_EQ(tn::label_code(s, 2, nullptr), joined({bbox(s.obj_box[1], b.size()), b}));
    // The first ball minus the second, which keeps its own box test. The outer test's length has
    // to count that inner test as well: 6 + 9 + 6 + 2 = 23 floats.
    const std::vector<float> minus = joined({a, B, b, {4, 3}});
    EXPECT_EQ(tn::label_code(s, 1, nullptr), joined({bbox(s.obj_box[0], minus.size()), minus}));
    // The background is the union of both objects (2), negated (4). Each object has its own box
    // test, and no test surrounds the whole, since the background has no finite extent.
    EXPECT_EQ(tn::label_code(s, 0, nullptr), joined({A, a, B, b, {2, 4}}));
    // selections: none near, one near
    const std::vector<char> none(2, 0), first{1, 0};
    // An object that is not selected is replaced by the two floats 7, -1. Codes made for a
    // selection hold no box tests.
    EXPECT_EQ(tn::label_code(s, 1, &none), (std::vector<float>{7, -1}));
    EXPECT_EQ(tn::label_code(s, 2, &none), (std::vector<float>{7, -1}));
    EXPECT_EQ(tn::label_code(s, 0, &none), (std::vector<float>{7, -1, 4}));
    EXPECT_EQ(tn::label_code(s, 0, &first), joined({a, {7, -1, 2, 4}}));
    // The missing ball would have been subtracted, so its replacement is the already negated 7, 1
    // and no 4 follows. Where it joins a union, as in the line above, it stays 7, -1.
    EXPECT_EQ(tn::label_code(s, 1, &first), joined({a, {7, 1, 3}}));
}

TEST(OverlapRules, ClipAndSplit)
{
    const std::string doc = wrap("{\"Box\":{\"O\":[-3,-3,-3],\"Size\":[6,6,6]}},"
                                 "{\"Sphere\":{\"O\":[0,0,0],\"R\":1,\"Tag\":1}},{\"Sphere\":{\"O\":[1,0,0],\"R\":1,\"Tag\":2}}");
    const tn::ShapeScene s = load_shapes(doc, true, "split");
    EXPECT_EQ(s.notes[0], "overlap split: two overlapping objects meet halfway (s_a = s_b)");
    ASSERT_EQ(s.regions.size(), 3u);
    // Region 0 belongs to the domain and gives way to both balls. The others are cut to the domain
    // through their intersect list instead, which names the object itself and then object 0.
    EXPECT_EQ(s.regions[0].subtract, (std::vector<int32_t>{1, 2}));
    EXPECT_EQ(s.regions[1].intersect, (std::vector<int32_t>{1, 0}));
    EXPECT_EQ(s.regions[1].split, std::vector<int32_t>{2});
    // With clipping, the background is simply everything outside the domain, whatever objects lie
    // within it.
    EXPECT_EQ(tn::label_code(s, 0, nullptr), joined({s.obj_code[0], {4}}));
    const std::vector<char> all(3, 1);
    const auto& o1 = s.obj_code[1];
    const auto& o2 = s.obj_code[2];
    // The ball is cut to the domain, then by half the difference of the two balls' values, (s2 -
    // s1) / 2, which is positive only where the second ball is the deeper one.
    EXPECT_EQ(tn::label_code(s, 2, &all), joined({o2, s.obj_code[0], {3}, o2, o1, {4, 8, 9, 0.5f, 3}}));
    // the interface lies where the two values are equal: x = 0.5
    for (double x : {0.4, 0.6}) {
        const double p[3] = {x, 0, 0};
        // At x = 0.4 the values are s1 = 0.6 and s2 = 0.4, so label 1 gets (0.6 - 0.4) / 2 = 0.1
        // and label 2 gets -0.1. At 0.6 the roles are swapped.
        EXPECT_EQ(tn::scene_sdf(s, 1, p) > 0, x < 0.5) << x;
        EXPECT_EQ(tn::scene_sdf(s, 2, p) > 0, x > 0.5) << x;
    }
    // no region ever subtracts the domain
    for (const tn::ShapeRegion& r : s.regions)
        EXPECT_EQ(std::count(r.subtract.begin(), r.subtract.end(), 0), 0);
    // same labels are not split
    const tn::ShapeScene same = load_shapes(two_balls(), false, "split");
    const tn::ShapeScene same1 = load_shapes(
        wrap("{\"Sphere\":{\"O\":[0,0,0],\"R\":1}},{\"Sphere\":{\"O\":[1,0,0],\"R\":1}}"), false, "split");
    EXPECT_EQ(same.regions[0].split, std::vector<int32_t>{1});
    // Both balls carry label 1 here, so there is no interface to place between them.
    EXPECT_TRUE(same1.regions[0].split.empty());
}

TEST(OverlapRules, RankedRules)
{
    // Returns the lowest label that is positive at the point, or 0 if none is. Clipping is off, so
    // that the first ball stays an ordinary object and does not become the domain.
    auto winner = [](const std::string& doc, const std::string& rule, const double* p) {
        const tn::ShapeScene s = load_shapes(doc, false, rule);
        for (int l = 1; l < s.nlab; ++l)
            if (tn::scene_sdf(s, l, p) > 0) return l;
        return 0;
    };
    const std::string three = wrap("{\"Sphere\":{\"O\":[0,0,0],\"R\":1,\"Tag\":3}},"
                                   "{\"Sphere\":{\"O\":[0.5,0,0],\"R\":1,\"Tag\":1}},"
                                   "{\"Sphere\":{\"O\":[1,0,0],\"R\":1,\"Tag\":2}}");
    // This point is inside all three balls, so the rule alone decides. The labels 3, 1, 2 in file
    // order give the last, the highest and the lowest different answers.
    const double mid[3] = {0.5, 0, 0};
    EXPECT_EQ(winner(three, "overwrite", mid), 2);
    EXPECT_EQ(winner(three, "max", mid), 3);
    EXPECT_EQ(winner(three, "min", mid), 1);
    EXPECT_EQ(winner(three, "order:2,1", mid), 2);
    // The empty item is passed over and the repeated 2 keeps its first place.
    EXPECT_EQ(winner(three, "order:2,,1,2", mid), 2);
    // Label 2 is not listed and loses to the listed ones, although its ball comes last in the
    // file.
    EXPECT_EQ(winner(three, "order:1,3", mid), 1);
    const tn::ShapeScene m = load_shapes(three, false, "max");
    EXPECT_EQ(m.notes[0], "overlap max: the higher label wins");
    EXPECT_EQ(load_shapes(three, false, "order:2,1").notes[0], "overlap order:2,1: the first listed label wins");
    EXPECT_EQ(load_shapes(three, false, "min").notes[0], "overlap min: the lower label wins");
    // nest: a small ball inside a big one wins whatever the file order
    const std::string nested = wrap("{\"Sphere\":{\"O\":[0,0,0],\"R\":0.5,\"Tag\":2}},"
                                    "{\"Sphere\":{\"O\":[0,0,0],\"R\":2,\"Tag\":1}}");
    const double centre[3] = {0, 0, 0};
    // The big ball comes later and covers the small one completely; only "nest" brings label 2
    // back.
    EXPECT_EQ(winner(nested, "overwrite", centre), 1);
    EXPECT_EQ(winner(nested, "nest", centre), 2);
    EXPECT_EQ(load_shapes(nested, false, "nest").notes[0], "overlap nest: the smaller object wins");
    // a label that no region carries
    const tn::ShapeScene gap = load_shapes(wrap("{\"Sphere\":{\"O\":[0,0,0],\"R\":1,\"Tag\":3}}"), true, "");
    // Tag 3 makes labels 0 to 3, and each needs a code. Unused ones get a constant far below zero,
    // so they win nowhere.
    EXPECT_EQ(tn::label_code(gap, 2, nullptr), (std::vector<float>{5, -1e30f}));
}

TEST(OverlapRules, UnionAndCells)
{
    const tn::ShapeScene u = load_shapes(two_balls(), false, "union");
    EXPECT_EQ(u.notes[0], "overlap union: object 2 (label 2) joins object 1 (label 1)");
    // The second ball gives up its own tag 2 and takes the label of the object it joins.
    EXPECT_EQ(u.obj_label, (std::vector<int32_t>{1, 1}));
    const tn::ShapeScene c = load_shapes(two_balls(), false, "cells");
    // Labels 0, 1 and 2, plus a new one for the overlap, numbered after the highest tag.
    EXPECT_EQ(c.nlab, 4);
    EXPECT_EQ(c.notes[0], "overlap cells: label 3 = labels 1 + 2");
    // The first point is in both balls. The second is 1.5 from the second centre and so in the
    // first ball alone. The overlap must leave label 1, not merely be added as label 3.
    const double both[3] = {0.5, 0, 0}, left[3] = {-0.5, 0, 0};
    EXPECT_GT(tn::scene_sdf(c, 3, both), 0);
    EXPECT_LT(tn::scene_sdf(c, 1, both), 0);
    EXPECT_GT(tn::scene_sdf(c, 1, left), 0);
    EXPECT_LT(tn::scene_sdf(c, 3, left), 0);
}

TEST(OverlapSampling, CellsAndVolumes)
{
    const tn::ShapeScene s = load_shapes(two_balls(), false, "");
    std::set<std::vector<int32_t>> cells;
    std::vector<double> volumes;
    // The -1 says that no object is the domain; the clipped scene below passes 0, the index of its
    // box.
    tn::sample_overlaps(s, -1, cells, volumes);
    // Cells are sets of object indices from 0, not labels: each ball alone and the two together.
    EXPECT_EQ(cells, (std::set<std::vector<int32_t>>{{0}, {0, 1}, {1}}));
    const double ball = 4.0 / 3.0 * M_PI;
    // Each volume is that of the whole ball, overlap included. It comes from sampling, hence the 3
    // percent tolerance.
    for (double v : volumes) EXPECT_NEAR(v, ball, 0.03 * ball);
    const tn::ShapeScene apart = load_shapes(
        wrap("{\"Sphere\":{\"O\":[0,0,0],\"R\":1}},{\"Sphere\":{\"O\":[5,0,0],\"R\":1}}"), false, "");
    // The set is reused, so it is emptied to keep cells of the previous scene out of the
    // comparison. The volumes are passed on with their old entries, and the zeros expected at the
    // end require the call to replace them.
    cells.clear();
    tn::sample_overlaps(apart, -1, cells, volumes);
    EXPECT_EQ(cells, (std::set<std::vector<int32_t>>{{0}, {1}}));
    // with clip the domain is in no cell and keeps volume 0; a box outside the domain is never sampled
    const tn::ShapeScene clipped = load_shapes(
        wrap("{\"Box\":{\"O\":[-2,-2,-2],\"Size\":[4,4,4]}},{\"Sphere\":{\"O\":[0,0,0],\"R\":1}},"
             "{\"Sphere\":{\"O\":[9,9,9],\"R\":1}}"),
        true, "");
    cells.clear();
    tn::sample_overlaps(clipped, 0, cells, volumes);
    // The domain box contains the ball, yet no {0, 1} appears, and the last ball, from 8 to 10 on
    // each axis, misses the domain.
    EXPECT_EQ(cells, (std::set<std::vector<int32_t>>{{1}}));
    EXPECT_EQ(volumes[0], 0);
    EXPECT_EQ(volumes[2], 0);
}

TEST(ShapeLoader, ProgramSizeLimit)
{
    // One object: a union of m copies of the named entry b (1000 balls, 6999
    // floats) and of r balls (7 floats with their union) and q boxes (9).
    // Its code is C floats. Without clip the program is the 11-float header,
    // label 0 (9-float box test, C, NEG, END) and label 1 (box test, C, END):
    // 2 C + 32. With clip label 0 has no box test: 2 C + 23.
    auto doc_of = [](size_t C, bool clip) {
        // Each operand costs its own floats plus one union, except that there is one union fewer
        // than operands: C + 1 = 7000 m + 7 r + 9 q. Holding back one copy of b leaves a rest of
        // at least 7000 for the small shapes.
        const size_t m = (C + 1) / 7000 - 1;
        // A box changes the remainder modulo 7 by 2, so at most six boxes make the rest divisible
        // by 7 and it cannot drop below zero. For C = 8388592: m = 1197, rest 9593, then five
        // boxes and 9548 / 7 = 1364 balls.
        size_t rest = C + 1 - 7000 * m, q = 0;
        while (rest % 7 != 0) rest -= 9, ++q;
        std::string b = "{\"CSGUnion(b)\":[";
        for (int i = 0; i < 1000; ++i) b += std::string(i ? "," : "") + "{\"Sphere\":{\"O\":[0,0,0],\"R\":1}}";
        std::string top = "{\"CSGUnion\":[";
        // The later operands begin with a comma, so at least one copy of b has to come first; the
        // sizes used here give over a thousand.
        for (size_t i = 0; i < m; ++i) top += std::string(i ? "," : "") + "\"b\"";
        for (size_t i = 0; i < rest / 7; ++i) top += ",{\"Sphere\":{\"O\":[0,0,0],\"R\":1}}";
        for (size_t i = 0; i < q; ++i) top += ",{\"Box\":{\"O\":[0,0,0],\"Size\":[1,1,1]}}";
        return std::string("{\"Clip\":") + (clip ? "true" : "false") + ",\"Shapes\":[" + b + "]}," + top + "]}]}";
    };
    // The document's own "Clip" is false and overrides the argument. 2 * 8388592 + 32 is exactly
    // the limit, which must still load.
    const tn::ShapeScene at = load_shapes(doc_of((16777216 - 32) / 2, false), true, "");
    EXPECT_EQ(at.program.size(), 16777216u);
    // Here C = 8388597 and 2 C + 23 = 16777217, one value too many. An even total needs the
    // unclipped form and an odd one the clipped form, hence the two settings.
    EXPECT_EQ(error_of(doc_of((16777217 - 23) / 2, true)),
              "shapes: the compiled program is too large (more than 16777216 values from 1 object under --overlap "
              "overwrite, each cut by those that may meet it); use fewer or simpler objects");
}

}  // namespace
