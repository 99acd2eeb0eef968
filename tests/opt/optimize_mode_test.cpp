// korvane --mode optimize end to end on meshes made by the peers (tetgen's
// mesh of the example PLC, CGAL Mesh_3's mesh of an atlas), its refusals,
// and the node labels and handed neighbour links tn::optimize_tets takes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "driver/kor_mode_optimize.h"
#include "meshio/kor_jmesh.h"
#include "meshio/kor_meshio.h"
#include "opt_fixtures.h"
#include "support/kor_regex.h"

namespace {

using kor_test::run_korvane;
using kor_test::ScratchDir;

// getline strips the newline and it is put back, so tests can compare against whole printed lines.
// A last line without a newline gains one as well.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line + "\n");
    return lines;
}

// Index of the first line that starts with `head`, or -1.
long find_line(const std::vector<std::string>& lines, const std::string& head) {
    // rfind with position 0 can only match at the start, so this is a prefix test that does not
    // scan the rest of the line.
    for (size_t i = 0; i < lines.size(); ++i)
        if (lines[i].rfind(head, 0) == 0) return long(i);
    return -1;
}

// Gives an empty mesh when the PLC or tetgen is absent, so the tests check for both files before
// they call it.
tn::Mesh tetgen_example(const ScratchDir& dir) {
    const auto poly = kor_test::shared_data("plc/tetgen-example.poly");
    if (poly.empty()) return {};
    return kor_opt_test::tetgen_mesh(poly, "-pAQ", dir.path());
}

TEST(ModeOptimize, TetgenExampleVerboseRun) {
    ScratchDir dir;
    KOR_REQUIRE_FILE(kor_test::shared_data("plc/tetgen-example.poly"));
    KOR_REQUIRE_FILE(kor_test::system_file("/usr/bin/tetgen"));
    const tn::Mesh in = tetgen_example(dir);
    // Pins the tet count that the first log line below spells out; a tetgen that meshes the PLC
    // differently stops the test here, not in a confusing text mismatch.
    ASSERT_EQ(in.tets.size(), 4 * 68u);
    tn::write_jmesh_auto((dir / "ex.jmsh").string(), in);

    // No -q is given, so the "-q 2" expected in the [opt] line is the default.
    const auto r = run_korvane({"--mode", "optimize", "-i", "ex.jmsh", "-o", "out.jmsh", "-v"},
                               dir.path());
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const tn::Mesh out = tn::read_mesh((dir / "out.jmsh").string());
    const auto lines = lines_of(r.err);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0],
              "[check] ex.jmsh (before): 28 nodes, 68 tets, 0 triangles (region surfaces from the "
              "tets)\n");
    const long pre = find_line(lines, "[quality] pre-opt");
    const long post = find_line(lines, "[quality] post-opt");
    const long opt = find_line(lines, "[opt]   ");
    const long optimised = find_line(lines, "[check] optimised:");
    const long output = find_line(lines, "[output]");
    ASSERT_TRUE(pre > 0 && post > pre && opt > post && optimised > opt && output > optimised)
        << r.err;
    // Both quality lines are rebuilt with CGAL, the first from the mesh handed in and the second
    // from the file read back, so the printed figures are tested against the mesh really written.
    EXPECT_EQ(lines[size_t(pre)], kor_opt_test::expected_quality_line("pre-opt", in.nodes, in.tets));
    EXPECT_EQ(lines[size_t(post)],
              kor_opt_test::expected_quality_line("post-opt", out.nodes, out.tets));
    // The counts and times depend on the run, so only the wording and the places of the numbers
    // are fixed.
    EXPECT_TRUE(kor_test::re_match(
        lines[size_t(opt)],
        "\\[opt\\]   \\d+ circumcentres \\(-q 2, \\d+ rounds\\), \\d+ 3-2 \\+ \\d+ 2-3 "
        "flips, \\d+ kites flattened, \\d+ collapses, \\d+ Steiner points, \\d+ moves "
        "\\(\\d+ rounds, \\d+ ms\\)\n"))
        << lines[size_t(opt)];
    EXPECT_EQ(lines[size_t(output)], "[output] out.jmsh written: " +
                                         std::to_string(out.nodes.size() / 3) + " nodes, " +
                                         std::to_string(out.tets.size() / 4) + " tets\n");
}

