// The nineteen built-in test shapes against an independent numpy evaluation
// of their rules (shapes_reference.py), voxel for voxel, at dimensions that
// are a multiple of the brick size, odd (voxel centres on the planes x = 0,
// y = 0, z = 0) and the default; plus names, dimensions and gray bands.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "shapes/kor_builtin_shapes.h"
#include "shapes/kor_shapes.h"
#include "support/kor_test_support.h"

namespace {

// Reads a whole file as a flat run of T. The bytes are copied as they stand, so the file must hold
// T in this machine's byte order, with no header. The division drops a tail shorter than one T: 7
// bytes read as uint16_t give 3 values. That is why callers compare the size with the volume's
// before walking both.
template <class T>
std::vector<T> read_array(const std::filesystem::path& p)
{
    std::string bytes = kor_test::read_file(p);
    std::vector<T> v(bytes.size() / sizeof(T));
    std::memcpy(v.data(), bytes.data(), v.size() * sizeof(T));
    return v;
}

}  // namespace

// The Python script writes its own answer for each shape at dimensions 16, 33 and 96, and
// index.txt ties the two sides together. Each of its lines gives the name, the dimension, the
// expected grid and top label, and then any gray thresholds. The name and dimension also form the
// stem of the .labels, .close and .gray files, so the script and this test must agree on names,
// field order and element types.
TEST(BuiltinShapes, MatchAnIndependentNumpyEvaluation)
{
    kor_test::ScratchDir dir;
    kor_test::RunResult py = kor_test::run_command(
        {KOR_PYTHON, std::string(KOR_SHAPES_TEST_DIR) + "/shapes_reference.py", dir.path().string(), "16", "33", "96"});
    // A script that cannot run, for instance because numpy is not installed, leads to a skip with
    // its error text, not to a failure.
    KOR_SKIP_UNLESS(py.exit_code == 0, "numpy reference unavailable: " << py.err);
    std::istringstream index(kor_test::read_file(dir / "index.txt"));
    std::string line;
    int shapes = 0;
    size_t compared = 0, undecided = 0;
    while (std::getline(index, line)) {
        std::istringstream f(line);
        std::string name;
        int n, nx, ny, nz, top;
        f >> name >> n >> nx >> ny >> nz >> top;
        std::vector<float> thresholds;
        // The thresholds are the open tail of the line: reading stops at the first failed
        // extraction, so a shape without gray leaves the vector empty, and that selects the branch
        // below.
        for (float t; f >> t;) thresholds.push_back(t);
        const std::string stem = name + "-" + std::to_string(n);
        SCOPED_TRACE(stem);
        tn::LabelVolume v = tn::make_shape(name, n);
        ASSERT_EQ(v.nx, nx);
        ASSERT_EQ(v.ny, ny);
        ASSERT_EQ(v.nz, nz);
        EXPECT_EQ(v.max_label, top);
        EXPECT_EQ(v.voxel_size, (std::array<double, 3>{1, 1, 1}));
        EXPECT_EQ(v.affine, (std::array<double, 16>{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}));
        std::vector<uint16_t> want = read_array<uint16_t>(dir / (stem + ".labels"));
        std::vector<uint8_t> close = read_array<uint8_t>(dir / (stem + ".close"));
        ASSERT_EQ(v.labels.size(), want.size());
        size_t wrong = 0, first = 0;
        for (size_t i = 0; i < want.size(); ++i) {
            // The script marks voxels too close to a surface to call, where rounding alone could
            // flip the label. They are counted but not compared.
            if (close[i]) {
                ++undecided;
                continue;
            }
            // The increment runs only on a mismatch, and its old value is 0 only at the first one,
            // so first keeps the earliest wrong voxel while wrong counts them all.
            if (v.labels[i] != want[i] && wrong++ == 0) first = i;
            ++compared;
        }
        EXPECT_EQ(wrong, 0u) << "first at voxel " << first << ": " << v.labels[first] << " vs " << want[first];
        if (thresholds.empty()) {
            EXPECT_TRUE(v.gray.empty());
            EXPECT_TRUE(v.thresholds.empty());
        } else {
            EXPECT_EQ(v.thresholds, thresholds);
            std::vector<float> gray = read_array<float>(dir / (stem + ".gray"));
            ASSERT_EQ(v.gray.size(), gray.size());
            for (size_t i = 0; i < gray.size(); ++i) ASSERT_NEAR(v.gray[i], gray[i], 1e-6f) << "voxel " << i;
        }
        ++shapes;
    }
    // Nineteen names at three dimensions. This catches an index that is empty or cut short, which
    // would otherwise pass without comparing anything.
    EXPECT_EQ(shapes, 19 * 3);
    // Keeps the close mask from hiding errors. Of 1010 voxels, 9 undecided pass (1001 > 900), but
    // 10 do not (1000 is not above 1000).
    EXPECT_GT(compared, 100 * undecided) << "too few voxels decided clearly";
}

