// Image writers: NIfTI-1 label and probability files and JNIfTI / BNIfTI
// documents, read back by our readers and checked by nifti_tool and nibabel.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "support/kor_test_support.h"
#include "volume/jnifti_io.h"
#include "volume/kor_tpm.h"
#include "volume/nifti_io.h"
#include "volume_fixtures.h"

using Json = nlohmann::ordered_json;
using kor_test::ScratchDir;
using vol_test::bytes_of;

namespace {

// A 3 x 4 x 5 uint8 file whose axes are permuted and flipped against world
// space, with voxel value = file index.
std::string permuted_source(const ScratchDir& dir) {
    // World x is 11 - 2j, y is 1.5i - 7 and z is 3 - k for file index (i, j, k), so a writer that
    // skipped the way back from canonical to file order would be noticed.
    vol_test::NiftiHeader h = vol_test::header3(3, 4, 5);
    h.sform_code = 1;
    h.srow = {0, -2, 0, 11, 1.5f, 0, 0, -7, 0, 0, -1, 3};
    std::vector<uint8_t> v(60);
    // Values run from 1 to 60, each used once and none of them 0, so a moved or lost voxel always
    // changes the data.
    for (int i = 0; i < 60; ++i) v[i] = static_cast<uint8_t>(i + 1);
    const auto p = (dir / "src.nii").string();
    kor_test::write_file(p, vol_test::make_nifti(h, bytes_of(v)));
    return p;
}

std::vector<uint8_t> as_bytes(const std::vector<float>& v) {
    // The range constructor converts each float to a byte by truncation. That is exact here
    // because the data are whole numbers from 1 to 60; a value outside 0..255 would not be a valid
    // input.
    return std::vector<uint8_t>(v.begin(), v.end());
}

// Turns a throw into its text so that a test can compare the whole message. A call that does not
// throw yields "(no error)", which then fails the comparison instead of passing unnoticed.
std::string write_error_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(no error)";
}

// n must be the exact unpacked size: a longer stream makes uncompress return an error, a shorter
// one shows up in len.
std::vector<uint8_t> zlib_unpack(const std::vector<uint8_t>& packed, size_t n) {
    std::vector<uint8_t> out(n);
    // len goes in as the capacity of out and comes back as the number of bytes written.
    uLongf len = n;
    EXPECT_EQ(uncompress(out.data(), &len, packed.data(), packed.size()), Z_OK);
    EXPECT_EQ(len, n);
    return out;
}

}  // namespace

TEST(NiftiWrite, LabelsRoundTripInTheFileOrientation) {
    ScratchDir dir;
    const std::string src = permuted_source(dir);
    const dorv::NiftiImage img = dorv::load_nifti_ras(src);
    const std::vector<uint8_t> labels = as_bytes(img.data);
    const std::string orig = kor_test::read_file(src);
    // The last name has a mixed-case ending, which is expected to give a plain file.
    for (const char* name : {"out.nii", "out.nii.gz", "out.nii.GZ", "out.nii.Gz"}) {
        const auto p = (dir / name).string();
        dorv::save_nifti_labels(p, img, labels.data());
        const std::string bytes = kor_test::read_file(p);
        // 0x1f 0x8b are the two bytes that open every gzip stream, so the check looks at the
        // content, not the name.
        const bool gz = bytes.size() > 1 && uint8_t(bytes[0]) == 0x1f && uint8_t(bytes[1]) == 0x8b;
        EXPECT_EQ(gz, std::string(name).ends_with("gz") || std::string(name).ends_with("GZ")) << name;
        EXPECT_EQ(gz, std::string(name) == "out.nii.gz" || std::string(name) == "out.nii.GZ") << name;
        const dorv::NiftiImage back = dorv::load_nifti_ras(p);
        EXPECT_EQ(back.data, img.data) << name;
        EXPECT_EQ(back.affine, img.affine) << name;
        EXPECT_EQ(back.src_affine, img.src_affine) << name;
        EXPECT_EQ(back.src_dims, img.src_dims) << name;
        if (!gz) {
            // An uncompressed file is the 352 bytes before the data and one byte for each of the 3
            // x 4 x 5 voxels. The size must hold before substr(352) below means anything.
            ASSERT_EQ(bytes.size(), 352u + 60u);
            EXPECT_EQ(bytes.substr(352), orig.substr(352)) << "file voxel order kept";
        }
    }
    // The file gets the mode a plain create gives, not the temporary file's 0600.
    const mode_t mask = ::umask(022);
    ::umask(mask);
    const auto perms = std::filesystem::status(dir / "out.nii").permissions();
    // The umask can only be read by setting it, hence the pair of calls that puts the old one
    // back. With a mask of 022 the expected mode is 0644.
    EXPECT_EQ(static_cast<unsigned>(perms), 0666u & ~static_cast<unsigned>(mask));
    // Nothing but the targets is left in the folder.
    int files = 0;
    // Counts src.nii and the four outputs, so a leftover temporary file would raise the total. The
    // names that differ only in case count separately, which needs a case-sensitive file system.
    for (auto& e : std::filesystem::directory_iterator(dir.path())) files += e.is_regular_file();
    EXPECT_EQ(files, 5);
}

