// The volume pipeline driver over stand-in stages: stage order and exact
// lines, the refusals of bad volumes, the device fallback from the seeded
// nodes, the KOR_GDEL rule, given nodes, mode points and the node dumps.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "driver/kor_environment.h"
#include "driver/kor_pipeline.h"
#include "pool/internal_error.h"
#include "pool/log.h"
#include "support/kor_regex.h"
#include "support/kor_test_support.h"

namespace {

// Appended to, not overwritten, because one run prints many lines and the tests compare them as
// one text. run() empties it before each pipeline.
std::string g_stage_log;
void capture_stage_log(const char* text) { g_stage_log += text; }

// What the stand-in stages saw.
struct Trace {
    std::vector<std::string> calls;
    std::vector<float> host_relax_input;  // positions handed to the host relaxation
    // -99 is a value no case here expects, so a run that never reached the tessellation cannot
    // pass for one that did.
    int gdel_at_tessellate = -99;
    bool device_throws = false;
};
Trace g;

// Fills in what the driver prints and reads: one brick, 1 mm voxels and one size per voxel.
// grid.vol points at the caller's volume, which must therefore outlive the grid. The values come
// back in the expected [grid] line: 2 slots, h in [1, 3], 2 sweeps.
void grid_stage(const tn::LabelVolume& v, std::vector<float>&&, const tn::GridParams&, tn::Grid& grid) {
    g.calls.push_back("grid");
    grid.vol = &v;
    grid.dims.nx = v.nx, grid.dims.ny = v.ny, grid.dims.nz = v.nz;
    grid.dims.nbx = grid.dims.nby = grid.dims.nbz = 1;
    grid.dims.vx = grid.dims.vy = grid.dims.vz = 1.0f;
    grid.hmin = 1, grid.hmax = 3, grid.hbase = 3, grid.sweeps = 2;
    grid.slot_brick = {0, 0};
    grid.bl_slot = {0};
    grid.hvox.assign(v.labels.size(), 2.5f);
    grid.grade.assign(v.labels.size(), 7);
}
void seed_stage(const tn::Grid&, const tn::RelaxParams&, tn::Nodes& n) {
    // Three nodes, one each of type 0 (interior), 1 (interface) and 2 (junction). P holds three
    // floats per node, part two labels and part3 one; 0xFFFF marks a slot without a neighbouring
    // label. So the interface node of label 1 has partner 2 alone, the junction node of label 2
    // has partners 1 and 0.
    g.calls.push_back("seed");
    n.P = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    n.lab = {1, 1, 2};
    n.typ = {0, 1, 2};
    n.part = {0xFFFF, 0xFFFF, 2, 0xFFFF, 1, 0};
    n.part3 = {0xFFFF, 0xFFFF, 0xFFFF};
}
uint64_t thin_stage(const tn::Grid&, const tn::RelaxParams&, tn::Nodes&) {
    g.calls.push_back("thin");
    return 0;
}
// Spoils positions and labels before it may throw, so a fallback that went on from these nodes
// would show in host_relax_input. Its 9 iterations against the host's 12 tell which relaxation
// gave the result.
void device_stage(const tn::Grid&, const tn::RelaxParams&, tn::Nodes& n, tn::RelaxStats& s, int) {
    g.calls.push_back("device");
    for (float& x : n.P) x += 100;  // a failing device may leave anything behind
    n.lab.pop_back();
    if (g.device_throws) throw std::runtime_error("no platform");
    s.iterations = 9;
}
void host_stage(const tn::Grid&, const tn::RelaxParams&, tn::Nodes& n, tn::RelaxStats& s) {
    g.calls.push_back("host");
    // Copied on entry: these are the positions as the driver hands them over. The numbers below
    // reappear in the [relax] lines.
    g.host_relax_input = n.P;
    s.iterations = 12, s.rebuilds = 3, s.max_move = 0.5f, s.p99 = 0.25f;
    s.n_interior = 1, s.n_interface = 1, s.n_junction = 1;
    s.fire_dt = 0.5f, s.fire_resets = 4;
}
// Recorded like the others, so a call to it would show up in each test that compares the list of
// calls.
size_t protect_stage(const tn::Grid&, tn::Nodes&) {
    g.calls.push_back("protect");
    return 0;
}
void tess_stage(const tn::Grid&, tn::Nodes& n, bool, int, tn::TetOut& out, tn::TetStats& t, int,
                bool, double, bool, const tn::SurfSmoothParams*, const tn::TessSettings& settings) {
    g.calls.push_back("tess");
    // Taken from the settings as they arrive here, after the driver has settled whether the device
    // may do the Delaunay step.
    g.gdel_at_tessellate = settings.gpu_delaunay;
    out.P = n.P;
    // Four node indices make one tet. This one names node 0 twice, so its volume is 0, and its
    // label is 1: in a volume that holds label 2, that label counts as lost.
    out.tets = {0, 1, 2, 0};
    out.labels = {1};
    t.delaunay_tets = 5, t.kept_tets = 0;
    // Both lists are indexed by label, with 0 the exterior. Label 1 has 11 against 10, printed as
    // +10.0%, and label 2 has 20 against 20, printed as +0.0%.
    t.label_volume = {0, 10, 20};
    t.tet_volume = {0, 11, 20};
}

// Gives a new table on each call, so a test can swap one stage without touching the table of
// another.
tn::PipelineStages stand_ins() {
    tn::PipelineStages s;
    s.build_grid = grid_stage;
    s.seed = seed_stage;
    s.thin = thin_stage;
    s.relax_device = device_stage;
    s.relax_host = host_stage;
    s.protect = protect_stage;
    s.tessellate = tess_stage;
    return s;
}

// A volume of zeros with a single voxel of the given label at the middle index: 64 / 2 = 32 for 4
// x 4 x 4. Label 0 leaves it all exterior. The check for an empty list keeps the index in range
// when a side is 0.
tn::LabelVolume block(int nx, int ny, int nz, uint16_t label) {
    tn::LabelVolume v;
    v.nx = nx, v.ny = ny, v.nz = nz;
    v.labels.assign(size_t(nx) * size_t(ny) * size_t(nz), 0);
    if (!v.labels.empty()) v.labels[v.labels.size() / 2] = label;
    return v;
}

// Runs the pipeline over the stand-ins and returns its log with every
// time replaced by "T".
struct PipeRun {
    tn::PipelineResult result;
    std::string log;
};
// Volume and options are taken by value, since the pipeline may change the volume it is given. The
// trace and the log are globals, so they can still be read after a run that threw.
PipeRun run(tn::LabelVolume v, tn::PipelineOptions o, const tn::PipelineStages& stages = stand_ins()) {
    // Resets all of the trace except device_throws. The calls are passed through and then cleared
    // on the next line.
    g = Trace{g.calls, {}, -99, g.device_throws};
    g.calls.clear();
    g_stage_log.clear();
    tn::set_log_writer(capture_stage_log);
    PipeRun r;
    // The writer must come off on both ways out, or later output would go on landing in
    // g_stage_log. The rethrow keeps the type of the exception, which the tests on refusals and
    // program faults catch.
    try {
        tn::run_pipeline(v, o, r.result, stages);
    } catch (...) {
        tn::set_log_writer(nullptr);
        throw;
    }
    tn::set_log_writer(nullptr);
    // Measured times differ from run to run. Only digits directly before " ms" are replaced, so
    // stage times listed after a colon, such as "hash 0", stay and must match.
    r.log = kor_test::re_replace(g_stage_log, R"(\d+ ms)", "T ms");
    return r;
}

// Counts the head only at the start of the log or just after a newline, so the same text in the
// middle of a line does not add to the number.
size_t count_lines(const std::string& log, const std::string& head) {
    size_t n = 0;
    for (size_t at = log.find(head); at != std::string::npos; at = log.find(head, at + 1))
        n += at == 0 || log[at - 1] == '\n';
    return n;
}

tn::PipelineOptions verbose_options() {
    tn::PipelineOptions o;
    o.verbose = true;
    return o;
}

}  // namespace

