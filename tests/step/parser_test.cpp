// The exchange-file parser: every failure text with its line number, the
// edge cases of the format, bounded nesting, and the shared sample files
// against an independent instance census.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "step/detail/step_model.h"
#include "step/detail/step_parser.h"
#include "step_test_util.h"

namespace {

using tn::step::Ent;
using tn::step::EntTable;
using tn::step::Val;

const std::string kStepHead = "ISO-10303-21;\nHEADER;\nENDSEC;\nDATA;\n";  // instances start on line 5

// Fills a new table on each call, so no instance carries over from one text to the next and a
// repeated number can only come from the text itself.
EntTable parse(const std::string& text) {
    EntTable table;
    tn::step::parse_step_text(text, "t.step", table);
    return table;
}

// Compared as a whole text, the message also pins the line number. Exceptions other than
// runtime_error pass through and fail the test.
std::string failure_of(const std::string& text) {
    try {
        parse(text);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "(no failure)";
}

TEST(StepParser, FailureTextsAndLines) {
    const struct {
        std::string data, message;
    } rows[] = {
        {"#1=FOO(1)\n#2=BAR(2);\n", "t.step: line 6: expected ';'"},
        {"#1=FOO(1);\nX2=BAR(2);\n", "t.step: line 6: expected '#'"},
        {"#1\n FOO(1);\n", "t.step: line 6: expected '='"},
        {"#1=('x');\n", "t.step: line 5: expected a name"},
        {"#1=;\n", "t.step: line 5: expected a name"},
        {"#1=FOO 5;\n", "t.step: line 5: expected an argument list"},
        {"#1=(A(1)B 2);\n", "t.step: line 5: expected an argument list"},
        {"#1=FOO(1\n 2);\n", "t.step: line 6: expected ','"},
        {"#1=FOO('ab\n\nc);\n", "t.step: line 8: an unterminated string"},
        {"#1=FOO(.T);\n", "t.step: line 6: an unterminated enumeration"},
        {"#1=FOO(+);\n", "t.step: line 5: a bad number"},
        {"#1=FOO(-x);\n", "t.step: line 5: a bad number"},
        {"#1=FOO(\n", "t.step: line 6: unexpected end"},
        {"#1=FOO(,1);\n", "t.step: line 5: unexpected ','"},
        {"#1=FOO(1,);\n", "t.step: line 5: unexpected ')'"},
        {"#1=FOO(1,\n@);\n", "t.step: line 6: unexpected '@'"},
        {"#1=FOO(\x7f);\n", "t.step: line 5: unexpected '\\x7F'"},
        {"#1=FOO(1); /* a comment\n without its end\n #2=BAR(", "(no failure)"},
        // A number defined twice, also in a later section: the second would replace the first.
        {"#1=FOO(1);\n#2=BAR(2);\n#1=BAZ(3);\n", "t.step: line 7: #1 is defined twice (first on line 5)"},
        {"#3=FOO(1);\nENDSEC;\nDATA;\n#3=FOO(1);\n", "t.step: line 8: #3 is defined twice (first on line 5)"},
    };
    for (const auto& row : rows) EXPECT_EQ(failure_of(kStepHead + row.data), row.message) << row.data;
}

TEST(StepParser, FileLevelFailures) {
    EXPECT_EQ(failure_of("HEADER;\nDATA;\n#1=FOO();\n"), "t.step: not a STEP file (no ISO-10303-21 header)");
    EXPECT_EQ(failure_of(""), "t.step: not a STEP file (no ISO-10303-21 header)");
    // A DATA section without a single instance gets the same message as a file that has no
    // section.
    EXPECT_EQ(failure_of(kStepHead + "ENDSEC;\nEND-ISO-10303-21;\n"), "t.step: no DATA section");
    EXPECT_EQ(failure_of("ISO-10303-21;\nHEADER;\nENDSEC;\nEND-ISO-10303-21;\n"), "t.step: no DATA section");
    EXPECT_EQ(failure_of("ISO-10303-21;\nDATA\n#1=FOO();\n"), "t.step: no DATA section");  // no ';'
    // The length is given because the bytes are no ordinary text: 13 + 1 + 5 + 1 characters and 3
    // bytes make 23.
    EXPECT_EQ(failure_of(std::string("ISO-10303-21;\nDATA;\n\x01\x02\xff", 23)),
              "t.step: line 3: expected '#'");
    // Made apart from the literal, since a C string would end at this byte. The parser must treat
    // it as an unexpected character, not as the end of the text.
    const std::string nul(1, '\0');
    EXPECT_EQ(failure_of("ISO-10303-21;\nDATA;\n#1=FOO(" + nul + ");"), "t.step: line 3: unexpected '\\x00'");

    // Here the file itself cannot be read, so the message has a path but no line.
    EntTable table;
    try {
        tn::step::parse_step("/nonexistent/nothere.step", table);
        ADD_FAILURE() << "no failure";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "/nonexistent/nothere.step: cannot open");
    }
}

// A million "(" or a million typed names must fail, not overflow the stack.
TEST(StepParser, DeepNestingFailsWithAMessage) {
    // Each "(" opens a list inside the one before. The cap has to act while the parser goes down,
    // long before the text ends.
    const std::string deep = kStepHead + "#1=FOO(" + std::string(1000000, '(');
    EXPECT_EQ(failure_of(deep), "t.step: line 5: lists nested too deeply");
    // Each name starts a typed value whose argument should follow, so names alone nest without any
    // parenthesis. They must count toward the same limit as lists.
    std::string typed = kStepHead + "#1=FOO(";
    for (int k = 0; k < 200000; ++k) typed += "A ";
    EXPECT_EQ(failure_of(typed), "t.step: line 5: lists nested too deeply");
    // 1,000 levels (the argument list and 999 inside it) still read.
    const std::string ok = kStepHead + "#1=FOO(" + std::string(999, '(') + std::string(1000, ')') + ";";
    const EntTable table = parse(ok);
    // Goes down through first elements until it meets the empty innermost list. The argument list
    // is level 1 and is not counted here, so 1,000 levels show as a depth of 999.
    const Val* v = &table.at(1).args.at(0);
    int depth = 1;
    while (!v->list.empty()) v = &v->list[0], ++depth;
    EXPECT_EQ(depth, 999);
    // One level more than the text above, to pin the limit exactly.
    EXPECT_EQ(failure_of(kStepHead + "#1=FOO(" + std::string(1000, '(') + std::string(1001, ')') + ";"),
              "t.step: line 5: lists nested too deeply");
}

TEST(StepParser, InstancesAndValues) {
    // One text for many forms: a complex instance, lower-case names, two instances on one line, a
    // ';' on the next line, and a '#' with no number or with one too large for an int.
    const EntTable t = parse(kStepHead +
                             "#7=(LENGTH_UNIT()NAMED_UNIT(*)SI_UNIT(.MILLI.,.METRE.));\n"
                             "#1=cartesian_point('',(0.,0.,1.5E1));\n"
                             "#2=FOO(.t.,$,*,\"dq\",'it''s',#12,#,LENGTH_MEASURE(2.5),1.E-3,-2.5e+1,+7,())\n;"
                             "#3=SECOND(2);\n"
                             "# = ZERO(); #99999999999=BIG(/* c */);\n");
    ASSERT_EQ(t.size(), 6u);
    const Ent& unit = t.at(7);
    // A complex instance has no name or arguments of its own; everything is in its parts, in the
    // order written.
    EXPECT_EQ(unit.name, "");
    EXPECT_TRUE(unit.args.empty());
    ASSERT_EQ(unit.parts.size(), 3u);
    EXPECT_EQ(unit.parts[0].name, "LENGTH_UNIT");
    EXPECT_EQ(unit.parts[1].args.at(0).kind, Val::Derived);
    const auto& si = unit.parts[2];
    EXPECT_EQ(si.name, "SI_UNIT");
    ASSERT_EQ(si.args.size(), 2u);
    EXPECT_EQ(si.args[0].kind, Val::Enum);
    EXPECT_EQ(si.args[0].text, "MILLI");
    EXPECT_EQ(si.args[1].text, "METRE");

    const Ent& point = t.at(1);
    // Entity names are put in upper case, so the model can compare them exactly whatever the file
    // writes.
    EXPECT_EQ(point.name, "CARTESIAN_POINT");
    ASSERT_EQ(point.args.size(), 2u);
    EXPECT_EQ(point.args[0].kind, Val::Text);
    const auto& xyz = point.args[1].list;
    ASSERT_EQ(xyz.size(), 3u);
    EXPECT_EQ(xyz[2].num, 15.0);

    const auto& a = t.at(2).args;
    ASSERT_EQ(a.size(), 12u);
    EXPECT_EQ(a[0].kind, Val::Enum);
    // Enumerations keep their case, unlike entity names. That is why .milli. matches no prefix in
    // the model's unit test.
    EXPECT_EQ(a[0].text, "t");
    EXPECT_EQ(a[1].kind, Val::Unset);
    EXPECT_EQ(a[2].kind, Val::Derived);
    EXPECT_EQ(a[3].kind, Val::Text);
    // A value in double quotes is accepted as a text, but its content is dropped.
    EXPECT_EQ(a[3].text, "");
    // Two quotes in a row stand for one quote and do not end the string.
    EXPECT_EQ(a[4].text, "it's");
    EXPECT_EQ(a[5].kind, Val::Ref);
    EXPECT_EQ(a[5].ref, 12);
    EXPECT_EQ(a[6].kind, Val::Ref);
    // A '#' without digits reads as number 0, as a reference here and as the instance ZERO below.
    EXPECT_EQ(a[6].ref, 0);
    EXPECT_EQ(a[7].kind, Val::Typed);
    EXPECT_EQ(a[7].text, "LENGTH_MEASURE");
    // A typed value keeps its argument as a list of one; number() looks through it, which is how
    // LENGTH_MEASURE(2.5) serves as a plain 2.5.
    ASSERT_EQ(a[7].list.size(), 1u);
    EXPECT_EQ(a[7].list[0].num, 2.5);
    EXPECT_EQ(tn::step::number(a[7]), 2.5);
    EXPECT_EQ(a[8].num, 1e-3);
    EXPECT_EQ(a[9].num, -25.0);
    EXPECT_EQ(a[10].num, 7.0);
    EXPECT_EQ(a[11].kind, Val::List);
    EXPECT_TRUE(a[11].list.empty());

    EXPECT_EQ(t.at(3).name, "SECOND");
    EXPECT_EQ(t.at(0).name, "ZERO");
    // A number too large for an int stops at the largest one instead of wrapping round to some
    // other instance.
    EXPECT_EQ(t.at(2147483647).name, "BIG");
}

// Numbers read as the C library's strtod reads them, whatever their form.
TEST(StepParser, NumbersAsStrtodReadsThem) {
    // Besides plain forms, these cover overflow to infinity, underflow to zero, the smallest
    // subnormal, hexadecimal, and digits beyond a double's precision: 9007199254740993 is 2^53 + 1
    // and has to be rounded.
    const char* forms[] = {"1.",       "1.E-3",   "-2.5e+1", "+7",      "0.1",    "1e400",  "-1e400", "1e-400",
                           "4.9406564584124654e-324", "2.2250738585072011e-308", "123456789012345678901234567890",
                           "-.5e-2",  "+.25",    "0x1A",    "-0X1p3", "00012",
                           "0.30000000000000004441", "9007199254740993", "-0.0", "-INF",   "+nan"};
    for (const char* form : forms) {
        const EntTable t = parse(kStepHead + "#1=A(" + form + ");\n");
        const double want = std::strtod(form, nullptr);
        const double got = t.at(1).args.at(0).num;
        // NaN equals nothing, itself included, so it is tested by kind. The rest are compared bit
        // by bit, which also tells -0.0 from 0.0 and allows no error in the last digit.
        if (std::isnan(want)) EXPECT_TRUE(std::isnan(got)) << form;
        else EXPECT_EQ(std::memcmp(&got, &want, sizeof got), 0) << form << ": " << got << " vs " << want;
    }
}

TEST(StepParser, SectionsAreFoundByTheirHeader) {
    const struct {
        std::string text;
        std::vector<int> ids;
    } rows[] = {
        // ENDSEC as the start of a longer word ends the section; what follows
        // is no instance.
        {"ISO-10303-21;\nDATA;\n#1=A();\nENDSECTION garbage\n", {1}},
        // No ENDSEC: the section runs to the end.
        {"ISO-10303-21;\nDATA;\n#1=A();\n#2=B();", {1, 2}},
        // DATA in a header string is followed by no ';'.
        {"ISO-10303-21;\nHEADER;\nFILE_NAME('DATA','x');\nENDSEC;\nDATA;\n#4=A();\nENDSEC;\n", {4}},
        // Edition 3: a parenthesised group between DATA and ';'.
        {"ISO-10303-21;\nHEADER;\nENDSEC;\nDATA ('one', ('S;2'));\n#5=A();\nENDSEC;\n", {5}},
        // Every section is read.
        {"ISO-10303-21;\nDATA;\n#1=A();\nENDSEC;\nDATA;\n#2=B();\nENDSEC;\n", {1, 2}},
        // A name ending in DATA with a group and ';', or 'DATA;' in a string
        // of the section, is text already read, not a new section.
        {"ISO-10303-21;\nDATA;\n#1=X_DATA(1);\n#2=B();\nENDSEC;\n", {1, 2}},
        {"ISO-10303-21;\nDATA;\n#1=A('MASTER DATA; REV 2');\n#2=B();\nENDSEC;\n", {1, 2}},
    };
    // The size catches instances read from text that is none, and the numbers catch a section that
    // was missed or cut short.
    for (const auto& row : rows) {
        const EntTable t = parse(row.text);
        EXPECT_EQ(t.size(), row.ids.size()) << row.text;
        for (int id : row.ids) EXPECT_TRUE(t.count(id)) << row.text << " #" << id;
    }
}

TEST(StepParser, LinesCountLineFeedsOnly) {
    EXPECT_EQ(failure_of("ISO-10303-21;\rDATA;\r#1=A();\r#2=B()\r#3=C();\r"), "t.step: line 1: expected ';'");
    EXPECT_EQ(failure_of("ISO-10303-21;\r\nDATA;\r\n#1=A();\r\n#2=B()\r\n#3=C();\r\n"),
              "t.step: line 5: expected ';'");
    EXPECT_EQ(failure_of(kStepHead + "#1=FOO('never closed\n\n"), "t.step: line 7: an unterminated string");
}

// The shared samples against a census of "#N =" instance numbers made by a
// regex over each file, and their unit contexts.
TEST(StepParser, SharedSamplesParseToTheirCensus) {
    // The last two columns are the scales expected from each file's unit context, to millimetres
    // and radians. The two files in degrees state the factor with different digits, and the
    // expected value has to be the file's own, as the comparison is too tight for pi/180.
    const struct {
        const char* file;
        size_t instances;
        double mm, rad;
    } rows[] = {
        {"freecad-1210_SMD.stp", 994, 1, 1},
        {"freecad-EPL22_6_16.stp", 2594, 1, 1},
        {"freecad-SOD_523.stp", 2186, 1, 1},
        {"gmsh-as1-tu-203.stp", 2362, 1, 1},
        {"gmsh-cube-colors.stp", 217, 1, 1},
        {"gmsh-t20_data.step", 830, 1, 0.01745329252},
        {"netgen-frame.step", 11602, 25.4, 1.745329251994E-2},
        {"netgen-screw.step", 1239, 1, 1},
        {"occt-linkrods.step", 18623, 1, 1},
    };
    size_t compared = 0;
    for (const auto& row : rows) {
        // An empty path means that the sample is not there, and the test is skipped, not failed.
        const std::filesystem::path path = kor_test::shared_data(std::string("step/") + row.file);
        KOR_SKIP_UNLESS(!path.empty(), std::string("shared/data/step/") + row.file);
        tn::step::Model model;
        model.path = path.string();
        // Reads from disk, unlike the other tests here, so the opening and reading of files is
        // covered too. The units can be read only after this, because they are looked up in the
        // table it fills.
        tn::step::parse_step(model.path, model.ents);
        EXPECT_EQ(model.ents.size(), row.instances) << row.file;
        tn::step::read_unit_context(model);
        EXPECT_DOUBLE_EQ(model.length_unit, row.mm) << row.file;
        EXPECT_DOUBLE_EQ(model.angle_unit, row.rad) << row.file;
        ++compared;
    }
    // One for each row, so a sample that was passed over cannot go unnoticed.
    EXPECT_EQ(compared, 9u);
}

}  // namespace
