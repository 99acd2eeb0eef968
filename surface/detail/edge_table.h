// The edge map of the planar constrained triangulation: undirected edge key
// -> the one or two triangles on it. One open-addressing array with linear
// probing and backward-shift erase, so a triangulation of n points makes
// no allocation per edge and a flip touches a few slots in place.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace tn {

// Hash of an edge key (both halves mixed into the low bits).
struct EdgeKeyHash {
    size_t operator()(uint64_t key) const {
        const uint64_t h = key * 0x9E3779B97F4A7C15ull;
        return size_t(h ^ (h >> 32));
    }
};

class EdgeTable {
public:
    using Triangles = std::pair<int32_t, int32_t>;  // second -1: an edge of one triangle

    void clear() {
        slots_.clear();
        size_ = 0;
    }
    size_t size() const { return size_; }
    // Room for n edges without growing.
    void reserve(size_t n) {
        if (2 * n > slots_.size()) rehash(n);
    }

    const Triangles* find(uint64_t key) const {
        if (slots_.empty()) return nullptr;
        for (size_t s = home(key);; s = next(s)) {
            if (slots_[s].key == key) return &slots_[s].tris;
            if (slots_[s].key == kEmpty) return nullptr;
        }
    }
    Triangles* find(uint64_t key) { return const_cast<Triangles*>(std::as_const(*this).find(key)); }
    bool count(uint64_t key) const { return find(key) != nullptr; }

    // The triangles of key, set to (first, second) when the key is new;
    // true when it was new.
    std::pair<Triangles*, bool> try_emplace(uint64_t key, int32_t first, int32_t second) {
        if (2 * (size_ + 1) > slots_.size()) rehash(size_ + 1);
        size_t s = home(key);
        for (; slots_[s].key != kEmpty; s = next(s))
            if (slots_[s].key == key) return {&slots_[s].tris, false};
        slots_[s] = {key, {first, second}};
        ++size_;
        return {&slots_[s].tris, true};
    }

    // Removes key (when present). Later entries of its probe run move back
    // into the gap, so no tombstones are left.
    void erase(uint64_t key) {
        if (slots_.empty()) return;
        size_t gap = home(key);
        for (; slots_[gap].key != key; gap = next(gap))
            if (slots_[gap].key == kEmpty) return;
        --size_;
        for (size_t s = next(gap);; s = next(s)) {
            if (slots_[s].key == kEmpty) break;
            const size_t h = home(slots_[s].key);
            // The entry may fill the gap unless its home lies cyclically in (gap, s].
            const bool stays = gap <= s ? (h > gap && h <= s) : (h > gap || h <= s);
            if (stays) continue;
            slots_[gap] = slots_[s];
            gap = s;
        }
        slots_[gap].key = kEmpty;
    }

    // f(key, triangles) for every edge, in no particular order.
    template <class F>
    void for_each(F f) const {
        for (const Slot& s : slots_)
            if (s.key != kEmpty) f(s.key, s.tris);
    }

private:
    // Edge keys hold two ids below 2^31 each, so all ones is never a key.
    static constexpr uint64_t kEmpty = ~uint64_t{0};
    struct Slot {
        uint64_t key = kEmpty;
        Triangles tris{-1, -1};
    };

    size_t home(uint64_t key) const { return EdgeKeyHash{}(key) & (slots_.size() - 1); }
    size_t next(size_t s) const { return (s + 1) & (slots_.size() - 1); }

    // Room for at least n entries at most half full.
    void rehash(size_t n) {
        size_t cap = 16;
        while (cap < 2 * n) cap <<= 1;
        cap = std::max(cap, 2 * slots_.size());
        std::vector<Slot> old(cap);
        old.swap(slots_);
        size_ = 0;
        for (const Slot& s : old)
            if (s.key != kEmpty) try_emplace(s.key, s.tris.first, s.tris.second);
    }

    std::vector<Slot> slots_;
    size_t size_ = 0;
};

}  // namespace tn
