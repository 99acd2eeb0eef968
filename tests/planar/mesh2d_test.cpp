// The planar mesher end to end: its checks, the invariants of every output
// on synthetic and real slices, and determinism.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <set>
#include <stdexcept>

#include "planar/kor_2d.h"
#include "planar/mesh2d_inputs.h"
#include "planar/planar_oracle.h"
#include "volume/kor_volume.h"

namespace {

using planar_inputs::driver_defaults;

// A disc of label 1 split by label 2 below a chord, with a core of label 3.
tn::Image2D disc_image(int n, uint16_t l1 = 1, uint16_t l2 = 2, uint16_t l3 = 3) {
    // Pixel size stays at the default of tn::Image2D, and each pixel starts as exterior (0), so
    // only pixels inside the disc need a label.
    tn::Image2D im;
    im.nx = im.ny = n;
    im.labels.assign(size_t(n) * size_t(n), 0);
    for (int j = 0; j < n; ++j)
        for (int i = 0; i < n; ++i) {
            // Distances run from the centre of the pixel grid. For n = 64 that is 31.5, the disc
            // reaches r < 25.6, rows from 37 on (j > 36.48) take l2, and the core is r < 12.16.
            const double r = std::hypot(i - (n - 1) / 2.0, j - (n - 1) / 2.0);
            uint16_t l = 0;
            if (r < 0.4 * n) l = j > 0.57 * n ? l2 : l1;
            // Tested last so that the core overrides both sides of the chord; placed before the
            // disc test, it would be overwritten.
            if (r < 0.19 * n) l = l3;
            im.labels[size_t(j * n + i)] = l;
        }
    return im;
}

// What every output must satisfy; returns the number of triangles. Labels
// with less pixel area than `too_small` are left out of the area test (a
// region below about two elements can be lost).
size_t expect_invariants(const tn::Image2D& im, const tn::Mesh2D& mesh, const tn::Mesh2DStats& stats,
                         double too_small = 0) {
    // One label per triangle, so this is the triangle count that the corner array has to match at
    // three indices each.
    const size_t count = mesh.labels.size();
    EXPECT_EQ(mesh.tris.size(), 3 * count);
    for (size_t t = 0; t < count; ++t) {
        // Label 0 is the exterior: no triangle of the output may carry it.
        EXPECT_NE(mesh.labels[t], 0);
        EXPECT_EQ(planar_oracle::orient(mesh.xy, mesh.tris[3 * t], mesh.tris[3 * t + 1], mesh.tris[3 * t + 2]), 1)
            << "triangle " << t;
    }
    // Edge -> labels of its triangles.
    std::map<std::pair<int, int>, std::vector<int>> sides;
    // The key puts the smaller index first, so the two triangles that run along an edge in
    // opposite directions land in one entry.
    for (size_t t = 0; t < count; ++t)
        for (int k = 0; k < 3; ++k) {
            // The remainder applies to k + 1 alone: for k = 2 the second end is corner 0 of the
            // same triangle.
            const int a = mesh.tris[3 * t + size_t(k)], b = mesh.tris[3 * t + size_t(k + 1) % 3];
            sides[{std::min(a, b), std::max(a, b)}].push_back(mesh.labels[t]);
        }
    std::set<std::pair<int, int>> listed;
    // Four numbers per listed edge: its two ends, then the labels on its two sides.
    for (size_t e = 0; e < mesh.edges.size(); e += 4) {
        const int a = mesh.edges[e], b = mesh.edges[e + 1], L = mesh.edges[e + 2], Ln = mesh.edges[e + 3];
        // The larger label comes first and the two differ, so the exterior 0 can stand only in Ln.
        EXPECT_GT(L, Ln);
        const std::pair<int, int> key{std::min(a, b), std::max(a, b)};
        EXPECT_TRUE(listed.insert(key).second) << "edge listed twice";
        // An edge against the exterior borders a single triangle, because the exterior is not
        // meshed; an edge between two regions borders one triangle of each.
        std::vector<int> expected = Ln == 0 ? std::vector<int>{L} : std::vector<int>{L, Ln};
        std::vector<int> got = sides[key];
        // Both lists are sorted because the labels in `sides` follow the order of the triangles,
        // not the L, Ln order.
        std::sort(expected.begin(), expected.end());
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, expected) << "edge " << a << "-" << b;
    }
    // Every edge between different labels, or on the rim, is listed.
    for (const auto& [key, labels] : sides)
        if (labels.size() == 1 || labels[0] != labels[1]) EXPECT_TRUE(listed.count(key));
    // Areas within half a pixel times the boundary length of the pixel area.
    const double pixel = std::min(im.sx, im.sy);
    // Per label, the length of the pixel faces that separate it from another label; it sets how
    // far the meshed area may drift.
    std::map<int, double> boundary;
    // Pixels outside the image count as exterior, so a region touching the border has that stretch
    // in its boundary too.
    const auto label = [&](int i, int j) { return (i < 0 || j < 0 || i >= im.nx || j >= im.ny) ? 0 : im.labels[size_t(j * im.nx + i)]; };
    // Starting at -1 takes in the faces between the first row or column and the outside. Each
    // pixel looks only at its right and next-row neighbours, so no face is counted twice.
    for (int j = -1; j < im.ny; ++j)
        for (int i = -1; i < im.nx; ++i) {
            // A face between horizontal neighbours is sy long, one between vertical neighbours sx;
            // both labels get the length.
            if (label(i, j) != label(i + 1, j)) boundary[label(i, j)] += im.sy, boundary[label(i + 1, j)] += im.sy;
            if (label(i, j) != label(i, j + 1)) boundary[label(i, j)] += im.sx, boundary[label(i, j + 1)] += im.sx;
        }
    // With unit pixels, a 10 x 10 block has a boundary of 40, so its meshed area may differ from
    // 100 by up to 20.
    for (const auto& [l, length] : boundary)
        if (l != 0 && stats.label_pixel_area[size_t(l)] >= too_small)
            EXPECT_NEAR(stats.label_area[size_t(l)], stats.label_pixel_area[size_t(l)], 0.5 * pixel * length) << "label " << l;
    return count;
}

