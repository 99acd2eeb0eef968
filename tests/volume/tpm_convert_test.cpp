// Probability maps to labels on small hand-built maps: the channel maps,
// the scale, thresholds and pair rules, ties, hole filling and its queue
// order, the deep exterior, gap layers and the finish of the fields.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "tpm_test_util.h"
#include "volume/kor_tpm.h"
#include "volume/kor_volume.h"

using tpm_test::error_of;

namespace {

using Fill = std::function<float(int c, int x, int y, int z)>;

tn::Tpm make_map(int nx, int ny, int nz, int nchan, const Fill& f) {
    tn::Tpm t;
    t.nx = nx;
    t.ny = ny;
    t.nz = nz;
    t.nchan = nchan;
    for (int c = 0; c < nchan; ++c)
        for (int z = 0; z < nz; ++z)
            for (int y = 0; y < ny; ++y)
                for (int x = 0; x < nx; ++x) t.prob.push_back(f(c, x, y, z));
    t.names.assign(static_cast<size_t>(nchan), "");
    return t;
}

// A map whose channel c is 0.9 where lab(x, y, z) == c, else 0.1 / (nchan - 1).
tn::Tpm from_labels(int nx, int ny, int nz, int nchan, const std::function<int(int, int, int)>& lab) {
    return make_map(nx, ny, nz, nchan, [&](int c, int x, int y, int z) {
        return lab(x, y, z) == c ? 0.9f : 0.1f / static_cast<float>(nchan - 1);
    });
}

tn::TpmOptions with_map(std::vector<int32_t> map) {
    tn::TpmOptions o;
    o.map = std::move(map);
    return o;
}

struct Result {
    tn::LabelVolume v;
    unsigned long long filled = 0;
    std::vector<int> map;
};

Result convert(const tn::Tpm& t, const tn::TpmOptions& o) {
    Result r;
    r.map = tn::apply_tpm(t, o, r.v, &r.filled);
    return r;
}

size_t at(const tn::LabelVolume& v, int x, int y, int z) {
    return static_cast<size_t>(x + v.nx * (y + v.ny * z));
}

float field(const tn::LabelVolume& v, int l, size_t i) {
    return v.soft[static_cast<size_t>(l) * v.labels.size() + i];
}

}  // namespace

TEST(TpmConvert, RefusalsInTheOrderTheChecksRun) {
    const tn::Tpm four = make_map(2, 2, 2, 4, [](int, int, int, int) { return 0.25f; });
    tn::Tpm broken = four;
    broken.prob.pop_back();
    tn::Tpm none = four;
    none.nchan = 0;
    none.prob.clear();
    tn::TpmOptions spm6;
    spm6.spm6 = true;
    tn::TpmOptions ext;
    ext.exterior = {4};
    tn::TpmOptions thresh;
    thresh.thresh = 1.0f - 1e-8f;  // passes the parsers, stored as 1
    tn::TpmOptions pair = with_map({0, 1, 2, 3});
    pair.pairs = {{1, 7, 0.3f}};
    tn::TpmOptions gap;
    gap.gaps = {{1, 2, {9}, 0.5f}};
    const struct {
        const tn::Tpm& map;
        tn::TpmOptions o;
        std::string expect;
    } cases[] = {
        {broken, {}, "apply_tpm: empty or malformed TPM"},
        {none, {}, "apply_tpm: empty or malformed TPM"},
        {make_map(1, 1, 1, 6, [](int, int, int, int) { return 0.1f; }), spm6,
         "tpm spm6: needs the 18 dorvize classes, got 6"},
        {four, with_map({0, 1, 2}), "tpm map: 3 labels for 4 channels"},
        {four, ext, "tpm exterior: channel 4 out of range"},
        {four, with_map({0, 1, 2, 70000}), "tpm map: bad label 70000"},
        {four, with_map({0, -1, 2, 3}), "tpm map: bad label -1"},
        {four, thresh, "tpm thresh: label 1 threshold must be in (0, 1)"},
        {four, pair, "tpm pair: label 7 is not in the map (labels 0..3)"},
        {make_map(2, 2, 2, 6, [](int, int, int, int) { return 0.1f; }), gap,
         "tpm gap: label 9 is not in the map (labels 0..6)"},
    };
    // Beyond what the parsers give: negative rule labels, a huge sigma.
    tn::TpmOptions neg_pair = with_map({0, 1, 2, 3});
    neg_pair.pairs = {{1, -2, 0.3f}};
    tn::TpmOptions neg_gap = with_map({0, 1, 2, 3});
    neg_gap.gaps = {{1, 2, {-1}, 0.5f}};
    tn::TpmOptions sigma;
    sigma.sigma = 1e9f;
    const struct {
        const tn::Tpm& map;
        tn::TpmOptions o;
        std::string expect;
    } more[] = {
        {four, neg_pair, "tpm pair: label -2 is not in the map (labels 0..3)"},
        {four, neg_gap, "tpm gap: label -1 is not in the map (labels 0..3)"},
        {four, sigma, "tpm sigma: 1000000000.000000 voxels is beyond what can be smoothed (at most 100000)"},
    };
    for (const auto& c : more) {
        tn::LabelVolume v;
        EXPECT_EQ(error_of([&] { tn::apply_tpm(c.map, c.o, v, nullptr); }), c.expect);
    }
    for (const auto& c : cases) {
        tn::LabelVolume v;
        v.nx = 99;
        EXPECT_EQ(error_of([&] { tn::apply_tpm(c.map, c.o, v, nullptr); }), c.expect);
    }
    // Errors before the set-up leave the volume alone.
    tn::LabelVolume v;
    v.nx = 99;
    EXPECT_ANY_THROW(tn::apply_tpm(four, ext, v, nullptr));
    EXPECT_EQ(v.nx, 99);
}

