// The surface rasterizer on small surfaces built in code: the raster and
// its refusals, the shell distance field against the exact distance to a
// box, buried and partly buried faces, cavities and unions of shells, every
// overlap rule read on the channels, and the cell flood of surfaces that do
// not close into shells.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>

#include "pool/log.h"
#include "pool/parallel_for.h"
#include "surface/detail/raster.h"
#include "surface/detail/regions.h"
#include "surface/kor_remesh.h"
#include "surface_fixtures.h"

namespace {

using surface_fixtures::add_box;
using surface_fixtures::add_split_box;
using Vec = std::array<double, 3>;

struct Raster {
    tn::Tpm tpm;
    tn::RasterStats stats;
};

Raster rasterize(const tn::Mesh& m, double h, const std::string& overlap = "nest") {
    Raster r;
    tn::SurfLabelOptions options;
    options.overlap = overlap;
    r.tpm = tn::rasterize_surfaces(m, h, r.stats, options);
    return r;
}

// Probability of channel c at the voxel whose centre is p.
float prob(const tn::Tpm& tpm, int c, const Vec& p) {
    const double h = tpm.voxel_size[0];
    const size_t i = size_t(std::lround((p[0] - tpm.affine[3]) / h));
    const size_t j = size_t(std::lround((p[1] - tpm.affine[7]) / h));
    const size_t k = size_t(std::lround((p[2] - tpm.affine[11]) / h));
    const size_t nvox = size_t(tpm.nx) * size_t(tpm.ny) * size_t(tpm.nz);
    return tpm.prob[size_t(c) * nvox + i + size_t(tpm.nx) * (j + size_t(tpm.ny) * k)];
}

// The channel at 1 at p, every other channel there 0; -1 when none is.
int owner(const tn::Tpm& tpm, const Vec& p) {
    int found = -1;
    for (int c = 0; c < tpm.nchan; ++c) {
        const float v = prob(tpm, c, p);
        if (v == 1.0f) found = found < 0 ? c : -2;
        else if (v != 0.0f) return -1;
    }
    return found;
}

tn::Mesh box(const Vec& lo, const Vec& hi, int label = -1) {
    tn::Mesh m;
    add_box(m, lo, hi, false, label, 0);
    return m;
}

TEST(Rasterize, Refusals) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    tn::Mesh with_nan = box({0, 0, 0}, {1, 1, 1});
    with_nan.nodes[4] = nan;
    tn::Mesh with_inf = box({0, 0, 0}, {1, 1, 1});
    with_inf.nodes[0] = -std::numeric_limits<double>::infinity();
    struct Case {
        const char* what;
        tn::Mesh mesh;
        double h;
        std::string message;
    };
    const Case cases[] = {
        {"no triangles, bad voxel too", tn::Mesh{}, nan, "remesh: the input has no triangles"},
        {"voxel 0", box({0, 0, 0}, {1, 1, 1}), 0, "remesh: the raster voxel must be > 0"},
        {"voxel -1", box({0, 0, 0}, {1, 1, 1}), -1, "remesh: the raster voxel must be > 0"},
        {"voxel NaN", box({0, 0, 0}, {1, 1, 1}), nan, "remesh: the raster voxel must be > 0"},
        {"raster too large", box({0, 0, 0}, {1, 1, 1}), 1e-5,
         "remesh: the raster would be too large; use a larger --raster-voxel"},
        {"one long axis past the int range", box({0, 0, 0}, {1e12, 1e-9, 1e-9}), 1e-3,
         "remesh: the raster would be too large; use a larger --raster-voxel"},
        {"NaN node", with_nan, 0.1, "remesh: a node coordinate is not a finite number"},
        {"infinite node", with_inf, 0.1, "remesh: a node coordinate is not a finite number"},
        {"label 65535", box({0, 0, 0}, {1, 1, 1}, 65535), 0.1, "remesh: region label 65535 is above 65534"},
        {"label 2^31-1", box({0, 0, 0}, {1, 1, 1}, 2147483647), 0.1,
         "remesh: region label 2147483647 is above 65534"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        tn::RasterStats stats;
        try {
            tn::rasterize_surfaces(c.mesh, c.h, stats, {});
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(e.what(), c.message);
        }
    }
}

TEST(Rasterize, RasterAndChannels) {
    const Raster one = rasterize(box({0, 0, 0}, {1, 1, 1}, 1), 0.1);
    EXPECT_EQ(one.tpm.nx, 19);
    EXPECT_EQ(one.tpm.ny, 19);
    EXPECT_EQ(one.tpm.nz, 19);
    EXPECT_EQ(one.stats.nx, 19);
    EXPECT_EQ(one.stats.voxel, 0.1);
    EXPECT_EQ(one.stats.regions, 1);
    EXPECT_EQ(one.stats.faces, 12u);
    EXPECT_EQ(one.stats.exposed, 12u);
    EXPECT_FALSE(one.stats.cells_flooded);
    ASSERT_EQ(one.tpm.nchan, 2);
    EXPECT_EQ(one.tpm.names, (std::vector<std::string>{"background", ""}));
    EXPECT_EQ(one.tpm.prob.size(), 2u * 19 * 19 * 19);
    const std::array<double, 16> affine{0.1, 0, 0, -0.4, 0, 0.1, 0, -0.4, 0, 0, 0.1, -0.4, 0, 0, 0, 1};
    for (size_t a = 0; a < 16; ++a) EXPECT_NEAR(one.tpm.affine[a], affine[a], 1e-15) << a;
    EXPECT_EQ(one.tpm.voxel_size, (std::array<double, 3>{0.1, 0.1, 0.1}));
    // 0.75 voxel or more inside: all region; outside by as much: all background.
    EXPECT_EQ(owner(one.tpm, {0.5, 0.5, 0.5}), 1);
    EXPECT_EQ(owner(one.tpm, {0.1, 0.5, 0.5}), 1);
    EXPECT_EQ(owner(one.tpm, {-0.1, 0.5, 0.5}), 0);
    EXPECT_EQ(owner(one.tpm, {-0.4, -0.4, -0.4}), 0);
    // On the face: half and half.
    EXPECT_FLOAT_EQ(prob(one.tpm, 1, {0, 0.5, 0.5}), 0.5f);
    EXPECT_FLOAT_EQ(prob(one.tpm, 0, {0, 0.5, 0.5}), 0.5f);

    const Raster five = rasterize(box({0, 0, 0}, {1, 1, 1}, 5), 0.25);
    ASSERT_EQ(five.tpm.nchan, 6);
    const size_t nvox = size_t(five.tpm.nx) * size_t(five.tpm.ny) * size_t(five.tpm.nz);
    for (int c = 1; c <= 4; ++c)
        EXPECT_TRUE(std::all_of(five.tpm.prob.begin() + long(c * nvox), five.tpm.prob.begin() + long((c + 1) * nvox),
                                [](float p) { return p == 0; }))
            << c;
    EXPECT_EQ(owner(five.tpm, {0.5, 0.5, 0.5}), 5);

    // A flat surface: a tetrahedron pressed into the plane z = 0.
    tn::Mesh flat;
    flat.nodes = {0, 0, 0, 1, 0, 0, 0, 1, 0, 0.3, 0.3, 0};
    flat.tris = {0, 2, 1, 0, 1, 3, 1, 2, 3, 0, 3, 2};
    const Raster thin = rasterize(flat, 0.25);
    EXPECT_EQ(thin.tpm.nz, 9);
    EXPECT_EQ(thin.tpm.nx, 13);
    EXPECT_EQ(thin.stats.regions, 1);
}

// Exact signed distance to the box [lo, hi], positive inside.
double box_distance(const Vec& lo, const Vec& hi, const Vec& p) {
    double outside2 = 0, inside = 1e300;
    for (int a = 0; a < 3; ++a) {
        const double below = lo[size_t(a)] - p[size_t(a)], above = p[size_t(a)] - hi[size_t(a)];
        const double q = std::max(below, above);
        if (q > 0) outside2 += q * q;
        inside = std::min(inside, -q);
    }
    return outside2 > 0 ? -std::sqrt(outside2) : inside;
}

tn::Surf surf_of(const tn::Mesh& m) {
    tn::Surf s;
    for (size_t t = 0; t < m.tris.size(); t += 3) {
        std::array<double, 9> c;
        for (size_t k = 0; k < 3; ++k)
            for (size_t a = 0; a < 3; ++a) c[3 * k + a] = m.nodes[3 * size_t(m.tris[t + k]) + a];
        s.tris.push_back(c);
    }
    tn::build_buckets(s);
    return s;
}

// Voxel centres at -0.5 + i h up to half a unit past hi.
tn::RasterGrid grid_to(const Vec& hi, double h) {
    tn::RasterGrid g;
    g.h = h;
    g.nx = int32_t(std::ceil((hi[0] + 1) / h)) + 1;
    g.ny = int32_t(std::ceil((hi[1] + 1) / h)) + 1;
    g.nz = int32_t(std::ceil((hi[2] + 1) / h)) + 1;
    g.origin = {-0.5, -0.5, -0.5};
    return g;
}

Vec centre(const tn::RasterGrid& g, size_t v) {
    const size_t i = v % size_t(g.nx), j = v / size_t(g.nx) % size_t(g.ny), k = v / (size_t(g.nx) * size_t(g.ny));
    return {g.origin[0] + double(i) * g.h, g.origin[1] + double(j) * g.h, g.origin[2] + double(k) * g.h};
}

TEST(ShellField, BoxAgainstItsExactDistance) {
    // No voxel centre lies on a face.
    const Vec lo{0.013, -0.021, 0.007}, hi{1.013, 0.979, 0.907};
    tn::Mesh m = box(lo, hi);
    // A face that is a point and one that is a segment change nothing.
    m.nodes.insert(m.nodes.end(), {0.5, 0.2, 0.2, 0.6, 0.2, 0.2});
    m.tris.insert(m.tris.end(), {8, 8, 8, 8, 9, 8});
    const tn::RasterGrid g = grid_to(hi, 0.1);
    tn::RasterStats stats;
    std::vector<float> f;
    tn::shell_field(surf_of(m), g, stats, f);
    ASSERT_EQ(f.size(), g.voxels());
    EXPECT_EQ(stats.exposed, 12u);
    const double band = 3 * g.h;
    size_t in_band = 0, capped_in = 0;
    for (size_t v = 0; v < f.size(); ++v) {
        const double exact = std::clamp(box_distance(lo, hi, centre(g, v)), -band, band);
        ASSERT_NEAR(f[v], exact, 1e-6 * g.h) << v;
        in_band += std::fabs(exact) < band;
        capped_in += f[v] == float(band);
    }
    EXPECT_GT(in_band, 1000u);
    EXPECT_GT(capped_in, 10u);
}

TEST(ShellField, BuriedAndPartlyBuriedFaces) {
    const Vec lo{0.013, 0.011, 0.017}, hi{1.013, 1.011, 1.017};
    const tn::RasterGrid g = grid_to(hi, 0.1);
    const double band = 3 * g.h;

    // Every face present twice with opposite orientations: all buried.
    tn::Mesh twice = box(lo, hi);
    add_box(twice, lo, hi, true);
    tn::RasterStats stats;
    std::vector<float> f;
    tn::shell_field(surf_of(twice), g, stats, f);
    EXPECT_EQ(stats.exposed, 0u);
    EXPECT_TRUE(std::all_of(f.begin(), f.end(), [&](float x) { return x == -float(band); }));

    // Two overlapping boxes as one surface: the faces inside the other box
    // are buried, the faces crossing it are split, and the field follows
    // the union's boundary.
    const Vec lo2{0.513, 0.411, 0.317}, hi2{1.513, 1.411, 1.317};
    tn::Mesh pair = box(lo, hi);
    add_box(pair, lo2, hi2);
    const tn::RasterGrid g2 = grid_to(hi2, 0.1);
    tn::RasterStats pair_stats;
    tn::shell_field(surf_of(pair), g2, pair_stats, f);
    EXPECT_GT(pair_stats.exposed, 24u);
    size_t compared = 0;
    for (size_t v = 0; v < f.size(); ++v) {
        const Vec p = centre(g2, v);
        const double a = box_distance(lo, hi, p), b = box_distance(lo2, hi2, p);
        const bool inside = a > 0 || b > 0;
        ASSERT_EQ(f[v] > 0, inside) << v;
        if (inside) continue;
        // Outside the union its distance is the nearer box's; pieces
        // dropped near the seam may only lengthen it, by up to a voxel.
        const double exact = std::min(band, std::min(-a, -b));
        ASSERT_GE(-f[v], exact - 1e-6 * g.h) << v;
        ASSERT_LE(-f[v], exact + g.h) << v;
        ++compared;
    }
    EXPECT_GT(compared, 1000u);
}

TEST(ShellField, SameFieldOnEveryThreadCount) {
    // Thirty overlapping boxes as one surface (360 faces, more than one run
    // of faces a thread takes): faces buried, crossing and exposed.
    tn::Mesh m;
    for (int b = 0; b < 30; ++b) {
        const double x = 0.013 + 0.07 * b, y = 0.011 + 0.03 * (b % 4), z = 0.017 + 0.05 * (b % 3);
        add_box(m, {x, y, z}, {x + 0.31, y + 0.43, z + 0.37});
    }
    const tn::Surf surf = surf_of(m);
    const tn::RasterGrid g = grid_to({2.4, 0.6, 0.6}, 0.05);
    std::vector<float> one, many;
    tn::RasterStats one_stats, many_stats;
    tn::pool::set_default_threads(1);
    tn::shell_field(surf, g, one_stats, one);
    tn::pool::set_default_threads(6);
    tn::shell_field(surf, g, many_stats, many);
    tn::pool::set_default_threads(0);
    EXPECT_GT(one_stats.exposed, 200u);  // pieces from every run of faces
    EXPECT_EQ(many_stats.exposed, one_stats.exposed);
    ASSERT_EQ(many.size(), one.size());
    size_t inside = 0;
    for (size_t v = 0; v < one.size(); ++v) {
        ASSERT_EQ(std::memcmp(&many[v], &one[v], sizeof(float)), 0) << v;
        inside += one[v] > 0;
    }
    EXPECT_GT(inside, 1000u);
}

TEST(Rasterize, ShellsToRegions) {
    struct Case {
        const char* what;
        int inner_label;  // label of the inner box; -1: none, disjoint twin boxes of label 1 instead
        int regions;
        int centre_owner;  // at the inner box's centre
    };
    const Case cases[] = {
        {"nested region fills the cavity", 2, 2, 2},
        {"inner boundary labelled like its host: a hollow", 1, 1, 0},
        {"two disjoint shells of one label unite", -1, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        tn::Mesh m = box({0, 0, 0}, {4, 4, 4}, 1);
        if (c.inner_label >= 0) add_box(m, {1.5, 1.5, 1.5}, {2.5, 2.5, 2.5}, false, c.inner_label, 0);
        else add_box(m, {6, 0, 0}, {7, 1, 1}, false, 1, 0);
        const Raster r = rasterize(m, 0.25);
        EXPECT_EQ(r.stats.regions, c.regions);
        EXPECT_EQ(r.stats.shells, 2);
        if (c.inner_label >= 0) {
            EXPECT_EQ(owner(r.tpm, {2, 2, 2}), c.centre_owner);
            EXPECT_EQ(owner(r.tpm, {0.5, 0.5, 0.5}), 1);
        } else {
            EXPECT_EQ(owner(r.tpm, {2, 2, 2}), 1);
            EXPECT_EQ(owner(r.tpm, {6.5, 0.5, 0.5}), 1);
        }
    }
}

// Three overlapping boxes: 1 = [0,2]^3, 2 = [1,3] x [0,2] x [0,2],
// 3 = [0,3] x [1,3] x [0,2]; the probes lie two voxels from every face.
tn::Mesh three_boxes() {
    tn::Mesh m = box({0, 0, 0}, {2, 2, 2}, 1);
    add_box(m, {1, 0, 0}, {3, 2, 2}, false, 2, 0);
    add_box(m, {0, 1, 0}, {3, 3, 2}, false, 3, 0);
    return m;
}

TEST(Rasterize, OverlapRules) {
    const Vec only1{0.5, 0.5, 1}, in12{1.5, 0.5, 1}, in13{0.5, 1.5, 1}, in23{2.5, 1.5, 1}, in123{1.5, 1.5, 1};
    struct Case {
        std::string rule;
        int regions;
        int nchan;
        std::array<int, 5> owners;  // at only1, in12, in13, in23, in123
    };
    const Case cases[] = {
        {"max", 3, 4, {1, 2, 3, 3, 3}},
        {"min", 3, 4, {1, 1, 1, 2, 1}},
        {"order:3,1", 3, 4, {1, 1, 3, 3, 3}},
        {"order: +3xyz,1", 3, 4, {1, 1, 3, 3, 3}},
        {"order:2", 3, 4, {1, 2, 1, 2, 2}},
        // Volumes 8, 8 and 12 voxels-worth: 1 before 2 by label, 3 last.
        {"nest", 3, 4, {1, 1, 1, 2, 1}},
        {"order:", 3, 4, {1, 1, 1, 2, 1}},
        {"anything", 3, 4, {1, 1, 1, 2, 1}},
        {"union", 1, 2, {1, 1, 1, 1, 1}},
        // Masks {1,2} = 3, {1,3} = 5, {2,3} = 6, {1,2,3} = 7 in that order.
        {"cells", 7, 8, {1, 4, 5, 6, 7}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rule);
        const Raster r = rasterize(three_boxes(), 0.25, c.rule);
        EXPECT_EQ(r.stats.regions, c.regions);
        EXPECT_EQ(r.tpm.nchan, c.nchan);
        const Vec probes[5] = {only1, in12, in13, in23, in123};
        for (size_t p = 0; p < 5; ++p) EXPECT_EQ(owner(r.tpm, probes[p]), c.owners[p]) << p;
    }
    // "split" leaves every claim standing.
    const Raster split = rasterize(three_boxes(), 0.25, "split");
    EXPECT_EQ(split.stats.regions, 3);
    for (int c = 1; c <= 3; ++c) EXPECT_EQ(prob(split.tpm, c, in123), 1.0f) << c;
    EXPECT_EQ(prob(split.tpm, 0, in123), 0.0f);

    // Union: 2 and 3 overlap, 5 stands apart.
    tn::Mesh apart = box({0, 0, 0}, {2, 2, 2}, 2);
    add_box(apart, {1, 0, 0}, {3, 2, 2}, false, 3, 0);
    add_box(apart, {5, 0, 0}, {6, 1, 1}, false, 5, 0);
    const Raster u = rasterize(apart, 0.25, "union");
    EXPECT_EQ(u.stats.regions, 2);
    EXPECT_EQ(u.tpm.nchan, 6);
    EXPECT_EQ(owner(u.tpm, {2.5, 1, 1}), 2);
    EXPECT_EQ(owner(u.tpm, {5.5, 0.5, 0.5}), 5);

    // "nest": a small region inside a large one keeps all of it.
    tn::Mesh nested = box({0, 0, 0}, {3, 3, 3}, 1);
    add_box(nested, {2, 1, 1}, {4, 2, 2}, false, 2, 0);
    const Raster n = rasterize(nested, 0.25);
    EXPECT_EQ(owner(n.tpm, {2.5, 1.5, 1.5}), 2);
    EXPECT_EQ(owner(n.tpm, {1, 1.5, 1.5}), 1);
}

std::string g_log;
void capture(const char* text) { g_log += text; }

TEST(Rasterize, CellsPastSixtyFourRegionsOrderLikeNest) {
    // 65 regions in a row, each overlapping the next.
    tn::Mesh m;
    for (int i = 0; i < 65; ++i) add_box(m, {1.5 * i, 0, 0}, {1.5 * i + 2, 1, 1}, false, i + 1, 0);
    g_log.clear();
    tn::set_log_writer(capture);
    const Raster cells = rasterize(m, 0.5, "cells");
    tn::set_log_writer(nullptr);
    EXPECT_EQ(g_log,
              "korvane: warning: --overlap cells handles at most 64 regions; 65 regions are ordered as with nest\n");
    const Raster nest = rasterize(m, 0.5, "nest");
    EXPECT_EQ(cells.stats.regions, 65);
    EXPECT_EQ(cells.tpm.prob, nest.tpm.prob);
}

void expect_hard(const tn::Tpm& tpm) {
    const size_t nvox = size_t(tpm.nx) * size_t(tpm.ny) * size_t(tpm.nz);
    for (size_t v = 0; v < nvox; ++v) {
        int ones = 0;
        for (int c = 0; c < tpm.nchan; ++c) {
            const float p = tpm.prob[size_t(c) * nvox + v];
            ASSERT_TRUE(p == 0.0f || p == 1.0f) << v;
            ones += p == 1.0f;
        }
        ASSERT_EQ(ones, 1) << v;
    }
}

TEST(FloodCells, SplitBox) {
    // Unlabelled: two enclosed cells of equal depth and volume, the one
    // holding the lower voxel index first.
    tn::Mesh plain;
    add_split_box(plain, 8);
    const Raster r = rasterize(plain, 1);
    EXPECT_TRUE(r.stats.cells_flooded);
    EXPECT_EQ(r.stats.regions, 2);
    ASSERT_EQ(r.tpm.nchan, 3);
    EXPECT_EQ(r.tpm.names, (std::vector<std::string>{"background", "", ""}));
    expect_hard(r.tpm);
    EXPECT_EQ(owner(r.tpm, {4, 4, 4}), 1);
    EXPECT_EQ(owner(r.tpm, {12, 4, 4}), 2);
    EXPECT_EQ(owner(r.tpm, {-3, 4, 4}), 0);
    // Walls take the larger neighbouring label: the disc goes to 2, the
    // outer faces to their cell.
    EXPECT_EQ(owner(r.tpm, {8, 4, 4}), 2);
    EXPECT_EQ(owner(r.tpm, {0, 4, 4}), 1);

    // Labelled faces: their label is the hint of the cells behind them.
    tn::Mesh labelled;
    add_split_box(labelled, 8, 3);
    const Raster l = rasterize(labelled, 1);
    EXPECT_TRUE(l.stats.cells_flooded);
    EXPECT_EQ(l.stats.regions, 1);
    ASSERT_EQ(l.tpm.nchan, 4);
    expect_hard(l.tpm);
    EXPECT_EQ(owner(l.tpm, {4, 4, 4}), 3);
    EXPECT_EQ(owner(l.tpm, {12, 4, 4}), 3);
}

TEST(FloodCells, ThickWallsAndThinSlab) {
    // The disc faces the left half, so the cell right of it winds twice
    // (label 3: after the two cells of winding 1, the larger first).
    tn::Mesh m;
    add_split_box(m, 20, -1, true);
    // Squares every half voxel across the right half, x = 24 .. 34: a wall
    // eleven voxels thick.
    for (int s = 0; s <= 20; ++s) {
        const double x = 24 + 0.5 * s;
        const int32_t b = int32_t(m.nodes.size() / 3);
        m.nodes.insert(m.nodes.end(), {x, 0, 0, x, 20, 0, x, 20, 20, x, 0, 20});
        m.tris.insert(m.tris.end(), {b, b + 1, b + 2, b, b + 2, b + 3});
    }
    // A closed slab a fifth of a voxel thick beside the box: no free voxel.
    add_box(m, {2, 24, 2}, {8, 24.2, 8});
    const Raster r = rasterize(m, 1);
    EXPECT_TRUE(r.stats.cells_flooded);
    expect_hard(r.tpm);
    EXPECT_EQ(owner(r.tpm, {10, 10, 10}), 1);
    const int right = owner(r.tpm, {22, 10, 10});
    EXPECT_EQ(right, 3);
    EXPECT_EQ(owner(r.tpm, {37, 10, 10}), 2);
    EXPECT_EQ(owner(r.tpm, {31, 10, 10}), 2);
    // Four growth passes reach x = 27 from the cell at 23 and x = 31 from
    // the one at 35; the middle stays background.
    EXPECT_EQ(owner(r.tpm, {27, 10, 10}), right);
    for (double x : {28.0, 29.0, 30.0}) EXPECT_EQ(owner(r.tpm, {x, 10, 10}), 0) << x;
    // The slab's voxels grow from the outside.
    EXPECT_EQ(owner(r.tpm, {5, 24, 5}), 0);
}

}  // namespace