TEST(PipelineStages, RunsInOrderAndPrintsTheStageLines) {
    g.device_throws = false;
    tn::PipelineOptions o = verbose_options();
    o.keep_labels = false;  // the stand-in mesh loses label 2: no second pass here
    // A thin above 0 is what brings the thin stage in; at 0 the driver leaves it out.
    o.relax_params.thin = 0.5f;
    const PipeRun r = run(block(4, 4, 4, 2), o);
    EXPECT_EQ(g.calls, (std::vector<std::string>{"grid", "seed", "thin", "host", "tess"}));
    EXPECT_EQ(r.log,
              "[input] 4 x 4 x 4 voxels (1 x 1 x 1 mm), labels 0..2  (T ms)\n"
              "[grid]  2 slots over 1/1 bricks (0 overflow), h in [1, 3] mm, 2 limit sweeps (T ms)\n"
              "[thin]  0 of 3 seeds removed (thin 0.50; T ms)\n"
              "[seed]  3 nodes (T ms)\n"
              "[relax] 12 iterations, 3 rebuilds, last max move 0.5 h (p99 < 0.25 h); 1 interior, "
              "1 interface, 1 junction, 0 corner  (T ms: hash 0, force 0, move 0)\n"
              "[relax] FIRE: final time step 0.5 (first 0.707), 4 uphill resets\n"
              "[tess]  5 Delaunay tets -> 0 kept (0 peeled); conformity: 0 bad faces, 0 edges "
              "through label 0, 0 spanning; 0 repair rounds, 0 repairs  (T ms: delaunay 0, label "
              "0, check 0)\n"
              "[conf]  offending-node distance to its voxel interface (voxels, p50/p95/p99/max, 5 "
              "= none within 4): faces 0.00/0.00/0.00/0.00, spanning 0.00/0.00/0.00/0.00\n"
              "[conf]  per-label volume error (max |10.00%|): 1:+10.0% 2:+0.0%\n"
              "[snap]  0 interior nodes pre-snapped onto an interface; 0 coincident nodes dropped\n"
              "[quality] -q 2: 0 nodes added\n"
              "[smooth] 0 interior-node moves (T ms)\n"
              "[opt]   0 3-2 + 0 2-3 flips, 0 kites flattened, 0 collapses, 0 Steiner points, 0 "
              "moves (T ms)\n"
              "[qual]  slivers by interior nodes 0/1/2/3/4: 0/0/0/0/0\n"
              "[qual]  min dihedral 0.00 deg, slivers <10: 0 (0.00%) <5: 0; Joe-Liu min 0.000 p5 "
              "0.000 median 0.000; volume 0.0 mm^3 (label volume 1.0)\n");
    EXPECT_EQ(r.result.seeded, 3u);
    EXPECT_EQ(r.result.out.tets.size(), 4u);
    EXPECT_FALSE(r.result.device_relaxed);
}