// With no pass and no refinement the mesh comes back as it went in, with
// every tet's third and fourth corners swapped (tetgen and CGAL both write
// tets the other way round) and the coordinates bit for bit.
TEST(ModeOptimize, NoRoundsGivesTheInputReoriented) {
    ScratchDir dir;
    KOR_REQUIRE_FILE(kor_test::shared_data("plc/tetgen-example.poly"));
    KOR_REQUIRE_FILE(kor_test::system_file("/usr/bin/tetgen"));
    const auto atlas = kor_test::shared_data("labels/mni152-2mm-fast-pveseg.nii.gz");
    KOR_REQUIRE_FILE(atlas);
    const tn::Mesh ex = tetgen_example(dir);
    const tn::Mesh cgal = kor_opt_test::cgal_image_mesh(atlas, 8.0);
    ASSERT_GT(cgal.tets.size(), 4 * 1000u);
    const std::vector<std::pair<std::string, const tn::Mesh*>> cases = {
        {"ex.jmsh", &ex}, {"ex.bmsh", &ex}, {"cgal.jmsh", &cgal}};
    // Counts the cases that reach the end of the loop body, so the final check shows that all
    // three were compared.
    size_t compared = 0;
    for (const auto& [name, mesh] : cases) {
        SCOPED_TRACE(name);
        tn::write_jmesh_auto((dir / name).string(), *mesh);
        const auto r = run_korvane(
            {"--mode", "optimize", "-i", name, "-o", "out-" + name, "--opt-rounds", "0", "-q", "0"},
            dir.path());
        ASSERT_EQ(r.exit_code, 0) << r.err;
        const tn::Mesh out = tn::read_mesh((dir / ("out-" + name)).string());
        // Builds the expected corners from the input, in the same tet order: (0, 1, 2, 3) becomes
        // (0, 1, 3, 2).
        std::vector<int32_t> swapped = mesh->tets;
        for (size_t t = 0; t < swapped.size(); t += 4) {
            const double* p[4];
            for (size_t k = 0; k < 4; ++k) p[k] = &mesh->nodes[3 * size_t(swapped[t + k])];
            // The swap is the right expectation only for tets that CGAL calls positive; a negative
            // or flat one would make the comparison below meaningless.
            ASSERT_EQ(kor_opt_test::cgal_orientation(p[0], p[1], p[2], p[3]), 1);
            std::swap(swapped[t + 2], swapped[t + 3]);
        }
        EXPECT_EQ(out.tets, swapped);
        EXPECT_EQ(out.tet_labels, mesh->tet_labels);
        // The sizes must agree before memcmp, which reads out.nodes.size() doubles from both
        // buffers.
        ASSERT_EQ(out.nodes.size(), mesh->nodes.size());
        // Comparing bytes is stricter than == on doubles: it tells -0.0 from 0.0.
        EXPECT_EQ(std::memcmp(out.nodes.data(), mesh->nodes.data(), out.nodes.size() * sizeof(double)),
                  0);
        ++compared;
    }
    EXPECT_EQ(compared, 3u);
}

