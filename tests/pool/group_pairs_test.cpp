// Pairs of equal keys within groups: for each key entered, the position of
// the group's first equal key and how many equal ones came before, against
// a plain map per group. Groups grow and shrink (the table is reused and
// never cleared), keys repeat across groups, and some keys come three or
// more times; keys differing only in their high or low half stay apart.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>
#include <utility>
#include <vector>

#include "pool/group_pairs.h"

TEST(GroupPairs, FirstPositionAndCountAsAMapPerGroupGives) {
    std::mt19937_64 rng(7);
    tn::GroupPairs pairs;
    size_t compared = 0;
    for (size_t size : {1u, 3u, 40u, 2000u, 5u, 17u, 0u, 300u, 2u}) {
        pairs.start(size);
        std::map<uint64_t, std::pair<int64_t, uint32_t>> expected;
        for (size_t i = 0; i < size; ++i) {
            const int32_t b = int32_t(rng() % 6), c = int32_t(rng() % 6);
            const uint64_t key = tn::pair_key(b, c);
            const int64_t position = int64_t(1000 * i + 3);
            auto [at, fresh] = expected.try_emplace(key, position, 0);
            const tn::GroupPairs::Hit hit = pairs.enter(key, position);
            EXPECT_EQ(hit.first, at->second.first) << size << " " << i;
            EXPECT_EQ(hit.seen, at->second.second) << size << " " << i;
            EXPECT_EQ(fresh, hit.seen == 0);
            ++at->second.second;
            ++compared;
        }
    }
    EXPECT_EQ(compared, 2368u);
    // (b, c) and (c, b), and keys equal in one half only, are different keys.
    pairs.start(4);
    EXPECT_EQ(pairs.enter(tn::pair_key(1, 2), 0).seen, 0u);
    EXPECT_EQ(pairs.enter(tn::pair_key(2, 1), 1).seen, 0u);
    EXPECT_EQ(pairs.enter(tn::pair_key(1, 7), 2).seen, 0u);
    EXPECT_EQ(pairs.enter(tn::pair_key(1, 2), 3).first, 0);
}