TEST(Mesh2d, SyntheticSlicesMeetTheInvariants) {
    struct Case {
        const char* name;
        tn::Image2D im;
    };
    std::vector<Case> cases = {{"disc with three labels", disc_image(64)}};
    {
        // The thresholds are given in descending order on purpose. Sorted to 20, 60 they turn the
        // values 0, 30 and 100 into labels 0, 1 and 2.
        tn::Image2D gray;
        gray.nx = gray.ny = 40;
        for (int j = 0; j < 40; ++j)
            for (int i = 0; i < 40; ++i) gray.gray.push_back(float(std::hypot(i - 20, j - 20) < 12 ? 100 : (i < 20 ? 30 : 0)));
        gray.thresholds = {60, 20};
        cases.push_back({"gray, two thresholds", gray});
    }
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        tn::Mesh2D mesh;
        tn::Mesh2DStats stats;
        // The gray case starts without labels; expect_invariants reads the ones that meshing
        // leaves in c.im, so the same image object has to go to both calls.
        tn::mesh2d(c.im, driver_defaults(), mesh, stats);
        EXPECT_GT(expect_invariants(c.im, mesh, stats), 50u);
        EXPECT_EQ(stats.bad_edges, 0u);
        EXPECT_EQ(stats.spanning, 0u);
        EXPECT_GT(stats.min_angle, 10);
        EXPECT_GT(stats.q_median, 0.8);
    }
}