TEST(TpmConvert, ChannelMapsFromTheOptionsAndTheNames) {
    // The 18 head and brain classes merged into the SPM6 labels: each voxel
    // x is dominated by channel x.
    const tn::Tpm eighteen = make_map(18, 1, 1, 18, [](int c, int x, int, int) { return c == x ? 0.8f : 0.01f; });
    tn::TpmOptions spm6;
    spm6.spm6 = true;
    spm6.fill_holes = false;
    const Result r = convert(eighteen, spm6);
    const std::vector<int> table = {0, 1, 2, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, 4, 5, 4, 5, 1};
    EXPECT_EQ(r.map, table);
    EXPECT_EQ(r.v.soft_volumes.size(), 6u);
    for (int x = 0; x < 18; ++x) EXPECT_EQ(r.v.labels[static_cast<size_t>(x)], table[static_cast<size_t>(x)]) << x;
    EXPECT_EQ(r.v.max_label, 5);

    tn::Tpm named = make_map(1, 1, 1, 3, [](int c, int, int, int) { return c == 0 ? 0.2f : 0.4f; });
    named.names = {"BackGround", "GM", "wm"};
    EXPECT_EQ(convert(named, {}).map, (std::vector<int>{0, 1, 2}));
    named.names = {"bg", "air"};  // a short list leaves the last channel unnamed
    EXPECT_EQ(convert(named, {}).map, (std::vector<int>{0, 0, 1}));
    tn::TpmOptions ext;
    ext.exterior = {2};
    EXPECT_EQ(convert(named, ext).map, (std::vector<int>{1, 2, 0}));

    // Unnamed channels are tissue; the exterior is 1 minus their sum, in [0, 1].
    tn::Tpm unnamed = make_map(2, 1, 1, 2, [](int c, int x, int, int) { return x == 0 ? 0.7f - 0.1f * c : 0.1f * (c + 1); });
    tn::TpmOptions fields;
    fields.fields = true;
    fields.fill_holes = false;
    const Result u = convert(unnamed, fields);
    EXPECT_EQ(u.map, (std::vector<int>{1, 2}));
    EXPECT_EQ(field(u.v, 0, 0), 0.0f);            // 1 - 1.3, clamped
    EXPECT_NEAR(field(u.v, 0, 1), 0.7f, 1e-6);
    EXPECT_EQ(u.v.labels, (std::vector<uint16_t>{1, 0}));
}