// Seeds four nodes of label 2 (and one of label 1), so that label 2 needs no
// seeds at its voxels on the stand-in grid.
void seed_four(const tn::Grid&, const tn::RelaxParams&, tn::Nodes& n) {
    g.calls.push_back("seed");
    // The second pass seeds again, and this stage appends; without the reset nodes left from the
    // first pass would make ten instead of five.
    n = tn::Nodes{};
    for (int k = 0; k < 5; ++k) {
        n.P.insert(n.P.end(), {float(k), 1, 1});
        n.lab.push_back(k == 0 ? 1 : 2);
        n.typ.push_back(0);
        n.part.insert(n.part.end(), {0xFFFF, 0xFFFF});
        n.part3.push_back(0xFFFF);
    }
}

TEST(PipelineStages, ALabelTheMeshLostIsMeshedAgainOnce) {
    // The stand-in mesh carries label 1 only; the volume's label 2 is lost:
    // one second pass from the seeding on, with one line, then the end
    // (the stand-in loses it again). Off with keep_labels false.
    g.device_throws = false;
    tn::PipelineStages stages = stand_ins();
    stages.seed = seed_four;
    const std::vector<std::string> once = {"grid", "seed", "host", "tess"};
    const std::vector<std::string> twice = {"grid", "seed", "host", "tess", "seed", "host", "tess"};
    const PipeRun r = run(block(4, 4, 4, 2), verbose_options(), stages);
    // The second pass has no "grid": the sizes are lowered in the grid already built, and only
    // seeding, relaxation and tessellation are repeated.
    EXPECT_EQ(g.calls, twice);
    EXPECT_EQ(count_lines(r.log, "[keep]  "), 1u) << r.log;
    // 64 is the whole 4 x 4 x 4 volume. No seeds are put at the voxels because label 2 already has
    // four of the five nodes.
    EXPECT_NE(r.log.find("[keep]  1 labels without a tet (2): sizes lowered at 64 voxels, 0 seeds at the voxels "
                         "of 0 of them; meshing again from 5 seeds\n"),
              std::string::npos)
        << r.log;
    EXPECT_EQ(count_lines(r.log, "[tess]  "), 1u);  // the mesh lines are the final mesh's
    EXPECT_EQ(r.result.seeded, 5u);
    {
        tn::PipelineOptions keep_off = verbose_options();
        keep_off.keep_labels = false;
        const PipeRun off = run(block(4, 4, 4, 2), keep_off, stages);
        EXPECT_EQ(g.calls, once);
        EXPECT_EQ(count_lines(off.log, "[keep]  "), 0u);
    }
    // A mesh that keeps every label: one pass.
    const PipeRun kept = run(block(4, 4, 4, 1), verbose_options(), stages);
    EXPECT_EQ(g.calls, once);
}

