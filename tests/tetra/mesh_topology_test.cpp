// Dropping tets from a labelled mesh on every core: the compacted tets keep
// their order, and the node lists and face links that follow the drop equal
// a fresh build on the compacted mesh, on one thread and on four, for drops
// inside one range of the work sharing and across several. The voxel volume
// of each label equals the voxel volume added once per voxel, also for voxel
// sizes where n times the size is not that sum.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "block_mesh.h"
#include "pool/parallel_for.h"
#include "tess_fixture.h"
#include "tetra/detail/mesh_topology.h"
#include "tetra/kor_fidelity.h"

namespace {

struct ThreadsReset {
    ~ThreadsReset() { tn::pool::set_default_threads(0); }
};

TEST(MeshTopology, DroppingTetsEqualsAFreshBuild) {
    // 14^3 nodes (two ranges of the work sharing), 13182 tets (seven)
    const tess_test::BlockMesh block = tess_test::block_mesh(14, 14, 14, [](double x, double, double) {
        return x < 5 ? 1 : 2;
    });
    const size_t ntet = block.mesh.labels.size();
    ASSERT_GT(ntet, 3 * tn::tess::kGrain);
    ASSERT_GT(block.mesh.P.size() / 3, tn::tess::kGrain);
    struct Case {
        const char* name;
        bool (*gone)(size_t t, size_t ntet);
    };
    const Case cases[] = {
        {"none", [](size_t, size_t) { return false; }},
        {"every third", [](size_t t, size_t) { return t % 3 == 1; }},
        {"the whole first range", [](size_t t, size_t) { return t < tn::tess::kGrain; }},
        {"all but the last", [](size_t t, size_t n) { return t + 1 < n; }},
        {"a range's last and the next's first", [](size_t t, size_t) {
             return t == tn::tess::kGrain - 1 || t == tn::tess::kGrain;
         }},
        {"scattered", [](size_t t, size_t) { return (t * 2654435761u) % 7 < 2; }},
    };
    ThreadsReset reset;
    for (const int threads : {1, 4})
        for (const Case& c : cases) {
            tn::pool::set_default_threads(threads);
            std::vector<uint8_t> gone(ntet);
            tn::TetOut expected;
            expected.P = block.mesh.P;
            for (size_t t = 0; t < ntet; ++t) {
                gone[t] = c.gone(t, ntet);
                if (gone[t]) continue;
                expected.tets.insert(expected.tets.end(), &block.mesh.tets[4 * t], &block.mesh.tets[4 * t + 4]);
                expected.labels.push_back(block.mesh.labels[t]);
            }
            tn::TetOut mesh = block.mesh;
            const size_t n = mesh.P.size() / 3;
            tn::sliver::MeshTopology topo(n, mesh);
            tn::sliver::compact_tets(mesh, gone);
            EXPECT_EQ(mesh.tets, expected.tets) << c.name << ", " << threads << " threads";
            EXPECT_EQ(mesh.labels, expected.labels) << c.name << ", " << threads << " threads";
            topo.drop_tets(mesh, gone);
            const tn::sliver::MeshTopology fresh(n, expected);
            EXPECT_EQ(topo.start, fresh.start) << c.name << ", " << threads << " threads";
            EXPECT_EQ(topo.items, fresh.items) << c.name << ", " << threads << " threads";
            EXPECT_EQ(topo.nb, fresh.nb) << c.name << ", " << threads << " threads";
        }
}

int three_labels(int i, int j, int k) { return (i + 2 * j + 3 * k) % 4; }

TEST(Fidelity, LabelVolumesAreTheVoxelVolumeAddedPerVoxel) {
    const std::unique_ptr<tess_test::Scene> scene = tess_test::synthetic_scene(40, 30, 20, three_labels);
    const float sizes[][3] = {{1, 1, 1}, {2, 2, 2}, {0.9375f, 0.5f, 3}, {1.1f, 0.9f, 1.3f}, {0.7f, 0.7f, 0.7f}};
    ThreadsReset reset;
    size_t compared = 0;
    for (const int threads : {1, 4})
        for (const auto& v : sizes) {
            tn::pool::set_default_threads(threads);
            tn::Grid grid = scene->grid;
            grid.dims.vx = v[0], grid.dims.vy = v[1], grid.dims.vz = v[2];
            const double voxel = double(v[0]) * double(v[1]) * double(v[2]);
            std::vector<double> expected(4, 0.0);
            for (uint16_t l : grid.vol->labels) expected[l] += voxel;
            const tn::Fidelity f = tn::measure_fidelity(grid, tn::TetOut{});
            ASSERT_GE(f.reference.size(), 4u);
            for (size_t l = 0; l < 4; ++l) {
                EXPECT_EQ(f.reference[l], expected[l]) << "label " << l << ", voxel " << v[0] << " x " << v[1] << " x "
                                                       << v[2] << ", " << threads << " threads";
                ++compared;
            }
        }
    EXPECT_EQ(compared, 40u);
}

}  // namespace
