// The inflation on tet meshes that korvane makes from crops of two atlases:
// closed, outward boundaries of every label; "--mode inflate" and the
// inflated output of a volume run as a user meets them, the written files
// decoded by a Python script.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <map>
#include <memory>

#include <unistd.h>

#include "inflate/kor_inflate_region.h"
#include "meshio/kor_jmesh.h"
#include "meshio/kor_meshio.h"
#include "lattice.h"
#include "support/kor_test_support.h"

namespace fs = std::filesystem;
using namespace tn::infl;

namespace {

// A 16^3 crop of a label image (nibabel), meshed by korvane with its region
// surfaces; empty when the image is missing. The mesh is kept in the test
// build folder under a name that carries the program's time stamp, so the
// test processes of one build share it (written to a temporary name, then
// renamed: two processes making it at once both end with a whole file).
// Writes the edge^3 crop of a label image at (x, y, z) to `out` (nibabel).
bool crop_image(const fs::path& image, int x, int y, int z, int edge, const fs::path& out) {
    const auto c = kor_test::run_python(R"PY(
import sys, numpy as np, nibabel as nib
img = nib.load(sys.argv[1]); x, y, z, n = map(int, sys.argv[3:7])
aff = img.affine.copy(); aff[:3, 3] = img.affine[:3, :3] @ [x, y, z] + img.affine[:3, 3]
nib.save(nib.Nifti1Image(np.asanyarray(img.dataobj)[x:x+n, y:y+n, z:z+n], aff, img.header), sys.argv[2])
)PY",
                                        {image.string(), out.string(), std::to_string(x), std::to_string(y),
                                         std::to_string(z), std::to_string(edge)});
    EXPECT_EQ(c.exit_code, 0) << c.err;
    return c.exit_code == 0;
}

fs::path atlas_mesh(const std::string& name, const fs::path& image, int x, int y, int z) {
    if (image.empty()) return {};
    const auto stamp = fs::last_write_time(KORVANE_EXE).time_since_epoch().count();
    const fs::path out = fs::path(KOR_INFLATE_TEST_CACHE) / (name + "-" + std::to_string(stamp) + ".jmsh");
    if (fs::exists(out)) return out;
    kor_test::ScratchDir dir;
    if (!crop_image(image, x, y, z, 16, dir / "crop.nii.gz")) return {};
    const auto r = kor_test::run_korvane({"-i", "crop.nii.gz", "--faces", "-o", "crop.jmsh"}, dir.path());
    EXPECT_EQ(r.exit_code, 0) << r.err;
    if (r.exit_code != 0) return {};
    fs::copy_file(dir / "crop.jmsh", out.string() + ".part" + std::to_string(::getpid()));
    fs::rename(out.string() + ".part" + std::to_string(::getpid()), out);
    return out;
}

fs::path mni152_image() { return kor_test::shared_data("labels/mni152-2mm-fast-pveseg.nii.gz"); }

fs::path mni152() { return atlas_mesh("mni152", mni152_image(), 37, 42, 32); }

fs::path aal() {
    return atlas_mesh("aal", kor_test::system_file("/usr/share/mricron/templates/aal.nii.gz"), 72, 92, 62);
}

// Every label's boundary: each edge on an even number of faces and the
// enclosed volume, positive for outward faces, equal to the label's tet
// volume (korvane writes its tets with negative signed volume).
size_t check_closed_boundaries(const tn::Mesh& m) {
    const auto nbr = tet_adjacency(m);
    std::map<int32_t, size_t> labels;
    for (int32_t l : m.tet_labels) ++labels[l];
    for (const auto& [label, n] : labels) {
        SCOPED_TRACE(label);
        tn::InflateSet set;
        set.labels = {label};
        std::vector<uint8_t> region(m.tet_labels.size());
        double tets = 0;
        for (size_t t = 0; t < region.size(); ++t)
            if ((region[t] = m.tet_labels[t] == label)) tets += std::abs(tet_volume(m.nodes.data(), &m.tets[4 * t]));
        const auto faces = tet_boundary(m, region, nbr);
        const auto c = infl_test::closure(m, faces);
        EXPECT_EQ(c.odd_edges, 0u);
        EXPECT_FALSE(faces.empty());
        EXPECT_NEAR(c.volume, tets, 1e-9 * tets + 1e-9);
    }
    return labels.size();
}

}  // namespace

TEST(AtlasMeshes, EveryLabelHasAClosedOutwardBoundary) {
    const fs::path a = mni152(), b = aal();
    KOR_REQUIRE_FILE(a);
    KOR_REQUIRE_FILE(b);
    EXPECT_EQ(check_closed_boundaries(tn::read_mesh(a.string())), 3u);
    EXPECT_GE(check_closed_boundaries(tn::read_mesh(b.string())), 3u);
}