// The stand-in meshes: the first loses label 2, the later ones labels 2
// and 3; each mesh's positions are the nodes' shifted by its number.
int g_meshes = 0;
void tess_losing_more(const tn::Grid&, tn::Nodes& n, bool, int, tn::TetOut& out, tn::TetStats&, int, bool, double,
                      bool, const tn::SurfSmoothParams*, const tn::TessSettings&) {
    g.calls.push_back("tess");
    ++g_meshes;
    out.P = n.P;
    for (float& x : out.P) x += float(g_meshes);
    // The first mesh has two tets over the five nodes, labelled 1 and 3; a later one has a single
    // tet of label 1. With labels 1, 2 and 3 in the volume that is one lost label, then two.
    out.tets = g_meshes == 1 ? std::vector<int32_t>{0, 1, 2, 3, 1, 2, 3, 4} : std::vector<int32_t>{0, 1, 2, 3};
    out.labels = g_meshes == 1 ? std::vector<int32_t>{1, 3} : std::vector<int32_t>{1};
}

// A later mesh that loses more labels than the first: the first is the
// result, every array as it was, though it waited aside while the later
// ones were made.
TEST(PipelineStages, TheMeshThatLosesFewestLabelsIsTheResult) {
    g.device_throws = false;
    tn::PipelineStages stages = stand_ins();
    stages.seed = seed_four;
    stages.tessellate = tess_losing_more;
    g_meshes = 0;
    tn::LabelVolume v = block(4, 4, 4, 2);
    // block() has set label 2 at the middle voxel; these two add labels 1 and 3, so each of the
    // three has one voxel.
    v.labels[0] = 1;
    v.labels[1] = 3;
    const PipeRun r = run(v, verbose_options(), stages);
    // Three meshes here against two in the test before: there the second pass lost the same label
    // again, here it also loses label 3.
    EXPECT_EQ(g_meshes, 3);
    EXPECT_NE(r.log.find("[keep]  the earlier mesh stays: it lost 1 labels, the last one 2\n"), std::string::npos)
        << r.log;
    EXPECT_EQ(r.result.out.labels, (std::vector<int32_t>{1, 3}));
    EXPECT_EQ(r.result.out.tets, (std::vector<int32_t>{0, 1, 2, 3, 1, 2, 3, 4}));
    std::vector<float> first;
    // The first mesh is shifted by 1, so node k, seeded at (k, 1, 1), must come out at (k + 1, 2,
    // 2). Positions of a later mesh would be shifted by 2 or 3.
    for (int k = 0; k < 5; ++k) first.insert(first.end(), {float(k) + 1, 2, 2});
    EXPECT_EQ(r.result.out.P, first);
}

