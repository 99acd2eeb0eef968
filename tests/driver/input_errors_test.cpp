// What a user sees when an input is damaged or an output cannot be made:
// one fatal line that names the file, exit code 1, and the output folder as
// it was (no new file, no temporary file, an old output untouched); a bad
// output path fails before any input is read, a bad dump path only warns.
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

// A NIfTI-1 file of n^3 uint8 voxels, 1 mm, no sform or qform, whose
// centre cube (from n/4 to 3n/4) holds label 1; `keep` cuts the file after
// that many bytes (0 keeps it whole).
std::string cube_nifti_cut(int n, size_t keep = 0) {
    std::string f(352, '\0');
    auto put = [&f](size_t at, const auto& v) { std::memcpy(&f[at], &v, sizeof v); };
    put(0, int32_t{348});                                          // sizeof_hdr
    const int16_t dim[8] = {3, int16_t(n), int16_t(n), int16_t(n), 1, 1, 1, 1};
    put(40, dim);
    put(70, int16_t{2});                                           // datatype: uint8
    put(72, int16_t{8});                                           // bitpix
    const float pixdim[8] = {1, 1, 1, 1, 0, 0, 0, 0};
    put(76, pixdim);
    put(108, 352.0f);                                              // vox_offset
    std::memcpy(&f[344], "n+1", 4);                                // magic
    for (int k = 0; k < n; ++k)
        for (int j = 0; j < n; ++j)
            for (int i = 0; i < n; ++i) {
                const auto in = [n](int c) { return c >= n / 4 && c < 3 * n / 4; };
                f.push_back(in(i) && in(j) && in(k) ? '\1' : '\0');
            }
    return keep == 0 ? f : f.substr(0, keep);
}

// Names in the folder, sorted.
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

struct Damaged {
    const char* name;   // the input file, in the run's folder
    std::string bytes;  // its contents
};

// Runs the mode on the damaged file twice, without and with an earlier
// output, and checks the fatal line, the exit code and the folder.
void expect_named_failure(const Damaged& c, const std::vector<std::string>& mode) {
    for (const bool old_output : {false, true}) {
        SCOPED_TRACE(std::string(c.name) + (old_output ? ", old output" : ""));
        kor_test::ScratchDir dir;
        kor_test::write_file(dir / c.name, c.bytes);
        if (old_output) kor_test::write_file(dir / "out.jmsh", "old");
        std::vector<std::string> args = {"-i", c.name, "-o", "out.jmsh"};
        args.insert(args.end(), mode.begin(), mode.end());
        const auto r = kor_test::run_korvane(args, dir.path());
        EXPECT_EQ(r.exit_code, 1);
        const std::string head = std::string("korvane: fatal: ") + c.name + ": ";
        EXPECT_EQ(r.err.rfind(head, 0), 0u) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        std::vector<std::string> want = {c.name};
        if (old_output) want.push_back("out.jmsh");
        std::sort(want.begin(), want.end());
        EXPECT_EQ(names_in(dir.path()), want);
        if (old_output) EXPECT_EQ(kor_test::read_file(dir / "out.jmsh"), "old");
    }
}

const std::vector<std::string> kPoints = {"--mode", "points", "--iters", "5"};
const std::vector<std::string> kConvert = {"--mode", "convert"};

}  // namespace

TEST(InputErrors, EveryReaderNamesTheFileItFailedOn) {
    std::string stl(84, '\0');
    stl[80] = 2;  // two facets announced, none there
    const std::string corrupt_payload =
        R"({"MeshNode":{"_ArrayType_":"double","_ArraySize_":[1,3],"_ArrayZipType_":"zlib","_ArrayZipData_":"QUJDRA=="}})";
    const Damaged volumes[] = {
        {"cut.nii", cube_nifti_cut(8, 352 + 100)},
        {"empty.nii.gz", ""},
        {"corrupt.nii.gz", "\x1f\x8b\x08" + std::string(40, 'x')},
        {"empty.jnii", ""},
        {"broken.jnii", R"({"NIFTIHeader":{},"NIFTIData":)"},
        {"broken.bnii", "{U"},
    };
    const Damaged meshes[] = {
        {"broken.jmsh", R"({"MeshNode":[[0,0,0])"},
        {"payload.jmsh", corrupt_payload},
        {"empty.jmsh", ""},
        {"empty.bmsh", ""},
        {"lying.off", "OFF\n10 5 0\n0 0 0\n"},
        {"empty.off", ""},
        {"short.stl", stl},
        {"empty.stl", ""},
    };
    for (const Damaged& c : volumes) expect_named_failure(c, kPoints);
    for (const Damaged& c : meshes) expect_named_failure(c, kConvert);

    // Files that cannot be opened at all.
    kor_test::ScratchDir dir;
    fs::create_directory(dir / "folder.xyz");
    const struct {
        const char* name;
        const std::vector<std::string>* mode;
    } unreadable[] = {{"missing.nii", &kPoints}, {"missing.off", &kConvert}, {"folder.xyz", &kConvert}};
    for (const auto& u : unreadable) {
        std::vector<std::string> args = {"-i", u.name, "-o", "out.jmsh"};
        args.insert(args.end(), u.mode->begin(), u.mode->end());
        const auto r = kor_test::run_korvane(args, dir.path());
        EXPECT_EQ(r.exit_code, 1) << u.name;
        EXPECT_EQ(r.err.rfind(std::string("korvane: fatal: ") + u.name + ": ", 0), 0u) << r.err;
    }
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"folder.xyz"});
}

