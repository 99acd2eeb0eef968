// The command line recorded in a written file's header, end to end through
// mode convert.
#include <gtest/gtest.h>

#include "support/kor_test_support.h"

namespace {

const char* kTetOff = "OFF\n4 4 0\n0 0 0\n1 0 0\n0 1 0\n0 0 1\n3 0 2 1\n3 0 1 3\n3 0 3 2\n3 1 2 3\n";

// CommandFlags of a written .jmsh as one line of JSON, read by a strict
// JSON parser (which refuses invalid UTF-8).
std::string flags_of(const std::filesystem::path& jmsh) {
    auto r = kor_test::run_python(
        "import json, sys\n"
        "with open(sys.argv[1], 'rb') as f: doc = json.loads(f.read().decode('utf-8'))\n"
        "print(json.dumps(doc['_DataInfo_']['CommandFlags']))\n",
        {jmsh.string()});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r.out;
}

}  // namespace

TEST(HeaderFlags, WrittenWithoutInputOutputAndDirectories) {
    kor_test::ScratchDir dir;
    kor_test::write_file(dir / "tet.off", kTetOff);
    auto r = kor_test::run_korvane({"--mode", "convert", "-i", "tet.off", "-o", "out.jmsh",
                                    "--image", "./nodes/vol.nii", "--faces"},
                                   dir.path());
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(flags_of(dir / "out.jmsh"), "[\"--mode\", \"convert\", \"--image\", \"vol.nii\", \"--faces\"]\n");
}

TEST(HeaderFlags, InvalidUtf8ArgumentStillGivesValidJson) {
    // A stray byte in an argument used to reach the header as it was and made
    // the JSON writer fail after the whole run.
    kor_test::ScratchDir dir;
    kor_test::write_file(dir / "tet.off", kTetOff);
    auto r = kor_test::run_korvane({"--mode", "convert", "-i", "tet.off", "-o", "out.jmsh",
                                    "--image", "vol\xff.nii"},
                                   dir.path());
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(flags_of(dir / "out.jmsh"),
              "[\"--mode\", \"convert\", \"--image\", \"vol\\ufffd.nii\"]\n");
}