namespace {

// Runs korvane under python's resource accounting; returns the result and
// the peak resident set of the run in MB.
kor_test::RunResult run_measured(const std::vector<std::string>& args, const fs::path& cwd, double& peak_mb) {
    std::vector<std::string> argv = {"-c", R"PY(
import resource, subprocess, sys
r = subprocess.run(sys.argv[1:])
print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss / 1024.0)
sys.exit(r.returncode)
)PY", KORVANE_EXE};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.insert(argv.begin(), KOR_PYTHON);
    auto r = kor_test::run_command(argv, cwd);
    peak_mb = std::atof(r.out.c_str());
    return r;
}

}  // namespace

TEST(ModeInflate, RefusalsAsAUserMeetsThem) {
    const fs::path mesh = mni152();
    KOR_REQUIRE_FILE(mesh);
    const fs::path sphere = kor_test::shared_data("surfaces/sphere.off");
    KOR_REQUIRE_FILE(sphere);
    kor_test::ScratchDir dir;
    struct Case {
        std::string input, sets, err;
    };
    const std::string none = "korvane: fatal: inflate: no surface: none of the label sets has a boundary in the mesh\n";
    const std::vector<Case> cases = {
        {sphere.string(), "1",
         "korvane: fatal: inflate: the mesh has neither labelled tets nor labelled triangles (MeshTri inner outer)\n"},
        {mesh.string(), "99", none},
        {mesh.string(), "99999999999", none},  // saturates to 2147483647: no table of that size
        {mesh.string(), "2,99", none},         // one run per set: one empty set ends it
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sets);
        double peak = 0;
        const auto r = run_measured({"--mode", "inflate", "-i", c.input, "--inflate", c.sets, "-o", "x.jmsh"},
                                    dir.path(), peak);
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.err, c.err);
        EXPECT_FALSE(fs::exists(dir / "x.jmsh"));
        EXPECT_GT(peak, 0);
        EXPECT_LT(peak, 200);
    }
}

