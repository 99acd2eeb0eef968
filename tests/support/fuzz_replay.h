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

}  // namespace kor_test