TEST(ModeOptimize, RefusalsAfterTheReportWriteNoFile) {
    ScratchDir dir;
    // Two tets sharing the face 1, 2, 3 on five nodes; each case spoils one value of a copy, so
    // the refusal has a single cause.
    tn::Mesh good;
    good.nodes = {0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 1, 1, 1};
    good.tets = {0, 1, 2, 3, 1, 2, 3, 4};
    good.tet_labels = {1, 2};
    struct Case {
        const char* name;
        std::function<void(tn::Mesh&)> spoil;
        std::string message;
    };
    // 65535 is the first label past the limit, and 65537 would turn into a valid-looking 1 if cut
    // to 16 bits. In the flat arrays nodes[13] is the y of node 4 (13 / 3 = 4), nodes[2] is the z
    // of node 0, and tets[7] is the last corner of tet 1, which becomes 1, 2, 3, 2.
    const Case cases[] = {
        {"label65535.jmsh", [](tn::Mesh& m) { m.tet_labels[1] = 65535; },
         "tet label 65535 is outside 0..65534"},
        {"label65537.jmsh", [](tn::Mesh& m) { m.tet_labels[0] = 65537; },
         "tet label 65537 is outside 0..65534"},
        {"negative.jmsh", [](tn::Mesh& m) { m.tet_labels[1] = -3; }, "tet label -3 is outside 0..65534"},
        {"nan.bmsh", [](tn::Mesh& m) { m.nodes[13] = std::nan(""); },
         "node 4 has a coordinate that is not a finite number"},
        {"inf.bmsh", [](tn::Mesh& m) { m.nodes[2] = -HUGE_VAL; },
         "node 0 has a coordinate that is not a finite number"},
        {"repeat.jmsh", [](tn::Mesh& m) { m.tets[7] = 2; }, "tet 1 repeats node 2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tn::Mesh m = good;
        c.spoil(m);
        tn::write_jmesh_auto((dir / c.name).string(), m);
        const auto r = run_korvane({"--mode", "optimize", "-i", c.name, "-o", "out.jmsh"}, dir.path());
        EXPECT_EQ(r.exit_code, 1);
        const auto lines = lines_of(r.err);
        // Two lines at least, so that the report checked first and the fatal message checked last
        // are different lines.
        ASSERT_GE(lines.size(), 2u);
        EXPECT_EQ(lines[0].rfind(std::string("[check] ") + c.name + " (before):", 0), 0u) << r.err;
        EXPECT_EQ(lines.back(), std::string("korvane: fatal: optimize: ") + c.name + ": " +
                                    c.message + "\n");
        // The cases share one output name and directory, so a file written by an earlier case
        // would fail the later ones too.
        EXPECT_FALSE(std::filesystem::exists(dir / "out.jmsh"));
    }
}

TEST(ModeOptimize, SurfaceInputHasNoTetrahedra) {
    ScratchDir dir;
    // The closed surface of one tetrahedron: four triangles that bound a volume, yet no tet
    // element, so the mode has to refuse it.
    kor_test::write_file(dir / "tet.off",
                         "OFF\n4 4 0\n0 0 0\n1 0 0\n0 1 0\n0 0 1\n3 0 2 1\n3 0 1 3\n3 0 3 2\n3 1 2 3\n");
    const auto r = run_korvane({"--mode", "optimize", "-i", "tet.off", "-o", "out.jmsh"}, dir.path());
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err.rfind("[check] tet.off (before): 4 nodes, 0 tets, 4 triangles\n", 0), 0u) << r.err;
    EXPECT_EQ(lines_of(r.err).back(), "korvane: fatal: optimize: the mesh has no tetrahedra\n");
    EXPECT_FALSE(std::filesystem::exists(dir / "out.jmsh"));
}

