// Inputs a hostile or careless user gives, one table per family: each case
// makes its files in a fresh folder, runs korvane there and checks the exit
// code, one whole line of the standard error, that every input file is
// byte for byte what it was, and that nothing else is left in the folder
// (no output, no temporary file) unless the case names it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "support/kor_test_support.h"

namespace fs = std::filesystem;

namespace {

struct Fixture {
    std::string name;   // in the run's folder
    std::string bytes;  // its contents
};

struct Case {
    std::string what;                 // the trace of the case
    std::vector<Fixture> files;       // made before the run
    std::vector<std::string> args;    // korvane's arguments
    int exit_code = 0;
    std::string line;                 // a whole line the standard error must hold
    std::vector<std::string> left{};  // files the run may leave beside the inputs
    std::vector<std::pair<std::string, std::string>> links{};  // symbolic link name, target
};

std::vector<std::string> listing(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

bool has_line(const std::string& err, const std::string& line) {
    return ("\n" + err).find("\n" + line + "\n") != std::string::npos;
}

void expect_case(const Case& c) {
    SCOPED_TRACE(c.what);
    kor_test::ScratchDir dir;
    std::vector<std::string> want;
    for (const Fixture& f : c.files) {
        kor_test::write_file(dir / f.name, f.bytes);
        want.push_back(f.name);
    }
    for (const auto& [name, target] : c.links) {
        fs::create_symlink(target, dir / name);
        want.push_back(name);
    }
    const auto r = kor_test::run_korvane(c.args, dir.path());
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
    EXPECT_TRUE(has_line(r.err, c.line)) << "want the line: " << c.line << "\ngot:\n" << r.err.substr(0, 4000);
    for (const Fixture& f : c.files)
        EXPECT_TRUE(kor_test::read_file(dir / f.name) == f.bytes) << f.name << " was changed";
    want.insert(want.end(), c.left.begin(), c.left.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(listing(dir.path()), want);
}

// A NIfTI-1 file of n^3 uint8 voxels, 1 mm, whose centre cube holds label 1.
std::string cube_nifti(int n) {
    std::string f(352, '\0');
    auto put = [&f](size_t at, const auto& v) { std::memcpy(&f[at], &v, sizeof v); };
    put(0, int32_t{348});
    const int16_t dim[8] = {3, int16_t(n), int16_t(n), int16_t(n), 1, 1, 1, 1};
    put(40, dim);
    put(70, int16_t{2});
    put(72, int16_t{8});
    const float pixdim[8] = {1, 1, 1, 1, 0, 0, 0, 0};
    put(76, pixdim);
    put(108, 352.0f);
    std::memcpy(&f[344], "n+1", 4);
    for (int k = 0; k < n; ++k)
        for (int j = 0; j < n; ++j)
            for (int i = 0; i < n; ++i) {
                const auto in = [n](int c) { return c >= n / 4 && c < 3 * n / 4; };
                f.push_back(in(i) && in(j) && in(k) ? '\1' : '\0');
            }
    return f;
}

std::string repeat(const std::string& s, size_t n) {
    std::string out;
    out.reserve(s.size() * n);
    for (size_t i = 0; i < n; ++i) out += s;
    return out;
}

// A BJData object key: 'i', its length, its bytes.
std::string bj_key(const std::string& k) { return "i" + std::string(1, char(k.size())) + k; }

}  // namespace

TEST(HostileInput, DeepNestingIsRefusedNotACrash) {
    const std::string deep_jnii =
        "{\"NIFTIHeader\":" + repeat("[", 1000000) + repeat("]", 1000000) + ",\"NIFTIData\":[1]}";
    const std::string deep_bnii = "{" + bj_key("NIFTIHeader") + repeat("[", 100000) + repeat("]", 100000) +
                                  bj_key("NIFTIData") + "[U\x01]}";
    const std::string deep_map = "{\"NIFTIHeader\":{\"Dim\":[2,2,2,2]},\"NIFTIData\":" + repeat("[", 100000) +
                                 repeat("]", 100000) + "}";
    const std::string deep_shapes = "{\"Shapes\":" + repeat("[", 200000) + repeat("]", 200000) + "}";
    const std::string deep_jmsh = "{\"MeshNode\":" + repeat("[", 100000) + repeat("]", 100000) + "}";
    const std::string tail = "containers nested deeper than 512 levels";
    const Case cases[] = {
        {"jnii", {{"d.jnii", deep_jnii}}, {"-i", "d.jnii", "-o", "o.jmsh"}, 1, "korvane: fatal: d.jnii: " + tail},
        {"bnii", {{"d.bnii", deep_bnii}}, {"-i", "d.bnii", "-o", "o.jmsh"}, 1, "korvane: fatal: d.bnii: " + tail},
        {"map", {{"m.jnii", deep_map}}, {"-i", "m.jnii", "-o", "o.jmsh"}, 1, "korvane: fatal: m.jnii: " + tail},
        {"shapes", {{"s.json", deep_shapes}}, {"-i", "s.json", "-o", "o.jmsh"}, 1,
         "korvane: fatal: s.json: shapes: " + tail},
        {"jmsh", {{"n.jmsh", deep_jmsh}}, {"--mode", "check", "-i", "n.jmsh"}, 1, "korvane: fatal: n.jmsh: " + tail},
    };
    for (const Case& c : cases) expect_case(c);
}

TEST(HostileInput, AnOutputThatIsAnInputIsRefusedBeforeAnyWork) {
    const std::string nii = cube_nifti(8);
    const std::string points = "0 0 0\n1 0 0\n0 1 0\n0 0 1\n1 1 1\n";
    const std::string off = "OFF 4 1 0 0 0 0 1 0 0 0 1 0 0 0 1 3 0 1 2\n";
    auto over = [](const std::string& flag, const std::string& out, const std::string& in_flag,
                   const std::string& in) {
        return "korvane: " + flag + " " + out + " is the input file of " + in_flag + " " + in +
               ": korvane does not write over its input; choose another output";
    };
    const Case cases[] = {
        {"same name", {{"v.nii", nii}}, {"-i", "v.nii", "-o", "v.nii"}, 2, over("-o", "v.nii", "-i", "v.nii")},
        {"gzip name", {{"v.nii.gz", nii}}, {"-i", "v.nii.gz", "-o", "./v.nii.gz"}, 2,
         over("-o", "./v.nii.gz", "-i", "v.nii.gz")},
        {"tessellate", {{"p.xyz", points}}, {"--mode", "tessellate", "-i", "p.xyz", "-o", "p.xyz"}, 2,
         over("-o", "p.xyz", "-i", "p.xyz")},
        {"optimize", {{"t.off", off}}, {"--mode", "optimize", "-i", "t.off", "-o", "t.off"}, 2,
         over("-o", "t.off", "-i", "t.off")},
        {"through a link", {{"v.nii", nii}}, {"-i", "v.nii", "-o", "link.nii"}, 2,
         over("-o", "link.nii", "-i", "v.nii"), {}, {{"link.nii", "v.nii"}}},
        {"image of tessellate", {{"v.nii", nii}, {"p.xyz", points}},
         {"--mode", "tessellate", "-i", "p.xyz", "--image", "v.nii", "-o", "v.nii"}, 2,
         over("-o", "v.nii", "--image", "v.nii")},
        {"grid dump", {{"v.nii", nii}}, {"-i", "v.nii", "-o", "o.jmsh", "--dump-grid", "v.nii"}, 2,
         over("--dump-grid", "v.nii", "-i", "v.nii")},
    };
    for (const Case& c : cases) expect_case(c);

    // A hard link is the same file under another name.
    kor_test::ScratchDir dir;
    kor_test::write_file(dir / "t.off", off);
    fs::create_hard_link(dir / "t.off", dir / "hard.off");
    const auto r = kor_test::run_korvane({"--mode", "convert", "-i", "t.off", "-o", "hard.off"}, dir.path());
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.err, over("-o", "hard.off", "-i", "t.off") + "\n");
    EXPECT_EQ(kor_test::read_file(dir / "hard.off"), off);
}