// Labels 7 < 1000 < 65534 take planes 1, 2, 3: the mesh equals that of the
// labels 1, 2, 3 in the same order, with the labels mapped back.
TEST(Mesh2d, SparseLabelsMeshLikeDenseOnes) {
    // Planes follow label order, not position: the core has the smallest sparse label, 7, so its
    // dense partner is 1, while 1000 and 65534 pair with 2 and 3.
    tn::Image2D sparse = disc_image(48, 1000, 65534, 7), dense = disc_image(48, 2, 3, 1);
    tn::Mesh2D ms, md;
    tn::Mesh2DStats ss, sd;
    tn::mesh2d(sparse, driver_defaults(), ms, ss);
    tn::mesh2d(dense, driver_defaults(), md, sd);
    // Two empty meshes would also compare equal.
    ASSERT_GT(md.labels.size(), 0u);
    EXPECT_EQ(ms.xy, md.xy);
    EXPECT_EQ(ms.tris, md.tris);
    const std::map<int, int> back = {{1, 7}, {2, 1000}, {3, 65534}};
    for (size_t t = 0; t < md.labels.size(); ++t) ASSERT_EQ(ms.labels[t], back.at(md.labels[t]));
    // Areas are indexed by the label itself, not by plane, so the largest label 65534 needs 65535
    // entries.
    EXPECT_EQ(ss.label_area.size(), 65535u);
    EXPECT_EQ(ss.label_area[65534], sd.label_area[3]);
    expect_invariants(sparse, ms, ss);
}

TEST(Mesh2d, DiscJunctions) {
    // The chord lies about 5 pixels from the centre, less than the core's radius of 12.16, so it
    // cuts the core's circle as well as the rim.
    tn::Image2D im = disc_image(64);
    tn::Mesh2D mesh;
    tn::Mesh2DStats stats;
    tn::mesh2d(im, driver_defaults(), mesh, stats);
    // 1|2|3 twice where the chord meets the core, 0|1|2 twice on the rim.
    EXPECT_EQ(stats.junctions, 4u);
}

TEST(Mesh2d, SameInputSameOutput) {
    // Separate images, so nothing the first run leaves in its image can reach the second.
    tn::Image2D a = disc_image(40), b = disc_image(40);
    tn::Mesh2D ma, mb;
    tn::Mesh2DStats sa, sb;
    tn::mesh2d(a, driver_defaults(), ma, sa);
    tn::mesh2d(b, driver_defaults(), mb, sb);
    EXPECT_EQ(ma.xy, mb.xy);
    EXPECT_EQ(ma.tris, mb.tris);
    EXPECT_EQ(ma.labels, mb.labels);
    EXPECT_EQ(ma.edges, mb.edges);
}

// The four-lane neighbour search and springs change no byte of the mesh
// (a disc of more than 2,000 triangles).
TEST(Mesh2d, WideLanesSameOutput) {
    // Without wide lanes both runs would take the same path and the comparison would prove
    // nothing.
    if (!tn::planar_detail::wide_lanes()) GTEST_SKIP() << "the processor runs no AVX: one path only";
    const auto run = [] {
        tn::Image2D im = disc_image(150);
        tn::Mesh2D mesh;
        tn::Mesh2DStats stats;
        tn::mesh2d(im, driver_defaults(), mesh, stats);
        return mesh;
    };
    tn::Mesh2D narrow;
    {
        // Lives only in this block: its destructor turns the wide lanes back on before the second
        // run. Without the braces both meshes would be narrow.
        const planar_inputs::NarrowLanes one_at_a_time;
        narrow = run();
    }
    const tn::Mesh2D wide = run();
    EXPECT_GT(narrow.tris.size(), 3 * 2000u);
    EXPECT_EQ(narrow.xy, wide.xy);
    EXPECT_EQ(narrow.tris, wide.tris);
    EXPECT_EQ(narrow.labels, wide.labels);
    EXPECT_EQ(narrow.edges, wide.edges);
}

TEST(Mesh2d, NoIterationsNoRepairsNoSmoothing) {
    tn::Image2D im = disc_image(32);
    tn::Mesh2DOptions o = driver_defaults();
    // The seeded nodes alone must still give triangles. The invariants and quality limits are not
    // asked of this unrefined mesh.
    o.iters = o.repair = o.smooth = 0;
    tn::Mesh2D mesh;
    tn::Mesh2DStats stats;
    tn::mesh2d(im, o, mesh, stats);
    EXPECT_EQ(stats.iterations, 0);
    EXPECT_EQ(stats.repair_rounds, 0);
    EXPECT_EQ(stats.repairs, 0u);
    EXPECT_GT(stats.triangles, 0u);
}

