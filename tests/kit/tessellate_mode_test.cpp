// Mode tessellate of a point set, end to end: the korvane program on point
// files, its lines, exit codes and the written mesh.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <random>
#include <sstream>

#include "kit/support/kit_oracle.h"
#include "kit/tet_mesh.h"
#include "meshio/kor_meshio.h"
#include "support/kor_regex.h"
#include "tetra/kor_canonical.h"
#include "support/kor_test_support.h"

namespace {

using kor_test::run_korvane;
using kor_test::ScratchDir;

// Four points in general position with the given labels: one tet.
std::string four_points(const std::string& labels) {
    std::istringstream in(labels);
    std::string l[4];
    in >> l[0] >> l[1] >> l[2] >> l[3];
    return "0 0 0 " + l[0] + "\n1 0 0 " + l[1] + "\n0 1 0 " + l[2] + "\n0 0 1 " + l[3] + "\n";
}

TEST(TessellateMode, LabelsTheTetByItsCornersMajority) {
    struct Case {
        const char* labels;
        int32_t tet_label;
    };
    const Case cases[] = {{"1 1 2 2", 1}, {"3 1 2 4", 1}, {"2 2 2 1", 2}, {"7 7 7 7", 7}};
    for (const Case& c : cases) {
        ScratchDir dir;
        kor_test::write_file(dir / "p.xyz", four_points(c.labels));
        const auto r = run_korvane({"--mode", "tessellate", "-i", "p.xyz", "-o", "t.jmsh"}, dir.path());
        ASSERT_EQ(r.exit_code, 0) << r.err;
        const tn::Mesh m = tn::read_mesh((dir / "t.jmsh").string());
        ASSERT_EQ(m.tets.size(), 4u) << c.labels;
        ASSERT_EQ(m.tet_labels.size(), 1u);
        EXPECT_EQ(m.tet_labels[0], c.tet_label) << c.labels;
    }
}

TEST(TessellateMode, ProgressAndOutputLines) {
    ScratchDir dir;
    kor_test::write_file(dir / "p.xyz", "0 0 0\n1 0 0\n0 1 0\n0 0 1\n");
    auto r = run_korvane({"--mode", "tessellate", "-i", "p.xyz", "-o", "t.jmsh"}, dir.path());
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(kor_test::re_search(r.err, R"(^\[tess\]  4 points -> 1 Delaunay tets  \(\d+ ms\)\n)"))
        << r.err;
    EXPECT_NE(r.err.find("[check] tessellated: 4 nodes, 1 tets"), std::string::npos) << r.err;
    EXPECT_TRUE(r.err.size() > 0 && r.err.rfind("[output] t.jmsh written: 4 nodes, 1 tets\n") ==
                                        r.err.size() - std::string("[output] t.jmsh written: 4 nodes, 1 tets\n").size())
        << r.err;
    const tn::Mesh m = tn::read_mesh((dir / "t.jmsh").string());
    EXPECT_EQ(m.tet_labels, std::vector<int32_t>{1});  // no node labels: 1

    kor_test::write_file(dir / "l.xyz", four_points("2 2 5 5"));
    r = run_korvane({"--mode", "tessellate", "-i", "l.xyz"}, dir.path());
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(kor_test::re_search(r.err, R"(^\[tess\]  4 points -> 1 Delaunay tets, labelled from the nodes  \(\d+ ms\)\n)"))
        << r.err;
    EXPECT_EQ(r.err.find("[output]"), std::string::npos);  // no -o: nothing written
}

TEST(TessellateMode, Failures) {
    ScratchDir dir;
    kor_test::write_file(dir / "three.xyz", "0 0 0\n1 0 0\n0 1 0\n");
    kor_test::write_file(dir / "flat.xyz", "0 0 0\n1 0 0\n0 1 0\n1 1 0\n3 3 0\n");
    auto r = run_korvane({"--mode", "tessellate", "-i", "three.xyz", "-o", "t.jmsh"}, dir.path());
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "korvane: fatal: three.xyz: 3 points: a tessellation needs at least 4 points\n");
    EXPECT_FALSE(std::filesystem::exists(dir / "t.jmsh"));
    r = run_korvane({"--mode", "tessellate", "-i", "flat.xyz", "-o", "t.jmsh"}, dir.path());
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "korvane: fatal: flat.xyz: the 5 points lie in one plane or on one line: no tet can be made\n");
    EXPECT_FALSE(std::filesystem::exists(dir / "t.jmsh"));
    // The kit's text reaches the user once, as the fatal line (its hook
    // writes nothing itself), and nothing goes to standard output.
    r = run_korvane({"--mode", "tessellate", "-i", "flat.xyz"}, dir.path());
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "korvane: fatal: flat.xyz: the 5 points lie in one plane or on one line: no tet can be made\n");
    EXPECT_EQ(r.out, "");
}