TEST(NiftiWrite, HeaderAcceptedByNiftiToolAndNibabel) {
    ScratchDir dir;
    const dorv::NiftiImage img = dorv::load_nifti_ras(permuted_source(dir));
    const auto lab = (dir / "lab.nii.gz").string();
    dorv::save_nifti_labels(lab, img, as_bytes(img.data).data());
    std::vector<float> prob(img.data.size() * 2);
    // The two channels lie one after the other, 60 voxels each, so the same voxel differs by 60 *
    // 0.25 = 15 between them. The script relies on that difference, and quarters are exact in
    // float32.
    for (size_t i = 0; i < prob.size(); ++i) prob[i] = static_cast<float>(i) * 0.25f;
    const auto tpm = (dir / "tpm.nii").string();
    dorv::save_nifti_tpm(tpm, img, prob.data(), 2);

    for (const auto& p : {lab, tpm}) {
        const auto r = kor_test::run_command({"nifti_tool", "-check_hdr", "-infiles", p});
        EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
        // The tool's text is searched as well, so the verdict does not rest on the exit code
        // alone.
        EXPECT_EQ(r.out.find("INVALID"), std::string::npos) << r.out;
    }
    const auto r = kor_test::run_python(R"(
import sys, nibabel as nib, numpy as np
lab = nib.load(sys.argv[1]); tpm = nib.load(sys.argv[2])
print(lab.shape, tpm.shape, lab.get_data_dtype(), tpm.get_data_dtype())
print(np.allclose(lab.affine, [[0,-2,0,11],[1.5,0,0,-7],[0,0,-1,3],[0,0,0,1]]))
print(lab.header['pixdim'][1:4].tolist(), lab.header['qform_code'], lab.header['sform_code'])
d = np.asarray(lab.dataobj); t = np.asarray(tpm.dataobj)
print(int(d[1,2,3]), int(d[0,0,0]), float(t[1,2,3,0]) == float(t[1,2,3,1]) - 15.0)
)", {lab, tpm});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // Voxel (1, 2, 3) has file index 1 + 3 * 2 + 12 * 3 = 43 and so the value 44. The voxel sizes
    // are the lengths of the affine's columns, and the sform code is 2 although the source file
    // has 1.
    EXPECT_EQ(r.out,
              "(3, 4, 5) (3, 4, 5, 2) uint8 float32\nTrue\n[1.5, 2.0, 1.0] 0 2\n"
              "44 1 True\n");
}