TEST(InputErrors, AnAtlasCutShort) {
    const fs::path aal = kor_test::shared_data("labels/aal.nii.gz");
    KOR_REQUIRE_FILE(aal);
    const std::string whole = kor_test::read_file(aal);
    expect_named_failure({"aal.nii.gz", whole.substr(0, whole.size() / 2)}, kPoints);
}

TEST(OutputChecks, AnOutputThatCannotBeMadeFailsBeforeTheWork) {
    kor_test::ScratchDir dir;
    kor_test::write_file(dir / "cube.nii", cube_nifti_cut(12));
    kor_test::write_file(dir / "tet.off", "OFF 4 1 0 0 0 0 1 0 0 0 1 0 0 0 1 3 0 1 2\n");
    fs::create_directory(dir / "taken.jmsh");
    // A folder the program may not write to: root writes anywhere on a normal
    // file system, but nobody creates files in sysfs.
    std::string read_only = "/sys/out.jmsh";
    if (::geteuid() != 0) {
        fs::create_directory(dir / "ro");
        fs::permissions(dir / "ro", fs::perms::owner_read | fs::perms::owner_exec);
        read_only = "ro/out.jmsh";
    }
    // Each output with the system's reason for refusing it.
    const std::pair<std::string, std::string> outputs[] = {
        {"nodir/out.jmsh", "No such file or directory"},
        {read_only, "Permission denied"},
        {"taken.jmsh", "Is a directory"},
    };
    const std::vector<std::string> runs[] = {
        {"-i", "cube.nii", "--mode", "points"},
        {"-i", "cube.nii", "--mode", "mesh"},
        {"--shape", "sphere", "--mode", "surface"},
        {"-i", "tet.off", "--mode", "convert"},
        {"-i", "tet.off", "--mode", "tessellate"},
        {"-i", "tet.off", "--mode", "optimize"},
    };
    for (const auto& run : runs) {
        for (const auto& [out, reason] : outputs) {
            SCOPED_TRACE(run[1] + " " + run[3] + " -o " + out);
            std::vector<std::string> args = run;
            args.insert(args.end(), {"-o", out});
            const auto r = kor_test::run_korvane(args, dir.path());
            EXPECT_EQ(r.exit_code, 1);
            // The only line: nothing was read ("[input]") or run.
            EXPECT_EQ(r.err, "korvane: fatal: cannot open for writing: " + out + " (" + reason + ")\n");
        }
    }
    if (fs::exists(dir / "ro")) fs::permissions(dir / "ro", fs::perms::owner_all);
    auto left = names_in(dir.path());
    left.erase(std::remove(left.begin(), left.end(), "ro"), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"cube.nii", "taken.jmsh", "tet.off"}));
    EXPECT_TRUE(fs::is_empty(dir / "taken.jmsh"));
}

TEST(OutputChecks, ADumpThatCannotBeMadeWarnsAndTheRunGoesOn) {
    kor_test::ScratchDir dir;
    kor_test::write_file(dir / "cube.nii", cube_nifti_cut(12));
    const auto r = kor_test::run_korvane({"-i", "cube.nii", "--mode", "points", "--iters", "5", "-o",
                                          "p.jmsh", "--dump-grid", "nodir/g.bnii", "--dump-nodes",
                                          "nodir/n.bjd"},
                                         dir.path());
    EXPECT_EQ(r.exit_code, 0) << r.err;
    const std::string warnings =
        "korvane: warning: cannot write the grid dump nodir/g.bnii (No such file or directory); run "
        "without --dump-grid\n"
        "korvane: warning: cannot write the node dump nodir/n.bjd (No such file or directory); run "
        "without --dump-nodes\n";
    EXPECT_EQ(r.err.rfind(warnings + "[input] ", 0), 0u) << r.err;
    // Said once, before the work; the dumps are then left out.
    EXPECT_EQ(r.err.find("warning", warnings.size()), std::string::npos) << r.err;
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"cube.nii", "p.jmsh"}));
}
