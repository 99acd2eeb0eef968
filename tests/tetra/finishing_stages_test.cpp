// The finishing stages through the program on a crop of JHU: stage and
// report lines, the settings read from the environment, the rollback of a
// refinement round that costs conformity and surface smoothing in both
// modes; and the same stages on the relaxed nodes of a crop through
// tn::tessellate.
#include <gtest/gtest.h>

#include <sstream>

#include "support/diagnostics_scope.h"
#include "support/kor_regex.h"
#include "support/kor_test_support.h"
#include "tess_fixture.h"
#include "tetra/kor_tess_settings.h"

namespace {

const char* kJhuFinishing = "/usr/share/mricron/templates/JHU-WhiteMatter-labels-2mm.nii.gz";

// Writes the crop into dir as crop.nii.gz; false when the atlas is absent.
bool write_crop(const kor_test::ScratchDir& dir) {
    const auto atlas = kor_test::system_file(kJhuFinishing);
    if (atlas.empty()) return false;
    const kor_test::RunResult py = kor_test::run_python(
        "import nibabel as nib, numpy as np, sys\n"
        "img = nib.load(sys.argv[1])\n"
        "a = np.asarray(img.dataobj)[22:46, 30:62, 20:44]\n"
        "nib.save(nib.Nifti1Image(a, img.affine), 'crop.nii.gz')\n",
        {atlas.string()}, dir.path());
    EXPECT_EQ(py.exit_code, 0) << py.err;
    return py.exit_code == 0;
}

// A run on the crop; a few relaxation iterations only: the tessellation is
// under test. The crop's two one-voxel labels are not meshed again
// (KOR_KEEP_LABELS=0): that second meshing would double each run and
// repeat the stages under test.
kor_test::RunResult mesh(const kor_test::ScratchDir& dir, std::vector<std::string> args, const std::string& out,
                         std::vector<std::string> env = {}) {
    std::vector<std::string> all = {"-i", "crop.nii.gz", "--iters", "10", "-o", out};
    all.insert(all.end(), args.begin(), args.end());
    env.push_back("KOR_KEEP_LABELS=0");
    return kor_test::run_korvane(all, dir.path(), env);
}

// numpy's comparison of the node (and, when both have them, tet) arrays of
// two written meshes: "same" or "differ", then "finite" or "not finite"
// for the first, then the number of nodes compared.
std::string compare_meshes(const kor_test::ScratchDir& dir, const std::string& a, const std::string& b) {
    const kor_test::RunResult py = kor_test::run_python(
        "import json, zlib, base64, sys, numpy as np\n"
        "def arrays(path):\n"
        "    d = json.load(open(path)); out = {}\n"
        "    for k in ('MeshNode', 'MeshElem', 'MeshTri'):\n"
        "        if k not in d: continue\n"
        "        v = d[k]; raw = zlib.decompress(base64.b64decode(v['_ArrayZipData_']))\n"
        "        out[k] = np.frombuffer(raw, np.dtype(v['_ArrayType_']).newbyteorder('<')).reshape(v['_ArraySize_'])\n"
        "    return out\n"
        "x, y = arrays(sys.argv[1]), arrays(sys.argv[2])\n"
        "same = all(k in y and x[k].shape == y[k].shape and np.array_equal(x[k], y[k]) for k in x)\n"
        "print('same' if same else 'differ', 'finite' if np.isfinite(x['MeshNode']).all() else 'not-finite',\n"
        "      len(x['MeshNode']))\n",
        {(dir / a).string(), (dir / b).string()});
    EXPECT_EQ(py.exit_code, 0) << py.err;
    return py.out;
}

size_t slivers10(const std::string& err) {
    std::vector<std::string> m;
    m = kor_test::re_search_groups(err, "slivers <10: (\\d+) ");
    EXPECT_FALSE(m.empty());
    return m.empty() ? 0 : std::stoul(m[1]);
}

TEST(FinishingStages, StageLinesAndBetterTetsThanWithoutThem) {
    kor_test::ScratchDir dir;
    if (!write_crop(dir)) KOR_SKIP_MISSING("sample volume not on this machine");
    const kor_test::RunResult run = mesh(dir, {}, "m.jmsh", {"KOR_TESS_TIMING=1"});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    const std::string& e = run.err;
    size_t at = 0;
    for (const char* stage : {"presnap", "coincident", "repair", "q-refine", "tet-order", "surf-smooth", "smooth",
                              "deviation", "opt", "quality"}) {
        const size_t found = e.find("[tp] " + std::string(stage) + " ", at);
        ASSERT_NE(found, std::string::npos) << stage << "\n" << e;
        at = found;
    }
    EXPECT_TRUE(kor_test::re_search(e, "\\[tt\\] opt: 3-2 \\d+, kites \\d+, 2-3 \\d+, collapse \\d+, "
                                       "Steiner \\d+, smooth \\d+ ms \\(3 rounds\\)\n"))
        << e;
    EXPECT_TRUE(kor_test::re_search(e, "\\[quality\\] -q 2: \\d+ nodes added\n")) << e;
    std::vector<std::string> m;
    m = kor_test::re_search_groups(e, "\\[smooth\\] (\\d+) interior-node moves \\(\\d+ ms\\)\n");
    ASSERT_FALSE(m.empty()) << e;
    EXPECT_GT(std::stoul(m[1]), 0u);
    EXPECT_TRUE(kor_test::re_search(e, "\\[opt\\]   0 3-2 \\+ \\d+ 2-3 flips, \\d+ kites flattened, \\d+ "
                                       "collapses, \\d+ Steiner points, \\d+ moves \\(\\d+ ms\\)\n"))
        << e;
    const kor_test::RunResult check = kor_test::run_korvane({"--mode", "check", "-i", "m.jmsh"}, dir.path());
    EXPECT_EQ(check.exit_code, 0) << check.out << check.err;
    EXPECT_NE((check.out + check.err).find("tets: 0 inverted"), std::string::npos);

    const kor_test::RunResult plain = mesh(dir, {"-q", "0", "--smooth", "0", "--opt", "0"}, "p.jmsh");
    ASSERT_EQ(plain.exit_code, 0) << plain.err;
    EXPECT_LT(slivers10(e), slivers10(plain.err));
    EXPECT_NE(plain.err.find("[smooth] 0 interior-node moves"), std::string::npos);
}

// Each case is one setting and what its lines show. Settings whose lines
// are apart share a run (the run column): four runs, not one per case.
TEST(FinishingStages, SettingsFromTheEnvironmentAndTheCommandLine) {
    kor_test::ScratchDir dir;
    if (!write_crop(dir)) KOR_SKIP_MISSING("sample volume not on this machine");
    const struct {
        int run;
        const char* name;
        std::vector<std::string> args, env;
        std::vector<std::string> present, absent;  // regexes
    } cases[] = {
        {0, "no refinement rounds", {}, {"KOR_Q_ROUNDS=0"}, {"\\[quality\\] -q 2: 0 nodes added\n"}, {"\\[tp\\] q-refine"}},
        {1, "refinement after the first pass", {"-q", "1.2"}, {"KOR_Q_AT=0"},
         {"\\[tt\\] q-refine +\\d+ ms \\([1-9]\\d* nodes\\)\n", "\\[quality\\] -q 1.2: [1-9]\\d* nodes added\n"},
         {"\\[tp\\] q-refine"}},
        {2, "refinement after a pass that never comes", {"-q", "1.2"}, {"KOR_Q_AT=99"},
         {"\\[quality\\] -q 1.2: 0 nodes added\n"}, {"q-refine"}},
        {0, "no interior smoothing rounds", {}, {"KOR_ODT_ROUNDS=0"}, {"\\[smooth\\] 0 interior-node moves"}, {}},
        {1, "two interior smoothing rounds", {}, {"KOR_ODT_ROUNDS=2"}, {"\\[smooth\\] [1-9]\\d* interior-node moves"}, {}},
        {2, "optimiser off: its stage line stays", {"--opt", "0"}, {},
         {"\\[tp\\] opt +\\d+ ms +\\d+ cpu-ms\n", "\\[opt\\]   0 3-2 \\+ 0 2-3 flips, 0 kites flattened, 0 collapses"},
         {"\\[tt\\] opt:", "\\[fit\\]", "\\[tt\\] interface-fit"}},
        {1, "one optimiser round", {}, {"KOR_OPT_ROUNDS=1"}, {"\\[tt\\] opt: .* \\(1 rounds\\)\n"}, {}},
        {3, "surface sliver step", {}, {},
         {"\\[tt\\] surf-slivers: \\d+ surface \\+ \\d+ junction \\+ \\d+ interior moves \\(\\d+ refused by the "
          "boundary guard\\), [1-9]\\d* flips \\(\\d+ "
          "relabelled\\), [1-9]\\d* edges removed \\(\\d+ across an interface, \\d+ on the boundary, \\d+ grown, "
          "\\d+ refused by the boundary guard\\), \\d+ tets "
          "peeled, [1-8] rounds, \\d+ ms",
          "\\[tp\\] opt +\\d+ ms +\\d+ cpu-ms\n\\[tt\\] surf-slivers: .*\n\\[tp\\] surf-slivers +\\d+ ms +\\d+ cpu-ms\n",
          "\\[surf-slivers\\] [1-9]\\d* surface-node moves, \\d+ interior-node moves \\(\\d+ ms\\)\n",
          // then the junction moves and the interface fit
          "\\[tp\\] surf-slivers +\\d+ ms +\\d+ cpu-ms\n\\[tt\\] junction-slivers: \\d+ corner \\+ \\d+ junction \\+ \\d+ interface "
          "\\+ \\d+ interior moves, \\d+ refused by the boundary guard, \\d+ passes, \\d+ ms\n\\[tp\\] junction-slivers +\\d+ ms +\\d+ cpu-ms\n"
          "\\[tt\\] voxel-relabel: \\d+ tets relabelled, \\d+ peeled, \\d+ kept for their label, \\d+ rounds, [1-9]\\d* cycles, \\d+ interior moves, \\d+ ms\n"
          "\\[tt\\] interface-fit: \\d+ aligned, [1-9]\\d* moves \\(\\d+ shortened\\), "
          "\\d+ refused, \\d+ refused by the boundary guard \\(\\d+ more kept shorter\\), \\d+ sideways, \\d+ snapped onto the "
          "voxel box, [1-8] rounds, max error [\\d.]+ -> [\\d.]+ %, \\d+ ms\n\\[tp\\] interface-fit +\\d+ ms +\\d+ cpu-ms\n",
          "\\[fit\\]   [1-9]\\d* interface-node moves, \\d+ refused by the quality guard; max per-label volume error "
          "[\\d.]+% before \\(\\d+ ms\\)\n"},
         {}},
        {1, "voxel relabel off", {}, {"KOR_VOXEL_RELABEL=0"},
         {"\\[tp\\] junction-slivers +\\d+ ms +\\d+ cpu-ms\n\\[tt\\] interface-fit: "}, {"\\[tt\\] voxel-relabel"}},
        {0, "peeling off", {}, {"KOR_VOXEL_PEEL=0"}, {"\\[tt\\] voxel-relabel: \\d+ tets relabelled, 0 peeled, "}, {}},
        {2, "lowpass", {"--surf-smooth", "10", "--surf-smooth-method", "lowpass"}, {},
         {"\\[surf-smooth\\] lowpass, 10 passes \\(alpha 0\\.5\\): [1-9]\\d* moves of [1-9]\\d* surface nodes, \\d+ "
          "undone \\(a tet or a face would turn over\\)  \\(\\d+ ms\\)\n"},
         {}},
        {0, "the default method", {"--surf-smooth", "2"}, {},
         {"\\[surf-smooth\\] laplacianhc, 2 passes \\(alpha 0\\.5, beta 0\\.50\\): [1-9]\\d* moves"}, {}},
    };
    for (int run_no = 0; run_no < 4; ++run_no) {
        std::vector<std::string> args, env = {"KOR_TESS_TIMING=1"};
        for (const auto& c : cases)
            if (c.run == run_no) {
                args.insert(args.end(), c.args.begin(), c.args.end());
                env.insert(env.end(), c.env.begin(), c.env.end());
            }
        const kor_test::RunResult run = mesh(dir, args, "m.jmsh", env);
        ASSERT_EQ(run.exit_code, 0) << "run " << run_no << "\n" << run.err;
        for (const auto& c : cases) {
            if (c.run != run_no) continue;
            for (const std::string& re : c.present)
                EXPECT_TRUE(kor_test::re_search(run.err, re)) << c.name << ": no " << re << "\n" << run.err;
            for (const std::string& re : c.absent)
                EXPECT_FALSE(kor_test::re_search(run.err, re)) << c.name << ": " << re << "\n" << run.err;
        }
    }
}

// On this crop a refinement round at q 1 without repair adds nodes that
// leave more faults than before it: the round is rolled back, and the mesh
// comes out node for node and tet for tet as without refinement.
TEST(FinishingStages, RolledBackRoundLeavesTheMeshAsWithoutIt) {
    kor_test::ScratchDir dir;
    if (!write_crop(dir)) KOR_SKIP_MISSING("sample volume not on this machine");
    const kor_test::RunResult ref = mesh(dir, {"-q", "0", "--repair", "0", "--smooth", "0", "--opt", "0"}, "ref.jmsh");
    ASSERT_EQ(ref.exit_code, 0) << ref.err;
    const kor_test::RunResult run = mesh(dir, {"-q", "1", "--repair", "0", "--smooth", "0", "--opt", "0"}, "m.jmsh");
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_NE(run.err.find("[quality] -q 1: 0 nodes added (a round that cost conformity was rolled back)\n"),
              std::string::npos)
        << run.err;
    std::istringstream verdict(compare_meshes(dir, "m.jmsh", "ref.jmsh"));
    std::string same, finite;
    size_t nodes = 0;
    verdict >> same >> finite >> nodes;
    EXPECT_EQ(same, "same");
    EXPECT_EQ(finite, "finite");
    EXPECT_GT(nodes, 1000u);
}

// The sliver step grows the crop's boundary into the exterior where the
// boundary guard finds the space free: the written surfaces cross nowhere
// (the mode check) and one thread writes the bytes of many. (The switch
// that turns the growth off is in the edge removal's table.)
TEST(FinishingStages, GuardedBoundaryGrowthKeepsTheSurfacesApart) {
    kor_test::ScratchDir dir;
    if (!write_crop(dir)) KOR_SKIP_MISSING("sample volume not on this machine");
    const std::string grown_line("on the boundary, (\\d+) grown, (\\d+) refused by the boundary guard\\)");
    const struct {
        const char* out;
        std::vector<std::string> env;
    } runs[] = {{"one.jmsh", {"KOR_TESS_TIMING=1", "KOR_THREADS=1"}}, {"many.jmsh", {"KOR_TESS_TIMING=1", "KOR_THREADS=4"}}};
    for (const auto& r : runs) {
        const kor_test::RunResult run = mesh(dir, {}, r.out, r.env);
        ASSERT_EQ(run.exit_code, 0) << run.err;
        std::vector<std::string> m;
        m = kor_test::re_search_groups(run.err, grown_line);
        ASSERT_FALSE(m.empty()) << run.err;
        EXPECT_GT(std::stoul(m[1]), 0u) << r.out << ": " << m[0];
        const kor_test::RunResult check = kor_test::run_korvane({"--mode", "check", "-i", r.out}, dir.path());
        EXPECT_EQ(check.exit_code, 0) << check.out << check.err;
        const std::string report = check.out + check.err;
        EXPECT_NE(report.find(" 0 self-intersections"), std::string::npos) << report;
        EXPECT_NE(report.find("tets: 0 inverted"), std::string::npos) << report;
    }
    std::istringstream verdict(compare_meshes(dir, "one.jmsh", "many.jmsh"));
    std::string same, finite;
    size_t nodes = 0;
    verdict >> same >> finite >> nodes;
    EXPECT_EQ(same, "same");
    EXPECT_GT(nodes, 1000u);
}

TEST(FinishingStages, SurfaceModeWritesSmoothedSurfaces) {
    kor_test::ScratchDir dir;
    if (!write_crop(dir)) KOR_SKIP_MISSING("sample volume not on this machine");
    const kor_test::RunResult rough = mesh(dir, {"--mode", "surface"}, "rough.jmsh");
    ASSERT_EQ(rough.exit_code, 0) << rough.err;
    const kor_test::RunResult smooth = mesh(dir, {"--mode", "surface", "--surf-smooth", "5"}, "smooth.jmsh");
    ASSERT_EQ(smooth.exit_code, 0) << smooth.err;
    std::vector<std::string> m;
    m = kor_test::re_search_groups(smooth.err, "5 passes \\(alpha 0\\.5, beta 0\\.50\\): (\\d+) moves");
    ASSERT_FALSE(m.empty())
        << smooth.err;
    EXPECT_GT(std::stoul(m[1]), 0u);
    std::istringstream verdict(compare_meshes(dir, "smooth.jmsh", "rough.jmsh"));
    std::string same, finite;
    verdict >> same >> finite;
    EXPECT_EQ(same, "differ");
    EXPECT_EQ(finite, "finite");
}

// The switches and rounds of the settings record, each on the full
// finishing stages of the crop's relaxed nodes: the stage keeps its "[tp]"
// line and leaves out its work.
TEST(FinishingStages, SwitchesOfTheSettingsRecord) {
    const auto s = tess_test::jhu_checked_crop();
    if (!s) KOR_SKIP_MISSING("sample volume not on this machine");
    const struct {
        const char* name;
        void (*set)(tn::TessSettings&);
        std::vector<std::string> present, absent;  // regexes
    } cases[] = {
        {"the defaults", [](tn::TessSettings&) {},
         {"\\[tt\\] surf-slivers: .*, [1-9]\\d* edges removed .*, [2-8] rounds, ", "\\[tt\\] junction-slivers: ",
          "\\[tt\\] voxel-relabel: ", "\\[tt\\] interface-fit: "},
         {}},
        {"interface fit and edge removal off, one sliver round",
         [](tn::TessSettings& t) {
             t.interface_fit = false;
             t.edge_removal = false;
             t.surface_sliver_rounds = 1;
         },
         {"\\[tp\\] interface-fit +\\d+ ms +\\d+ cpu-ms\n",
          "\\[tt\\] surf-slivers: .*, 0 edges removed \\(0 across an interface, 0 on the boundary, 0 grown, 0 "
          "refused by the boundary guard\\), 0 tets peeled, 1 rounds, "},
         {"\\[tt\\] interface-fit", "\\[tt\\] voxel-relabel"}},
        {"surface sliver step off", [](tn::TessSettings& t) { t.surface_slivers = false; },
         {"\\[tp\\] surf-slivers +\\d+ ms +\\d+ cpu-ms\n"}, {"\\[tt\\] surf-slivers", "\\[tt\\] junction-slivers"}},
        {"junction moves and voxel relabel off",
         [](tn::TessSettings& t) {
             t.junction_slivers = false;
             t.voxel_relabel = false;
         },
         {"\\[tp\\] junction-slivers +\\d+ ms +\\d+ cpu-ms\n\\[tt\\] interface-fit: "},
         {"\\[tt\\] junction-slivers", "sliver-rounds", "\\[tt\\] voxel-relabel"}},
    };
    const kor_test::DiagnosticsScope tess_timing_on([](tn::Diagnostics& d) { d.tess_timing = true; });
    for (const auto& c : cases) {
        tn::TessSettings settings;
        c.set(settings);
        tn::Nodes nodes = s->nodes;
        tn::TetOut out;
        tn::TetStats stats;
        testing::internal::CaptureStderr();
        tn::tessellate(s->grid, nodes, false, 6, out, stats, 5, true, 2.0, false, nullptr, settings);
        const std::string err = testing::internal::GetCapturedStderr();
        for (const std::string& re : c.present)
            EXPECT_TRUE(kor_test::re_search(err, re)) << c.name << ": no " << re << "\n" << err;
        for (const std::string& re : c.absent)
            EXPECT_FALSE(kor_test::re_search(err, re)) << c.name << ": " << re << "\n" << err;
    }
}

// The stage table: the default order, and a stand-in in place of one entry
// runs there instead of the stage (the optimiser does not run) while the
// stages around it still do.
std::vector<std::string> g_seen;

bool stand_in_opt(tn::TessRun& run) {
    g_seen.push_back("stand-in");
    run.stats.opt_ms = 123;
    return true;
}

TEST(FinishingStages, AStandInReplacesOneStage) {
    std::vector<std::string> names;
    for (const tn::TessStage& stage : tn::default_tess_stages()) names.push_back(stage.name);
    EXPECT_EQ(names, (std::vector<std::string>{"presnap", "coincident", "reseat", "repair", "q-refine", "tet-order",
                                               "surf-smooth", "smooth", "deviation", "opt", "surf-slivers",
                                               "junction-slivers", "sliver-rounds", "last-slivers", "interface-fit", "worst-tets",
                                               "quality"}));
    const auto s = tess_test::relaxed_synthetic("slabs", 32, 16, 16, tess_test::slabs, 30);
    std::vector<tn::TessStage> stages = tn::default_tess_stages();
    for (tn::TessStage& stage : stages)
        if (std::string(stage.name) == "opt") stage.run = stand_in_opt;
    tn::TessSettings settings;
    settings.stages = &stages;
    tn::Nodes nodes = s->nodes;
    tn::TetOut out;
    tn::TetStats stats;
    g_seen.clear();
    tn::tessellate(s->grid, nodes, false, 6, out, stats, 5, true, 2.0, false, nullptr, settings);
    EXPECT_EQ(g_seen, std::vector<std::string>{"stand-in"});
    EXPECT_EQ(stats.opt_ms, 123);
    EXPECT_EQ(stats.opt_flips23 + stats.opt_collapses + stats.opt_moves, 0);
    EXPECT_GT(stats.odt_moves, 0u);        // the smoothing before it ran
    EXPECT_GT(stats.jl_median, 0.0);       // and the quality figures after it
    EXPECT_EQ(out.labels.size() * 4, out.tets.size());
}

// tn::tessellate on relaxed nodes: with the finishing stages the tets keep
// their orientation sign (every kit tet is negative) and fewer are slivers.
TEST(FinishingStages, DriverFiguresOnRelaxedNodes) {
    const auto s = tess_test::jhu_checked_crop();
    KOR_SKIP_UNLESS(s, "sample volume not on this machine");
    tn::Nodes plain_nodes = s->nodes, nodes = s->nodes;
    tn::TetOut plain, out;
    tn::TetStats plain_stats, stats;
    tn::tessellate(s->grid, plain_nodes, false, 6, plain, plain_stats, 0, false, 0.0, false, nullptr);
    stats.opt_ms = -1;
    stats.surf_ms = -1;  // no surface smoothing: kept
    tn::tessellate(s->grid, nodes, false, 6, out, stats, 5, true, 2.0, false, nullptr);
    EXPECT_GT(stats.odt_moves, 0u);
    EXPECT_GE(stats.opt_ms, 0.0);
    EXPECT_EQ(stats.surf_ms, -1);
    EXPECT_LT(stats.slivers10, plain_stats.slivers10);
    EXPECT_EQ(out.P, nodes.P);
    EXPECT_TRUE(out.P0.empty());  // kept only by the surface-only run
    size_t positive = 0;
    for (size_t t = 0; t < out.labels.size(); ++t) {
        double p[4][3];
        for (int k = 0; k < 4; ++k)
            for (int a = 0; a < 3; ++a) p[k][a] = out.P[3 * size_t(out.tets[4 * t + size_t(k)]) + size_t(a)];
        double u[3], v[3], w[3];
        for (int a = 0; a < 3; ++a) u[a] = p[1][a] - p[0][a], v[a] = p[2][a] - p[0][a], w[a] = p[3][a] - p[0][a];
        positive += u[0] * (v[1] * w[2] - v[2] * w[1]) + u[1] * (v[2] * w[0] - v[0] * w[2]) +
                        u[2] * (v[0] * w[1] - v[1] * w[0]) >=
                    0;
    }
    EXPECT_EQ(positive, 0u);
}

}  // namespace