TEST(NiftiWrite, EmptyProbabilityFileAndLimits) {
    ScratchDir dir;
    const dorv::NiftiImage img = dorv::load_nifti_ras(permuted_source(dir));
    const auto p = (dir / "empty.nii").string();
    // With zero volumes there is nothing to read, so a null data pointer is accepted and the file
    // ends where the data would start.
    dorv::save_nifti_tpm(p, img, nullptr, 0);
    const std::string bytes = kor_test::read_file(p);
    ASSERT_EQ(bytes.size(), 352u);
    int16_t dim4;
    // dim starts at byte 40 with two bytes per entry, so dim[4], the volume count, is at 40 + 2 *
    // 4 = 48.
    std::memcpy(&dim4, &bytes[48], 2);
    EXPECT_EQ(dim4, 0);

    dorv::NiftiImage big;
    big.src_dims = {40000, 1, 1};
    // dims holds the sizes in reverse axis order. It agrees with src_dims here so that the call
    // fails on the size limit and not on the dims comparison.
    big.dims = {1, 1, 40000};
    std::vector<uint8_t> labels(40000);
    const auto q = (dir / "big.nii").string();
    EXPECT_EQ(write_error_of([&] { dorv::save_nifti_labels(q, big, labels.data()); }),
              "save_nifti_labels: voxel count 40000 exceeds the NIfTI-1 limit of 32767");
    EXPECT_FALSE(std::filesystem::exists(q));
    EXPECT_EQ(write_error_of([&] { dorv::save_nifti_tpm(q, img, nullptr, 40000); }),
              "save_nifti_tpm: volume count 40000 is outside 0..32767");
    const auto nodir = (dir / "no" / "x.nii").string();
    // The message must name the path the caller gave, followed by the system's reason.
    EXPECT_EQ(write_error_of([&] { dorv::save_nifti_labels(nodir, img, labels.data()); }),
              "failed to open file for writing: " + nodir + " (No such file or directory)");
}

TEST(NiftiWrite, FailedWriteKeepsTheOldFile) {
    ScratchDir dir;
    const dorv::NiftiImage img = dorv::load_nifti_ras(permuted_source(dir));
    const auto p = (dir / "keep.nii").string();
    kor_test::write_file(p, "old contents");
    dorv::NiftiImage bad = img;
    bad.src_dims = {3, 4, 6};  // canonical dims no longer match
    // The null label pointer means the dims have to be compared before any voxel is read.
    EXPECT_EQ(write_error_of([&] { dorv::save_nifti_labels(p, bad, nullptr); }),
              "save_nifti_labels: canonical dims do not match the file's dims");
    EXPECT_EQ(kor_test::read_file(p), "old contents");
}

TEST(JniftiWrite, LabelDocumentsRoundTrip) {
    ScratchDir dir;
    const dorv::NiftiImage img = dorv::load_nifti_ras(permuted_source(dir));
    const std::vector<uint8_t> labels = as_bytes(img.data);
    for (const char* format : {"jnii", "bnii"}) {
        const auto p = (dir / (std::string("out.") + format)).string();
        dorv::save_jnifti_labels(p, img, labels.data(), format, dorv::ClassSet::SPM6, 3);
        const dorv::NiftiImage back = dorv::load_jnifti_ras(p);
        EXPECT_EQ(back.data, img.data) << format;
        EXPECT_EQ(back.affine, img.affine) << format;
        EXPECT_EQ(back.src_dims, img.src_dims) << format;
        // The size told before the voxels are decoded: the header's Dim.
        tn::ImageExtent extent;
        ASSERT_TRUE(tn::read_image_extent(p, extent)) << format;
        EXPECT_EQ(std::vector<int64_t>(extent.dims, extent.dims + 3), (std::vector<int64_t>{3, 4, 5})) << format;
        EXPECT_EQ(extent.volumes, 1u) << format;
        EXPECT_EQ(extent.element_bytes, 1u) << format;
    }
    const Json j = Json::parse(kor_test::read_file(dir / "out.jnii"));
    const Json& h = j["NIFTIHeader"];
    std::vector<std::string> keys;
    // ordered_json keeps the keys in document order, so this compares the order they were written
    // in as well as their names.
    for (auto it = h.begin(); it != h.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"NIIHeaderSize", "Dim", "Affine", "VoxelSize",
                                              "DataType", "BitDepth", "_DataInfo_"}));
    EXPECT_EQ(h["Dim"], Json({3, 4, 5}));
    EXPECT_EQ(h["VoxelSize"], Json({1.5, 2.0, 1.0}));
    EXPECT_EQ(h["DataType"], "uint8");
    EXPECT_EQ(h["_DataInfo_"]["LabelTable"].size(), 6u);
    EXPECT_EQ(h["_DataInfo_"]["LabelTable"]["5"]["Label"], "Air");
    // The colour is a float widened to double, which is not the same number as the double 0.7, so
    // the expected value takes the same route.
    EXPECT_EQ(h["_DataInfo_"]["LabelTable"]["0"]["RGBA"][0].get<double>(), static_cast<double>(0.7f));
    const Json& d = j["NIFTIData"];
    EXPECT_EQ(d["_ArrayZipSize_"], Json({1, 60}));
    EXPECT_EQ(d.dump().find("_ArrayShuffle_"), std::string::npos);
}

