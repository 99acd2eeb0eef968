// Inputs a hostile or careless user gives, one table per family: each case
// makes its files in a fresh folder, runs korvane there and checks the exit
// code, one whole line of the standard error, that every input file is
// byte for byte what it was, and that nothing else is left in the folder
// (no output, no temporary file) unless the case names it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <string>
#include <type_traits>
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
    std::string line;                 // a line the standard error must hold (whole, or its head)
    std::vector<std::string> left{};  // files the run may leave beside the inputs
    std::vector<std::pair<std::string, std::string>> links{};  // symbolic link name, target
    bool head = false;                // `line` is the head of a line, not all of it
};

std::vector<std::string> listing(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

bool has_line(const std::string& err, const std::string& line, bool head = false) {
    return ("\n" + err).find("\n" + line + (head ? "" : "\n")) != std::string::npos;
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
    // Under `timeout`: a case that relapses into a spin (a surface of 1e40 mm
    // under mode repair did) fails here in minutes, not at the test's limit.
    std::vector<std::string> argv = {"timeout", "300", KORVANE_EXE};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const auto r = kor_test::run_command(argv, dir.path());
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
    EXPECT_TRUE(has_line(r.err, c.line, c.head)) << "want the line: " << c.line << "\ngot:\n" << r.err.substr(0, 4000);
    for (const Fixture& f : c.files)
        EXPECT_TRUE(kor_test::read_file(dir / f.name) == f.bytes) << f.name << " was changed";
    want.insert(want.end(), c.left.begin(), c.left.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(listing(dir.path()), want);
}

// A NIfTI-1 header (348 bytes and 4 of extension flags) for nx x ny x nz
// voxels of the given datatype, 1 mm; the voxels follow it.
std::string nifti_header(int nx, int ny, int nz, int16_t datatype, int16_t bitpix) {
    std::string f(352, '\0');
    auto put = [&f](size_t at, const auto& v) { std::memcpy(&f[at], &v, sizeof v); };
    put(0, int32_t{348});
    const int16_t dim[8] = {3, int16_t(nx), int16_t(ny), int16_t(nz), 1, 1, 1, 1};
    put(40, dim);
    put(70, datatype);
    put(72, bitpix);
    const float pixdim[8] = {1, 1, 1, 1, 0, 0, 0, 0};
    put(76, pixdim);
    put(108, 352.0f);
    std::memcpy(&f[344], "n+1", 4);
    return f;
}

// The head of a NIfTI-2 file: sizeof_hdr 540 and its magic.
std::string nifti2_header() {
    std::string f(540, '\0');
    const int32_t size = 540;
    std::memcpy(&f[0], &size, 4);
    std::memcpy(&f[4], "n+2", 4);
    return f;
}

// A single slice of uint8 labels, x fastest.
std::string slice_nifti(int nx, int ny, const std::vector<uint8_t>& labels) {
    return nifti_header(nx, ny, 1, 2, 8) + std::string(labels.begin(), labels.end());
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

    // Formats korvane reads but does not write.
    for (const char* ext : {".nii", ".nii.gz", ".off", ".stl", ".xyz"})
        expect_case({ext, {{"v.nii", nii}}, {"-i", "v.nii", "-o", std::string("out") + ext}, 2,
                     std::string("korvane: -o out") + ext + ": korvane does not write " + ext +
                         " files; it writes JMesh: .jmsh or .json (JSON text) and .bmsh (BJData)"});

    // A hard link is the same file under another name.
    kor_test::ScratchDir dir;
    kor_test::write_file(dir / "t.off", off);
    fs::create_hard_link(dir / "t.off", dir / "hard.off");
    const auto r = kor_test::run_korvane({"--mode", "convert", "-i", "t.off", "-o", "hard.off"}, dir.path());
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.err, over("-o", "hard.off", "-i", "t.off") + "\n");
    EXPECT_EQ(kor_test::read_file(dir / "hard.off"), off);
}

namespace {

// The five tets of the unit cube (a middle one and four corners), in a
// JMesh text with the given node coordinates (null for NaN).
std::string cube_jmsh(const std::vector<std::string>& nodes) {
    std::string text = "{\"MeshNode\":[";
    for (size_t i = 0; i < nodes.size(); ++i) text += (i ? ",[" : "[") + nodes[i] + "]";
    return text + "],\"MeshElem\":[[2,3,5,8,1],[1,2,3,5,1],[2,4,3,8,1],[6,2,5,8,1],[3,7,5,8,1]]}";
}

// The surface of the tet with legs of length `leg` from the origin, as OFF.
std::string tet_off(const std::string& leg) {
    return "OFF\n4 4 0\n0 0 0\n" + leg + " 0 0\n0 " + leg + " 0\n0 0 " + leg +
           "\n3 0 2 1\n3 0 1 3\n3 1 2 3\n3 0 3 2\n";
}

const std::vector<std::string> kCube = {"0,0,0", "1,0,0", "0,1,0", "1,1,0", "0,0,1", "1,0,1", "0,1,1", "1,1,1"};

}  // namespace

TEST(HostileInput, TheCheckTellsTheTruth) {
    std::vector<std::string> with_nan = kCube, huge, one_point(8, "2,3,4");
    with_nan[7] = "null,1,1";
    for (const std::string& p : kCube) {
        std::string q;
        for (char c : p) q += c == ',' ? std::string(",") : std::string(1, c) + "e300";
        huge.push_back(q);
    }
    const std::string nan_off = "OFF\n4 4 0\n0 0 0\n1 0 0\n0 1 0\nnan 0 1\n3 0 1 2\n3 0 3 1\n3 1 3 2\n3 2 3 0\n";
    const std::string inf_off = "OFF\n4 4 0\n0 0 0\n1 0 0\n0 1 0\ninf 0 1\n3 0 1 2\n3 0 3 1\n3 1 3 2\n3 2 3 0\n";
    // The unit tet's surface with a volume hole seed inside it.
    const std::string hole_poly =
        "4 3 0 0\n1 0 0 0\n2 1 0 0\n3 0 1 0\n4 0 0 1\n4 0\n1\n3 1 3 2\n1\n3 1 2 4\n1\n3 2 3 4\n1\n3 1 4 3\n"
        "1\n1 0.1 0.1 0.1\n0\n";
    const std::string flat_tets =
        "[check] tets: 0 inverted, 5 flat; min dihedral 0.00 deg, slivers <10: 5; Joe-Liu min 0.000 p5 0.000 "
        "median 0.000; volume 0, largest tet 0";
    const std::string no_volume =
        "[check] tets: 5 not flat but without a measurable volume (a corner not finite, or a volume out of the "
        "number range)";
    const std::string nonfinite = "[check] nodes: 1 with a coordinate that is not a finite number";
    const std::vector<std::string> check = {"--mode", "check", "-i", "m"};
    auto with = [](std::vector<std::string> args, const std::string& file) {
        for (std::string& a : args)
            if (a == "m") a = file;
        return args;
    };
    const Case cases[] = {
        {"the cube is sound", {{"c.jmsh", cube_jmsh(kCube)}}, with(check, "c.jmsh"), 0, "[check] OK"},
        {"NaN in JMesh", {{"n.jmsh", cube_jmsh(with_nan)}}, with(check, "n.jmsh"), 3, nonfinite},
        {"NaN in JMesh, its tets", {{"n.jmsh", cube_jmsh(with_nan)}}, with(check, "n.jmsh"), 3,
         "[check] tets: 4 not flat but without a measurable volume (a corner not finite, or a volume out of the "
         "number range)"},
        {"NaN in OFF", {{"n.off", nan_off}}, with(check, "n.off"), 3, nonfinite},
        {"infinity in OFF", {{"i.off", inf_off}}, with(check, "i.off"), 3, nonfinite},
        {"five flat tets on one point", {{"p.jmsh", cube_jmsh(one_point)}}, with(check, "p.jmsh"), 3, flat_tets},
        {"scaled by 1e300", {{"h.jmsh", cube_jmsh(huge)}}, with(check, "h.jmsh"), 3, no_volume},
        {"optimize writes no flat mesh", {{"p.jmsh", cube_jmsh(one_point)}},
         {"--mode", "optimize", "-i", "p.jmsh", "-o", "o.jmsh"}, 3,
         "korvane: optimize: p.jmsh: no tet of the result has a volume (all flat or removed); nothing written"},
        // The modes that make tets check them as mode check does: no "OK" and
        // no file for tets without a volume, nor for no tet at all.
        {"tessellate beyond the number range", {{"b.xyz", "0 0 0\n1e300 0 0\n0 1e300 0\n0 0 1e300\n1e300 1e300 1e300\n"}},
         {"--mode", "tessellate", "-i", "b.xyz", "-o", "o.jmsh"}, 3,
         "korvane: tessellate: b.xyz: no tet of the result has a volume (the coordinates are out of the number "
         "range); nothing written"},
        // Every compartment a hole: no tet, and no "OK" before the refusal.
        {"cdt of holes only, checked", {{"h.poly", hole_poly}}, {"--mode", "cdt", "-i", "h.poly", "-o", "o.jmsh"}, 3,
         "[check] PROBLEMS FOUND"},
        {"cdt of holes only", {{"h.poly", hole_poly}}, {"--mode", "cdt", "-i", "h.poly", "-o", "o.jmsh"}, 3,
         "korvane: cdt: h.poly: no tet of the result has a volume (no compartment was filled); nothing written"},
        // Surfaces whose arithmetic would overflow are refused before any
        // work: at 1e300 the mean edge was infinite, at 1e58 a face's
        // distance to its own plane squared overflowed and the faces'
        // sides came out wrong; remesh took both for empty volumes.
        {"cdt beyond the number range", {{"b.off", tet_off("1e300")}}, {"--mode", "cdt", "-i", "b.off", "-o", "o.jmsh"}, 1,
         "korvane: fatal: b.off: 3 coordinates lie beyond 1e+50 in magnitude (first at node 2: 1e+300), where the "
         "surface modes' arithmetic overflows; scale the surface"},
        {"cdt at 1e58", {{"b.off", tet_off("1e58")}}, {"--mode", "cdt", "-i", "b.off", "-o", "o.jmsh"}, 1,
         "korvane: fatal: b.off: 3 coordinates lie beyond 1e+50 in magnitude (first at node 2: 1e+58), where the "
         "surface modes' arithmetic overflows; scale the surface"},
        {"remesh beyond the number range", {{"b.off", tet_off("-1e300")}}, {"--mode", "remesh", "-i", "b.off", "-o", "o.jmsh"},
         1,
         "korvane: fatal: b.off: 3 coordinates lie beyond 1e+50 in magnitude (first at node 2: -1e+300), where the "
         "surface modes' arithmetic overflows; scale the surface"},
        {"cdt of NaN", {{"n.off", nan_off}}, {"--mode", "cdt", "-i", "n.off", "-o", "o.jmsh"}, 1,
         "korvane: fatal: n.off: 1 coordinates are not finite numbers (first at node 4)"},
    };
    for (const Case& c : cases) expect_case(c);
}

TEST(HostileInput, APlanarRunSaysWhatItLost) {
    std::vector<uint8_t> pattern;
    for (int j = 0; j < 16; ++j)
        for (int i = 0; i < 16; ++i) pattern.push_back(uint8_t((i * 7 + j * 13 + (i * j) % 5) % 4));
    const Case cases[] = {
        {"a label lost", {{"s.nii", slice_nifti(2, 2, {1, 2, 0, 1})}}, {"-i", "s.nii", "-o", "o.jmsh"}, 0,
         "korvane: warning: 1 of 2 labels have no triangle (2 (1 voxels)); --lsize L:H or a smaller --hmin keeps "
         "small regions",
         {"o.jmsh"}},
        {"the labels counted", {{"s.nii", slice_nifti(2, 2, {1, 2, 0, 1})}}, {"-i", "s.nii"}, 0,
         "[qual]  labels with a triangle: 1 of 2"},
        {"defects", {{"s.nii", slice_nifti(16, 16, pattern)}}, {"-i", "s.nii", "-o", "o.jmsh"}, 0,
         "korvane: warning: the 2-D mesh has defects (", {"o.jmsh"}, {}, true},
        {"every label lost", {{"s.nii", slice_nifti(2, 2, {1, 1, 1, 1})}}, {"-i", "s.nii", "-o", "o.jmsh"}, 1,
         "korvane: fatal: s.nii: the 2-D mesh has no triangle (every label lost); nothing written"},
    };
    for (const Case& c : cases) expect_case(c);
}

// A --hmin far below the sizes a slice needs: the repair's search for a
// node near each fix walked cells as wide as half of --hmin over a reach of
// the local size (1e8 cells a fix, minutes for 16 x 16 pixels). Run under
// `timeout` so that a relapse fails here, not at the test's limit.
TEST(HostileInput, AFineHminOnASliceEndsQuickly) {
    std::vector<uint8_t> blocks;
    for (int j = 0; j < 16; ++j)
        for (int i = 0; i < 16; ++i) blocks.push_back(i > 0 && j > 0 ? uint8_t((i / 4 + j / 4) % 3 + 1) : 0);
    kor_test::ScratchDir dir;
    kor_test::write_file(dir / "s.nii", slice_nifti(16, 16, blocks));
    const auto r = kor_test::run_command({"timeout", "120", KORVANE_EXE, "-i", "s.nii", "--hmin", "1e-4", "-o", "o.jmsh"},
                                         dir.path());
    EXPECT_EQ(r.exit_code, 0) << r.err.substr(0, 4000);
    EXPECT_TRUE(has_line(r.out + r.err, "[qual]  labels with a triangle: 3 of 3")) << r.out << r.err;
    EXPECT_EQ(listing(dir.path()), (std::vector<std::string>{"o.jmsh", "s.nii"}));
}

// Writes that fail for want of space: the atomic writer leaves no partial
// file nor its temporary one and the line names the file and the system's
// reason. A failed grid dump is a warning and the run goes on to its own
// exit code; a failed output ends the run. The file size limit (SIGXFSZ
// ignored, so the write fails with EFBIG) stands in for a full disk: the
// dump of 24^3 voxels is some 100 KB, the mesh some 40 KB, the limit 16 KB.
TEST(HostileInput, AFullDiskLeavesNoFile) {
    struct Row {
        std::vector<std::string> args;
        int exit_code;
        std::string line;
    };
    const Row rows[] = {
        {{"-i", "v.nii", "--mode", "points", "--dump-grid", "g.bnii"}, 0,
         "korvane: warning: cannot write the grid dump g.bnii (File too large); run without --dump-grid"},
        {{"-i", "v.nii", "-o", "o.jmsh"}, 1, "korvane: fatal: write failed: o.jmsh (File too large)"},
    };
    const std::string nii = cube_nifti(24);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line);
        kor_test::ScratchDir dir;
        kor_test::write_file(dir / "v.nii", nii);
        std::vector<std::string> argv = {"bash", "-c", "ulimit -f 16 && trap '' XFSZ && exec \"$0\" \"$@\"", KORVANE_EXE};
        argv.insert(argv.end(), row.args.begin(), row.args.end());
        const auto r = kor_test::run_command(argv, dir.path());
        EXPECT_EQ(r.exit_code, row.exit_code) << r.err.substr(0, 4000);
        EXPECT_TRUE(has_line(r.err, row.line)) << r.err.substr(0, 4000);
        EXPECT_TRUE(kor_test::read_file(dir / "v.nii") == nii);
        EXPECT_EQ(listing(dir.path()), (std::vector<std::string>{"v.nii"}));
    }
}