namespace {

// The lines of decode_inflated.py on a written file (and the input mesh,
// for the tet volume ratios).
std::string decode(const fs::path& file, const fs::path& before = {}) {
    std::vector<std::string> args = {KOR_PYTHON, (kor_test::tests_dir() / "inflate/decode_inflated.py").string(),
                                     file.string()};
    if (!before.empty()) args.push_back(before.string());
    const auto r = kor_test::run_command(args, file.parent_path());
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r.out;
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

template <class T>
void append_copy(std::vector<T>& to, const std::vector<T>& from, T offset = T{}) {
    for (const T& v : from) to.push_back(v + offset);
}

// The mesh and two copies of it 60 mm to its right, side by side 50 mm
// apart front to back: the midline falls in the gap between, "@L" is the
// first copy and "@R" the other two, so swapped sides show in the counts.
tn::Mesh with_copies_right(const tn::Mesh& one) {
    tn::Mesh m = one;
    const size_t nn = one.nodes.size() / 3;
    for (const double dy : {0.0, 50.0}) {
        const int32_t base = int32_t(m.nodes.size() / 3);
        for (size_t i = 0; i < nn; ++i)
            m.nodes.insert(m.nodes.end(), {one.nodes[3 * i] + 60, one.nodes[3 * i + 1] + dy, one.nodes[3 * i + 2]});
        append_copy(m.tris, one.tris, base);
        append_copy(m.tets, one.tets, base);
        append_copy(m.tri_labels, one.tri_labels);
        append_copy(m.tet_labels, one.tet_labels);
        append_copy(m.node_labels, one.node_labels);
        append_copy(m.node_types, one.node_types);
        append_copy(m.node_partners, one.node_partners);
    }
    return m;
}

}  // namespace

TEST(ModeInflate, LabelledTrianglesAreInflationInput) {
    // Region surfaces of a mesh without its tets: the triangle path, cut at
    // a midline and with labels that the file does not hold. The crop is
    // 32 mm wide, narrower than the slabs the midline fit weighs (18 mm
    // each way of the mean), so on the crop alone the midline falls on a
    // near tie past one of its faces: the sides are cut on copies of it.
    const fs::path mesh = mni152();
    KOR_REQUIRE_FILE(mesh);
    kor_test::ScratchDir dir;
    tn::Mesh m = tn::read_mesh(mesh.string());
    ASSERT_FALSE(m.tri_labels.empty());
    m.tets.clear();
    m.tet_labels.clear();
    m.node_labels.clear();
    m.node_types.clear();
    m.node_partners.clear();
    tn::write_jmesh_auto((dir / "t.jmsh").string(), m);
    tn::write_jmesh_auto((dir / "three.jmsh").string(), with_copies_right(m));
    const std::vector<std::pair<std::string, std::string>> runs = {
        {"t.jmsh", "1+2+3"}, {"t.jmsh", "2,3"}, {"three.jmsh", "3"}, {"three.jmsh", "3@L"}, {"three.jmsh", "3@R"}};
    std::map<std::string, long> faces;  // of surface1, per set on three.jmsh
    for (const auto& [input, sets] : runs) {
        SCOPED_TRACE(input + " " + sets);
        const auto q = kor_test::run_korvane({"--mode", "inflate", "-i", input, "--inflate", sets, "-o", "x.jmsh", "-v"},
                                             dir.path());
        ASSERT_EQ(q.exit_code, 0) << q.err;
        EXPECT_NE(q.err.find("[infl]  regions + surfaces"), std::string::npos) << q.err;
        EXPECT_NE(q.err.find("[output] x.jmsh written: the inflated mesh + the JGIFTI surfaces "), std::string::npos) << q.err;
        if (input != "three.jmsh") continue;
        const std::string out = decode(dir / "x.jmsh");
        const auto at = out.find("surface surface1 vertices=");
        ASSERT_NE(at, std::string::npos) << out;
        const auto f = out.find(" faces=", at);
        ASSERT_NE(f, std::string::npos) << out;
        faces[sets] = std::atol(out.c_str() + f + 7);
    }
    EXPECT_GT(faces["3@L"], 0);
    EXPECT_EQ(2 * faces["3@L"], faces["3@R"]);
    EXPECT_EQ(faces["3@L"] + faces["3@R"], faces["3"]);
    const auto q = kor_test::run_korvane({"--mode", "inflate", "-i", "t.jmsh", "--inflate", "77", "-o", "x.jmsh"}, dir.path());
    EXPECT_EQ(q.err, "korvane: fatal: inflate: no surface: none of the label sets has a boundary in the mesh\n");
}

TEST(ModeInflate, WritesTheNamedSurfacesAsPythonReadsThem) {
    // On the crop alone the midline would fall on a near tie past a face.
    const fs::path crop = mni152();
    KOR_REQUIRE_FILE(crop);
    kor_test::ScratchDir inputs;
    const fs::path mesh = inputs / "three.jmsh";
    const tn::Mesh input = with_copies_right(tn::read_mesh(crop.string()));
    tn::write_jmesh_auto(mesh.string(), input);
    const std::string tets = "mesh nodes=" + std::to_string(input.nodes.size() / 3) +
                             " tets=" + std::to_string(input.tets.size() / 4) + "\n";
    struct Case {
        std::vector<std::string> args;
        std::string file, names;
        std::vector<std::string> decoded;  // lines the decoder prints
    };
    const std::vector<Case> cases = {
        {{"--inflate", "3", "-o", "wm.jmsh"},
         "wm.jmsh",
         "surface1, surface1_inflated",
         {"surfaces surface1,surface1_inflated\n",
          "surface surface1_inflated vertices=", " link=$.GIFTIData.surface1.MeshTri3.Data meta=GeometricType:Inflated "
          "props=SulcalDepth:",
          "median surface1_inflated ok\n", "mesh nodes=0 tets=0\n"}},
        {{"--inflate", "lh_white=3@L,pial=2", "-o", "wm.bmsh", "--inflate-orig", "0"},
         "wm.bmsh",
         "lh_white_inflated, pial_inflated",
         {"surfaces lh_white_inflated,pial_inflated\n",
          "meta=AnatomicalStructurePrimary:CortexLeft;AnatomicalStructureSecondary:GrayWhite;GeometricType:Inflated props=",
          "meta=AnatomicalStructureSecondary:Pial;GeometricType:Inflated props=", "median lh_white_inflated ok\n",
          "median pial_inflated ok\n", "mesh nodes=0 tets=0\n"}},
        {{"--inflate", "2+3", "--inflate-out", "moved.jmsh", "--inflate-move-mesh", "-v", "--inflate-substep", "2"},
         "moved.jmsh",
         "surface1, surface1_inflated",
         {"surfaces surface1,surface1_inflated\n", "median surface1_inflated ok\n", tets, "ratio 0."}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        kor_test::ScratchDir dir;
        std::vector<std::string> args = {"--mode", "inflate", "-i", mesh.string()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const auto r = kor_test::run_korvane(args, dir.path());
        ASSERT_EQ(r.exit_code, 0) << r.err;
        EXPECT_TRUE(has(r.err, "[output] " + c.file + " written: the inflated mesh + the JGIFTI surfaces " + c.names +
                                   " (SulcalDepth, Curvature)\n"))
            << r.err;
        EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);  // nothing else
        const std::string out = decode(dir / c.file, mesh);
        for (const std::string& line : c.decoded) EXPECT_TRUE(has(out, line)) << line << "\n" << out;
        const bool moving = c.file == "moved.jmsh";
        EXPECT_EQ(has(r.err, "[infl]  step    2: domain step "), moving);
        EXPECT_EQ(has(r.err, "[infl]  step    1: domain step "), false);
        EXPECT_EQ(has(r.err, "[infl]  surface graph, areas"), moving);
        EXPECT_EQ(has(r.err, " held on the boundary, smallest volume ratio 1; "), !moving);
    }
}

// Four volume runs, each meshing and inflating the crop; under the
// sanitizers its first 10^3 voxels (a fifth of the time), where label 3
// still has closed surfaces to inflate.
TEST(ModeInflate, AfterAVolumeRunTheNameFollowsTheOutput) {
    const fs::path image = mni152_image();
    KOR_REQUIRE_FILE(image);
    kor_test::ScratchDir dir;
#ifdef KOR_CHECKED
    const int edge = 10;
#else
    const int edge = 16;
#endif
    ASSERT_TRUE(crop_image(image, 37, 42, 32, edge, dir / "crop.nii.gz"));
    fs::create_directory(dir / "run.1");
    fs::create_directory(dir / "busy_inflated.jmsh");  // the inflated file cannot be written
    struct Case {
        std::string output, inflated;
        int exit_code;
    };
    const std::vector<Case> cases = {
        {"run.1/head", "run.1/head_inflated.jmsh", 0},
        {"brain", "brain_inflated.jmsh", 0},
        {"h.bmsh", "h_inflated.bmsh", 0},
        {"busy.jmsh", "busy_inflated.jmsh", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.output);
        const auto before = std::distance(fs::recursive_directory_iterator(dir.path()), fs::recursive_directory_iterator());
        const auto r = kor_test::run_korvane({"-i", "crop.nii.gz", "-o", c.output, "--inflate", "3"}, dir.path());
        EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
        EXPECT_TRUE(has(r.err, "[infl]  3: ")) << r.err;  // the summary comes before the write
        const std::string line = "[output] " + c.inflated + " written: the inflated mesh + the JGIFTI surfaces ";
        EXPECT_EQ(has(r.err, line), c.exit_code == 0) << r.err;
        EXPECT_TRUE(fs::exists(dir / c.output));
        // The run adds its two files, or only its mesh when the write failed.
        const auto after = std::distance(fs::recursive_directory_iterator(dir.path()), fs::recursive_directory_iterator());
        EXPECT_EQ(after - before, c.exit_code == 0 ? 2 : 1);
        if (c.exit_code == 0) {
            EXPECT_TRUE(has(decode(dir / c.inflated), "surfaces surface1,surface1_inflated\n"));
        } else {
            EXPECT_TRUE(has(r.err, "korvane: fatal: ")) << r.err;
            EXPECT_TRUE(fs::is_directory(dir / c.inflated));
        }
    }
}

TEST(ModeInflate, StepSurfaceIsTriangleInputAndStaysInPlace) {
    const fs::path step = kor_test::shared_data("step/netgen-screw.step");
    KOR_REQUIRE_FILE(step);
    kor_test::ScratchDir dir;
    const auto c = kor_test::run_korvane({"--mode", "convert", "-i", step.string(), "-o", "screw.jmsh"}, dir.path());
    ASSERT_EQ(c.exit_code, 0) << c.err;
    const auto r = kor_test::run_korvane(
        {"--mode", "inflate", "-i", "screw.jmsh", "--inflate", "1", "-o", "s.jmsh", "--inflate-move-mesh"}, dir.path());
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(has(r.err, "keeping their area: ")) << r.err;  // a triangle input never moves: auto keeps the area
    EXPECT_TRUE(has(r.err, "; 6 steps; tets: 0 moved, 0 held on the boundary, smallest volume ratio 1; ")) << r.err;
    const tn::Mesh in = tn::read_mesh((dir / "screw.jmsh").string()), out = tn::read_mesh((dir / "s.jmsh").string());
    EXPECT_EQ(out.nodes, in.nodes);  // written with the mesh (move-mesh), unmoved
    EXPECT_EQ(out.tris, in.tris);
    const std::string decoded = decode(dir / "s.jmsh");
    EXPECT_TRUE(has(decoded, "surface surface1 vertices=" + std::to_string(in.nodes.size() / 3) + " ")) << decoded;
    EXPECT_TRUE(has(decoded, "median surface1_inflated ok\n")) << decoded;
}