TEST(PipelineStages, SwitchesPrintOnlyTheirLines) {
    g.device_throws = false;
    {   // quiet: nothing at all
        const PipeRun r = run(block(3, 3, 3, 1), tn::PipelineOptions{});
        EXPECT_EQ(r.log, "");
    }
    {   // Jacobi steps: no FIRE line; voxel trapping with FIRE: the trap line only
        tn::PipelineOptions o = verbose_options();
        o.relax_params.fire = false;
        EXPECT_EQ(run(block(3, 3, 3, 1), o).log.find("[relax] FIRE"), std::string::npos);
        o.relax_params.fire = true;
        o.relax_params.voxmode = true;
        const std::string log = run(block(3, 3, 3, 1), o).log;
        EXPECT_NE(log.find("[relax] --trap voxel: Jacobi steps (FIRE does not suit the staircase moves)\n"),
                  std::string::npos);
        EXPECT_EQ(log.find("[relax] FIRE"), std::string::npos);
        EXPECT_EQ(log.find("[thin]"), std::string::npos);  // thin 0 never runs
    }
    {   // surface smoothing line with its beta suffix; the surfaces-only filter
        tn::PipelineOptions o = verbose_options();
        o.surf_smooth = 2;
        o.surface_only = true;
        const PipeRun r = run(block(3, 3, 3, 1), o);
        // Of the three seeded nodes the one of type 0 is interior and is left out, which gives 2
        // of 3.
        EXPECT_NE(r.log.find("[surf]  surfaces only: 2 interface / junction / corner nodes of 3 "
                             "tessellated, no quality stages\n"),
                  std::string::npos);
        EXPECT_NE(r.log.find("[surf-smooth] laplacianhc, 2 passes (alpha 0.5, beta 0.50): 0 moves "
                             "of 0 surface nodes, 0 undone"),
                  std::string::npos);
    }
}

// A tessellation whose optimiser changed the tet count: 2 tets kept by the
// last pass, 4 tets after the optimiser, one of them a sliver.
void optimised_tess_stage(const tn::Grid&, tn::Nodes& n, bool, int, tn::TetOut& out, tn::TetStats& t, int, bool,
                          double, bool, const tn::SurfSmoothParams*, const tn::TessSettings&) {
    out.P = n.P;
    out.tets = {0, 1, 2, 0, 0, 1, 2, 0, 0, 1, 2, 0, 0, 1, 2, 0};
    out.labels = {1, 1, 1, 1};
    // The share must use the four tets in the output: 1 of 4 is 25.00%. Taken over the 2 kept tets
    // it would read 50.00%.
    t.kept_tets = 2;
    t.slivers10 = 1;
}

TEST(PipelineStages, SliverShareIsOfTheFinalTets) {
    g.device_throws = false;
    tn::PipelineStages stages = stand_ins();
    stages.tessellate = optimised_tess_stage;
    const PipeRun r = run(block(4, 4, 4, 2), verbose_options(), stages);
    EXPECT_NE(r.log.find("slivers <10: 1 (25.00%) <5: 0;"), std::string::npos) << r.log;
}

