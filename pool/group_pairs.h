// Equal keys within small groups (the faces round one point, say): a table
// reused group after group, stamped rather than cleared, that answers for
// each key entered where the first equal key of the group was entered and
// how many equal ones came before it. Entering a group's keys in order thus
// finds its pairs without sorting it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tn {

class GroupPairs {
public:
    struct Hit {
        int64_t first;  // position given with the group's first equal key
        uint32_t seen;  // equal keys entered before this one in the group
    };

    // A new group of at most n keys.
    void start(size_t n) {
        size_t cap = 16;
        int bits = 4;
        while (cap < 2 * n) {
            cap <<= 1;
            ++bits;
        }
        if (cap > table_.size()) table_.assign(cap, Entry{});
        mask_ = cap - 1;
        shift_ = 64 - bits;
        if (++stamp_ == 0) {
            for (Entry& e : table_) e.stamp = 0;
            stamp_ = 1;
        }
    }

    Hit enter(uint64_t key, int64_t position) {
        size_t s = size_t((key * 0x9e3779b97f4a7c15ull) >> shift_) & mask_;
        for (;; s = (s + 1) & mask_) {
            Entry& e = table_[s];
            if (e.stamp != stamp_) {
                e = Entry{key, position, 1, stamp_};
                return {position, 0};
            }
            if (e.key == key) return {e.first, e.seen++};
        }
    }

private:
    struct Entry {
        uint64_t key = 0;
        int64_t first = 0;
        uint32_t seen = 0;
        uint32_t stamp = 0;
    };
    std::vector<Entry> table_;
    size_t mask_ = 0;
    int shift_ = 60;
    uint32_t stamp_ = 0;
};

// Two node ids (not negative) as one key.
inline uint64_t pair_key(int32_t b, int32_t c) { return (uint64_t(uint32_t(b)) << 32) | uint32_t(c); }

}  // namespace tn
