// Replays the image readers' fuzz corpus (tests/fuzz/volume) through the
// fuzz target under the normal and the sanitizer builds; the seeds
// themselves must read as images, except the "deep-" ones (containers nested
// past the readers' bound), which must be refused as such.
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
        auto read = [&] {
            switch (p[0] % 3) {
                case 0: return dorv::detail::parse_nifti(file, name);
                case 1: return dorv::detail::parse_jnifti(file, false, name);
                default: return dorv::detail::parse_jnifti(file, true, name);
            }
        };
        if (name.rfind("deep-", 0) == 0) {
            try {
                read();
                ADD_FAILURE() << name << " was read";
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "containers nested deeper than 512 levels") << name;
            }
        } else {
            EXPECT_FALSE(read().data.empty()) << name;
        }
        ++files;
    }
    EXPECT_GT(files, 0);
}
