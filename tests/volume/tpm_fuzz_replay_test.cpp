// Replays the probability-map readers' fuzz corpus (tests/fuzz/tpm) through
// the fuzz target; the seeds themselves must read as maps, except the
// "deep-" ones (containers nested past the readers' bound), which must be
// refused as such.
#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>

// The image readers' target shares this test program: this one gets its own name.
#define LLVMFuzzerTestOneInput tpm_fuzz_one_input
#include "fuzz/tpm/fuzz_tpm.cpp"
#undef LLVMFuzzerTestOneInput
#include "support/kor_test_support.h"

TEST(TpmFuzz, CorpusReplaysAndSeedsRead) {
    int files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(kor_test::tests_dir() / "fuzz" / "tpm" / "corpus")) {
        const std::string bytes = kor_test::read_file(entry.path());
        ASSERT_FALSE(bytes.empty());
        const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
        EXPECT_EQ(tpm_fuzz_one_input(p, bytes.size()), 0);
        std::vector<uint8_t> file(p + 1, p + bytes.size());
        const std::string name = entry.path().filename().string();
        auto read = [&] {
            switch (p[0] % 3) {
                case 0: return tn::detail::load_tpm_nifti(file, name);
                case 1: return tn::detail::parse_tpm_jnifti(file, false, name);
                default: return tn::detail::parse_tpm_jnifti(file, true, name);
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
            const tn::Tpm tpm = read();
            EXPECT_EQ(tpm.nchan, 2) << name;
            EXPECT_EQ(tpm.prob.size(), 16u) << name;
        }
        ++files;
    }
    EXPECT_GE(files, 6);
}
