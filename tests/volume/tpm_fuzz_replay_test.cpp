// Replays the probability-map readers' fuzz corpus (tests/fuzz/tpm) through
// the fuzz target; the seeds themselves must read as maps, except the
// "deep-" ones (containers nested past the readers' bound), which must be
// refused as such.
#include <gtest/gtest.h>

// The image readers' target shares this test program: this one gets its own name.
#define LLVMFuzzerTestOneInput tpm_fuzz_one_input
#include "fuzz/tpm/fuzz_tpm.cpp"
#undef LLVMFuzzerTestOneInput
#include "support/fuzz_replay.h"
#include "support/kor_test_support.h"

TEST(TpmFuzz, CorpusReplaysAndSeedsRead) {
    const int files = kor_test::replay_fuzz_corpus(
        kor_test::tests_dir() / "fuzz" / "tpm" / "corpus", tpm_fuzz_one_input,
        [](uint8_t selector, std::vector<uint8_t>& file, const std::string& name) {
            switch (selector % 3) {
                case 0: return tn::detail::load_tpm_nifti(file, name);
                case 1: return tn::detail::parse_tpm_jnifti(file, false, name);
                default: return tn::detail::parse_tpm_jnifti(file, true, name);
            }
        },
        [](const tn::Tpm& tpm, const std::string& name) {
            EXPECT_EQ(tpm.nchan, 2) << name;
            EXPECT_EQ(tpm.prob.size(), 16u) << name;
        });
    EXPECT_GE(files, 6);
}

// A short libFuzzer run from the corpus (a fixed number of inputs).
TEST(TpmFuzz, LibFuzzerShortRun) {
    kor_test::libfuzzer_short_run({"tpm", kor_test::tests_dir() / "fuzz" / "tpm" / "corpus", 16384, 1024}, 2000);
}
