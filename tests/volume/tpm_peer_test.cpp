// The conversion of the real MNI152 maps against a numpy/scipy reference
// written from the description of the conversion (tpm_reference.py), and
// the plain argmax against FSL FAST's own hard segmentation of the same
// maps.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "support/kor_test_support.h"
#include "tpm_test_util.h"
#include "volume/kor_tpm.h"
#include "volume/kor_volume.h"

using kor_test::ScratchDir;

namespace {

const std::filesystem::path kReference =
    std::filesystem::path(KOR_TEST_DATA).parent_path() / "volume" / "tpm_reference.py";

// The settings a case of tpm_reference.py reads.
nlohmann::json case_json(const tn::TpmOptions& o) {
    nlohmann::json j;
    j["map"] = o.map;
    j["exterior"] = o.exterior;
    j["sigma"] = o.sigma;
    j["thresh"] = o.thresh;
    j["label_thresh"] = o.label_thresh;
    j["fill_holes"] = o.fill_holes;
    j["fields"] = o.fields;
    j["pairs"] = nlohmann::json::array();
    for (const auto& p : o.pairs) j["pairs"].push_back({int(p[0]), int(p[1]), p[2]});
    j["gaps"] = nlohmann::json::array();
    for (const auto& g : o.gaps) j["gaps"].push_back({g.a, g.b, g.c, g.d});
    return j;
}

template <class T>
void write_raw(const std::filesystem::path& p, const std::vector<T>& v) {
    std::ofstream(p, std::ios::binary)
        .write(reinterpret_cast<const char*>(v.data()), static_cast<std::streamsize>(v.size() * sizeof(T)));
}

tn::TpmOptions options(const std::string& args) {
    tn::TpmOptions o;
    std::istringstream in(args);
    std::string key, value;
    while (in >> key) {
        if (key == "fields") { o.fields = true; continue; }
        if (key == "holes") { o.fill_holes = false; continue; }
        in >> value;
        if (key == "sigma") o.sigma = std::stof(value);
        if (key == "thresh") tn::parse_tpm_thresh(value, o);
        if (key == "pair") tn::parse_tpm_pair(value, o);
        if (key == "gap") tn::parse_tpm_gap(value, o);
    }
    return o;
}

struct Line {
    long mismatched = -1, n = 0, ref_filled = -1, filled = -2, noisy = -1;
    double field_diff = 1e9, volume_rel = 1e9;
};

// Converts the map once per case, writes what the reference compares and
// returns its verdict per case.
std::vector<Line> compare_with_reference(const std::string& map, const std::vector<std::string>& cases) {
    ScratchDir dir;
    const tn::Tpm tpm = tn::load_tpm(map);
    nlohmann::json all = nlohmann::json::array();
    for (size_t k = 0; k < cases.size(); ++k) {
        const tn::TpmOptions o = options(cases[k]);
        tn::LabelVolume v;
        unsigned long long filled = 0;
        tn::apply_tpm(tpm, o, v, &filled);
        const std::string stem = (dir / ("case" + std::to_string(k))).string();
        write_raw(stem + ".labels", v.labels);
        write_raw(stem + ".soft", v.soft);
        std::ofstream(stem + ".json") << nlohmann::json{{"filled", filled}, {"soft_volumes", v.soft_volumes}};
        all.push_back(case_json(o));
    }
    std::ofstream(dir / "cases.json") << all;
    const auto r = kor_test::run_command({"/usr/bin/python3", kReference.string(), map,
                                          (dir / "cases.json").string(), dir.path().string()});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::vector<Line> out;
    std::istringstream in(r.out);
    std::string line;
    while (std::getline(in, line)) {
        Line l;
        if (std::sscanf(line.c_str(),
                        "case %*d: mismatched_labels %ld of %ld filled %ld %ld field_max_diff %lf "
                        "volume_max_rel %lf noisy %ld",
                        &l.mismatched, &l.n, &l.ref_filled, &l.filled, &l.field_diff, &l.volume_rel,
                        &l.noisy) == 7)
            out.push_back(l);
    }
    return out;
}

void expect_agreement(const std::string& map, const std::vector<std::string>& cases) {
    const std::vector<Line> lines = compare_with_reference(map, cases);
    ASSERT_EQ(lines.size(), cases.size()) << "cases compared";
    for (size_t k = 0; k < cases.size(); ++k) {
        SCOPED_TRACE(cases[k]);
        EXPECT_GT(lines[k].n, 0);
        EXPECT_EQ(lines[k].mismatched, 0);
        EXPECT_EQ(lines[k].filled, lines[k].ref_filled);
        // scipy smooths in double, we in float32 as the conversion is
        // written; a pair bias divides by its competition (at least 1e-3
        // where compared), which magnifies that rounding.
        EXPECT_LE(lines[k].field_diff, 1e-5);
        EXPECT_LE(lines[k].volume_rel, 1e-6);
        // Voxels left out of the field comparison (see tpm_reference.py).
        EXPECT_LE(lines[k].noisy, lines[k].n / 50);
    }
}

bool have_python() { return std::filesystem::exists("/usr/bin/python3"); }

}  // namespace

