// Replays the mesh readers' fuzz corpus (fuzz/corpus beside this file)
// through the fuzz target under the normal and the sanitizer builds; the
// seeds cover every format, and inputs that once failed are added there.
#include <gtest/gtest.h>

#include "fuzz/fuzz_meshio.cpp"
#include "support/fuzz_replay.h"
#include "support/kor_test_support.h"

TEST(MeshFuzzCorpus, EveryInputEndsInAMeshOrAMessage) {
    const auto folder = kor_test::tests_dir() / "meshio" / "fuzz" / "corpus";
    const size_t seen = kor_test::replay_corpus(folder, [](const std::string& bytes) {
        LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    });
    EXPECT_GT(seen, 0u);
}

// A short libFuzzer run from the corpus (a fixed number of inputs), the
// deep-nesting seeds among them.
TEST(MeshFuzz, LibFuzzerShortRun) {
    kor_test::libfuzzer_short_run({"meshio", kor_test::tests_dir() / "meshio" / "fuzz" / "corpus", 8192, 2048}, 2000);
}
