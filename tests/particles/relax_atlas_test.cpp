// The host relaxation on a real atlas (Debian's mricron-data): seeded nodes
// relaxed with both step rules and both trapping modes keep their
// constraints: interface nodes on their interface, junction nodes on their
// curve, corners in place, types only moving forward.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "particles/detail/relax_host.h"
#include "particles/kor_grid.h"
#include "particles/kor_particles.h"
#include "support/kor_test_support.h"
#include "volume/kor_volume.h"

namespace {

namespace ph = tn::particle_host;

struct AtlasRun {
    bool fire;
    bool voxmode;
};

class RelaxAtlas : public ::testing::TestWithParam<AtlasRun> {};

// |psi_ab| over |grad psi_ab| at p: the distance estimate to the a|b interface.
float interface_distance(const tn::Grid& g, int a, int b, const float* p)
{
    float gr[3];
    const float v = ph::kor_psi_grad(g.dims, g.vol->labels.data(), g.bl_cnt.data(), g.bl_lab.data(), g.bl_slot.data(),
                                     g.phi.data(), g.gI, g.gTW.data(), g.gm, a, b, p[0], p[1], p[2], gr);
    const float gn = std::sqrt(gr[0] * gr[0] + gr[1] * gr[1] + gr[2] * gr[2]);
    return gn > 0 ? std::fabs(v) / gn : 1e30f;
}

TEST_P(RelaxAtlas, KeepsConstraints)
{
    const auto path = kor_test::system_file("/usr/share/mricron/templates/JHU-WhiteMatter-labels-2mm.nii.gz");
    KOR_REQUIRE_FILE(path);
    // one grid serves every case
    static const tn::LabelVolume vol = tn::load_label_volume(path.string(), false);
    static const tn::Grid g = [] {
        tn::Grid grid;
        tn::build_grid_cpu(vol, tn::GridParams{}, grid);
        return grid;
    }();
    tn::RelaxParams rp;
    rp.fire = GetParam().fire;
    rp.voxmode = GetParam().voxmode;
    rp.iters = rp.voxmode ? 6 : (rp.fire ? 25 : 15);
    tn::Nodes nodes;
    tn::seed_cpu(g, rp, nodes);
    const tn::Nodes before = nodes;
    const size_t n = nodes.lab.size();
    ASSERT_GT(n, 1000u);

    tn::RelaxStats st;
    tn::relax_cpu(g, rp, nodes, st);
    EXPECT_GE(st.iterations, 1);
    EXPECT_LE(st.iterations, rp.iters);
    EXPECT_GE(st.rebuilds, 1);
    EXPECT_EQ(st.n_interior + st.n_interface + st.n_junction + st.n_corner, n);
    EXPECT_EQ(st.fire_dt > 0, rp.fire && !rp.voxmode);
    EXPECT_EQ(std::log2(st.p99), std::round(std::log2(st.p99)));

    size_t off_interface = 0, off_curve = 0, interface_nodes = 0, junction_nodes = 0;
    for (size_t i = 0; i < n; ++i) {
        const float* p = &nodes.P[3 * i];
        const int a = nodes.lab[i], b = nodes.part[2 * i], c = nodes.part[2 * i + 1];
        ASSERT_GE(nodes.typ[i], before.typ[i]) << "node " << i << " went back to an earlier type";
        if (before.typ[i] == 3) {
            ASSERT_EQ(p[0], before.P[3 * i]);
            ASSERT_EQ(p[1], before.P[3 * i + 1]);
            ASSERT_EQ(p[2], before.P[3 * i + 2]);
        }
        if (before.typ[i] >= 1 && before.typ[i] <= 2) {
            ASSERT_EQ(b, before.part[2 * i]) << "first partner changed";
        }
        const float h = ph::kor_h_at(g.dims, g.hvox.data(), p[0], p[1], p[2]);
        if (nodes.typ[i] == 0) {
            ASSERT_EQ(b, tn::kNoLabel);
        } else if (nodes.typ[i] == 1) {
            ++interface_nodes;
            ASSERT_NE(b, tn::kNoLabel);
            ASSERT_EQ(c, tn::kNoLabel);
            if (rp.voxmode) {
                // on a voxel face: one coordinate on a half-integer voxel position
                bool on_face = false;
                const float vs[3] = {g.dims.vx, g.dims.vy, g.dims.vz};
                for (int k = 0; k < 3; ++k) {
                    const float u = p[k] / vs[k] + 0.5f;
                    on_face |= std::fabs(u - std::round(u)) < 1e-4f;
                }
                off_interface += !on_face;
            } else if (p[0] != before.P[3 * i] || p[1] != before.P[3 * i + 1] || p[2] != before.P[3 * i + 2]) {
                off_interface += interface_distance(g, a, b, p) > 0.05f * h;
            }
        } else if (nodes.typ[i] == 2) {
            ++junction_nodes;
            ASSERT_NE(c, tn::kNoLabel);
            const bool moved = p[0] != before.P[3 * i] || p[1] != before.P[3 * i + 1] || p[2] != before.P[3 * i + 2];
            if (!rp.voxmode && moved)
                off_curve += interface_distance(g, a, b, p) > 0.05f * h || interface_distance(g, a, c, p) > 0.05f * h;
        }
    }
    EXPECT_GT(interface_nodes, 100u);
    // nodes seeded onto their constraint and never moved keep the seeding's
    // accuracy; the moved ones were projected: all but a sliver lie on it
    EXPECT_LE(off_interface, interface_nodes / 200) << interface_nodes << " interface nodes";
    EXPECT_LE(off_curve, junction_nodes / 50 + 1) << junction_nodes << " junction nodes";
}

INSTANTIATE_TEST_SUITE_P(Modes, RelaxAtlas,
                         ::testing::Values(AtlasRun{true, false}, AtlasRun{false, false}, AtlasRun{true, true}),
                         [](const ::testing::TestParamInfo<AtlasRun>& i) {
                             return std::string(i.param.fire ? "Fire" : "Jacobi") + (i.param.voxmode ? "Voxel" : "Smooth");
                         });

}  // namespace
