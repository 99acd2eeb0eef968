// The header flags recorded in every written file.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driver/kor_args.h"

namespace {

std::vector<std::string> flags(std::vector<std::string> args) {
    std::vector<const char*> argv = {"/usr/bin/korvane"};
    for (const std::string& a : args) argv.push_back(a.c_str());
    return tn::command_flags(int(argv.size()), argv.data());
}

using V = std::vector<std::string>;

}  // namespace

TEST(CommandFlags, Table) {
    struct Case {
        V args, want;
    };
    const std::vector<Case> cases = {
        {{}, {}},
        {{"-i", "C:\\data\\head.nii.gz", "-o", "out.jmsh", "--image", "./nodes/vol.nii", "--faces"},
         {"--image", "vol.nii", "--faces"}},
        {{"-i", "C:\\data\\head.nii.gz", "--full-paths", "-o", "out.jmsh", "--image",
          "./nodes/vol.nii", "--faces"},
         {"--image", "./nodes/vol.nii", "--faces"}},
        {{"--dump-grid", "out/"}, {"--dump-grid", ""}},
        {{"--faces", "-i"}, {"--faces"}},
        {{"--shape", "sphere", "--dim", "32"}, {"--shape", "sphere", "--dim", "32"}},
        // JSON text in place of a path stays whole.
        {{"--shape", "{\"Shapes\":[{\"Sphere\":{\"O\":[1,2,3]}}], \"a/b\":1}"},
         {"--shape", "{\"Shapes\":[{\"Sphere\":{\"O\":[1,2,3]}}], \"a/b\":1}"}},
        {{"--inflate-out", "/tmp/x/infl.jmsh", "--tpm-map", "1,2"},
         {"--inflate-out", "infl.jmsh", "--tpm-map", "1,2"}},
        // Only the exact texts -i and -o drop a value.
        {{"--inflate-out", "-o"}, {"--inflate-out"}},
        {{"-i"}, {}},
    };
    for (const Case& c : cases) EXPECT_EQ(flags(c.args), c.want);
}

TEST(CommandFlags, InvalidUtf8IsReplaced) {
    // A stray byte must not make the JSON header of the output invalid.
    const std::string bad = std::string("lab\xff") + "el\xc3";
    const V got = flags({"--shape", bad, "--faces", "caf\xc3\xa9"});
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[1], "lab\xEF\xBF\xBD" "el\xEF\xBF\xBD");
    EXPECT_EQ(got[3], "caf\xc3\xa9");  // valid text is unchanged
    // Overlong forms and surrogates are not valid UTF-8 either.
    EXPECT_EQ(flags({"\xc0\xaf"}), V{"\xEF\xBF\xBD\xEF\xBF\xBD"});
    EXPECT_EQ(flags({"\xed\xa0\x80"}), V{"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"});
}