TEST(BuiltinShapes, NamesAndDimensions)
{
    const std::vector<std::string> names = {"sphere",   "twoballs",   "corrsphere", "gyroid",    "torus",
                                            "ushape",   "tjunction",  "helix3",     "boxhemi",   "sandwich",
                                            "shells",   "hollow",     "slab",       "wedge",     "holeysheet",
                                            "graysphere", "graygyroid", "disk2d",   "gray2d"};
    // The order counts as well as the names. The usage test in cli_test.cpp spells out the same
    // list, so a new shape has to be added in both places, and to the count of 19 above.
    EXPECT_EQ(tn::shape_names(), names);
    for (const char* bad : {"Sphere", "sphere ", "", "sphere2d"}) {
        try {
            tn::make_shape(bad, 0);  // the name is judged before the dimension
            ADD_FAILURE() << bad;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), "unknown shape '" + std::string(bad) + "'");
        }
    }
    struct Dim {
        const char* name;
        int n;
        const char* fault;  // the message after "shape 'NAME': --dim N", or null when accepted
    };
    const std::string range = " voxels; the voxel count must lie in 1 .. 2147483647";
    // The refused sizes sit just past the limit of 2147483647: 1290 cubed is 2146689000 and fits,
    // 1291 cubed does not; 46340 squared fits, 46341 squared does not. The largest int cubed has
    // 28 digits, more than 64 bits can hold, and the message must still print it exactly.
    const Dim dims[] = {
        {"sphere", 0, ": the dimension must be at least 1"},
        {"gray2d", -2, ": the dimension must be at least 1"},
        {"sphere", 1291, " gives 2151685171"},
        {"sphere", 2147483647, " gives 9903520300447984150353281023"},
        {"disk2d", 46341, " gives 2147488281"},
        {"sphere", 1, nullptr},
        {"disk2d", 1, nullptr},
        {"gray2d", 1290, nullptr},  // planar: 1290^2 voxels
    };
    for (const Dim& d : dims) {
        if (!d.fault) {
            tn::LabelVolume v = tn::make_shape(d.name, d.n);
            // Expects n squared voxels, which suits a cubic shape only at n = 1. An accepted cubic
            // entry with a larger n would need its own count.
            EXPECT_EQ(v.labels.size(), (size_t)d.n * d.n) << d.name;
            continue;
        }
        try {
            tn::make_shape(d.name, d.n);
            ADD_FAILURE() << d.name << " " << d.n;
        } catch (const std::runtime_error& e) {
            std::string want = "shape '" + std::string(d.name) + "': --dim " + std::to_string(d.n) + d.fault;
            // Faults starting with " gives" hold only the changing part of the message, so the
            // shared range text is added. The others are already complete.
            if (std::string(d.fault).starts_with(" gives")) want += range;
            EXPECT_EQ(std::string(e.what()), want);
        }
    }
}

TEST(BuiltinShapes, SmallDimensionsAndPlanarShapes)
{
    // one voxel at the centre: inside every centred shape, label as sampled
    EXPECT_EQ(tn::make_shape("sphere", 1).max_label, 1);
    // The single voxel is sampled at the origin, which lies in the cavity of this shape, so no
    // label appears.
    EXPECT_EQ(tn::make_shape("hollow", 1).max_label, 0);
    EXPECT_EQ(tn::make_shape("shells", 2).max_label, 0);  // all eight centres at r = 0.87
    // With three voxels a side the centres lie at -2/3, 0 and 2/3, so one falls on the origin and
    // meets the innermost label. With two a side none does.
    EXPECT_EQ(tn::make_shape("shells", 3).max_label, 3);
    tn::LabelVolume disk = tn::make_shape("disk2d", 2);  // centres at rho = 0.707, outside the disk
    EXPECT_EQ(disk.labels, (std::vector<uint16_t>{0, 0, 0, 0}));
    EXPECT_EQ(disk.max_label, 3) << "disk2d reports 3 whatever it samples";
    for (const char* planar : {"disk2d", "gray2d"}) {
        tn::LabelVolume v = tn::make_shape(planar, 40);
        EXPECT_EQ(v.nx, 40);
        EXPECT_EQ(v.ny, 40);
        EXPECT_EQ(v.nz, 1);
    }
}

TEST(BuiltinShapes, GraySphereBands)
{
    const int n = 64;
    tn::LabelVolume v = tn::make_shape("graysphere", n);
    ASSERT_EQ(v.gray.size(), v.labels.size());
    int seen[4] = {0, 0, 0, 0};
    for (int k = 0; k < n; ++k)
        for (int j = 0; j < n; ++j)
            for (int i = 0; i < n; ++i) {
                // Maps a voxel index to its centre in the cube from -1 to 1. For n = 64, index 0
                // gives -0.984375 and index 63 gives 0.984375.
                double x = (i + 0.5) * 2 / n - 1, y = (j + 0.5) * 2 / n - 1, z = (k + 0.5) * 2 / n - 1;
                double r = std::sqrt(x * x + y * y + z * z);
                // On a band edge the last bit of r decides the label, and the two computations may
                // round differently, so those voxels are left out.
                if (std::fabs(r - 0.35) < 1e-6 || std::fabs(r - 0.6) < 1e-6 || std::fabs(r - 0.8) < 1e-6) continue;
                int want = r <= 0.35 ? 3 : (r <= 0.6 ? 2 : (r <= 0.8 ? 1 : 0));
                int got = v.labels[i + n * (j + n * k)];
                // Must come before the count below: it stops the test unless got equals want,
                // which keeps the index into seen within 0 to 3.
                ASSERT_EQ(got, want) << "r " << r;
                ++seen[got];
            }
    for (int l = 0; l < 4; ++l) EXPECT_GT(seen[l], 0) << l;
    EXPECT_EQ(v.max_label, 3);
}