TEST(TpmConvert, ScaleOfTheValues) {
    const struct {
        float vmax, expect;
    } cases[] = {{1.2f, 1.2f}, {200.0f, 200.0f / 255.0f}, {1000.0f, 1.0f}};
    tn::TpmOptions o = with_map({1, 2});
    o.fields = true;
    o.fill_holes = false;
    for (const auto& c : cases) {
        const tn::Tpm t = make_map(2, 1, 1, 2, [&](int ch, int x, int, int) { return ch == 0 && x == 0 ? c.vmax : 0.0f; });
        EXPECT_FLOAT_EQ(field(convert(t, o).v, 1, 0), c.expect) << c.vmax;
    }
    // A value that is no number counts as 0.
    const tn::Tpm t = make_map(1, 1, 1, 2, [](int ch, int, int, int) { return ch == 0 ? std::nanf("") : 0.6f; });
    const Result r = convert(t, o);
    EXPECT_EQ(field(r.v, 1, 0), 0.0f);
    EXPECT_EQ(r.v.labels[0], 2);
}

TEST(TpmConvert, ThresholdsPairsAndTies) {
    tn::TpmOptions o = with_map({0, 1, 2});
    o.fill_holes = false;
    o.fields = true;
    // Voxel 0: exterior 0.6, label 1 0.4; voxel 1: label 1 0.45, label 2 0.55;
    // voxel 2: a tie between labels 1 and 2.
    const float p[3][3] = {{0.6f, 0.4f, 0.0f}, {0.0f, 0.45f, 0.55f}, {0.2f, 0.4f, 0.4f}};
    const tn::Tpm t = make_map(3, 1, 1, 3, [&](int c, int x, int, int) { return p[x][c]; });
    EXPECT_EQ(convert(t, o).v.labels, (std::vector<uint16_t>{0, 2, 1}));
    o.thresh = 0.3f;  // every tissue label gets 0.2, the exterior none: a tie at voxel 0
    EXPECT_EQ(convert(t, o).v.labels, (std::vector<uint16_t>{0, 2, 1}));
    o.thresh = 0.25f;
    Result r = convert(t, o);
    EXPECT_EQ(r.v.labels, (std::vector<uint16_t>{1, 2, 1}));
    EXPECT_FLOAT_EQ(field(r.v, 1, 0), 0.4f + 0.25f);  // the fields carry the shift
    EXPECT_FLOAT_EQ(field(r.v, 0, 0), 0.6f);
    o.label_thresh = {0, 0, 0.7f};  // label 2 shrinks (bias -0.2)
    EXPECT_EQ(convert(t, o).v.labels, (std::vector<uint16_t>{1, 1, 1}));

    // Pair 2:1:0.4 weights bias 0.1 by label 1's share of label 2's rivals.
    tn::TpmOptions pair = with_map({0, 1, 2});
    pair.fill_holes = false;
    pair.fields = true;
    pair.pairs = {{2, 1, 0.4f}};
    r = convert(t, pair);
    EXPECT_EQ(r.v.labels, (std::vector<uint16_t>{0, 2, 2}));
    EXPECT_FLOAT_EQ(field(r.v, 2, 0), 0.0f + 0.4f * 0.1f / 1.0f);
    EXPECT_FLOAT_EQ(field(r.v, 2, 2), 0.4f + 0.4f * 0.1f / 0.6f);
    // Where every rival of the pair's label is 0 the pair adds nothing.
    const tn::Tpm alone = make_map(1, 1, 1, 3, [](int c, int, int, int) { return c == 2 ? 0.5f : 0.0f; });
    EXPECT_EQ(field(convert(alone, pair).v, 2, 0), 0.5f);
}

