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

// A fuzz target of the program the build makes with clang (tests/fuzz):
// its name (the program is called as fuzz_NAME), its seed corpus and its
// libFuzzer limits.
struct FuzzTarget {
    const char* name;
    std::filesystem::path corpus;
    int max_len;
    int rss_mb;
};

// A short libFuzzer run of `target`: `runs` inputs grown from a copy of its
// corpus, seed 1, so a run is the same every time; it must find nothing and
// end after exactly `runs` inputs. Plain build only: the fuzz program is
// itself sanitized, and the sanitizer pass would repeat the same work.
// Without clang's libFuzzer the build makes no program and this skips (fails
// under CI=true).
inline void libfuzzer_short_run(const FuzzTarget& target, int runs) {
#if defined(__SANITIZE_ADDRESS__) || defined(KOR_CHECKED)
    (void)target;
    (void)runs;
    GTEST_SKIP() << "runs in the plain build";
#elif !defined(KOR_FUZZ_DIR)
    (void)target;
    (void)runs;
    KOR_SKIP_MISSING("clang's libFuzzer (the build made no fuzz program)");
#else
    ScratchDir dir;
    std::filesystem::copy(target.corpus, dir / "corpus");
    const std::string program = std::string(KOR_FUZZ_DIR) + "/fuzz_" + target.name;
    const RunResult r = run_command({program, "-runs=" + std::to_string(runs), "-max_len=" + std::to_string(target.max_len),
                                     "-seed=1", "-rss_limit_mb=" + std::to_string(target.rss_mb), "-timeout=10", "corpus"},
                                    dir.path());
    const auto tail = [](const std::string& s) { return s.substr(s.size() > 4000 ? s.size() - 4000 : 0); };
    EXPECT_EQ(r.exit_code, 0) << tail(r.out) << tail(r.err);
    EXPECT_NE(r.err.find("Done " + std::to_string(runs) + " runs"), std::string::npos) << tail(r.err);
#endif
}

}  // namespace kor_test
