// The top README's commands, extracted from its code blocks and run as
// written, in order, in one scratch folder: `korvane` from the build on the
// PATH, `scripts/` beside them, and the generic file names of the examples
// (head.nii.gz, part.stl, part.step) made from shared data first. The VTK
// file of the recipe is read back by python3 and by gmsh, with the tet
// count korvane printed for the mesh.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/kor_regex.h"
#include "support/kor_test_support.h"

namespace fs = std::filesystem;

namespace {

// Indented code lines that start with "korvane " or "python3 scripts/",
// without their trailing "# comment".
std::vector<std::string> readme_commands(const fs::path& readme) {
    std::ifstream in(readme);
    std::vector<std::string> commands;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("    ", 0) != 0) continue;
        std::string cmd = line.substr(4);
        if (cmd.rfind("korvane ", 0) != 0 && cmd.rfind("python3 scripts/", 0) != 0) continue;
        const size_t hash = cmd.find(" #");
        if (hash != std::string::npos) cmd = cmd.substr(0, hash);
        while (!cmd.empty() && cmd.back() == ' ') cmd.pop_back();
        commands.push_back(cmd);
    }
    return commands;
}

// Cells of type 10 (tets) of a VTK legacy file, read without the script.
const char* kCountTets = R"PY(
import sys
words = open(sys.argv[1]).read().split()
at = words.index("CELL_TYPES")
n = int(words[at + 1])
print(sum(1 for w in words[at + 2:at + 2 + n] if w == "10"))
)PY";

}  // namespace

TEST(Readme, EveryCommandRunsAsWritten) {
    const fs::path source = kor_test::tests_dir().parent_path();
    const auto aal = kor_test::shared_data("labels/aal.nii.gz");
    const auto stl = kor_test::shared_data("surfaces/freecad-Cube.stl");
    const auto step = kor_test::shared_data("step/gmsh-cube-colors.stp");
    KOR_SKIP_UNLESS(!aal.empty() && !stl.empty() && !step.empty(), "shared/data samples");
    KOR_SKIP_UNLESS(fs::exists("/usr/share/mricron/templates/JHU-WhiteMatter-labels-2mm.nii.gz"), "mricron-data");
    kor_test::ScratchDir dir;
    fs::create_directory_symlink(source / "scripts", dir / "scripts");
    fs::copy_file(stl, dir / "part.stl");
    fs::copy_file(step, dir / "part.step");
    const auto crop = kor_test::run_python(R"PY(
import sys, numpy as np, nibabel as nib
img = nib.load(sys.argv[1])
nib.save(nib.Nifti1Image(np.asanyarray(img.dataobj)[78:102, 98:122, 84:108], img.affine), "head.nii.gz")
)PY",
                                           {aal.string()}, dir.path());
    ASSERT_EQ(crop.exit_code, 0) << crop.err;

    const std::vector<std::string> commands = readme_commands(source / "README.md");
    ASSERT_GE(commands.size(), 7u);
    const std::string path = "PATH=" + fs::path(KORVANE_EXE).parent_path().string() + ":" + std::getenv("PATH");
    std::string vtk_of;  // the mesh the VTK recipe converts
    std::map<std::string, std::string> tets_of;  // the tet count korvane printed, by output
    for (const std::string& cmd : commands) {
        SCOPED_TRACE(cmd);
        const auto r = kor_test::run_command({"/bin/sh", "-c", cmd}, dir.path(), {path, "KOR_THREADS=2"});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        const auto out = kor_test::re_search_groups(r.err, "\\[output\\] (\\S+) written: \\d+ nodes, (\\d+) tets");
        if (!out.empty()) tets_of[out[1]] = out[2];
        const auto m = kor_test::re_search_groups(cmd, "jmsh2vtk\\.py (\\S+) (\\S+)");
        if (!m.empty()) {
            ASSERT_TRUE(tets_of.count(m[1])) << "the recipe converts a mesh no earlier command wrote";
            const auto count = kor_test::run_python(kCountTets, {(dir / m[2]).string()});
            EXPECT_EQ(count.out, tets_of[m[1]] + "\n") << count.err;
            // gmsh reads the file too and finds the same elements.
            const auto g = kor_test::run_command({"gmsh", m[2], "-0", "-format", "msh2", "-o", "peer.msh"}, dir.path());
            if (g.exit_code == 127) {
                kor_test::missing_case("gmsh");
            } else {
                EXPECT_EQ(g.exit_code, 0) << g.err;
                const std::string msh = kor_test::read_file(dir / "peer.msh");
                const size_t at = msh.find("$Elements\n");
                ASSERT_NE(at, std::string::npos);
                EXPECT_EQ(std::stoul(msh.substr(at + 10)), std::stoul(tets_of[m[1]]));
            }
            vtk_of = m[1];
        }
    }
    EXPECT_FALSE(vtk_of.empty()) << "no VTK recipe in the README";
}
