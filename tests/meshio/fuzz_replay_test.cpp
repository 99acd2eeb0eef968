// Replays the mesh readers' fuzz corpus (fuzz/corpus beside this file)
// through the fuzz target under the normal and the sanitizer builds; the
// seeds cover every format, and inputs that once failed are added there.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "fuzz/fuzz_meshio.cpp"
#include "support/kor_test_support.h"

TEST(MeshFuzzCorpus, EveryInputEndsInAMeshOrAMessage) {
    const auto folder = kor_test::tests_dir() / "meshio" / "fuzz" / "corpus";
    size_t seen = 0;
    for (const auto& e : std::filesystem::directory_iterator(folder)) {
        std::ifstream in(e.path(), std::ios::binary);
        const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        SCOPED_TRACE(e.path().filename().string());
        LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
        ++seen;
    }
    EXPECT_GT(seen, 0u);
}
