// Replays a fuzz corpus through its target and its readers, for the tests of
// the file readers. Each seed's first byte picks the reader (as the target
// does), the rest is the file.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/kor_test_support.h"

namespace kor_test {

// For every seed in `corpus`: the fuzz target returns 0 on it, and
// read(selector, file, name) either gives a result that check(result, name)
// accepts or, for a "deep-" seed (containers nested past the readers'
// bound), throws the readers' nesting refusal. Returns the seeds replayed.
template <class Read, class Check>
int replay_fuzz_corpus(const std::filesystem::path& corpus, int (*target)(const uint8_t*, size_t),
                       const Read& read, const Check& check) {
    int files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(corpus)) {
        const std::string name = entry.path().filename().string();
        const std::string bytes = read_file(entry.path());
        if (bytes.empty()) {
            ADD_FAILURE() << name << " is empty";
            continue;
        }
        const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
        EXPECT_EQ(target(p, bytes.size()), 0) << name;
        std::vector<uint8_t> file(p + 1, p + bytes.size());
        if (name.rfind("deep-", 0) == 0) {
            try {
                read(p[0], file, name);
                ADD_FAILURE() << name << " was read";
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "containers nested deeper than 512 levels") << name;
            }
        } else {
            check(read(p[0], file, name), name);
        }
        ++files;
    }
    return files;
}

// A short libFuzzer run of a fuzz target: its run_fuzz.sh `script` builds
// the target with clang (ASan and UBSan) and feeds it `runs` inputs grown
// from its corpus, seed 1, so a run is the same every time. The objects are
// kept in the build tree (tests/fuzz-objects), shared by the targets. Plain
// build only: the fuzz build is itself sanitized, and the sanitizer pass
// would repeat the same work. Without clang's libFuzzer it skips (fails
// under CI=true).
inline void libfuzzer_short_run(const std::filesystem::path& script, int runs) {
#if defined(__SANITIZE_ADDRESS__) || defined(KOR_CHECKED)
    (void)script;
    (void)runs;
    GTEST_SKIP() << "runs in the plain build";
#else
    ScratchDir dir;
    const auto objects = std::filesystem::path(KORVANE_EXE).parent_path().parent_path() / "tests" / "fuzz-objects";
    const RunResult r = run_command(
        {"bash", script.string(), "--objects", objects.string(), dir.path().string(), std::to_string(runs)},
        dir.path());
    if (r.exit_code == 77) {
        if (under_ci()) ADD_FAILURE() << "clang's libFuzzer is not installed (required under CI=true)";
        GTEST_SKIP() << "clang's libFuzzer is not installed";
    }
    const auto tail = [](const std::string& s) { return s.substr(s.size() > 4000 ? s.size() - 4000 : 0); };
    EXPECT_EQ(r.exit_code, 0) << tail(r.out) << tail(r.err);
#endif
}

}  // namespace kor_test
