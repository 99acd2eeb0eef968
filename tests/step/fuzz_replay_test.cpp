// Replays the STEP parser's fuzz corpus (fuzz/corpus beside this file)
// through the fuzz target under the normal and the sanitizer builds; inputs
// that once failed are added there.
#include <gtest/gtest.h>

#include <filesystem>

#include "fuzz/fuzz_step.cpp"
#include "support/fuzz_replay.h"
#include "support/kor_test_support.h"

TEST(StepFuzzCorpus, EveryInputEndsInATableOrAMessage) {
    const auto folder = std::filesystem::path(KOR_STEP_TEST_DIR) / "fuzz" / "corpus";
    const size_t seen = kor_test::replay_corpus(folder, [](const std::string& bytes) {
        LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    });
    EXPECT_GT(seen, 0u);
}

// A short libFuzzer run from the corpus (a fixed number of inputs), the
// deep-nesting seeds among them.
TEST(StepFuzz, LibFuzzerShortRun) {
    kor_test::libfuzzer_short_run({"step", kor_test::tests_dir() / "step" / "fuzz" / "corpus", 8192, 2048}, 2000);
}