TEST(PipelineStages, RefusesVolumesItCannotMesh) {
    tn::LabelVolume gray_less = block(4, 4, 4, 1);
    tn::PipelineOptions thresholds;
    thresholds.thresholds = {10};
    tn::LabelVolume short_list = block(4, 4, 4, 1);
    // 63 labels for 4 x 4 x 4 voxels. The sides alone are fine, so this case tests the list length
    // against their product.
    short_list.labels.pop_back();
    tn::LabelVolume dark_gray = block(4, 4, 4, 0);
    // Gray 1.0 throughout lies below the threshold of 10, so each voxel becomes label 0 and the
    // volume is refused after thresholding.
    dark_gray.gray.assign(dark_gray.labels.size(), 1.0f);
    const struct {
        const char* name;
        tn::LabelVolume volume;
        tn::PipelineOptions options;
        const char* message;
    } cases[] = {
        {"one voxel along x", block(1, 4, 4, 1), {}, "the volume must be 3-D (at least 2 voxels per axis)"},
        {"label list one short", short_list, {}, "the volume must be 3-D (at least 2 voxels per axis)"},
        {"only exterior", block(4, 4, 4, 0), {}, "the volume has no non-zero label (0 = exterior)"},
        {"thresholds on labels", gray_less, thresholds, "thresholds need a gray-scale volume"},
        {"thresholded to exterior", dark_gray, thresholds, "the volume has no non-zero label (0 = exterior)"},
    };
    for (const auto& c : cases) {
        g.calls.clear();
        try {
            run(c.volume, c.options);
            ADD_FAILURE() << c.name << ": no error";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), c.message) << c.name;
        }
        // The refusal comes before the first stage, so not even "grid" may be recorded.
        EXPECT_TRUE(g.calls.empty()) << c.name << ": a stage ran";
    }
}

TEST(PipelineStages, FailingDeviceFallsBackOnceFromTheSeededNodes) {
    g.device_throws = true;
    tn::PipelineOptions o = verbose_options();
    o.gpu = 0;
    const PipeRun r = run(block(4, 4, 4, 1), o);
    // The flag outlives run(), so it is cleared for the tests that follow.
    g.device_throws = false;
    EXPECT_EQ(g.calls, (std::vector<std::string>{"grid", "seed", "device", "host", "tess"}));
    const std::string line = "korvane: OpenCL unavailable (no platform); running on the CPU\n";
    ASSERT_NE(r.log.find(line), std::string::npos);
    // The first and the last find agree only when the line was printed once.
    EXPECT_EQ(r.log.find(line), r.log.rfind(line));
    // The seeded positions, not the 101, 102, ... left by the device stage: the driver has to keep
    // the nodes from before the device and hand those to the host.
    EXPECT_EQ(g.host_relax_input, (std::vector<float>{1, 2, 3, 4, 5, 6, 7, 8, 9}));
    EXPECT_FALSE(r.result.device_relaxed);
    // -2 means no device. Once the relaxation has fallen back, the Delaunay step stays off the
    // device too, although gpu was 0.
    EXPECT_EQ(g.gdel_at_tessellate, -2);
    EXPECT_EQ(r.result.relax.iterations, 12);
}

TEST(PipelineStages, DeviceDelaunayFollowsTheGdelRule) {
    g.device_throws = false;
    // Unset or a number other than 0 passes gpu on, and "2x" counts by its leading number. "0" and
    // "abc" give -2 whatever gpu says, and a gpu of -2 stays -2.
    const struct {
        const char* value;  // nullptr = unset
        int gpu;
        int expect;
    } cases[] = {
        {nullptr, 0, 0}, {"1", 0, 0}, {"2x", -1, -1}, {"0", 0, -2},
        {"", 0, -2},     {"abc", 0, -2}, {nullptr, -2, -2},
    };
    for (const auto& c : cases) {
        tn::PipelineOptions o;
        const std::map<std::string, std::string> table =
            c.value ? std::map<std::string, std::string>{{"KOR_GDEL", c.value}} : std::map<std::string, std::string>{};
        // The settings are read through a lookup in the table instead of the real environment, so
        // no case leaves a variable behind. The returned pointer is into the table, which lives to
        // the end of the loop body.
        tn::read_tess_settings([&table](const char* name) -> const char* {
            const auto it = table.find(name);
            return it == table.end() ? nullptr : it->second.c_str();
        }, o.tess);
        o.gpu = c.gpu;
        const PipeRun r = run(block(3, 3, 3, 1), o);
        const std::string tag = c.value ? c.value : "(unset)";
        EXPECT_EQ(g.gdel_at_tessellate, c.expect) << tag << " gpu " << c.gpu;
        // KOR_GDEL touches the Delaunay step alone; whether the relaxation runs on the device
        // depends on gpu.
        EXPECT_EQ(r.result.device_relaxed, c.gpu >= -1) << tag;
        EXPECT_EQ(r.log, "") << tag;
    }
}