TEST(ModeOptimize, ProfileVariablePrintsAdjacencyTimes) {
    ScratchDir dir;
    tn::Mesh m;
    m.nodes = {0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1};
    m.tets = {0, 1, 2, 3};
    tn::write_jmesh_auto((dir / "one.jmsh").string(), m);
    const std::string line("\\[adjacency\\] compact\\+keys \\d+, count/fill \\d+, match \\d+ ms\n");
    // Being set is what counts, not the value: "0" and the empty string must both print the timing
    // line. With no -o given, the run still has to exit with 0.
    for (const char* value : {"0", ""}) {
        const auto r = run_korvane({"--mode", "optimize", "-i", "one.jmsh"}, dir.path(),
                                   {std::string("KOR_OPT_PROFILE=") + value});
        EXPECT_EQ(r.exit_code, 0);
        const auto lines = lines_of(r.err);
        const long at = find_line(lines, "[adjacency]");
        ASSERT_GE(at, 0) << r.err;
        EXPECT_TRUE(kor_test::re_match(lines[size_t(at)], line)) << lines[size_t(at)];
    }
    // The bare name without "=" is the contrast to the empty value above: this run must print no
    // timing line.
    const auto quiet = run_korvane({"--mode", "optimize", "-i", "one.jmsh"}, dir.path(),
                                   {"KOR_OPT_PROFILE"});
    EXPECT_EQ(quiet.err.find("[adjacency]"), std::string::npos);
}

TEST(OptimizeTets, NodeLabelsFromTetsAndExteriorFaces) {
    tn::Mesh m;
    // No four of these points lie in one plane: putting index i into a plane equation and
    // multiplying by i + 1 leaves a cubic, which has at most three roots. Every tet below
    // therefore has volume.
    for (int i = 0; i < 13; ++i) m.nodes.insert(m.nodes.end(), {0.1 * i, 0.3 * i * i, 0.7 / (i + 1)});
    m.tets = {0, 1, 2, 3, 0, 1, 2, 4, 0, 5, 6, 7, 9, 10, 11, 12};
    m.tet_labels = {2, 5, 3, 0};  // node 8 is in no tet
    tn::TetOut out;
    tn::Nodes nodes;
    std::vector<double> xyz;
    tn::optimizer_input(m, out, nodes, xyz);
    // lab is the node's own label and typ the number of other regions it touches, listed in part0,
    // part1 and part3, with 0 for the exterior.
    struct Expect {
        size_t node;
        uint16_t lab;
        uint8_t typ;
        uint16_t part0, part1, part3;
    };
    const uint16_t none = 0xFFFF;
    // Node 0 lies in tets labelled 2, 5 and 3 and on the exterior: the smallest, 2, becomes lab,
    // and 0, 3, 5 fill the parts, so typ is 3. Node 1 meets only 2, 5 and the exterior, giving typ
    // 2. Node 8, in no tet, gets lab 1 and no parts; node 9, only in the tet labelled 0, gets lab
    // 1 with 0 as its part.
    for (const Expect& e : {Expect{0, 2, 3, 0, 3, 5}, Expect{1, 2, 2, 0, 5, none},
                            Expect{3, 2, 1, 0, none, none}, Expect{4, 5, 1, 0, none, none},
                            Expect{8, 1, 0, none, none, none}, Expect{9, 1, 1, 0, none, none}}) {
        SCOPED_TRACE(e.node);
        EXPECT_EQ(nodes.lab[e.node], e.lab);
        EXPECT_EQ(nodes.typ[e.node], e.typ);
        // The first two parts sit side by side in one array, two entries per node; the third has
        // an array of its own.
        EXPECT_EQ(nodes.part[2 * e.node], e.part0);
        EXPECT_EQ(nodes.part[2 * e.node + 1], e.part1);
        EXPECT_EQ(nodes.part3[e.node], e.part3);
    }
    EXPECT_EQ(xyz, m.nodes);
    // The tet labelled 0 keeps its 0 here, even though its nodes are given lab 1.
    EXPECT_EQ(out.labels, m.tet_labels);
    EXPECT_EQ(nodes.P, out.P);
}

