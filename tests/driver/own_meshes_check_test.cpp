// Mode check on korvane's own meshes: every label image of shared/data
// meshed at the default settings (on the KOR_THREADS threads of the caller)
// and the written mesh checked. A mesh the program writes must pass its own
// check with exit 0: a check that flags sound meshes is as wrong as one that
// passes broken ones. Minutes to an hour per image: labelled slow.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <set>
#include <string>

#include "support/kor_test_support.h"

namespace {

// Every .nii.gz of shared/data/labels (the folder is compared with this list
// below, so an image added there is not left out unnoticed).
const char* const kLabelImages[] = {
    "AICHAmc", "HarvardOxford-cort-maxprob-thr0-1mm", "JHU-WhiteMatter-labels-1mm", "JHU-WhiteMatter-labels-2mm",
    "aal", "brodmann", "cgal-12323", "cgal-20012323", "cgal-40420", "cgal-420", "cgal-liver", "inia19-NeuroMaps",
    "itk-kmeans-segmentation", "itk-kmeans-skullstrip", "jhu189", "mni152-1mm-fast-pveseg", "mni152-2mm-fast-pveseg",
    "natbrainlab"};

class OwnMeshesSlow : public testing::TestWithParam<const char*> {};

TEST_P(OwnMeshesSlow, DefaultMeshPassesModeCheck) {
    const auto image = kor_test::shared_data(std::string("labels/") + GetParam() + ".nii.gz");
    KOR_REQUIRE_FILE(image);
    kor_test::ScratchDir dir;
    const auto t0 = std::chrono::steady_clock::now();
    const kor_test::RunResult run = kor_test::run_korvane({"-i", image.string(), "-o", "mesh.jmsh"}, dir.path());
    const double mesh_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    ASSERT_EQ(run.exit_code, 0) << run.err;

    const kor_test::RunResult check = kor_test::run_korvane({"--mode", "check", "-i", "mesh.jmsh"}, dir.path());
    const std::string report = check.out + check.err;
    EXPECT_EQ(check.exit_code, 0) << report;
    EXPECT_NE(report.find("[check] OK\n"), std::string::npos) << report;
    EXPECT_NE(report.find("tets: 0 inverted, 0 flat;"), std::string::npos) << report;
    const size_t tets = report.find("[check] mesh.jmsh: ");
    std::printf("%s: meshed in %.0f s wall; %s", GetParam(), mesh_s,
                tets == std::string::npos ? "\n" : report.substr(tets, report.find('\n', tets) + 1 - tets).c_str());
}

INSTANTIATE_TEST_SUITE_P(LabelImages, OwnMeshesSlow, testing::ValuesIn(kLabelImages),
                         [](const testing::TestParamInfo<const char*>& i) {
                             std::string n = i.param;
                             for (char& c : n)
                                 if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                             return n;
                         });

TEST(OwnMeshes, TheSlowCheckListsEveryLabelImage) {
    const auto readme = kor_test::shared_data("labels/SOURCES.md");
    KOR_REQUIRE_FILE(readme);
    std::set<std::string> present, listed(std::begin(kLabelImages), std::end(kLabelImages));
    for (const auto& entry : std::filesystem::directory_iterator(readme.parent_path())) {
        const std::string name = entry.path().filename().string();
        const std::string ending = ".nii.gz";
        if (name.size() > ending.size() && name.compare(name.size() - ending.size(), ending.size(), ending) == 0)
            present.insert(name.substr(0, name.size() - ending.size()));
    }
    EXPECT_EQ(present, listed);
}

}  // namespace
