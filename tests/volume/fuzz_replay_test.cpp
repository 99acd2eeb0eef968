// Replays the image readers' fuzz corpus (tests/fuzz/volume) through the
// fuzz target under the normal and the sanitizer builds; the seeds
// themselves must read as images, except the "deep-" ones (containers nested
// past the readers' bound), which must be refused as such.
#include <gtest/gtest.h>

#include "fuzz/volume/fuzz_volume.cpp"
#include "support/fuzz_replay.h"
#include "support/kor_test_support.h"

TEST(VolumeFuzz, CorpusReplaysAndSeedsRead) {
    const int files = kor_test::replay_fuzz_corpus(
        kor_test::tests_dir() / "fuzz" / "volume" / "corpus", LLVMFuzzerTestOneInput,
        [](uint8_t selector, std::vector<uint8_t>& file, const std::string& name) {
            switch (selector % 3) {
                case 0: return dorv::detail::parse_nifti(file, name);
                case 1: return dorv::detail::parse_jnifti(file, false, name);
                default: return dorv::detail::parse_jnifti(file, true, name);
            }
        },
        [](const auto& image, const std::string& name) { EXPECT_FALSE(image.data.empty()) << name; });
    EXPECT_GT(files, 0);
}

// A short libFuzzer run from the corpus (a fixed number of inputs).
TEST(VolumeFuzz, LibFuzzerShortRun) {
    kor_test::libfuzzer_short_run({"volume", kor_test::tests_dir() / "fuzz" / "volume" / "corpus", 16384, 1024}, 2000);
}