TEST(TpmConvert, PocketsTakeTheNearestTissueFirstInQueueOrder) {
    tn::TpmOptions o = with_map({0, 1, 2});
    o.fields = true;
    // One exterior voxel inside a 3 x 3 x 3 block of label 1 whose voxel
    // below it (the first of its neighbours in index order) is label 2.
    const tn::Tpm one = from_labels(3, 3, 3, 3, [](int x, int y, int z) {
        if (x == 1 && y == 1 && z == 1) return 0;
        return x == 1 && y == 1 && z == 0 ? 2 : 1;
    });
    Result r = convert(one, o);
    EXPECT_EQ(r.filled, 1u);
    const size_t c = at(r.v, 1, 1, 1);
    EXPECT_EQ(r.v.labels[c], 2);
    EXPECT_EQ(field(r.v, 0, c), 0.0f);
    EXPECT_EQ(field(r.v, 1, c), 0.0f);
    EXPECT_EQ(field(r.v, 2, c), 1.0f);

    // Two pocket voxels along x: each takes the first tissue voxel next to it.
    const tn::Tpm two = from_labels(4, 3, 3, 3, [](int x, int y, int z) {
        if (y == 1 && z == 1 && (x == 1 || x == 2)) return 0;
        return x == 2 && y == 1 && z == 0 ? 2 : 1;
    });
    r = convert(two, o);
    EXPECT_EQ(r.filled, 2u);
    EXPECT_EQ(r.v.labels[at(r.v, 1, 1, 1)], 1);
    EXPECT_EQ(r.v.labels[at(r.v, 2, 1, 1)], 2);

    // A pocket three voxels deep: its middle is two steps from the tissue and
    // takes the label of the voxel that reached it first.
    const tn::Tpm deep = from_labels(5, 5, 5, 3, [](int x, int y, int z) {
        const bool inner = x >= 1 && x <= 3 && y >= 1 && y <= 3 && z >= 1 && z <= 3;
        if (inner) return 0;
        return z == 0 ? 2 : 1;  // the floor is label 2
    });
    r = convert(deep, o);
    EXPECT_EQ(r.filled, 27u);
    EXPECT_EQ(r.v.labels[at(r.v, 2, 2, 1)], 2);  // next to the floor
    EXPECT_EQ(r.v.labels[at(r.v, 2, 2, 3)], 1);  // next to the lid
    EXPECT_EQ(r.v.labels[at(r.v, 2, 2, 2)], 2);  // the floor's voxel is queued first
    EXPECT_EQ(r.v.labels[at(r.v, 1, 2, 2)], 1);  // the side wall is one step away
}

TEST(TpmConvert, OnlyFaceConnectionsReachTheOuterExterior) {
    tn::TpmOptions o = with_map({0, 1});
    // (1, 1, 1) meets the exterior voxel (0, 0, 1) on the box face across an edge only.
    auto edge = [](int x, int y, int z) {
        return (x == 1 && y == 1 && z == 1) || (x == 0 && y == 0 && z == 1) ? 0 : 1;
    };
    EXPECT_EQ(convert(from_labels(4, 4, 4, 2, edge), o).filled, 1u);
    auto face = [](int x, int y, int z) { return (y == 1 && z == 1 && x <= 1) ? 0 : 1; };
    const Result r = convert(from_labels(4, 4, 4, 2, face), o);
    EXPECT_EQ(r.filled, 0u);
    EXPECT_EQ(r.v.labels[at(r.v, 1, 1, 1)], 0);
    o.fill_holes = false;
    EXPECT_EQ(convert(from_labels(4, 4, 4, 2, edge), o).filled, 0u);
}

TEST(TpmConvert, ExteriorProbabilityThreeStepsInsideIsCleared) {
    // x = 0 is exterior; the tissue keeps exterior probability 0.1 up to two
    // steps from it, beyond that it is cleared and the tissue rescaled.
    const tn::Tpm t = make_map(6, 1, 1, 3, [](int c, int x, int, int) {
        if (x == 0) return c == 0 ? 0.9f : 0.05f;
        return c == 0 ? 0.1f : c == 1 ? 0.6f : 0.3f;
    });
    tn::TpmOptions o = with_map({0, 1, 2});
    o.fields = true;
    Result r = convert(t, o);
    EXPECT_EQ(r.filled, 0u);
    for (int x = 1; x <= 2; ++x) EXPECT_EQ(field(r.v, 0, static_cast<size_t>(x)), 0.1f) << x;
    for (int x = 3; x < 6; ++x) {
        EXPECT_EQ(field(r.v, 0, static_cast<size_t>(x)), 0.0f) << x;
        EXPECT_EQ(field(r.v, 1, static_cast<size_t>(x)), 0.6f / (0.6f + 0.3f)) << x;
    }
    // The soft volumes are taken after the clearing.
    EXPECT_NEAR(r.v.soft_volumes[0], 0.9 + 0.2, 1e-6);
    o.fill_holes = false;
    EXPECT_EQ(field(convert(t, o).v, 0, 5), 0.1f);
    // Without any exterior voxel the exterior field goes everywhere.
    const tn::Tpm all = make_map(2, 1, 1, 2, [](int c, int, int, int) { return c == 0 ? 0.2f : 0.8f; });
    tn::TpmOptions f = with_map({0, 1});
    f.fields = true;
    r = convert(all, f);
    EXPECT_EQ(field(r.v, 0, 0), 0.0f);
    EXPECT_EQ(field(r.v, 1, 1), 1.0f);
}

