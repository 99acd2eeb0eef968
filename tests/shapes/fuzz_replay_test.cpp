// Replays the shapes loader's fuzz corpus (tests/fuzz/shapes) through the
// fuzz target; the seeds themselves must load, except the "deep-" ones
// (containers nested past the reader's bound), which must be refused as such.
#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>

#include "fuzz/shapes/fuzz_shapes.cpp"
#include "support/fuzz_replay.h"
#include "support/kor_test_support.h"

TEST(ShapesFuzz, CorpusReplaysAndSeedsLoad) {
    int files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(kor_test::tests_dir() / "fuzz" / "shapes" / "corpus")) {
        const std::string text = kor_test::read_file(entry.path());
        const std::string name = entry.path().filename().string();
        EXPECT_EQ(LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(text.data()), text.size()), 0);
        if (name.rfind("deep-", 0) == 0) {
            try {
                tn::load_shapes(text, false, "");
                ADD_FAILURE() << name << " was loaded";
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "shapes: containers nested deeper than 512 levels") << name;
            }
        } else {
            EXPECT_FALSE(tn::load_shapes(text, false, "").obj_code.empty()) << name;
        }
        ++files;
    }
    EXPECT_GE(files, 3);
}

// A short libFuzzer run from the corpus (a fixed number of inputs).
TEST(ShapesFuzz, LibFuzzerShortRun) {
    kor_test::libfuzzer_short_run({"shapes", kor_test::tests_dir() / "fuzz" / "shapes" / "corpus", 16384, 2048}, 2000);
}