TEST(OptimizeTets, UnlabelledMeshComesBackLabelledOneWithExactNodes) {
    tn::Mesh m;
    // The fifth node, at (9, 9, 9), belongs to no tet and must be gone afterwards. Values such as
    // 0.1 change when rounded to single precision, so the exact comparison below would expose a
    // detour through floats.
    m.nodes = {0.1, 0.2, 0.3, 1.1, 0.2, 0.3, 0.1, 1.7, 0.3, 0.1, 0.2, 1.9, 9, 9, 9};
    m.tets = {0, 1, 2, 3};
    m.tris = {0, 1, 2};
    m.node_labels = {1, 1, 1, 1, 1};
    tn::OptParams params;
    params.rounds = 3;
    // Moves and flips are switched on, so the corners must stay exact with the passes enabled, not
    // because nothing was asked for.
    params.use_moves = params.use_flips23 = true;
    tn::OptStats stats{};
    tn::optimize_tets(m, params, stats);
    EXPECT_EQ(m.tet_labels, (std::vector<int32_t>{1}));
    EXPECT_EQ(m.nodes, (std::vector<double>{0.1, 0.2, 0.3, 1.1, 0.2, 0.3, 0.1, 1.7, 0.3, 0.1, 0.2, 1.9}));
    // Triangles and node labels given with the input are not carried over to the result.
    EXPECT_TRUE(m.tris.empty());
    EXPECT_TRUE(m.node_labels.empty());

    tn::Mesh surface;
    surface.nodes = m.nodes;
    surface.tris = {0, 1, 2};
    // The inner catch checks the message and throws again, so that EXPECT_THROW still sees the
    // exception and checks its type.
    EXPECT_THROW(
        {
            try {
                tn::optimize_tets(surface, params, stats);
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "optimize: the mesh has no tetrahedra");
                throw;
            }
        },
        std::runtime_error);
}

TEST(OptimizeTets, HandedLinksGiveTheMeshOfTheRebuild) {
    tn::CoarseCDT d = kor_opt_test::delaunay_mesh(400, 21);
    std::mt19937_64 rng(4);
    // Shuffles corners within each tet only, so tets keep their indices and labels.
    for (size_t t = 0; t < d.num_tets(); ++t)  // both orientations among the given tets
        std::shuffle(d.tets.begin() + long(4 * t), d.tets.begin() + long(4 * t + 4), rng);
    tn::Mesh m;
    m.nodes = d.xyz;
    m.tets = d.tets;
    m.tet_labels = d.labels;
    // Taken after the shuffle, because a slot number depends on the order of a tet's corners;
    // links made earlier would point at the wrong faces.
    std::vector<int32_t> links = kor_opt_test::sorted_triple_adjacency(d);
    // Copied now because the call with &links empties that vector; one entry fewer than four per
    // tet is enough to be refused.
    std::vector<int32_t> short_links(links.begin(), links.end() - 1);
    tn::PipelineOptions options;
    options.q = 0;  // no refinement: the passes start from the handed links
    const tn::OptParams params = tn::tet_opt_params(options, 3);
    // optimize_tets changes its mesh in place, so each run gets its own copy of the same start.
    tn::Mesh rebuilt = m, handed = m;
    tn::OptStats stats{}, stats_handed{};
    tn::optimize_tets(rebuilt, params, stats);
    tn::optimize_tets(handed, params, stats_handed, &links);
    EXPECT_TRUE(links.empty());
    // Without at least one flip, collapse or move, the equalities below would only compare two
    // untouched meshes.
    EXPECT_GT(stats.flips32 + stats.flips23 + stats.collapses + stats.moves, 0);
    // The order of tets and corners must match as well, so handed links have to lead the passes
    // through the same steps as rebuilt ones.
    EXPECT_EQ(handed.tets, rebuilt.tets);
    EXPECT_EQ(handed.tet_labels, rebuilt.tet_labels);
    EXPECT_EQ(handed.nodes, rebuilt.nodes);

    tn::Mesh untouched = m;
    EXPECT_THROW(tn::optimize_tets(untouched, params, stats, &short_links), std::invalid_argument);
}

}  // namespace