TEST(TpmPeer, Mni152TwoMillimetreAgreesWithTheReference) {
    const auto map = kor_test::shared_data("tpm/mni152-2mm-fast-pve-csf-gm-wm.nii.gz");
    KOR_SKIP_UNLESS(!map.empty() && have_python(), "the 2 mm MNI152 map or python3");
    expect_agreement(map.string(), {
                                       "",
                                       "fields holes",
                                       "fields sigma 1",
                                       "fields thresh 0.4,3:0.7",
                                       "fields pair 1:3:0.3",
                                       "fields pair 1:3:0.3,1:2:0.6 pair 2:1:0.45",
                                       "fields gap 1:3:2:0.5",
                                       "fields sigma 1 thresh 0.45 pair 3:2:0.55 gap 1:3:2:0.5,2:1:3:1.5",
                                       "fields sigma 1 pair 3:2:0.55",
                                   });
}

TEST(TpmPeer, Mni152OneMillimetreAgreesWithTheReference) {
    const auto map = kor_test::shared_data("tpm/mni152-1mm-fast-pve-csf-gm-wm.nii.gz");
    KOR_SKIP_UNLESS(!map.empty() && have_python(), "the 1 mm MNI152 map or python3");
#ifdef KOR_CHECKED
    // Under the sanitizers the map's middle 120 x 140 x 110 voxels (two
    // fifths of it): the same conversions and hole filling at 1 mm.
    ScratchDir dir;
    const auto crop = kor_test::run_python("import nibabel as nib, sys\n"
                                           "img = nib.load(sys.argv[1])\n"
                                           "nib.save(img.slicer[30:150, 40:180, 30:140], 'map.nii.gz')\n",
                                           {map.string()}, dir.path());
    ASSERT_EQ(crop.exit_code, 0) << crop.err;
    expect_agreement((dir / "map.nii.gz").string(), {"fields", "fields sigma 1 gap 1:3:2:0.5"});
#else
    expect_agreement(map.string(), {"fields", "fields sigma 1 gap 1:3:2:0.5"});
#endif
}

// FAST's hard segmentation is the argmax of its own partial volumes: ours
// must equal it voxel for voxel in file order, except the enclosed exterior
// we fill (0 there). The filled counts are scipy's binary_fill_holes.
TEST(TpmPeer, PlainArgmaxIsFastsHardSegmentation) {
    int compared = 0;
    for (const char* res : {"2mm", "1mm"}) {
        SCOPED_TRACE(res);
        const auto map = kor_test::shared_data(std::string("tpm/mni152-") + res + "-fast-pve-csf-gm-wm.nii.gz");
        const auto seg = kor_test::shared_data(std::string("labels/mni152-") + res + "-fast-pveseg.nii.gz");
        KOR_SKIP_UNLESS(!map.empty() && !seg.empty() && have_python(), "the MNI152 maps or python3");
        ScratchDir dir;
        const auto r = kor_test::run_python(
            "import sys, numpy as np, nibabel as nib\n"
            "np.asarray(nib.load(sys.argv[1]).dataobj).astype(np.uint16).ravel(order='F').tofile(sys.argv[2])\n",
            {seg.string(), (dir / "seg.u16").string()});
        ASSERT_EQ(r.exit_code, 0) << r.err;
        const std::string raw = kor_test::read_file(dir / "seg.u16");
        tn::LabelVolume v;
        unsigned long long filled = 0;
        tn::apply_tpm(tn::load_tpm(map.string()), tn::TpmOptions{}, v, &filled);
        ASSERT_EQ(raw.size(), 2 * v.labels.size());
        size_t differ = 0, differ_not_exterior = 0;
        for (size_t i = 0; i < v.labels.size(); ++i) {
            uint16_t h;
            std::memcpy(&h, raw.data() + 2 * i, 2);
            differ += h != v.labels[i];
            differ_not_exterior += h != v.labels[i] && h != 0;
        }
        EXPECT_EQ(filled, std::string(res) == "2mm" ? 38u : 388u);
        EXPECT_EQ(differ, filled);
        EXPECT_EQ(differ_not_exterior, 0u);
        ++compared;
    }
    EXPECT_EQ(compared, 2);
}
