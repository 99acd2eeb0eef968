// The sizing queries of a shape program on small hand-made programs whose
// answers are known in closed form (curvature, thickness, label changes
// along features, wedge angles), the thickness against scipy's distance
// transform, and the sizing grid that uses them on shape input.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "particles/kor_grid.h"
#include "shapes/kor_shape_features.h"
#include "shapes/kor_shapes.h"
#include "support/kor_test_support.h"
#include "volume/kor_tpm.h"

namespace {

using Code = std::vector<float>;
constexpr float kPi = 3.14159265f;

// A program of the given label codes (each without its end code), origin o.
std::vector<float> program(const std::vector<Code>& codes, const std::array<float, 3>& o = {0, 0, 0})
{
    const size_t N = codes.size();
    std::vector<float> p(9 + N, 0.0f);
    p[0] = float(N);
    p[1] = 1;
    p[2] = o[0];
    p[3] = o[1];
    p[4] = o[2];
    p[7 + N] = 1e30f;
    for (size_t l = 0; l < N; ++l) {
        p[5 + l] = float(p.size());
        p.insert(p.end(), codes[l].begin(), codes[l].end());
        p.push_back(0);  // end
    }
    return p;
}

Code nothing() { return {5, -1e30f}; }
Code sphere(float x, float y, float z, float r) { return {1, 1, x, y, z, r}; }
Code cylinder(float ax, float ay, float az, float bx, float by, float bz, float r)
{
    return {1, 3, ax, ay, az, bx, by, bz, r};
}
Code cone(float ax, float ay, float az, float bx, float by, float bz, float ra, float rb)
{
    return {1, 8, ax, ay, az, bx, by, bz, ra, rb};
}
Code box(float x0, float y0, float z0, float x1, float y1, float z1) { return {1, 2, x0, y0, z0, x1, y1, z1}; }
// the half-space behind the plane through o with normal n: -(p - o).n > 0
Code half(float ox, float oy, float oz, float nx, float ny, float nz) { return {1, 4, ox, oy, oz, nx, ny, nz}; }
Code cmin(Code a, const Code& b)
{
    a.insert(a.end(), b.begin(), b.end());
    a.push_back(11);
    return a;
}

// The sector between the rays at angles a and b (degrees, b - a below 180)
// around the line x = cx, y = cy, parallel to z.
Code sector(float cx, float cy, float a, float b)
{
    const float ra = a * kPi / 180, rb = b * kPi / 180;
    // left of ray a: (p - c).(-sin a, cos a) > 0; right of ray b: (p - c).(-sin b, cos b) < 0
    return cmin(half(cx, cy, 0, std::sin(ra), -std::cos(ra), 0), half(cx, cy, 0, -std::sin(rb), std::cos(rb), 0));
}

size_t vox(int i, int j, int k, int n) { return size_t(i) + size_t(n) * (size_t(j) + size_t(n) * size_t(k)); }

TEST(SdfCurvature, ClosedFormValues)
{
    const int n = 21;
    struct Case {
        const char* what;
        Code code;
        int i, j, k;
        float expected;
    };
    const Case cases[] = {
        {"sphere, 1 mm outside", sphere(11, 12, 13, 5), 16, 10, 10, 0.2f},
        {"sphere, 2 mm outside (the band's edge)", sphere(11, 12, 13, 5), 17, 10, 10, 0.2f},
        {"sphere, 3 mm outside", sphere(11, 12, 13, 5), 18, 10, 10, 0.0f},
        {"sphere, 3 mm inside", sphere(11, 12, 13, 5), 12, 10, 10, 0.0f},
        {"cylinder, lateral surface", cylinder(11, 12, 7, 11, 12, 19, 4), 14, 10, 10, 0.25f},
        {"cylinder, near a cap on the axis", cylinder(11, 12, 7, 11, 12, 19, 4), 10, 10, 5, 0.0f},
        {"thin cylinder: one over the voxel", cylinder(11, 12, 7, 11, 12, 19, 0.4f), 10, 10, 10, 1.0f},
        // slope 4 / 8: 1 / (sqrt(1.25) R) at R = 2 halfway up
        {"cone, lateral surface", cone(11, 12, 8, 11, 12, 16, 4, 0), 12, 10, 9, float(1 / (std::sqrt(1.25) * 2))},
        {"box face", box(6, 7, 8, 16, 17, 18), 15, 10, 10, 0.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // origin (1, 2, 3): grid point (10, 10, 10) is world (11, 12, 13)
        const std::vector<float> prog = program({nothing(), c.code}, {1, 2, 3});
        const std::vector<float> k = tn::sdf_curvature(prog, n, n, n, 1.0, 2.0);
        ASSERT_EQ(k.size(), size_t(n * n * n));
        EXPECT_NEAR(k[vox(c.i, c.j, c.k, n)], c.expected, 1e-6f);
    }
    // the largest of two primitives; nothing without labels
    const std::vector<float> two = program({sphere(10, 10, 10, 5), sphere(10, 10, 10, 2)});
    EXPECT_NEAR(tn::sdf_curvature(two, n, n, n, 1.0, 2.0)[vox(11, 10, 10, n)], 0.5f, 1e-6f);
    EXPECT_NEAR(tn::sdf_curvature(two, n, n, n, 1.0, 2.0)[vox(15, 10, 10, n)], 0.2f, 1e-6f);
    const std::vector<float> none = tn::sdf_curvature({}, 4, 4, 4, 1.0, 2.0);
    EXPECT_EQ(none, std::vector<float>(64, 0.0f));
}

TEST(SdfThickness, SlabInTheCubeOfRadiusR)
{
    // a slab 4 mm thick, z in [2, 6], voxels of 1 mm; label 1 at z = 2 .. 5
    const int n = 9;
    const std::vector<float> prog = program({nothing(), box(-50, -50, 2, 50, 50, 6)});
    std::vector<unsigned short> labels(size_t(n * n * n), 0);
    for (int k = 2; k <= 5; ++k)
        for (int j = 0; j < n; ++j)
            for (int i = 0; i < n; ++i) labels[vox(i, j, k, n)] = 1;
    struct Case {
        int r;
        float at[4];  // z = 2 .. 5
    };
    const Case cases[] = {{2, {4, 4, 4, 4}}, {1, {2, 4, 4, 4}}, {0, {0, 2, 4, 2}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.r);
        const std::vector<float> t = tn::sdf_thickness(prog, labels.data(), n, n, n, 1.0, c.r);
        for (int k = 0; k < n; ++k) {
            const float v = t[vox(4, 4, k, n)];
            if (k < 2 || k > 5 || c.at[k - 2] == 0)
                EXPECT_EQ(v, 1e30f) << k;
            else
                EXPECT_NEAR(v, c.at[k - 2], 1e-5f) << k;
        }
    }
    // one label only: nothing is defined
    const std::vector<float> one = program({box(-50, -50, 2, 50, 50, 6)});
    const std::vector<float> t = tn::sdf_thickness(one, labels.data(), n, n, n, 1.0, 2);
    EXPECT_TRUE(std::all_of(t.begin(), t.end(), [](float v) { return v == 1e30f; }));
}

TEST(SdfFeaturePoints, LabelChangesAlongFeatures)
{
    // labels around the line x = y = 5: three sectors of 120 degrees
    const std::vector<float> three = program({nothing(), sector(5, 5, 30, 150), sector(5, 5, 150, 270),
                                              sector(5, 5, 270, 390)});
    // two labels: x < 5 and x > 5
    const std::vector<float> two = program({nothing(), half(5, 0, 0, 1, 0, 0), half(5, 0, 0, -1, 0, 0)});
    // x < 5; x > 5 below y = 5; x > 5 above y = 5
    const std::vector<float> step = program({nothing(), half(5, 0, 0, 1, 0, 0),
                                             cmin(half(5, 0, 0, -1, 0, 0), half(0, 5, 0, 0, 1, 0)),
                                             cmin(half(5, 0, 0, -1, 0, 0), half(0, 5, 0, 0, -1, 0))});
    const float r = 0.2f;
    const std::vector<float> point = {1, 5, 5, 5};
    EXPECT_EQ(tn::sdf_feature_points(three, point, r), (std::vector<float>{5, 5, 5}));
    EXPECT_TRUE(tn::sdf_feature_points(two, point, r).empty());
    const std::vector<float> circle = {3, 5, 5, 5, 1, 0, 0, 2};
    EXPECT_TRUE(tn::sdf_feature_points(two, circle, r).empty());

    // a segment along y across the change from {1, 2} to {1, 3} at y = 5
    const std::vector<float> seg = {2, 5, 0, 5, 5, 10, 5};
    const std::vector<float> pts = tn::sdf_feature_points(step, seg, r);
    ASSERT_FALSE(pts.empty());
    ASSERT_EQ(pts.size() % 3, 0u);
    for (size_t q = 0; q < pts.size(); q += 3) {
        EXPECT_FLOAT_EQ(pts[q], 5);
        EXPECT_LE(std::fabs(pts[q + 1] - 5), r + 10.0f / 128 + 1e-5f);
        EXPECT_FLOAT_EQ(pts[q + 2], 5);
    }
    // the same as a polyline of three points, and a polyline of one point
    const std::vector<float> poly = {4, 3, 5, 0, 5, 5, 5, 5, 5, 10, 5, 4, 1, 5, 5, 5};
    EXPECT_FALSE(tn::sdf_feature_points(step, poly, r).empty());
    EXPECT_TRUE(tn::sdf_feature_points(step, {4, 1, 5, 5, 5}, r).empty());
}

TEST(SdfAcutePoints, WedgeAngles)
{
    // a segment along z on the edge of a wedge of label 1, the rest of the
    // ring two more labels; ring points every 5 degrees fall inside sectors
    const std::vector<float> seg = {2, 5, 5, 0, 5, 5, 10};
    struct Case {
        const char* what;
        float a, b, c;       // sector bounds: label 1 [a, b], 2 [b, c], 3 [c, a + 360]
        float angle;         // the limit asked for
        size_t samples;      // output
        float wedge;         // reported angle
    };
    const Case cases[] = {
        {"60 degrees", 2.5f, 62.5f, 212.5f, 75, 10, 60},
        {"right angle, limit 75", 2.5f, 92.5f, 227.5f, 75, 0, 0},
        {"right angle, limit 100", 2.5f, 92.5f, 227.5f, 100, 10, 90},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<float> prog = program({nothing(), sector(5, 5, c.a, c.b), sector(5, 5, c.b, c.c),
                                                 sector(5, 5, c.c, c.a + 360)});
        const std::vector<float> out = tn::sdf_acute_points(prog, seg, 1.0f, 1.0f, c.angle);
        ASSERT_EQ(out.size(), 4 * c.samples);
        for (size_t s = 0; s < c.samples; ++s) {
            EXPECT_FLOAT_EQ(out[4 * s], 5);
            EXPECT_FLOAT_EQ(out[4 * s + 1], 5);
            EXPECT_FLOAT_EQ(out[4 * s + 2], 0.5f + float(s));  // (j + 0.5) / 10 of the way
            EXPECT_EQ(out[4 * s + 3], c.wedge);
        }
    }
    // one label around the curve: 360, never below the limit; points are skipped
    const std::vector<float> one = program({nothing(), box(0, 0, -1, 10, 10, 11)});
    EXPECT_TRUE(tn::sdf_acute_points(one, seg, 1.0f, 1.0f, 359).empty());
    EXPECT_EQ(tn::sdf_acute_points(one, seg, 1.0f, 1.0f, 361).size(), 40u);
    EXPECT_TRUE(tn::sdf_acute_points(one, {1, 5, 5, 5}, 1.0f, 1.0f, 361).empty());
}

// ---- thickness against scipy -----------------------------------------------

TEST(SdfThicknessPeer, ScipyDistanceTransform)
{
    if (kor_test::run_command({"/usr/bin/python3", "-c", "import scipy.ndimage"}).exit_code != 0)
        KOR_SKIP_MISSING("scipy not installed");
    const int n = 40, r = 3;
    const double v = 0.5;
    struct Case {
        const char* what;
        Code code;
        // analytic inside test at world point p
        bool (*inside)(double, double, double);
    };
    const Case cases[] = {
        {"sphere r 7", sphere(10, 10, 10, 7),
         [](double x, double y, double z) { return std::hypot(x - 10, y - 10, z - 10) < 7; }},
        {"slab 3 mm", box(-50, -50, 8.2f, 50, 50, 11.2f), [](double, double, double z) { return z > 8.2 && z < 11.2; }},
        {"cylinder r 4", cylinder(10, 10, 2, 10, 10, 18, 4),
         [](double x, double y, double z) { return std::hypot(x - 10, y - 10) < 4 && z > 2 && z < 18; }},
    };
    kor_test::ScratchDir dir;
    size_t compared = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<float> prog = program({nothing(), c.code});
        std::vector<unsigned short> labels(size_t(n) * n * n, 0);
        std::string mask(labels.size(), '\0');
        for (int k = 0; k < n; ++k)
            for (int j = 0; j < n; ++j)
                for (int i = 0; i < n; ++i)
                    if (c.inside(i * v, j * v, k * v)) {
                        labels[vox(i, j, k, n)] = 1;
                        mask[vox(i, j, k, n)] = 1;
                    }
        kor_test::write_file(dir / "mask.u8", mask);
        // the first outside voxel centre lies on average half a voxel beyond
        // the surface, so the distance to the surface is edt - 0.5 voxels
        const std::string script =
            "import numpy as np, scipy.ndimage as nd, sys\n"
            "n = " + std::to_string(n) + "\n"
            "m = np.fromfile(sys.argv[1], np.uint8).reshape(n, n, n)\n"
            "d = nd.distance_transform_edt(m)\n"
            "t = nd.maximum_filter(np.where(m > 0, 2 * (d - 0.5), -1e30), size=" + std::to_string(2 * r + 1) +
            ", mode='constant', cval=-1e30)\n"
            "t.astype(np.float32).tofile(sys.argv[2])\n";
        const auto run = kor_test::run_python(script, {(dir / "mask.u8").string(), (dir / "ref.f32").string()});
        ASSERT_EQ(run.exit_code, 0) << run.err;
        const std::string ref_bytes = kor_test::read_file(dir / "ref.f32");
        ASSERT_EQ(ref_bytes.size(), labels.size() * 4);
        std::vector<float> ref(labels.size());
        std::memcpy(ref.data(), ref_bytes.data(), ref_bytes.size());
        const std::vector<float> ours = tn::sdf_thickness(prog, labels.data(), n, n, n, v, r);
        size_t here = 0;
        for (size_t u = 0; u < labels.size(); ++u) {
            if (labels[u] == 0) {
                EXPECT_EQ(ours[u], 1e30f);
                continue;
            }
            ASSERT_LT(ours[u], 1e29f) << u;
            EXPECT_NEAR(ours[u], ref[u], 1.0f) << u;
            ++here;
        }
        EXPECT_GT(here, 500u);
        compared += here;
    }
    EXPECT_GT(compared, 3000u);
}

// ---- the sizing grid on shape input ----------------------------------------

// The label volume of a shapes document as the volume road makes it.
tn::LabelVolume shape_volume(const std::string& doc, double voxel)
{
    tn::ShapeScene s = tn::load_shapes(doc, true, "");
    tn::Tpm tpm = tn::rasterize_scene(s, voxel);
    tn::TpmOptions o;
    o.exterior = {0};
    o.fill_holes = false;
    o.fields = true;
    tn::LabelVolume vol;
    tn::apply_tpm(tpm, o, vol, nullptr);
    vol.sdf_program = s.program;
    vol.features = s.features;
    return vol;
}

TEST(ShapeGrid, SphereInterfaceSizeFromItsRadius)
{
    // radius 0.6, voxel 0.1, h 0.3, K 3: r / K = 0.2 above hcurv = 0.1
    const tn::LabelVolume vol = shape_volume("{\"Shapes\":[{\"Sphere\":{\"O\":[0,0,0],\"R\":0.6}}]}", 0.1);
    tn::GridParams p;
    p.size = 0.3f;
    p.grad = 1000;  // no limiting
    tn::Grid g;
    tn::build_grid_cpu(vol, p, g);
    const int nx = vol.nx, ny = vol.ny, nz = vol.nz;
    size_t checked = 0;
    for (int k = 1; k + 1 < nz; ++k)
        for (int j = 1; j + 1 < ny; ++j)
            for (int i = 1; i + 1 < nx; ++i) {
                const size_t u = size_t(i) + size_t(nx) * (size_t(j) + size_t(ny) * size_t(k));
                if (vol.labels[u] != 1) continue;
                const size_t nb[6] = {u - 1, u + 1, u - size_t(nx), u + size_t(nx), u - size_t(nx) * ny,
                                      u + size_t(nx) * ny};
                if (std::none_of(nb, nb + 6, [&](size_t w) { return vol.labels[w] == 0; })) continue;
                EXPECT_NEAR(g.hvox[u], std::min(0.3f, std::max(0.6f / 3, 0.1f)), 1e-5f) << i << " " << j << " " << k;
                ++checked;
            }
    EXPECT_GT(checked, 300u);
    EXPECT_EQ(g.n_acute, 0u);

    // a broken feature list: shifted to grid mm up to its last whole record
    tn::LabelVolume broken = vol;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    for (const std::vector<float>& f : {std::vector<float>{1, 0, 0, 0, 4, 1e30f, 0, 0, 0},
                                        std::vector<float>{4, nan, 1, 0, 0, 0}, std::vector<float>{4, -2, 1, 5, 5, 5}}) {
        broken.features = f;
        tn::Grid gb;
        tn::build_grid_cpu(broken, p, gb);
        ASSERT_EQ(gb.features.size(), f.size());
        const size_t point = f[0] == 1 ? 1 : 3;  // the point record's coordinates
        for (int k = 0; k < 3; ++k)
                EXPECT_FLOAT_EQ(gb.features[point + size_t(k)], f[point + size_t(k)] - vol.sdf_program[2 + size_t(k)]);
    }
}

TEST(ShapeGrid, FinerAroundFeaturePointsAndSharpWedges)
{
    // a sphere through a box edge: label changes along the edges
    const std::string edge = "{\"Shapes\":[{\"Box\":{\"O\":[0,0,0],\"Size\":[2,2,2],\"Tag\":1}},"
                             "{\"Sphere\":{\"O\":[2,1,2],\"R\":0.6,\"Tag\":2}}]}";
    const tn::LabelVolume vol = shape_volume(edge, 0.05);
    tn::Grid g;
    tn::GridParams p;
    tn::build_grid_cpu(vol, p, g);
    const float hb = g.hbase;
    const std::vector<float> pts = tn::sdf_feature_points(vol.sdf_program, g.features, 0.2f * hb);
    ASSERT_GE(pts.size(), 3u);
    size_t checked = 0;
    for (size_t q = 0; q + 2 < pts.size(); q += 3)
        for (int k = 0; k < vol.nz; ++k)
            for (int j = 0; j < vol.ny; ++j)
                for (int i = 0; i < vol.nx; ++i) {
                    const float dx = float(i) * g.dims.vx - pts[q], dy = float(j) * g.dims.vy - pts[q + 1],
                                dz = float(k) * g.dims.vz - pts[q + 2];
                    if (dx * dx + dy * dy + dz * dz > hb * hb) continue;
                    EXPECT_LE(g.hvox[size_t(i) + size_t(vol.nx) * (size_t(j) + size_t(vol.ny) * size_t(k))],
                              std::max(g.hmin, 0.5f * hb) + 1e-6f);
                    ++checked;
                }
    EXPECT_GT(checked, 50u);

    // a flat cone on a box: its rim meets the box's top face at about 27 degrees
    const std::string cone = "{\"Clip\":false,\"Shapes\":[{\"Box\":{\"O\":[0,0,0],\"Size\":[6,6,3],\"Tag\":1}},"
                             "{\"ShapeCone\":{\"O\":[3,3,3],\"P\":[3,3,4],\"R\":2,\"Tag\":2}}]}";
    tn::Grid gc;
    tn::build_grid_cpu(shape_volume(cone, 0.1), p, gc);
    EXPECT_GT(gc.n_acute, 0u);
    tn::Grid gb;  // right angles only
    tn::build_grid_cpu(shape_volume("{\"Shapes\":[{\"Box\":{\"O\":[0,0,0],\"Size\":[6,6,3],\"Tag\":1}}]}", 0.1), p, gb);
    EXPECT_EQ(gb.n_acute, 0u);
}

}  // namespace