TEST(JniftiWrite, ElementOrderTablesAndShuffle) {
    ScratchDir dir;
    // An identity affine with dims as the reverse of src_dims: canonical and file axes coincide,
    // and any reordering seen below comes from the document's element order. The image's own data
    // stay empty because the writers get the voxels by pointer.
    auto geometry = [](int64_t nx, int64_t ny, int64_t nz) {
        dorv::NiftiImage g;
        g.src_dims = {nx, ny, nz};
        g.dims = {nz, ny, nx};
        g.src_affine = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
        return g;
    };
    // Returns the n unpacked bytes of the document's data in stored order, without the reader's
    // reordering.
    auto payload = [&](const std::string& p, size_t n) {
        const Json j = Json::parse(kor_test::read_file(p));
        std::string b64 = j["NIFTIData"]["_ArrayZipData_"];
        // Decode through the reader's own inverse: a one-voxel-wide read-back
        // would reorder, so unpack here with the system zlib.
        static const std::string a =
            "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        std::vector<uint8_t> packed;
        uint32_t acc = 0;
        int bits = 0;
        for (char c : b64) {
            if (c == '=') break;
            acc = (acc << 6) | static_cast<uint32_t>(a.find(c));
            bits += 6;
            // Each character adds 6 bits, and a byte is taken off the top once 8 are waiting. For
            // "TW" (19, 22) the 12 bits hold 1238, and 1238 >> 4 gives 77, with 4 bits left for
            // the next byte. Bits still waiting at the padding are dropped.
            if (bits >= 8) {
                bits -= 8;
                packed.push_back(static_cast<uint8_t>(acc >> bits));
            }
        }
        return zlib_unpack(packed, n);
    };
    struct Case {
        int64_t nx, ny, nz;
        std::vector<uint8_t> canonical, written;
    };
    // The canonical bytes have x fastest, the written ones z fastest. In the last case the voxels
    // (x, z) = (0,0), (1,0), (0,1), (1,1) hold 1, 2, 3, 4 and are stored as 1, 3, 2, 4. The first
    // two cases have one axis longer than 1, so their order cannot change.
    const Case cases[] = {
        {2, 1, 1, {5, 7}, {5, 7}},
        {1, 1, 2, {5, 7}, {5, 7}},
        {2, 1, 2, {1, 2, 3, 4}, {1, 3, 2, 4}},
    };
    const auto p = (dir / "o.jnii").string();
    for (const Case& c : cases) {
        dorv::save_jnifti_labels(p, geometry(c.nx, c.ny, c.nz), c.canonical.data(), "jnii",
                                 dorv::ClassSet::DORV18, 17);
        EXPECT_EQ(payload(p, c.written.size()), c.written);
        EXPECT_EQ(Json::parse(kor_test::read_file(p))["NIFTIHeader"].contains("_DataInfo_"), false);
    }
    // Probabilities: channel fastest, byte planes when shuffled.
    const dorv::NiftiImage g = geometry(2, 1, 1);
    std::vector<float> prob(2 * 18);
    for (size_t i = 0; i < prob.size(); ++i) prob[i] = static_cast<float>(i);
    dorv::save_jnifti_tpm(p, g, prob.data(), 18, "jnii", dorv::ClassSet::DORV18, true);
    const Json j = Json::parse(kor_test::read_file(p));
    EXPECT_EQ(j["NIFTIHeader"]["Dim"], Json({2, 1, 1, 18}));
    EXPECT_EQ(j["NIFTIHeader"]["DataType"], "single");
    EXPECT_EQ(j["NIFTIHeader"]["BitDepth"], 32);
    EXPECT_EQ(j["NIFTIHeader"]["_DataInfo_"]["LabelTable"].size(), 18u);
    EXPECT_EQ(j["NIFTIHeader"]["_DataInfo_"]["LabelTable"]["5"]["DORVLabel"], "CerGM");
    std::vector<std::string> keys;
    for (auto it = j["NIFTIData"].begin(); it != j["NIFTIData"].end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"_ArrayType_", "_ArraySize_", "_ArrayZipType_",
                                              "_ArrayZipSize_", "_ArrayShuffle_", "_ArrayZipData_"}));
    // The size counts elements, 2 voxels x 18 channels, not their 144 bytes.
    EXPECT_EQ(j["NIFTIData"]["_ArrayZipSize_"], Json({1, 36}));
    for (const char* format : {"jnii", "bnii"}) {
        const auto m = (dir / (std::string("m.") + format)).string();
        dorv::save_jnifti_tpm(m, g, prob.data(), 18, format, dorv::ClassSet::DORV18, false);
        tn::ImageExtent extent;
        ASSERT_TRUE(tn::read_image_extent(m, extent)) << format;
        EXPECT_EQ(std::vector<int64_t>(extent.dims, extent.dims + 3), (std::vector<int64_t>{2, 1, 1})) << format;
        EXPECT_EQ(extent.volumes, 18u) << format;
        EXPECT_EQ(extent.element_bytes, 4u) << format;
    }
    // The loop above wrote to other paths, so p still holds the shuffled document.
    const std::vector<uint8_t> planes = payload(p, 36 * 4);
    for (int x = 0; x < 2; ++x)
        for (int c = 0; c < 18; ++c) {
            const size_t e = static_cast<size_t>(x * 18 + c);
            uint8_t b[4];
            // Plane k holds byte k of all 36 elements. For x = 1, c = 2 the element is 20, its
            // bytes are at 20, 56, 92 and 128, and the value must be prob[2 * 2 + 1] = 5.
            for (int k = 0; k < 4; ++k) b[k] = planes[k * 36 + e];
            float v;
            std::memcpy(&v, b, 4);
            EXPECT_EQ(v, prob[static_cast<size_t>(c) * 2 + static_cast<size_t>(x)]);
        }
}