namespace {

// A 16^3 image, 1 mm: a cube of label 1 holding two single voxels of
// labels 2 and 3, too small for the default sizes.
std::string specks_nifti() {
    std::string f = nifti_header(16, 16, 16, 2, 8);
    for (int k = 0; k < 16; ++k)
        for (int j = 0; j < 16; ++j)
            for (int i = 0; i < 16; ++i) {
                const auto in = [](int c) { return c >= 2 && c < 14; };
                char l = in(i) && in(j) && in(k) ? '\1' : '\0';
                if (i == 7 && j == 7 && k == 7) l = '\2';
                if (i == 3 && j == 3 && k == 3) l = '\3';
                f.push_back(l);
            }
    return f;
}

}  // namespace

// A volume run says what it lost also when it writes nothing: a run
// without -o is how a user tries the settings.
TEST(HostileInput, VolumeRunsSayWhatTheyLostAlsoWithoutOutput) {
    const Case cases[] = {
        {"points keep every label", {{"v.nii", specks_nifti()}}, {"-i", "v.nii", "--mode", "points"}, 0,
         "[qual]  labels with a node: 3 of 3"},
        {"points reseeded", {{"v.nii", specks_nifti()}}, {"-i", "v.nii", "--mode", "points"}, 0,
         "[keep]  2 labels without a node (2 3): sizes lowered at ", {}, {}, true},
        {"points written", {{"v.nii", specks_nifti()}}, {"-i", "v.nii", "--mode", "points", "-o", "p.jmsh"}, 0,
         "[qual]  labels with a node: 3 of 3", {"p.jmsh"}},
        {"mesh", {{"v.nii", specks_nifti()}}, {"-i", "v.nii"}, 0, "[qual]  labels with a tet: 3 of 3"},
        // Mode surface meshes the lost labels again as mode mesh does; the
        // majority relabelling of its tets still takes the single voxel of
        // label 2 into label 1, and the warning names it.
        {"surface meshed again", {{"v.nii", specks_nifti()}}, {"-i", "v.nii", "--mode", "surface"}, 0,
         "[keep]  2 labels without a tet (2 3): sizes lowered at ", {}, {}, true},
        {"surface", {{"v.nii", specks_nifti()}}, {"-i", "v.nii", "--mode", "surface"}, 0,
         "korvane: warning: 1 of 3 labels have no triangle (2 (1 voxels)); --lsize L:H or a smaller --hmin keeps "
         "small regions"},
    };
    for (const Case& c : cases) expect_case(c);
    // Without the second seeding the loss is named, -o or not.
    kor_test::ScratchDir dir;
    kor_test::write_file(dir / "v.nii", specks_nifti());
    const auto r = kor_test::run_korvane({"-i", "v.nii", "--mode", "points"}, dir.path(), {"KOR_KEEP_LABELS=0"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(has_line(r.err, "korvane: warning: 2 of 3 labels have no node (2 (1 voxels), 3 (1 voxels)); "
                                "--lsize L:H or a smaller --hmin keeps small regions"))
        << r.err;
    const auto s = kor_test::run_korvane({"-i", "v.nii", "--mode", "surface"}, dir.path(), {"KOR_KEEP_LABELS=0"});
    EXPECT_EQ(s.exit_code, 0) << s.err;
    EXPECT_TRUE(has_line(s.err, "korvane: warning: 2 of 3 labels have no triangle (2 (1 voxels), 3 (1 voxels)); "
                                "--lsize L:H or a smaller --hmin keeps small regions"))
        << s.err;
}

// Meshes korvane writes pass its own check.
TEST(HostileInput, TheCheckPassesKorvanesOwnMeshes) {
    int checked = 0;
    for (const char* name : {"cgal-420.nii.gz", "cgal-12323.nii.gz", "cgal-40420.nii.gz", "cgal-20012323.nii.gz"}) {
        const fs::path in = kor_test::shared_data(std::string("labels/") + name);
        if (in.empty()) {
            kor_test::missing_case(name);
            continue;
        }
        for (const char* mode : {"mesh", "surface"}) {
            SCOPED_TRACE(std::string(name) + " " + mode);
            kor_test::ScratchDir dir;
            ASSERT_EQ(kor_test::run_korvane({"-i", in.string(), "--mode", mode, "-o", "m.jmsh"}, dir.path()).exit_code, 0);
            const auto r = kor_test::run_korvane({"--mode", "check", "-i", "m.jmsh"}, dir.path());
            EXPECT_EQ(r.exit_code, 0) << r.err;
            EXPECT_TRUE(has_line(r.err, "[check] OK")) << r.err;
            ++checked;
        }
    }
    // Under the sanitizers the shapes at size 6 (the default sphere was 7 of
    // the test's 30 CPU seconds there): coarser meshes of the same shapes.
#ifdef KOR_CHECKED
    const std::vector<std::string> shape_size = {"--size", "6"};
#else
    const std::vector<std::string> shape_size;
#endif
    for (const char* shape : {"sphere", "torus"}) {
        kor_test::ScratchDir dir;
        std::vector<std::string> args = {"--shape", shape, "-o", "m.jmsh"};
        args.insert(args.end(), shape_size.begin(), shape_size.end());
        ASSERT_EQ(kor_test::run_korvane(args, dir.path()).exit_code, 0) << shape;
        const auto r = kor_test::run_korvane({"--mode", "check", "-i", "m.jmsh"}, dir.path());
        EXPECT_EQ(r.exit_code, 0) << shape << r.err;
        ++checked;
    }
    EXPECT_GE(checked, 2);
}

namespace {

// A label image of 2 x 2 x 2 float voxels holding `values` (x fastest).
std::string float_labels(const std::vector<float>& values) {
    std::string f = nifti_header(2, 2, 2, 16, 32);
    f.append(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(float));
    return f;
}

// 2 x 2 x 2 uint32 voxels holding `values` (x fastest).
std::string uint32_labels(const std::vector<uint32_t>& values) {
    std::string f = nifti_header(2, 2, 2, 768, 32);
    f.append(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(uint32_t));
    return f;
}

// 2 x 2 x 2 uint8 voxels, seven of them 1, scaled by scl_slope `slope`.
std::string sloped_labels(float slope) {
    std::string f = nifti_header(2, 2, 2, 2, 8);
    std::memcpy(&f[112], &slope, 4);
    return f + std::string("\0\1\1\1\1\1\1\1", 8);
}

// cube_nifti(n) with pixdim[1] set to `edge`.
std::string cube_with_edge(float edge) {
    std::string f = cube_nifti(8);
    std::memcpy(&f[80], &edge, 4);
    return f;
}

}  // namespace

TEST(HostileInput, LabelsAreNeverChangedWithoutAWord) {
    const std::string nine = "korvane: fatal: l.nii: ";
    const std::string tail = " a value that is no label (labels are whole numbers 0..65534), the first ";
    const std::string hint = "; give --thresholds to mesh a gray-scale image";
    const std::vector<std::string> run = {"-i", "l.nii", "-o", "o.jmsh"};
    const Case cases[] = {
        {"uint32 100000 as float", {{"l.nii", float_labels({0, 0, 0, 1, 1, 1, 1e5f, 1})}}, run, 1,
         nine + "1 voxel holds" + tail + "100000" + hint},
        {"negative and NaN", {{"l.nii", float_labels({0, -1, 0, 1, 1, 1, std::nanf(""), 1})}}, run, 1,
         nine + "2 voxels hold" + tail + "-1" + hint},
        {"rounded", {{"l.nii", float_labels({0, 1.5f, 2.7f, 1, 1, 1, 1, 1})}}, run, 1,
         nine + "2 voxels hold" + tail + "1.5" + hint},
        {"uint32 4e9", {{"l.nii", uint32_labels({0, 1, 1, 1, 1, 1, 1, 4000000000u})}}, run, 1,
         nine + "1 voxel holds" + tail + "4e+09" + hint},
        {"scl_slope 1e38", {{"l.nii", sloped_labels(1e38f)}}, run, 1, nine + "7 voxels hold" + tail + "9.99999968e+37" + hint},
        {"+inf", {{"l.nii", float_labels({0, 1, 1, 1, 1, 1, 1, INFINITY})}}, run, 1, nine + "1 voxel holds" + tail + "inf" + hint},
        {"shapes Tag 1.5",
         {{"t.json", "{\"Shapes\":[{\"Grid\":{\"Size\":[10,10,10]}},{\"Sphere\":{\"O\":[5,5,5],\"R\":2,\"Tag\":1.5}}]}"}},
         {"-i", "t.json", "-o", "o.jmsh"}, 1, "korvane: fatal: t.json: shapes: a tag of 1.5 (a tag is a whole number)"},
        {"point label", {{"p.xyz", "0 0 0 1\n1 0 0 99999999999\n0 1 0 1\n0 0 1 1\n"}},
         {"--mode", "tessellate", "-i", "p.xyz", "-o", "o.jmsh"}, 1,
         "korvane: fatal: p.xyz: point label 99999999999 is no label (a whole number 0..65534) (line 2)"},
        {"negative point label", {{"p.xyz", "0 0 0 1\n1 0 0 1\n0 1 0 -1\n0 0 1 1\n"}},
         {"--mode", "tessellate", "-i", "p.xyz", "-o", "o.jmsh"}, 1,
         "korvane: fatal: p.xyz: point label -1 is no label (a whole number 0..65534) (line 3)"},
        {"empty thresholds", {{"v.nii", cube_nifti(8)}}, {"-i", "v.nii", "--thresholds", ""}, 2,
         "korvane: --thresholds wants one or more gray levels, e.g. 100,200 (got \"\")"},
    };
    for (const Case& c : cases) expect_case(c);
}

TEST(HostileInput, WorkAndMemoryAreBoundedBeforeTheyStart) {
    const std::string range = " mm: every edge must lie between 1e-06 and 1e+06 mm";
    const Case cases[] = {
        {"pixdim 1e30", {{"v.nii", cube_with_edge(1e30f)}}, {"-i", "v.nii", "-o", "o.jmsh"}, 1,
         "korvane: fatal: v.nii: voxel size 1000000015047466219876688855040.000000 x 1.000000 x 1.000000" + range},
        {"pixdim 1e-9", {{"v.nii", cube_with_edge(1e-9f)}}, {"-i", "v.nii", "-o", "o.jmsh"}, 1,
         "korvane: fatal: v.nii: voxel size 0.000000 x 1.000000 x 1.000000" + range},
        {"a voxel count past 32 bits", {{"v.nii", nifti_header(32767, 32767, 32767, 2, 8) + std::string(8, '\1')}},
         {"-i", "v.nii", "-o", "o.jmsh"}, 1,
         "korvane: fatal: v.nii: NIfTI header: 35181150961663 voxels (dim = 32767 32767 32767); korvane reads at most "
         "2147483647"},
        {"a link to /dev/zero", {}, {"--mode", "check", "-i", "z.jmsh"}, 1,
         "korvane: fatal: z.jmsh: not a regular file (a character device); korvane reads files and pipes", {},
         {{"z.jmsh", "/dev/zero"}}},
        {"an OFF link to /dev/zero", {}, {"--mode", "check", "-i", "z.off"}, 1,
         "korvane: fatal: z.off: not a regular file (a character device); korvane reads files and pipes", {},
         {{"z.off", "/dev/zero"}}},
        // The surfaces' raster is held to the voxel edges of images: a
        // surface of a few nanometres spun, one of 1e40 mm overflowed
        // single precision. The default raster voxel of a tet with legs L
        // is L / 160 (the largest side over 160, below half the mean edge).
        {"a nanometre surface", {{"t.off", tet_off("1e-9")}}, {"--mode", "remesh", "-i", "t.off", "-o", "o.jmsh"}, 1,
         "korvane: fatal: t.off: a raster voxel of 6.25e-12 mm, outside 1e-06..1e+06 mm; scale the surface"},
        {"a surface of 1e40 mm", {{"t.off", tet_off("1e40")}}, {"--mode", "repair", "-i", "t.off", "-o", "o.jmsh"}, 1,
         "korvane: fatal: t.off: a raster voxel of 6.25e+37 mm, outside 1e-06..1e+06 mm; scale the surface"},
        {"--raster-voxel below the range", {{"t.off", tet_off("1")}},
         {"--mode", "remesh", "-i", "t.off", "--raster-voxel", "1e-7", "-o", "o.jmsh"}, 1,
         "korvane: fatal: t.off: a raster voxel of 1e-07 mm, outside 1e-06..1e+06 mm; give a --raster-voxel within it"},
    };
    for (const Case& c : cases) expect_case(c);
}

// A gzip label image followed by 2 GiB of zeros in the same file is read by
// its header: the run's peak memory stays far below the trailing data.
TEST(HostileInput, TrailingGzipDataIsNotInflated) {
    KOR_SKIP_UNLESS(fs::exists("/usr/bin/time"), "/usr/bin/time (GNU time) is not installed");
    kor_test::ScratchDir dir;
    // The image's member, then 32 members of 64 MiB of zeros each.
    const std::string script =
        "import gzip\n"
        "img = open('v.nii', 'rb').read()\n"
        "zeros = gzip.compress(bytes(64 << 20), compresslevel=9, mtime=0)\n"
        "open('v.nii.gz', 'wb').write(gzip.compress(img, mtime=0) + zeros * 32)\n";
    kor_test::write_file(dir / "v.nii", cube_nifti(8));
    ASSERT_EQ(kor_test::run_python(script, {}, dir.path()).exit_code, 0);
    const std::string gz = kor_test::read_file(dir / "v.nii.gz");
    const auto r = kor_test::run_command({"/usr/bin/time", "-f", "peak %M KB", KORVANE_EXE, "-i", "v.nii.gz",
                                          "--mode", "points", "--iters", "5", "-o", "p.jmsh"},
                                         dir.path());
    EXPECT_EQ(r.exit_code, 0) << r.err;
    const size_t at = r.err.rfind("peak ");
    ASSERT_NE(at, std::string::npos) << r.err;
    const long peak_kb = std::stol(r.err.substr(at + 5));
    EXPECT_LT(peak_kb, 1024L * 1024L) << "the 2 GiB of trailing zeros were inflated";
    EXPECT_EQ(kor_test::read_file(dir / "v.nii.gz"), gz);
}

TEST(HostileInput, OptionsAreNotTakenWithoutAWord) {
    const Case cases[] = {
        {"-i twice", {{"a.nii", cube_nifti(8)}, {"b.nii", cube_nifti(8)}}, {"-i", "a.nii", "-i", "b.nii", "-o", "o.jmsh"},
         2, "korvane: -i given twice (a.nii and b.nii); korvane reads one input"},
        {"--hmin above --hmax", {{"v.nii", cube_nifti(8)}}, {"-i", "v.nii", "--hmin", "10", "--hmax", "1"}, 2,
         "korvane: --hmin 10 is above --hmax 1: the smallest element size must not exceed the largest"},
    };
    for (const Case& c : cases) expect_case(c);

    // KOR_THREADS far above the cores is capped, with one warning.
    kor_test::ScratchDir dir;
    kor_test::write_file(dir / "s.nii", slice_nifti(2, 2, {1, 2, 0, 1}));
    const auto r = kor_test::run_korvane({"-i", "s.nii"}, dir.path(), {"KOR_THREADS=100000"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err.rfind("korvane: warning: KOR_THREADS=100000 is above 8 threads per core; ", 0), 0u) << r.err;
}

namespace {

// A 2 x 2 x 2 image of `volumes` volumes (dim[0] = 4) of int16 or float32
// values, x fastest, volume slowest.
template <class T>
std::string four_d_nifti(int volumes, const std::vector<T>& values) {
    const bool is_float = std::is_same_v<T, float>;
    std::string f = nifti_header(2, 2, 2, is_float ? 16 : 4, is_float ? 32 : 16);
    const int16_t dim[8] = {4, 2, 2, 2, int16_t(volumes), 1, 1, 1};
    std::memcpy(&f[40], dim, sizeof dim);
    f.append(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(T));
    return f;
}

std::vector<float> two_channels(float a, float b) {
    std::vector<float> v(16, 0.5f);
    v[0] = a;
    v[15] = b;
    return v;
}

}  // namespace

TEST(HostileInput, FourDImagesAreProbabilityMapsOrRefused) {
    std::vector<int16_t> series(16);
    for (size_t i = 0; i < series.size(); ++i) series[i] = int16_t(i * 77);  // 0..1155, like a time series
    std::vector<float> byte_coded(16, 0.0f);
    for (size_t i = 0; i < 8; ++i) byte_coded[i + (i == 0 ? 0 : 8)] = 255.0f;  // voxel 0 in channel 0, the rest in 1
    std::string seven_d = cube_nifti(2) + std::string(8, '\0');  // two volumes along dim[5]
    const int16_t dim[8] = {7, 2, 2, 2, 1, 2, 1, 1};
    std::memcpy(&seven_d[40], dim, sizeof dim);
    const std::string head = "korvane: fatal: t.nii: a 4-D image whose values are not probabilities: ";
    const std::string tail =
        "; only tissue-probability maps (0..1, or whole numbers 0..255) are meshed from 4-D images";
    const std::vector<std::string> run = {"-i", "t.nii", "-o", "o.jmsh"};
    const Case cases[] = {
        {"an int16 series", {{"t.nii", four_d_nifti(2, series)}}, run, 1,
         head + "15 values outside 0..1 (range 0..1155)" + tail},
        {"negative probabilities", {{"t.nii", four_d_nifti(2, two_channels(-0.5f, 1.0f))}}, run, 1,
         head + "1 values outside 0..1 (range -0.5..1)" + tail},
        {"fractions above 1", {{"t.nii", four_d_nifti(2, two_channels(0.0f, 1.5f))}}, run, 1,
         head + "1 values outside 0..1 (range 0..1.5)" + tail},
        {"NaN probability", {{"t.nii", four_d_nifti(2, two_channels(std::nanf(""), 1.0f))}}, run, 1,
         "korvane: fatal: t.nii: probability map: 1 values are not finite (NaN or infinite)"},
        {"byte-coded map", {{"t.nii", four_d_nifti(2, byte_coded)}}, {"-i", "t.nii"}, 0,
         "korvane: warning: no -o FILE given: ", {}, {}, true},
        {"seven dimensions", {{"t.nii", seven_d}}, run, 1,
         "korvane: fatal: t.nii: NIfTI of 7 dimensions holds more than one volume (dim[5] = 2); use a 3D volume"},
        {"an Affine beyond single precision",
         {{"a.jnii", "{\"NIFTIHeader\":{\"Affine\":[[1e39,0,0,0],[0,1,0,0],[0,0,1,0]]},\"NIFTIData\":"
                     "{\"_ArrayType_\":\"uint8\",\"_ArraySize_\":[2,2,2],\"_ArrayData_\":[0,1,1,1,1,1,1,0]}}"}},
         {"-i", "a.jnii", "-o", "o.jmsh"}, 1,
         "korvane: fatal: a.jnii: NIFTIHeader.Affine: entry 1e+39 does not fit single precision"},
    };
    for (const Case& c : cases) expect_case(c);

    // The int16 time series of the shared samples.
    const fs::path series_file = kor_test::shared_data("nifti-edge/example4d.nii.gz");
    if (series_file.empty()) return kor_test::missing_case("nifti-edge/example4d.nii.gz");
    kor_test::ScratchDir dir;
    const auto r = kor_test::run_korvane({"-i", series_file.string(), "-o", "o.jmsh"}, dir.path());
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(has_line(r.err, "korvane: fatal: " + series_file.string() + ": a 4-D image whose values are not probabilities: ", true)) << r.err;
    EXPECT_FALSE(fs::exists(dir / "o.jmsh"));
}

TEST(HostileInput, ShapeScenesSayWhatTheyCannotBuildOrKeep) {
    const std::string cycle =
        "{\"Shapes\":[{\"Grid\":{\"Size\":[10,10,10]}},{\"CSGUnion(a)\":[\"b\",{\"Sphere\":{\"O\":[5,5,5],\"R\":2}}]},"
        "{\"CSGUnion(b)\":[\"a\",{\"Sphere\":{\"O\":[3,3,3],\"R\":1}}]}]}";
    // A sphere inside a box that comes later and overwrites it.
    const std::string lost =
        "{\"Shapes\":[{\"Grid\":{\"Size\":[10,10,10],\"Tag\":0}},{\"Sphere\":{\"O\":[5,5,5],\"R\":2,\"Tag\":2}},"
        "{\"Box\":{\"O\":[1,1,1],\"Size\":[8,8,8],\"Tag\":1}}]}";
    // 3000 balls: each is cut by all later ones, a program past the limit.
    const std::string many = "{\"Shapes\":[{\"Grid\":{\"Size\":[10,10,10]}}" +
                             repeat(",{\"Sphere\":{\"O\":[5,5,5],\"R\":1}}", 3000) + "]}";
    const Case cases[] = {
        {"too many objects", {{"m.json", many}}, {"-i", "m.json", "-o", "o.jmsh"}, 1,
         "korvane: fatal: m.json: shapes: the compiled program is too large (more than 16777216 values from 3001 "
         "objects under --overlap overwrite, each cut by those that may meet it); use fewer or simpler objects"},
        {"too many objects to sample", {{"m.json", many}}, {"-i", "m.json", "--overlap", "cells", "-o", "o.jmsh"}, 1,
         "korvane: fatal: m.json: shapes: --overlap cells would sample 3001 objects and their overlaps at more than "
         "4e9 point tests; use fewer objects or --overlap overwrite"},
        {"a cycle", {{"c.json", cycle}}, {"-i", "c.json", "-o", "o.jmsh"}, 1,
         "korvane: fatal: c.json: shapes: objects refer to each other in a cycle (\"a\" -> \"b\" -> \"a\"); none of "
         "them can be built"},
        {"a sphere lost in the raster", {{"l.json", lost}},
         {"-i", "l.json", "--mode", "points", "--iters", "1", "--size", "3"}, 0,
         "korvane: warning: shapes: 1 label of the scene has no voxel on the 1 mm raster (2): covered by later "
         "objects (--overlap) or smaller than a voxel (--raster-voxel, --size)"},
    };
    for (const Case& c : cases) expect_case(c);
}

TEST(HostileInput, OptionsWithoutMeaningAreRefused) {
    const std::string cube = cube_nifti(8);
    const std::vector<std::string> run = {"-i", "v.nii"};
    auto with = [&run](std::vector<std::string> more) {
        std::vector<std::string> args = run;
        args.insert(args.end(), more.begin(), more.end());
        return args;
    };
    const Case cases[] = {
        {"--iters beyond int", {{"v.nii", cube}}, with({"--iters", "99999999999"}), 2,
         "korvane: --iters must be at most 2147483647 (got 99999999999)"},
        {"--gpu abc", {{"v.nii", cube}}, with({"--gpu", "abc"}), 2,
         "korvane: --gpu wants a device number, e.g. --gpu 1 (got abc)"},
        {"--lsize 1:", {{"v.nii", cube}}, with({"--lsize", "1:"}), 2, "korvane: --lsize wants L:H[,L:H...] (got 1:)"},
        {"--lsize :2", {{"v.nii", cube}}, with({"--lsize", ":2"}), 2, "korvane: --lsize wants L:H[,L:H...] (got :2)"},
        {"--nest 2,2", {{"v.nii", cube}}, with({"--nest", "2,2"}), 2,
         "korvane: --nest names label 2 twice (got 2,2); give each label once, outermost first"},
        {"--nest 999,998", {{"v.nii", cube}}, with({"--nest", "999,998,1", "--mode", "points", "--iters", "1"}), 0,
         "korvane: warning: --nest names labels that v.nii does not hold (999, 998); they take no part in the nest "
         "repair"},
        {"--nest on optimize", {{"c.jmsh", cube_jmsh(kCube)}}, {"--mode", "optimize", "-i", "c.jmsh", "--nest", "1,7"}, 0,
         "korvane: warning: --nest names labels that c.jmsh does not hold (7); they take no part in the nest repair"},
        {"-i with --shape", {{"v.nii", cube}}, with({"--shape", "sphere"}), 2,
         "korvane: -i v.nii and --shape sphere both name the input; give one of them"},
        {"-o on check", {{"t.off", "OFF 4 1 0 0 0 0 1 0 0 0 1 0 0 0 1 3 0 1 2\n"}},
         {"--mode", "check", "-i", "t.off", "-o", "o.jmsh"}, 2,
         "korvane: -o o.jmsh: --mode check writes no file; leave -o out"},
        {"--tpm-map on labels", {{"v.nii", cube}}, with({"--tpm-map", "1,2", "--mode", "points", "--iters", "1"}), 0,
         "korvane: warning: --tpm-map has no effect: v.nii is no 4-D probability map"},
        {"a name too long", {{"v.nii", cube}}, with({"-o", std::string(300, 'n') + ".jmsh"}), 1,
         "korvane: fatal: cannot open for writing: " + std::string(300, 'n') + ".jmsh (File name too long)"},
    };
    for (const Case& c : cases) expect_case(c);

    kor_test::ScratchDir dir;
    kor_test::write_file(dir / "s.nii", slice_nifti(2, 2, {1, 2, 0, 1}));
    const auto r = kor_test::run_korvane({"-i", "s.nii"}, dir.path(), {"PARFLATE_LEVEL=99"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(has_line(r.err, "korvane: warning: PARFLATE_LEVEL=99 is above 9; level 9 is used")) << r.err;
}

TEST(HostileInput, PointAndMeshValuesAreNotChangedSilently) {
    const std::string tet = "0 0 0\n1 0 0\n0 1 0\n0 0 1\n";
    const Case cases[] = {
        {"NaN and infinite points", {{"p.xyz", tet + "nan 0 0\n0 inf 0\n"}},
         {"--mode", "tessellate", "-i", "p.xyz", "-o", "o.jmsh"}, 1,
         "korvane: fatal: p.xyz: 2 points with a coordinate that is not a finite number (first on line 5)"},
        {"an OFF index 1.7", {{"t.off", "OFF\n4 1 0\n" + tet + "3 0 1.7 2\n"}}, {"--mode", "convert", "-i", "t.off", "-o", "o.jmsh"},
         1, "korvane: fatal: t.off: '1.7' is not a 32-bit integer"},
        {"a JMesh index 1.7",
         {{"t.jmsh", "{\"MeshNode\":[[0,0,0],[1,0,0],[0,1,0],[0,0,1]],\"MeshSurf\":[[1,2.7,3]]}"}},
         {"--mode", "convert", "-i", "t.jmsh", "-o", "o.jmsh"}, 1,
         "korvane: fatal: t.jmsh: mesh: an element's node index 2.7000000000000002 is no whole number"},
        {"convert of NaN coordinates", {{"n.off", "OFF\n4 1 0\n0 0 0\n1 0 0\n0 1 0\nnan 0 1\n3 0 1 2\n"}},
         {"--mode", "convert", "-i", "n.off", "-o", "o.jmsh"}, 1,
         "korvane: fatal: n.off: 1 coordinates are not finite numbers (first at node 4); nothing written"},
    };
    for (const Case& c : cases) expect_case(c);
}

TEST(HostileInput, MessagesNameTheFileAndTheProblem) {
    const Case cases[] = {
        {"no label", {{"z.nii", nifti_header(4, 4, 4, 2, 8) + std::string(64, '\0')}}, {"-i", "z.nii", "-o", "o.jmsh"}, 1,
         "korvane: fatal: z.nii: the volume has no non-zero label (0 = exterior)"},
        {"one voxel", {{"one.nii", nifti_header(1, 1, 1, 2, 8) + std::string(1, '\1')}}, {"-i", "one.nii", "-o", "o.jmsh"},
         1, "korvane: fatal: one.nii: a 1 x 1 x 1 image: korvane meshes images of at least 2 x 2 voxels"},
        {"three points", {{"p.xyz", "0 0 0\n1 0 0\n0 1 0\n"}}, {"--mode", "tessellate", "-i", "p.xyz", "-o", "o.jmsh"}, 1,
         "korvane: fatal: p.xyz: 3 points: a tessellation needs at least 4 points"},
        {"coplanar points", {{"p.xyz", "0 0 0\n1 0 0\n0 1 0\n1 1 0\n"}}, {"--mode", "tessellate", "-i", "p.xyz", "-o", "o.jmsh"},
         1, "korvane: fatal: p.xyz: the 4 points lie in one plane or on one line: no tet can be made"},
        {"random bytes", {{"r.nii", std::string(400, 'x')}}, {"-i", "r.nii", "-o", "o.jmsh"}, 1,
         "korvane: fatal: r.nii: not a NIfTI-1 file (sizeof_hdr=2021161080)"},
        {"NIfTI-2", {{"n2.nii", nifti2_header() + std::string(8, '\1')}}, {"-i", "n2.nii", "-o", "o.jmsh"}, 1,
         "korvane: fatal: n2.nii: NIfTI-2 is not supported (sizeof_hdr=540)"},
        {"negative radius", {{"s.json", "{\"Shapes\":[{\"Sphere\":{\"O\":[5,5,5],\"R\":-2}}]}"}}, {"-i", "s.json", "-o", "o.jmsh"},
         1, "korvane: fatal: s.json: shapes: Sphere R -2 is negative (a radius is 0 or more)"},
        {"a JSON string", {{"s.json", "\"hello\"\n"}}, {"-i", "s.json", "-o", "o.jmsh"}, 1,
         "korvane: fatal: s.json: not a shapes document (no \"Shapes\", \"Shape...\" or \"CSG...\" key near its start) and "
         "not an image"},
    };
    for (const Case& c : cases) expect_case(c);
}

namespace {

// `bytes` as one gzip member of a single stored deflate block (RFC 1951,
// 1952), at most 65535 bytes.
std::string gzip_stored(const std::string& bytes) {
    uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char c : bytes) {
        crc ^= c;
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    crc ^= 0xFFFFFFFFu;
    const uint16_t len = uint16_t(bytes.size()), nlen = uint16_t(~len);
    const uint32_t isize = uint32_t(bytes.size());
    std::string f("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff\x01", 11);
    f.append(reinterpret_cast<const char*>(&len), 2).append(reinterpret_cast<const char*>(&nlen), 2);
    f += bytes;
    return f.append(reinterpret_cast<const char*>(&crc), 4).append(reinterpret_cast<const char*>(&isize), 4);
}

// A JNIfTI document of the given sizes and element type whose payload is a
// few compressed bytes (zlib of one zero byte), the payload before the sizes
// when `payload_first`.
std::string jnii_document(const std::string& sizes, const std::string& type, bool payload_first) {
    const std::string payload = "\"_ArrayZipType_\":\"zlib\",\"_ArrayZipData_\":\"eJxjAAAAAQAB\"";
    const std::string array = "\"_ArrayType_\":\"" + type + "\",\"_ArraySize_\":" + sizes;
    return "{\"NIFTIHeader\":{\"Dim\":" + sizes + "},\"NIFTIData\":{" +
           (payload_first ? payload + "," + array : array + "," + payload) + "}}";
}

// The same as BJData (int32 sizes, the payload an optimized uint8 array).
std::string bnii_document(const std::vector<int32_t>& sizes, const std::string& type) {
    std::string dims = "[";
    for (int32_t d : sizes) dims.append("l").append(reinterpret_cast<const char*>(&d), 4);
    dims += "]";
    const std::string zlib_of_zero("\x78\x9c\x63\x00\x00\x00\x01\x00\x01", 9);
    return "{" + bj_key("NIFTIHeader") + "{" + bj_key("Dim") + dims + "}" + bj_key("NIFTIData") + "{" +
           bj_key("_ArrayType_") + "S" + bj_key(type) + bj_key("_ArraySize_") + dims + bj_key("_ArrayZipType_") +
           "S" + bj_key("zlib") + bj_key("_ArrayZipData_") + "[$U#U" + char(zlib_of_zero.size()) + zlib_of_zero +
           "}}";
}

// The header of a 4-D image of 1024^3 voxels and `volumes` float volumes.
std::string huge_map_header(int volumes) {
    std::string f = nifti_header(1024, 1024, 1024, 16, 32);
    const int16_t dim[8] = {4, 1024, 1024, 1024, int16_t(volumes), 1, 1, 1};
    std::memcpy(&f[40], dim, sizeof dim);
    return f;
}

}  // namespace

TEST(HostileInput, AbsurdWorkIsRefusedFromItsEstimate) {
    const std::string ball = "{\"Shapes\":[{\"Grid\":{\"Size\":[10,10,10]}},{\"Sphere\":{\"O\":[5,5,5],\"R\":3}}]}";
    const Case cases[] = {
        {"--size far below the voxel", {{"v.nii", cube_nifti(8)}}, {"-i", "v.nii", "--size", "1e-4", "-o", "o.jmsh"}, 1,
         "korvane: fatal: v.nii: --size 0.0001 asks for about 9.02e+13 nodes (", {}, {}, true},
        // 1e9 tets: within the tet index range (past it the refinement's
        // own refusal names that limit), beyond the memory of any test machine.
        {"--maxvol far below the mesh", {{"c.jmsh", cube_jmsh(kCube)}},
         {"--mode", "optimize", "-i", "c.jmsh", "--maxvol", "1e-9", "-o", "o.jmsh"}, 1,
         "korvane: fatal: optimize: c.jmsh: --maxvol 1e-09 asks for about 1e+09 tets (", {}, {}, true},
        {"--size on a slice", {{"s.nii", slice_nifti(2, 2, {1, 2, 0, 1})}}, {"-i", "s.nii", "--size", "1e-5", "-o", "o.jmsh"},
         1, "korvane: fatal: s.nii: --size 1e-05 asks for about 3.45e+10 nodes (", {}, {}, true},
        {"--size on a scene", {{"b.json", ball}}, {"-i", "b.json", "--size", "1e-4", "-o", "o.jmsh"}, 1,
         "korvane: fatal: b.json: shapes: --size 0.0001 asks for about 2.7e+16 raster voxels (", {}, {}, true},
        {"--raster-voxel on a scene", {{"b.json", ball}}, {"-i", "b.json", "--raster-voxel", "1e-4", "-o", "o.jmsh"}, 1,
         "korvane: fatal: b.json: shapes: --raster-voxel 0.0001 asks for about 1e+15 raster voxels (", {}, {}, true},
        // 2^31 voxels within the reader's limit: a few bytes of gzip that
        // would be inflated to 2 GB and widened to floats and labels.
        {"an image too large for memory", {{"v.nii.gz", gzip_stored(nifti_header(2047, 1024, 1024, 2, 8) + "\1\1")}},
         {"-i", "v.nii.gz", "-o", "o.jmsh"}, 1,
         "korvane: fatal: v.nii.gz: an image of 2047 x 1024 x 1024 voxels asks for about 53.7 GB, more than this "
         "machine's ", {}, {}, true},
        {"a map too large for memory", {{"m.nii", huge_map_header(1000)}}, {"-i", "m.nii", "-o", "o.jmsh"}, 1,
         "korvane: fatal: m.nii: an image of 1024 x 1024 x 1024 voxels x 1000 volumes asks for about 8.61e+03 GB, "
         "more than this machine's ", {}, {}, true},
        // JNIfTI and BNIfTI: the document's sizes, read before its voxels
        // are decoded, wherever the payload stands among them.
        {"a JNIfTI image too large for memory", {{"v.jnii", jnii_document("[2047,1024,1024]", "uint8", true)}},
         {"-i", "v.jnii", "-o", "o.jmsh"}, 1,
         "korvane: fatal: v.jnii: an image of 2047 x 1024 x 1024 voxels asks for about 53.7 GB, more than this "
         "machine's ", {}, {}, true},
        {"a BNIfTI image too large for memory", {{"v.bnii", bnii_document({2047, 1024, 1024}, "uint8")}},
         {"-i", "v.bnii", "-o", "o.jmsh"}, 1,
         "korvane: fatal: v.bnii: an image of 2047 x 1024 x 1024 voxels asks for about 53.7 GB, more than this "
         "machine's ", {}, {}, true},
        {"a JNIfTI map too large for memory", {{"m.jnii", jnii_document("[1024,1024,1024,1000]", "single", false)}},
         {"-i", "m.jnii", "-o", "o.jmsh"}, 1,
         "korvane: fatal: m.jnii: an image of 1024 x 1024 x 1024 voxels x 1000 volumes asks for about 8.61e+03 GB, "
         "more than this machine's ", {}, {}, true},
        {"a JNIfTI image past the voxel limit", {{"v.jnii", jnii_document("[2048,1024,1024]", "uint8", false)}},
         {"-i", "v.jnii", "-o", "o.jmsh"}, 1,
         "korvane: fatal: v.jnii: NIFTIData: 2147483648 voxels (_ArraySize_ = 2048 1024 1024); korvane reads at most "
         "2147483647"},
        // Sizes asked for by label or interface are estimated on the sizing
        // grid, before a node is seeded.
        {"--lsize far below the voxel", {{"v.nii", cube_nifti(8)}}, {"-i", "v.nii", "--lsize", "1:1e-4", "-o", "o.jmsh"},
         1, "korvane: fatal: v.nii: the sizing grid asks for about ", {}, {}, true},
        {"--isize far below the voxel", {{"v.nii", cube_nifti(8)}}, {"-i", "v.nii", "--isize", "1e-4", "-o", "o.jmsh"},
         1, "korvane: fatal: v.nii: the sizing grid asks for about ", {}, {}, true},
        // The same on the planar road, from its size field.
        {"--lsize on a slice", {{"s.nii", slice_nifti(2, 2, {1, 2, 0, 1})}},
         {"-i", "s.nii", "--lsize", "1:1e-4", "-o", "o.jmsh"}, 1,
         "korvane: fatal: s.nii: the sizing grid asks for about ", {}, {}, true},
        {"--isize on a slice", {{"s.nii", slice_nifti(2, 2, {1, 2, 0, 1})}},
         {"-i", "s.nii", "--isize", "1e-4", "-o", "o.jmsh"}, 1,
         "korvane: fatal: s.nii: the sizing grid asks for about ", {}, {}, true},
    };
    for (const Case& c : cases) expect_case(c);
}