TEST(PipelineStages, GivenNodesSkipSeedingAndRelaxation) {
    tn::Nodes given;
    given.P = {0, 0, 0, 1, 1, 1};
    given.lab = {1, 2};
    given.typ = {0, 0};
    given.part = {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF};
    given.part3 = {0xFFFF, 0xFFFF};
    kor_test::ScratchDir dir;
    tn::PipelineOptions o = verbose_options();
    o.gpu = 0;
    // Only a pointer is kept, so the nodes must live until run() returns.
    o.given_nodes = &given;
    o.dump_nodes_path = (dir / "n.bjd").string();
    const PipeRun r = run(block(3, 3, 3, 1), o);
    EXPECT_EQ(g.calls, (std::vector<std::string>{"grid", "tess"}));
    EXPECT_NE(r.log.find("[seed]  2 nodes given (no seeding or relaxation)\n"), std::string::npos);
    EXPECT_EQ(r.log.find("[relax]"), std::string::npos);
    // With no relaxation the device stage is never called, yet gpu 0 still reaches the Delaunay
    // step.
    EXPECT_EQ(g.gdel_at_tessellate, 0);
    EXPECT_EQ(r.result.seeded, 2u);
    EXPECT_EQ(r.result.seed_ms, 0.0);
    EXPECT_EQ(r.result.relax_ms, 0.0);
    // Nothing was seeded, so there is no seed dump; the dump at the path itself and the one ending
    // in .final are still written.
    EXPECT_FALSE(std::filesystem::exists(dir / "n.bjd.seed.bjd"));
    EXPECT_TRUE(std::filesystem::exists(dir / "n.bjd"));
    EXPECT_TRUE(std::filesystem::exists(dir / "n.bjd.final"));
}

TEST(PipelineStages, SoftFieldsFreedOnceTheGridHoldsThem) {
    tn::LabelVolume v = block(3, 3, 3, 1);
    v.soft_count = 2;
    v.soft.assign(2 * v.labels.size(), 0.5f);
    // Static, so the lambda below can use it without a capture. It is zeroed apart from its
    // definition because a static is initialised only once, even if the test is repeated.
    static size_t seen;
    seen = 0;
    tn::PipelineStages stages = stand_ins();
    stages.build_grid = [](const tn::LabelVolume& vol, std::vector<float>&& soft, const tn::GridParams& p,
                           tn::Grid& grid) {
        // Adds both places the fields may be in, the moved argument and the volume, so the sum is
        // 2 x 27 = 54 either way.
        seen = soft.size() + vol.soft.size();
        grid_stage(vol, std::move(soft), p, grid);
    };
    tn::PipelineResult result;
    // Called directly, since run() works on a copy and v would keep its fields.
    tn::run_pipeline(v, tn::PipelineOptions{}, result, stages);
    EXPECT_EQ(seen, 54u);  // the grid read them
    EXPECT_TRUE(v.soft.empty());
    // An empty vector may still hold its memory; a capacity of 0 shows that it was given back.
    EXPECT_EQ(v.soft.capacity(), 0u);
    EXPECT_EQ(v.soft_count, 0);
    EXPECT_FALSE(result.out.tets.empty());
}

