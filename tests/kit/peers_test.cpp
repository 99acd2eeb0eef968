// The kit's Delaunay tetrahedralization against two independent builders on
// points in general position: CGAL's Delaunay_triangulation_3 and the
// Debian tetgen program.
#include <gtest/gtest.h>

#include <CGAL/Delaunay_triangulation_3.h>
#include <CGAL/Exact_predicates_inexact_constructions_kernel.h>
#include <CGAL/Triangulation_vertex_base_with_info_3.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>

#include "kit/support/kit_oracle.h"
#include "kit/tet_mesh.h"
#include "support/kor_test_support.h"

namespace {

using K = CGAL::Exact_predicates_inexact_constructions_kernel;
using Vb = CGAL::Triangulation_vertex_base_with_info_3<uint32_t, K>;
using Tds = CGAL::Triangulation_data_structure_3<Vb>;
using Dt3 = CGAL::Delaunay_triangulation_3<K, Tds>;
using TetSet = std::vector<std::array<uint32_t, 4>>;

TetSet kit_tets(const std::vector<double>& xyz) {
    tn::TetMesh mesh = kor_test::delaunay(xyz);
    return kor_test::finite_tet_set(mesh);
}

TEST(Peers, SameTetsAsCgalDelaunay) {
    for (uint64_t seed : {101u, 202u}) {
        std::mt19937_64 rng(seed);
        const std::vector<double> xyz = kor_test::random_points(3000, rng);
        std::vector<std::pair<K::Point_3, uint32_t>> pts;
        for (uint32_t i = 0; i < xyz.size() / 3; ++i)
            pts.emplace_back(K::Point_3(xyz[3 * i], xyz[3 * i + 1], xyz[3 * i + 2]), i);
        const Dt3 dt(pts.begin(), pts.end());
        TetSet cgal;
        for (auto c = dt.finite_cells_begin(); c != dt.finite_cells_end(); ++c) {
            std::array<uint32_t, 4> q;
            for (int k = 0; k < 4; ++k) q[k] = c->vertex(k)->info();
            std::sort(q.begin(), q.end());
            cgal.push_back(q);
        }
        std::sort(cgal.begin(), cgal.end());
        EXPECT_EQ(kit_tets(xyz), cgal) << "seed " << seed;
    }
}

TEST(Peers, SameTetsAsTetgen) {
    const std::filesystem::path tetgen = kor_test::system_file("/usr/bin/tetgen");
    KOR_REQUIRE_FILE(tetgen);
    std::mt19937_64 rng(303);
    const std::vector<double> xyz = kor_test::random_points(1500, rng);
    const size_t n = xyz.size() / 3;
    kor_test::ScratchDir dir;
    {
        std::ofstream node(dir / "pts.node");
        node.precision(17);
        node << n << " 3 0 0\n";
        for (size_t i = 0; i < n; ++i) node << i + 1 << ' ' << xyz[3 * i] << ' ' << xyz[3 * i + 1] << ' ' << xyz[3 * i + 2] << '\n';
    }
    const kor_test::RunResult run = kor_test::run_command({tetgen.string(), "-Q", "pts.node"}, dir.path());
    ASSERT_EQ(run.exit_code, 0) << run.err;
    std::istringstream ele(kor_test::read_file(dir / "pts.1.ele"));
    size_t count = 0, per = 0, attrs = 0;
    ele >> count >> per >> attrs;
    ASSERT_EQ(per, 4u);
    TetSet theirs;
    for (size_t t = 0; t < count; ++t) {
        size_t id;
        std::array<uint32_t, 4> q;
        ele >> id >> q[0] >> q[1] >> q[2] >> q[3];
        for (uint32_t& v : q) --v;  // the .node file numbers from 1
        std::sort(q.begin(), q.end());
        theirs.push_back(q);
    }
    std::sort(theirs.begin(), theirs.end());
    EXPECT_EQ(kit_tets(xyz), theirs);
}

}  // namespace