TEST(TpmConvert, GapLayersTakeFacesAndEdgesAtHalfAMillimetre) {
    // Label 2 in the middle of label 1, 1 mm voxels: a 0.5 mm gap of label 3
    // takes the 6 face and 12 edge neighbours, not the 8 corners.
    const tn::Tpm t = from_labels(5, 5, 5, 4, [](int x, int y, int z) { return x == 2 && y == 2 && z == 2 ? 2 : 1; });
    tn::TpmOptions o = with_map({0, 1, 2, 3});
    o.fields = true;
    o.gaps = {{1, 3, {2}, 0.5f}};
    testing::internal::CaptureStderr();
    Result r = convert(t, o);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[tpm] gap 1:3: 18 voxels of label 1 -> 3 (0.5 mm)\n");
    EXPECT_EQ(r.v.labels[at(r.v, 1, 2, 2)], 3);
    EXPECT_EQ(r.v.labels[at(r.v, 1, 1, 2)], 3);
    EXPECT_EQ(r.v.labels[at(r.v, 1, 1, 1)], 1);
    const size_t f = at(r.v, 2, 2, 1);
    EXPECT_EQ(field(r.v, 1, f), 0.0f);
    // No exterior voxel: the exterior field is cleared and the rest rescaled.
    EXPECT_FLOAT_EQ(field(r.v, 3, f), (0.9f + 0.1f / 3) / (0.9f + 0.2f / 3));
    EXPECT_EQ(r.v.max_label, 3);
    // Gaps run in order: the second sees the layer the first made.
    o.gaps.push_back({1, 0, {3}, 0.5f});
    testing::internal::CaptureStderr();
    r = convert(t, o);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[tpm] gap 1:0: "), std::string::npos);
    EXPECT_EQ(err.find("[tpm] gap 1:0: 0 voxels"), std::string::npos);
    // A gap with nothing near prints a count of 0; anisotropic voxels.
    tn::Tpm flat = t;
    flat.voxel_size = {1, 1, 3};
    o.gaps = {{1, 3, {2}, 0.5f}, {2, 3, {0}, 0.5f}};
    testing::internal::CaptureStderr();
    r = convert(flat, o);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[tpm] gap 1:3: 8 voxels of label 1 -> 3 (0.5 mm)\n[tpm] gap 2:3: 0 voxels of label 2 -> 3 (0.5 mm)\n");
}

TEST(TpmConvert, FieldsStayOnlyWhenAskedAndEmptyGridsWork) {
    const tn::Tpm t = from_labels(3, 3, 3, 2, [](int x, int, int) { return x == 1 ? 1 : 0; });
    tn::TpmOptions o = with_map({0, 1});
    Result r = convert(t, o);
    EXPECT_TRUE(r.v.soft.empty());
    EXPECT_EQ(r.v.soft_count, 0);
    ASSERT_EQ(r.v.soft_volumes.size(), 2u);
    EXPECT_NEAR(r.v.soft_volumes[1], 9 * 0.9 + 18 * 0.1, 1e-5);
    EXPECT_EQ(r.v.nx, 3);
    o.fields = true;
    r = convert(t, o);
    EXPECT_EQ(r.v.soft.size(), 2u * 27u);
    EXPECT_EQ(r.v.soft_count, 2);
    // A map with channels but no voxels.
    const tn::Tpm empty = make_map(0, 4, 4, 3, [](int, int, int, int) { return 0.0f; });
    r = convert(empty, {});
    EXPECT_TRUE(r.v.labels.empty());
    EXPECT_EQ(r.v.max_label, 0);
    EXPECT_EQ(r.v.soft_volumes, std::vector<double>(4, 0.0));
}