// A real point file: the written tets are the kit's, region faces with
// --faces close the hull, and duplicated points stay out of every tet.
TEST(TessellateMode, RealPointsWithFacesAndDuplicates) {
    const auto src = kor_test::shared_data("points/oneK.xyz");
    KOR_REQUIRE_FILE(src);
    ScratchDir dir;
    std::string text = kor_test::read_file(src);
    const std::string first = text.substr(0, text.find('\n') + 1);
    kor_test::write_file(dir / "p.xyz", text + first);  // point 1000 repeats point 0
    const auto r = run_korvane({"--mode", "tessellate", "-i", "p.xyz", "-o", "t.jmsh", "--faces"}, dir.path());
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.err.find("[check] OK"), std::string::npos) << r.err;
    const tn::Mesh m = tn::read_mesh((dir / "t.jmsh").string());
    ASSERT_EQ(m.nodes.size(), 3 * 1001u);

    const auto expected = kor_test::finite_tet_set(kor_test::delaunay(m.nodes));
    std::vector<std::array<uint32_t, 4>> written;
    for (size_t t = 0; t < m.tets.size(); t += 4) {
        std::array<uint32_t, 4> q = {uint32_t(m.tets[t]), uint32_t(m.tets[t + 1]), uint32_t(m.tets[t + 2]),
                                     uint32_t(m.tets[t + 3])};
        std::sort(q.begin(), q.end());
        EXPECT_NE(q.back(), 1000u);  // the repeated point is in no tet
        written.push_back(q);
    }
    std::sort(written.begin(), written.end());
    EXPECT_EQ(written, expected);
    // In the written order and corner order: the finite tets of the
    // canonical arrays.
    tn::TetMesh canonical = kor_test::delaunay(m.nodes);
    tn::canonicalize_tets(canonical);
    std::vector<int32_t> in_order;
    for (uint64_t t = 0; t < canonical.numTets(); ++t)
        if (!canonical.isGhost(t))
            in_order.insert(in_order.end(), &canonical.tet_node[4 * t], &canonical.tet_node[4 * t + 4]);
    EXPECT_EQ(m.tets, in_order);
    // The hull: every face once, labels (1, 0).
    ASSERT_FALSE(m.tris.empty());
    ASSERT_EQ(m.tri_labels.size(), 2 * m.tris.size() / 3);
    for (size_t i = 0; i < m.tri_labels.size(); i += 2) {
        EXPECT_EQ(m.tri_labels[i], 1);
        EXPECT_EQ(m.tri_labels[i + 1], 0);
    }
}

}  // namespace

namespace {

// With --gpu and no usable device the kit builds the same tets.
TEST(TessellateMode, DeviceRequestFallsBackToTheSameTets) {
    ScratchDir dir;
    std::mt19937_64 rng(17);
    const std::vector<double> xyz = kor_test::random_points(300, rng);
    std::ostringstream text;
    text.precision(17);
    for (size_t i = 0; i < xyz.size(); i += 3) text << xyz[i] << ' ' << xyz[i + 1] << ' ' << xyz[i + 2] << '\n';
    kor_test::write_file(dir / "p.xyz", text.str());
    const auto host = run_korvane({"--mode", "tessellate", "-i", "p.xyz", "-o", "host.jmsh"}, dir.path());
    ASSERT_EQ(host.exit_code, 0) << host.err;
    EXPECT_EQ(host.err.find("[gdel]"), std::string::npos);  // not tried without --gpu
    const auto dev = run_korvane({"--mode", "tessellate", "-i", "p.xyz", "-o", "dev.jmsh", "--gpu"}, dir.path(),
                                 {"KOR_OPENCL_LIB=/nonexistent/libOpenCL.so"});
    ASSERT_EQ(dev.exit_code, 0) << dev.err;
    EXPECT_EQ(tn::read_mesh((dir / "host.jmsh").string()).tets, tn::read_mesh((dir / "dev.jmsh").string()).tets);
}

}  // namespace
