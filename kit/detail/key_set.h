// A set of keys that only grows (insert, count, clear): one open-addressing
// array with linear probing, no allocation per key. The recovery asks it
// for every edge and face a flip touches. A slot is in use when it holds the
// current generation, so clear() keeps the array and costs nothing but
// a reset of the one-byte generations every 255 clears.
#pragma once

#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <vector>

namespace tn::detail {

// The key of the undirected edge a-b: the smaller id in the high half.
inline uint64_t edge_key(uint32_t a, uint32_t b) {
    return a < b ? (uint64_t(a) << 32) | b : (uint64_t(b) << 32) | a;
}

template <class Key, class Hash>
class KeySet {
public:
    void clear() {
        size_ = 0;
        if (++gen_ == 0) {
            std::fill(used_.begin(), used_.end(), 0);
            gen_ = 1;
        }
    }
    size_t size() const { return size_; }
    void reserve(size_t n) {
        if (2 * n > keys_.size()) rehash(n);
    }
    bool count(const Key& key) const {
        if (keys_.empty()) return false;
        const size_t mask = keys_.size() - 1;
        for (size_t s = Hash{}(key) & mask; used_[s] == gen_; s = (s + 1) & mask)
            if (keys_[s] == key) return true;
        return false;
    }
    // True when the key was not there yet.
    bool insert(const Key& key) {
        if (2 * (size_ + 1) > keys_.size()) rehash(size_ + 1);
        const size_t mask = keys_.size() - 1;
        size_t s = Hash{}(key) & mask;
        for (; used_[s] == gen_; s = (s + 1) & mask)
            if (keys_[s] == key) return false;
        keys_[s] = key;
        used_[s] = gen_;
        ++size_;
        return true;
    }

private:
    std::vector<Key> keys_;
    std::vector<uint8_t> used_;  // per slot: the generation that filled it
    uint8_t gen_ = 1;
    size_t size_ = 0;

    // Room for at least n keys at most half full.
    void rehash(size_t n) {
        size_t cap = 16;
        while (cap < 2 * n) cap <<= 1;
        cap = std::max(cap, 2 * keys_.size());
        std::vector<Key> old_keys(cap);
        std::vector<uint8_t> old_used(cap, 0);
        old_keys.swap(keys_);
        old_used.swap(used_);
        size_ = 0;
        for (size_t i = 0; i < old_keys.size(); ++i)
            if (old_used[i] == gen_) insert(old_keys[i]);
    }
};

}  // namespace tn::detail