TEST(JniftiWrite, FormatIsNotTakenFromThePath) {
    ScratchDir dir;
    const dorv::NiftiImage img = dorv::load_nifti_ras(permuted_source(dir));
    const std::vector<uint8_t> labels = as_bytes(img.data);
    const auto p = (dir / "x.jnii").string();
    // The match is exact and case-sensitive, and an empty format does not fall back to the path's
    // extension.
    for (const char* bad : {"JNII", "json", ""}) {
        EXPECT_EQ(write_error_of([&] { dorv::save_jnifti_labels(p, img, labels.data(), bad, dorv::ClassSet::SPM6, 6); }),
                  std::string("save_jnifti_labels: format must be 'jnii' or 'bnii' (got '") + bad + "')");
        EXPECT_EQ(write_error_of([&] { dorv::save_jnifti_tpm(p, img, img.data.data(), 1, bad, dorv::ClassSet::SPM6, false); }),
                  std::string("save_jnifti_tpm: format must be 'jnii' or 'bnii' (got '") + bad + "')");
    }
    // "bnii" into a .jnii path is BJData all the same.
    dorv::save_jnifti_labels(p, img, labels.data(), "bnii", dorv::ClassSet::SPM6, 6);
    // A BJData object opens with the same brace as JSON text, so only the failed parse below tells
    // the two formats apart.
    EXPECT_EQ(kor_test::read_file(p)[0], '{');
    EXPECT_THROW(Json::parse(kor_test::read_file(p)), nlohmann::json::parse_error);
}
