// Where each key of a list sits in it: an open-addressing table of
// positions (linear probing, at most half full) over a list the caller
// keeps. find gives the position of the first key equal to the one asked
// for, so equal keys share one answer. Built once, then only read (from any
// number of threads).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace tn {

template <class Key, class Hash, class Equal = std::equal_to<Key>>
class KeyPositions {
public:
    explicit KeyPositions(const std::vector<Key>& keys) : keys_(keys) {
        size_t cap = 16;
        while (cap < 2 * keys.size()) cap <<= 1;
        mask_ = cap - 1;
        slot_.assign(cap, 0);
        for (size_t i = 0; i < keys.size(); ++i) {
            const size_t s = slot_of(keys[i]);
            if (slot_[s] == 0) slot_[s] = uint32_t(i + 1);
        }
    }
    // The position of the first key equal to key, or -1.
    int64_t find(const Key& key) const { return int64_t(slot_[slot_of(key)]) - 1; }

private:
    const std::vector<Key>& keys_;
    std::vector<uint32_t> slot_;  // position + 1, 0 when free
    size_t mask_ = 0;

    // The slot holding key, or the free slot where its probe ends.
    size_t slot_of(const Key& key) const {
        size_t s = Hash{}(key) & mask_;
        while (slot_[s] != 0 && !Equal{}(keys_[slot_[s] - 1], key)) s = (s + 1) & mask_;
        return s;
    }
};

}  // namespace tn
