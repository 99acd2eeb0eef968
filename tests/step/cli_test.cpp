// Broken STEP files at the command line: one "korvane: fatal:" line naming
// the file, exit 1 and no output file.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/kor_test_support.h"

namespace {

// Runs the real program on one malformed input after another and compares its whole error output,
// so an extra line or a changed word fails. Each case pairs the file's bytes with the expected
// message. The same conversion is finally tried on a path that does not exist.
struct Case {
    std::string name, bytes, message;  // message follows "korvane: fatal: bad.step: "
};

TEST(StepCli, BrokenFilesFailWithTheirMessage) {
    const std::string head = "ISO-10303-21;\nHEADER;\nENDSEC;\nDATA;\n";
    const Case cases[] = {
        {"semicolon", head + "#1=A(1)\n#2=B(2);\n", "line 6: expected ';'"},
        {"hash", head + "X1=A(1);\n", "line 5: expected '#'"},
        {"equals", head + "#1 A(1);\n", "line 5: expected '='"},
        {"name", head + "#1=(1);\n", "line 5: unexpected ')'"},
        {"no-name", head + "#1=;\n", "line 5: expected a name"},
        {"arglist", head + "#1=A 5;\n", "line 5: expected an argument list"},
        {"comma", head + "#1=A(1 2);\n", "line 5: expected ','"},
        {"string", head + "#1=A('x);\n", "line 6: an unterminated string"},
        {"enum", head + "#1=A(.T);\n", "line 6: an unterminated enumeration"},
        {"number", head + "#1=A(-x);\n", "line 5: a bad number"},
        {"end", head + "#1=A(", "line 5: unexpected end"},
        {"paren", head + "#1=A(1,);\n", "line 5: unexpected ')'"},
        {"deep", head + "#1=A(" + std::string(1000000, '('), "line 5: lists nested too deeply"},
        {"header", "HEADER;\nDATA;\n#1=A();\n", "not a STEP file (no ISO-10303-21 header)"},
        {"empty", "", "not a STEP file (no ISO-10303-21 header)"},
        {"binary", std::string("\x7f" "ELF\x02\x01\x01\0\0\0", 10), "not a STEP file (no ISO-10303-21 header)"},
        {"nodata", head + "ENDSEC;\nEND-ISO-10303-21;\n", "no DATA section"},
        {"truncated", head + "#1=CARTESIAN_POINT('',(0.,1", "line 5: expected ','"},
        {"unit-cycle", head + "#1=VECTOR('',#1,1.);\n#2=(GLOBAL_UNIT_ASSIGNED_CONTEXT((#99)));\n",
         "#99 is not defined"},
    };
    for (const Case& c : cases) {
        // A new directory per case keeps one case's output from affecting the next.
        kor_test::ScratchDir dir;
        kor_test::write_file(dir / "bad.step", c.bytes);
        // Running inside that directory allows a relative name, which the message repeats exactly.
        const kor_test::RunResult r =
            kor_test::run_korvane({"--mode", "convert", "-i", "bad.step", "-o", "x.jmsh"}, dir.path());
        EXPECT_EQ(r.exit_code, 1) << c.name;
        EXPECT_EQ(r.err, "korvane: fatal: bad.step: " + c.message + "\n") << c.name;
        EXPECT_FALSE(std::filesystem::exists(dir / "x.jmsh")) << c.name;
    }
    kor_test::ScratchDir dir;
    const kor_test::RunResult r =
        kor_test::run_korvane({"--mode", "convert", "-i", "nothere.step", "-o", "x.jmsh"}, dir.path());
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "korvane: fatal: nothere.step: cannot open\n");
    EXPECT_FALSE(std::filesystem::exists(dir / "x.jmsh"));
}

}  // namespace
