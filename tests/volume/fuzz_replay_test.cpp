// Replays the image readers' fuzz corpus (tests/fuzz/volume) through the
// fuzz target under the normal and the sanitizer builds; the seeds
// themselves must read as images.
#include <gtest/gtest.h>

#include <filesystem>

#include "fuzz/volume/fuzz_volume.cpp"
#include "support/kor_test_support.h"

namespace {

std::filesystem::path corpus_dir() {
    return kor_test::tests_dir() / "fuzz" / "volume" / "corpus";
}

}  // namespace

TEST(VolumeFuzz, CorpusReplaysAndSeedsRead) {
    int files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(corpus_dir())) {
        const std::string bytes = kor_test::read_file(entry.path());
        ASSERT_FALSE(bytes.empty());
        const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
        EXPECT_EQ(LLVMFuzzerTestOneInput(p, bytes.size()), 0);
        std::vector<uint8_t> file(p + 1, p + bytes.size());
        const std::string name = entry.path().filename().string();
        dorv::NiftiImage img;
        switch (p[0] % 3) {
            case 0: img = dorv::detail::parse_nifti(file, name); break;
            case 1: img = dorv::detail::parse_jnifti(file, false, name); break;
            default: img = dorv::detail::parse_jnifti(file, true, name); break;
        }
        EXPECT_FALSE(img.data.empty()) << name;
        ++files;
    }
    EXPECT_GT(files, 0);
}
