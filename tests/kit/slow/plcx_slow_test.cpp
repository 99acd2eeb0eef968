// Constrained recovery of the larger sample surfaces, the bunny PLC and the
// region surfaces of an atlas: minutes under the exact checker, so labelled
// slow.
#include <gtest/gtest.h>

#include <array>
#include <map>

#include "kit/support/recovery_cases.h"
#include "support/kor_test_support.h"

namespace {

TEST(PlcxSlow, LargerSampleSurfacesAreRecovered) {
    kor_test::expect_samples_recovered({
        {"surfaces/joint.off"},    {"surfaces/anchor.off"}, {"surfaces/rotor.off"},
        {"surfaces/elephant.off"}, {"surfaces/femur.off"},  {"surfaces/knot1.off"}, {"surfaces/fandisk.off"},
        {"surfaces/cheese.off"}, {"surfaces/blobby.off"}, {"surfaces/meshlab-casting.off"},
        {"surfaces/netgen-part1.stl"}, {"surfaces/netgen-hinge.stl"}, {"surfaces/gmsh-t13_data.stl"},
        {"surfaces/gmsh-lever.stl"},
    });
}

// Compartments and their volumes against tetgen -pQAA's regions. Steiner
// counts are printed beside tetgen's, not asserted: on some of these
// surfaces the recovery adds more than tetgen does.
TEST(PlcxSlow, SampleCompartmentsMatchTetgenRegions) {
    const std::vector<std::string> files = {
        "surfaces/elephant.off", "surfaces/femur.off",   "surfaces/knot1.off",     "surfaces/fandisk.off",
        "surfaces/joint.off",    "surfaces/anchor.off",  "surfaces/rotor.off",     "surfaces/blobby.off",
        "surfaces/3torus.off",   "surfaces/double-torus-example.off", "surfaces/meshlab-casting.off",
        "surfaces/netgen-part1.stl",  "surfaces/netgen-hinge.stl", "surfaces/gmsh-t13_data.stl",
        "surfaces/gmsh-lever.stl", "surfaces/cheese.off",
    };
    std::vector<kor_test::NamedPlc> cases;
    for (const std::string& rel : files) {
        KOR_REQUIRE_FILE(kor_test::shared_data(rel));
        cases.push_back({rel, kor_test::read_sample(rel)});
    }
    kor_test::expect_same_compartments_as_tetgen(cases, false);
}

TEST(PlcxSlow, BunnyPlcIsRecoveredLikeTetgen) {
    const std::string rel = "plc/drafts-stanfordbunny.smesh";
    KOR_REQUIRE_FILE(kor_test::shared_data(rel));
    kor_test::expect_same_compartments_as_tetgen({{rel, kor_test::read_smesh(rel)}}, true);
}

// Edges used by three or more triangles.
size_t junction_edges(const kor_test::Plc& p) {
    std::map<std::array<uint32_t, 2>, int> uses;
    for (size_t i = 0; i < p.tri.size(); i += 3)
        for (int k = 0; k < 3; ++k) {
            uint32_t a = p.tri[i + k], b = p.tri[i + (k + 1) % 3];
            if (a > b) std::swap(a, b);
            ++uses[{a, b}];
        }
    size_t n = 0;
    for (const auto& e : uses) n += e.second >= 3;
    return n;
}

// The region surfaces that `--mode surface` writes for a label atlas: every
// region's shell, shared faces once, junction edges between three or more
// regions. Recovered, checked, and flooded into one compartment per region
// as tetgen -pQAA finds them.
TEST(PlcxSlow, AtlasRegionSurfacesAreRecovered) {
    const auto atlas = kor_test::shared_data("labels/JHU-WhiteMatter-labels-2mm.nii.gz");
    KOR_REQUIRE_FILE(atlas);
    kor_test::ScratchDir dir;
    const auto run = kor_test::run_korvane({"--mode", "surface", "-i", atlas.string(), "-o", "regions.jmsh"}, dir.path());
    ASSERT_EQ(run.exit_code, 0) << run.err;
    const kor_test::Plc p = kor_test::read_surface_file((dir / "regions.jmsh").string());
    EXPECT_EQ(p.tri.size() / 3, 31840u);
    EXPECT_EQ(junction_edges(p), 2760u);
    kor_test::expect_same_compartments_as_tetgen({{"JHU-WhiteMatter-labels-2mm region surfaces", p}}, true);
}

}  // namespace