TEST(Mesh2d, Checks) {
    const auto with = [](int nx, int ny, std::vector<uint16_t> labels) {
        tn::Image2D im;
        im.nx = nx;
        im.ny = ny;
        im.labels = std::move(labels);
        return im;
    };
    struct Case {
        const char* name;
        tn::Image2D im;
        const char* message;
    };
    std::vector<Case> cases = {
        {"1 x 5", with(1, 5, std::vector<uint16_t>(5, 1)), "korvane 2-D: the image must be at least 2 x 2"},
        {"label count", with(3, 3, std::vector<uint16_t>(8, 1)), "korvane 2-D: no label image"},
        {"all exterior", with(3, 3, std::vector<uint16_t>(9, 0)), "korvane 2-D: the image has no non-zero label (0 = exterior)"},
    };
    cases.push_back({"thresholds without gray", with(3, 3, std::vector<uint16_t>(9, 1)), "korvane 2-D: thresholds need a gray-scale image"});
    // The labels themselves are valid here, so the thresholds without gray values are the only
    // reason for refusal.
    cases.back().im.thresholds = {1};
    // NaN is listed because it compares false with everything, so a plain "<= 0" test would let it
    // pass.
    for (double bad : {0.0, -1.0, std::nan("")}) {
        cases.push_back({"pixel size", with(3, 3, std::vector<uint16_t>(9, 1)), "korvane 2-D: the pixel size must be a positive number"});
        cases.back().im.sy = bad;
    }
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        tn::Mesh2D mesh;
        // Stale contents from an earlier run: a refused call must still leave the mesh and the
        // statistics emptied.
        mesh.labels = {5};
        tn::Mesh2DStats stats;
        stats.nodes = 9;
        try {
            tn::mesh2d(c.im, driver_defaults(), mesh, stats);
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
        EXPECT_TRUE(mesh.labels.empty());
        EXPECT_EQ(stats.nodes, 0u);
    }
    tn::Image2D im = disc_image(16);
    tn::Mesh2DOptions o = driver_defaults();
    // A 16 x 16 image has 256 pixels, so this sizing array is one value short.
    o.sizing.assign(255, 1.0f);
    tn::Mesh2D mesh;
    tn::Mesh2DStats stats;
    EXPECT_THROW(tn::mesh2d(im, o, mesh, stats), std::runtime_error);
}

// Real slices written by the volume reader: aal z 90, and inia19 z 64
// (151 labels up to 1582: dense planes).
TEST(Mesh2d, RealSlices) {
    int compared = 0;
    for (const auto& [rel, z] : std::vector<std::pair<std::string, int>>{{"labels/aal.nii.gz", 90}, {"labels/inia19-NeuroMaps.nii.gz", 64}}) {
        SCOPED_TRACE(rel);
        const auto path = kor_test::shared_data(rel);
        KOR_REQUIRE_FILE(path);
        const tn::LabelVolume vol = tn::load_label_volume(path.string(), false);
        // volume_plane does not check z itself and would read past the labels.
        ASSERT_LT(z, vol.nz);
        tn::Image2D im = planar_inputs::volume_plane(vol, z);
        tn::Mesh2D mesh;
        tn::Mesh2DStats stats;
        tn::mesh2d(im, driver_defaults(), mesh, stats);
        // The 3 equals K in driver_defaults. With unit pixels h0 is 3, so labels covering less
        // than 18 pixels are excused from the area test.
        const double h0 = 3 * std::min(im.sx, im.sy);
        expect_invariants(im, mesh, stats, 2 * h0 * h0);
        // Quality on real slices is only printed; bad edges, spanning and angles have no limit
        // here, unlike on the synthetic slices.
        std::cout << "[ info ] " << rel << ": " << stats.triangles << " triangles, " << stats.bad_edges << " bad edges, "
                  << stats.spanning << " spanning, min angle " << stats.min_angle << ", q median " << stats.q_median << "\n";
        ++compared;
    }
    EXPECT_EQ(compared, 2);
}

}  // namespace