TEST(PipelineStages, PointsModeStopsAfterTheRelaxation) {
    kor_test::ScratchDir dir;
    tn::PipelineOptions o = verbose_options();
    o.points = true;
    o.dump_nodes_path = (dir / "n").string();
    const PipeRun r = run(block(3, 3, 3, 1), o);
    EXPECT_EQ(g.calls, (std::vector<std::string>{"grid", "seed", "host"}));
    EXPECT_EQ(r.log.find("[tess]"), std::string::npos);
    EXPECT_EQ(r.result.node_pos, r.result.out.P);
    EXPECT_EQ(r.result.node_label, (std::vector<uint16_t>{1, 1, 2}));
    EXPECT_EQ(r.result.node_type, (std::vector<uint8_t>{0, 1, 2}));
    // Two partner labels for each of the three nodes, then one more per node in part3.
    EXPECT_EQ(r.result.node_part.size(), 6u);
    EXPECT_EQ(r.result.node_part3.size(), 3u);
    EXPECT_TRUE(r.result.out.tets.empty());
    EXPECT_EQ(r.result.tess_ms, 0.0);
    EXPECT_TRUE(std::filesystem::exists(dir / "n.seed.bjd"));
    EXPECT_TRUE(std::filesystem::exists(dir / "n"));
    // The .final dump belongs to the tessellation, which this mode never reaches.
    EXPECT_FALSE(std::filesystem::exists(dir / "n.final"));
}

// A fault of the program inside a stage (an index out of range) leaves the
// pipeline as an internal error naming that stage, inside the tessellation
// the path down to the finishing stage.
TEST(PipelineStages, ProgramFaultsNameTheirStage) {
    // presnap returns true so that the loop goes on to repair, whose fault must then carry the
    // name repair and not that of the first entry.
    const std::vector<tn::TessStage> finishing = {
        {"presnap", [](tn::TessRun&) { return true; }, nullptr, nullptr},
        {"repair", [](tn::TessRun&) -> bool { throw std::out_of_range("vector::_M_range_check"); }, nullptr, nullptr},
    };
    tn::PipelineStages grid_fault = stand_ins();
    grid_fault.build_grid = [](const tn::LabelVolume&, std::vector<float>&&, const tn::GridParams&, tn::Grid&) {
        throw std::out_of_range("grid index");
    };
    tn::PipelineStages seed_fault = stand_ins();
    seed_fault.seed = [](const tn::Grid&, const tn::RelaxParams&, tn::Nodes&) { throw std::logic_error("seed fault"); };
    tn::PipelineStages relax_fault = stand_ins();
    relax_fault.relax_host = [](const tn::Grid&, const tn::RelaxParams&, tn::Nodes&, tn::RelaxStats&) {
        throw std::out_of_range("relax index");
    };
    tn::PipelineStages tess_fault = stand_ins();
    tess_fault.tessellate = tn::tessellate;  // the real stage loop over the table above
    tn::PipelineOptions with_table;
    // The settings hold a pointer to the table, so it has to outlive the runs below.
    with_table.tess.stages = &finishing;
    const struct {
        const char* name;
        tn::PipelineStages stages;
        tn::PipelineOptions options;
        std::string stage, what;
    } cases[] = {
        {"grid", grid_fault, {}, "grid", "grid index"},
        {"seed", seed_fault, {}, "seed", "seed fault"},
        {"relax", relax_fault, {}, "relax", "relax index"},
        {"finishing stage", tess_fault, with_table, "tessellate/repair", "vector::_M_range_check"},
    };
    for (const auto& c : cases) {
        try {
            run(block(4, 4, 4, 1), c.options, c.stages);
            ADD_FAILURE() << c.name << ": no error";
        } catch (const tn::InternalError& e) {
            // The stage is a path, "tessellate/repair" for the finishing stage, while what() stays
            // the text of the original exception with nothing added.
            EXPECT_EQ(e.stage(), c.stage) << c.name;
            EXPECT_STREQ(e.what(), c.what.c_str()) << c.name;
        }
    }
}
