// Brick programs and scene rasterization: raster size, placement and header
// fields, the refusals, the soft field at a surface, brick sharing and the
// brick limit, bricks giving the same labels as the full codes, and the
// rasterized volumes of the primitives against their analytic volumes.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "shapes/detail/shape_builder.h"
#include "shapes/kor_sdfshape.h"
#include "shapes/kor_shapes.h"
#include "support/kor_test_support.h"

namespace {

using tn::load_shapes;

// Drives the scene rasterizer on scenes written as JSON text. load_shapes turns the text into a
// scene whose float program holds the header, label codes and any brick table, and rasterize_scene
// turns that into a volume with one channel per label. Raster tests check the volume against
// hand-computed sizes, formulas or a Python reference. Brick and cull tests rasterize the same
// scene in two ways and compare the winning labels. The margin has to be set before bricks are
// built or the scene is rasterized.
std::string shapes_json(const std::string& entries) { return "{\"Shapes\":[" + entries + "]}"; }

// Gives back the exception text, or a marker no refusal uses, so a call that wrongly succeeds
// shows up as a readable string mismatch.
std::string error_of(tn::ShapeScene& s, double v)
{
    try {
        tn::rasterize_scene(s, v);
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(rasterized)";
}

TEST(ShapeRaster, PlacementAndHeader)
{
    tn::ShapeScene s = load_shapes(shapes_json("{\"Box\":{\"O\":[2,3,4],\"Size\":[10,10,10]}}"), true, "");
    const tn::Tpm m = tn::rasterize_scene(s, 1);
    // Each axis has extent / voxel + 9 samples: 4 before the low corner, 4 after the high one, and
    // 1 because both ends are counted. Here 10 + 9 = 19.
    EXPECT_EQ(m.nx, 19);
    EXPECT_EQ(m.ny, 19);
    EXPECT_EQ(m.nz, 19);
    EXPECT_EQ(m.nchan, 2);
    EXPECT_EQ(m.names, (std::vector<std::string>{"background", ""}));
    // The matrix is row-major, so the translations are entries 3, 7 and 11. Each is the box's low
    // corner less 4 voxels: 2 - 4 = -2, 3 - 4 = -1, 4 - 4 = 0.
    EXPECT_EQ(m.affine, (std::array<double, 16>{1, 0, 0, -2, 0, 1, 0, -1, 0, 0, 1, 0, 0, 0, 0, 1}));
    EXPECT_EQ(m.prob.size(), 2u * 19 * 19 * 19);
    // The header is read back from the scene after rasterizing: entry 1 is 1.5 at voxel 1, and
    // entries 2 and 4 repeat the x and z translations.
    EXPECT_EQ(s.program[1], 1.5f);
    EXPECT_EQ(s.program[2], -2.0f);
    EXPECT_EQ(s.program[4], 0.0f);
    EXPECT_FLOAT_EQ(s.program[7], 0.15f);  // blend 0.1 x w
    // voxel (4, 9, 9) lies on the box's low x face: 0.5; one voxel inside 1, outside 0
    auto at = [&](int c, int x, int y, int z) { return m.prob[size_t(c) * 6859 + size_t(x + 19 * (y + 19 * z))]; };
    // Sample 4 sits at x = -2 + 4 = 2, the box's low face. Sample 9 gives y = 8 and z = 9, the
    // box's middle, so only the x face affects the value.
    EXPECT_FLOAT_EQ(at(1, 4, 9, 9), 0.5f);
    EXPECT_FLOAT_EQ(at(1, 5, 9, 9), 1.0f);
    EXPECT_FLOAT_EQ(at(1, 3, 9, 9), 0.0f);
    EXPECT_FLOAT_EQ(at(0, 3, 9, 9), 1.0f);
}

TEST(ShapeRaster, UnitSphereAtTheDefaultVoxel)
{
    tn::ShapeScene s = load_shapes("[{\"Sphere\":{\"O\":[0,0,0],\"R\":1}}]", true, "");
    const tn::Tpm m = tn::rasterize_scene(s, 2.0 / 160);
    // The diameter 2 over 2/160 gives 160 voxels, plus 9 is 169. This scene is a bare array
    // without the "Shapes" key, which the loader must accept too.
    EXPECT_EQ(m.nx, 169);
    EXPECT_EQ(m.nz, 169);
}

TEST(ShapeRaster, Refusals)
{
    tn::ShapeScene s = load_shapes(shapes_json("{\"Box\":{\"O\":[0,0,0],\"Size\":[10,10,10]}}"), true, "");
    // Kept to show below that refused calls leave the program as it was.
    const std::vector<float> before = s.program;
    EXPECT_EQ(error_of(s, 0), "shapes: the raster voxel must be > 0");
    // NaN compares false with everything, so a check written as v <= 0 would let it through.
    EXPECT_EQ(error_of(s, NAN), "shapes: the raster voxel must be > 0");
    // a 10 mm scene at 1e-4: the brick table alone is too large, so no bricks; the raster refuses
    EXPECT_EQ(tn::build_brick_programs(s, 1e-4), 0u);
    EXPECT_EQ(error_of(s, 1e-4),
              "shapes: a 100009 x 100009 x 100009 raster of 2 labels would pass 2e9 values; use a larger --raster-voxel");
    EXPECT_EQ(s.program, before);
    // 3 labels on 1000 x 1000 x 700 voxels: 2.1e9 values
    tn::ShapeScene big = load_shapes(shapes_json("{\"Box\":{\"O\":[0,0,0],\"Size\":[991,991,691],\"Tag\":2}}"), true, "");
    // The only shape has tag 2, yet there are 3 labels: the count runs from background 0 up to the
    // highest tag. 3 x 7e8 = 2.1e9 lies just past the limit.
    EXPECT_EQ(error_of(big, 1), "shapes: a 1000 x 1000 x 700 raster of 3 labels would pass 2e9 values; use a larger --raster-voxel");
}

// labels by the largest channel (the first on ties)
std::vector<int> argmax(const tn::Tpm& m)
{
    const size_t n = size_t(m.nx) * size_t(m.ny) * size_t(m.nz);
    // Starting at channel 0 and replacing only on a strictly larger value is what keeps the lowest
    // channel on a tie.
    std::vector<int> out(n, 0);
    // Channels are stored one after another, n values each, so voxel i of channel c is at c * n +
    // i.
    for (size_t i = 0; i < n; ++i)
        for (int c = 1; c < m.nchan; ++c)
            if (m.prob[size_t(c) * n + i] > m.prob[size_t(out[i]) * n + i]) out[i] = c;
    return out;
}

// Overwrites the margin in the program itself; its place follows the per-label entries and so
// moves with nlab.
void set_margin(tn::ShapeScene& s, float margin)
{
    s.program[size_t(s.nlab) + 7] = margin;
}

TEST(ShapeBricks, SharingAndSameLabels)
{
    tn::ShapeScene one = load_shapes(shapes_json("{\"Sphere\":{\"O\":[0,0,0],\"R\":1}}"), false, "");
    // Copied before the margin is changed, because the last check of the sphere needs the margin
    // set by load_shapes.
    tn::ShapeScene all = one;
    set_margin(one, 0.05f);
    const uint64_t n = tn::build_brick_programs(one, 0.05);
    // The return value counts distinct programs, not bricks. The table has 7 bricks along its
    // first axis alone, so a count of 1 or 2 means that bricks share programs.
    EXPECT_GE(n, 1u);
    EXPECT_LE(n, 2u);
    EXPECT_EQ(one.bricks, n);
    // The brick table's offset is itself stored in the program as a float. Zero means no table,
    // hence the ASSERT before it is used as an index.
    const size_t T = size_t(one.program[size_t(one.nlab) + 8]);
    ASSERT_GT(T, 0u);
    // The diameter 2 at voxel 0.05 is 40 voxels; with 16 of padding that makes 56, or 7 bricks of
    // 8.
    EXPECT_EQ(one.program[T], float((40 + 16) / 8));
    EXPECT_FLOAT_EQ(one.program[T + 3], 0.05f);
    // the load default margin reaches every brick: one program, full codes without box tests
    EXPECT_EQ(tn::build_brick_programs(all, 0.05), 1u);

    // Shapes overlap on purpose, for example spheres 2 and 3 inside the box, so that the overlap
    // rule matters, and a CSG subtraction adds a compound label.
    const std::string scene = shapes_json(
        "{\"Box\":{\"O\":[-4,-4,-4],\"Size\":[8,8,8]}},"
        "{\"Sphere\":{\"O\":[-2,0,0],\"R\":1.5,\"Tag\":2}},{\"Sphere\":{\"O\":[-1,0,0],\"R\":1,\"Tag\":3}},"
        "{\"ShapeCylinder\":{\"O\":[1,-2,-2],\"P\":[2,2,2],\"R\":0.7,\"Tag\":4}},"
        "{\"CSGObject\":[{\"Tag\":5},{\"CSGSubtract\":[{\"Box\":{\"O\":[0,0,-3],\"Size\":[3,3,2]}},"
        "{\"Sphere\":{\"O\":[1.5,1.5,-2],\"R\":1}}]}]}");
    for (const char* rule : {"overwrite", "split", "cells"}) {
        tn::ShapeScene plain = load_shapes(scene, true, rule);
        set_margin(plain, 0.5f);
        tn::ShapeScene bricked = plain;
        // More than two programs shows that bricks really differ; with a single shared program the
        // comparison below would prove little.
        EXPECT_GT(tn::build_brick_programs(bricked, 0.1), 2u) << rule;
        const std::vector<int> a = argmax(tn::rasterize_scene(plain, 0.1));
        const std::vector<int> b = argmax(tn::rasterize_scene(bricked, 0.1));
        ASSERT_EQ(a.size(), b.size());
        size_t differ = 0;
        // Counts mismatches instead of expecting equality per voxel, so a failure prints one line
        // and not thousands.
        for (size_t i = 0; i < a.size(); ++i) differ += a[i] != b[i];
        EXPECT_EQ(differ, 0u) << rule;
    }
}

// Used by both the parent and the child process, whose labels can only be compared if the scene is
// identical.
const char* const kCullScene =
    "{\"Shapes\":[{\"Box\":{\"O\":[-3,-3,-3],\"Size\":[6,6,6]}},{\"Sphere\":{\"O\":[-1,0,0],\"R\":1.2,\"Tag\":2}},"
    "{\"ShapeCylinder\":{\"O\":[0,-2,0],\"P\":[1,2,1],\"R\":0.6,\"Tag\":3}},"
    "{\"ShapeCone\":{\"O\":[1,1,-2],\"P\":[2,2,2],\"R\":0.9,\"Tag\":4}}]}";

// Both processes call this same function, which leaves the KOR_SDF_CULL setting as the intended
// difference between their labels.
std::vector<int> cull_scene_labels()
{
    tn::ShapeScene s = load_shapes(kCullScene, true, "overwrite");
    set_margin(s, 0.3f);
    return argmax(tn::rasterize_scene(s, 0.1));
}

// Run by CullingOffGivesTheSameLabels in a child with KOR_SDF_CULL=0 (the
// switch is read once per process): writes its labels to KOR_CULL_OUT.
TEST(ShapeCull, ChildWritesLabels)
{
    const char* out = std::getenv("KOR_CULL_OUT");
    // In a normal run of the whole suite the variable is unset and this test has nothing to do.
    if (out == nullptr) GTEST_SKIP() << "run by ShapeCull.CullingOffGivesTheSameLabels";
    const tn::ShapeScene s = load_shapes(kCullScene, true, "overwrite");
    const std::vector<float> code = tn::label_code(s, 2, nullptr);
    // A leading 1 here, against 6 in the parent, proves the switch took effect. Without this check
    // the parent could compare two culled runs and pass. A failure makes the child exit non-zero,
    // which the parent asserts on.
    EXPECT_EQ(code.front(), 1.0f) << "a box test was emitted with culling off";
    const std::vector<int> labels = cull_scene_labels();
    // Raw ints suffice because the reader is the same binary. The temporary stream is flushed and
    // closed at the end of the statement.
    std::ofstream(out, std::ios::binary)
        .write(reinterpret_cast<const char*>(labels.data()), std::streamsize(labels.size() * sizeof(int)));
}

TEST(ShapeCull, CullingOffGivesTheSameLabels)
{
    // Keeps a process that already has the child's environment from launching another one.
    if (std::getenv("KOR_CULL_OUT") != nullptr) GTEST_SKIP();
    const tn::ShapeScene s = load_shapes(kCullScene, true, "overwrite");
    EXPECT_EQ(tn::label_code(s, 2, nullptr).front(), 6.0f);  // wrapped in a box test
    const std::vector<int> culled = cull_scene_labels();
    kor_test::ScratchDir dir;
    const std::string out = (dir / "labels.bin").string();
    // Starts this same test binary again through /proc/self/exe, so the test depends on Linux. A
    // new process is needed because the switch cannot be changed within this one.
    kor_test::RunResult r = kor_test::run_command(
        {std::filesystem::read_symlink("/proc/self/exe").string(), "--gtest_filter=ShapeCull.ChildWritesLabels"},
        dir.path(), {"KOR_SDF_CULL=0", "KOR_CULL_OUT=" + out});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    const std::string bytes = kor_test::read_file(out);
    // Guards the memcpy loop below, which reads one int for each parent label.
    ASSERT_EQ(bytes.size(), culled.size() * sizeof(int));
    size_t differ = 0;
    for (size_t i = 0; i < culled.size(); ++i) {
        int v;
        std::memcpy(&v, bytes.data() + i * sizeof(int), sizeof v);
        differ += v != culled[i];
    }
    EXPECT_EQ(differ, 0u);
}

TEST(ShapeRaster, AnalyticVolumes)
{
    // Each volume is the textbook formula with the entry's numbers: the frustum is pi h / 3 (4 + 2
    // + 1) = 7 pi, the torus 2 pi^2 x 2 x 0.5^2 = pi^2.
    struct Case {
        std::string entry;
        double volume;
    };
    const double pi = M_PI;
    const Case cases[] = {
        {"{\"Sphere\":{\"O\":[0,0,0],\"R\":2}}", 4.0 / 3.0 * pi * 8},
        {"{\"Box\":{\"O\":[0,0,0],\"Size\":[2,3,4]}}", 24},
        {"{\"ShapeCylinder\":{\"O\":[0,0,0],\"P\":[0,0,4],\"R\":1}}", pi * 4},
        {"{\"ShapeCone\":{\"O\":[0,0,0],\"P\":[0,0,3],\"R\":2}}", pi * 4 * 3 / 3},
        {"{\"ShapeConeFrustum\":{\"O\":[0,0,0],\"P\":[0,3,0],\"R\":[2,1]}}", pi * 3 / 3 * (4 + 2 + 1)},
        {"{\"ShapeTorus\":{\"O\":[0,0,0],\"N\":[0,0,1],\"R\":2,\"Rtube\":0.5}}", 2 * pi * pi * 2 * 0.25},
        {"{\"ShapeEllipsoid\":{\"O\":[0,0,0],\"R\":[1,2,3],\"Angle\":[0.5,0.2]}}", 4.0 / 3.0 * pi * 6},
        {"{\"ShapeSphereShell\":{\"O\":[0,0,0],\"R\":[2,1.5]}}", 4.0 / 3.0 * pi * (8 - 3.375)},
    };
    for (const Case& c : cases) {
        tn::ShapeScene s = load_shapes(shapes_json(c.entry), true, "");
        double extent = 0;
        // The longest side of the bounds sets the voxel, giving 160 voxels along it. The 2 x 3 x 4
        // box gets 4 / 160 = 0.025.
        for (int k = 0; k < 3; ++k) extent = std::max(extent, s.hi[size_t(k)] - s.lo[size_t(k)]);
        const double v = extent / 160;
        const tn::Tpm m = tn::rasterize_scene(s, v);
        const size_t n = size_t(m.nx) * size_t(m.ny) * size_t(m.nz);
        double sum = 0;
        // Sums channel 1, which starts at offset n. Surface voxels count by their soft value,
        // about half on the surface, so the sum times the voxel volume approaches the true volume.
        for (size_t i = 0; i < n; ++i) sum += m.prob[n + i];
        EXPECT_NEAR(sum * v * v * v, c.volume, 0.01 * c.volume) << c.entry;
    }
}

TEST(ShapeRaster, ChannelsMatchNumpyClosedForms)
{
    struct Case {
        const char* name;
        std::string entry;
        // Parameters can differ from the JSON: the box is given by two corners, so origin -1 and
        // size 2 become -1 and 1 in x.
        std::string reference;  // kind and parameters for the reference
    };
    const Case cases[] = {
        {"sphere", "{\"Sphere\":{\"O\":[0.3,-0.2,0.1],\"R\":1.7}}", "sphere 0.3 -0.2 0.1 1.7"},
        {"box", "{\"Box\":{\"O\":[-1,-0.5,0],\"Size\":[2,1.5,3]}}", "box -1 -0.5 0 1 1 3"},
        {"cylinder", "{\"ShapeCylinder\":{\"O\":[0,0,0],\"P\":[1,2,2],\"R\":0.8}}", "cylinder 0 0 0 1 2 2 0.8"},
        {"torus", "{\"ShapeTorus\":{\"O\":[0,0,0],\"N\":[0,0,1],\"R\":2,\"Rtube\":0.6}}",
         "torus 0 0 0 0 0 1 2 0.6"},
    };
    kor_test::ScratchDir dir;
    for (const Case& c : cases) {
        tn::ShapeScene s = load_shapes(shapes_json(c.entry), true, "");
        const double v = 0.05;
        const tn::Tpm m = tn::rasterize_scene(s, v);
        const size_t n = size_t(m.nx) * size_t(m.ny) * size_t(m.nz);
        // Only the shape's own channel is written, as raw floats without a header; the text file
        // beside it carries the grid.
        std::ofstream(dir / (std::string(c.name) + ".f32"), std::ios::binary)
            .write(reinterpret_cast<const char*>(m.prob.data() + n), std::streamsize(n * sizeof(float)));
        std::ostringstream meta;
        // 17 significant digits let a double survive the trip through text, so both sides use the
        // same voxel and origin.
        meta.precision(17);
        meta << c.reference << " " << v << " " << m.affine[3] << " " << m.affine[7] << " " << m.affine[11] << " "
             << m.nx << " " << m.ny << " " << m.nz << "\n";
        std::ofstream(dir / (std::string(c.name) + ".txt")) << meta.str();
    }
    kor_test::RunResult py = kor_test::run_command(
        {KOR_PYTHON, std::string(KOR_SHAPES_TEST_DIR) + "/shape_fields_reference.py", dir.path().string()});
    // A failing script skips the test, so the suite still runs where numpy is not installed.
    KOR_SKIP_UNLESS(py.exit_code == 0, "numpy reference unavailable: " << py.err);
    std::istringstream lines(py.out);
    std::string name;
    size_t voxels = 0, compared = 0;
    double diff = 0;
    while (lines >> name >> voxels >> diff) {
        EXPECT_LT(diff, 1e-5) << name;
        ++compared;
    }
    // Without this count, empty or cut-off output would end the loop early and pass.
    EXPECT_EQ(compared, std::size(cases));
}

}  // namespace
