// BRIO rounds sorted along a Hilbert curve (see spatial_sort.h).
#include "kit/detail/spatial_sort.h"

#include <algorithm>
#include <cmath>
#include <random>

#include "pool/parallel_for.h"

namespace tn::detail {
namespace {

constexpr int kBits = 16;            // grid bits per axis: 48-bit keys
constexpr uint32_t kFirstRound = 64; // size of the smallest round

// LSD radix sort of (key, id) pairs on the low 48 key bits, 16 bits a pass.
void radix_sort48(std::vector<uint64_t>& keys, std::vector<uint32_t>& ids,
                  std::vector<uint64_t>& tmp_keys, std::vector<uint32_t>& tmp_ids) {
    const size_t n = keys.size();
    tmp_keys.resize(n);
    tmp_ids.resize(n);
    std::vector<uint32_t> count(65536);
    for (int shift = 0; shift < 48; shift += 16) {
        std::fill(count.begin(), count.end(), 0u);
        for (size_t i = 0; i < n; ++i) ++count[(keys[i] >> shift) & 0xFFFF];
        uint32_t sum = 0;
        for (auto& c : count) {
            const uint32_t v = c;
            c = sum;
            sum += v;
        }
        for (size_t i = 0; i < n; ++i) {
            const uint32_t pos = count[(keys[i] >> shift) & 0xFFFF]++;
            tmp_keys[pos] = keys[i];
            tmp_ids[pos] = ids[i];
        }
        keys.swap(tmp_keys);
        ids.swap(tmp_ids);
    }
}


// Spreads the low 21 bits of v to every third bit (bit b to bit 3 b).
inline uint64_t spread3(uint64_t v) {
    v &= 0x1FFFFF;
    v = (v | v << 32) & 0x1F00000000FFFFull;
    v = (v | v << 16) & 0x1F0000FF0000FFull;
    v = (v | v << 8) & 0x100F00F00F00F00Full;
    v = (v | v << 4) & 0x10C30C30C30C30C3ull;
    v = (v | v << 2) & 0x1249249249249249ull;
    return v;
}

}  // namespace

uint64_t hilbert_index(uint32_t x, uint32_t y, uint32_t z, int bits) {
    // Skilling's transform of the axes into the "transposed" Hilbert index,
    // without branches: the bits of random points would mispredict half of
    // them.
    uint32_t X[3] = {x, y, z};
    const uint32_t m = 1u << (bits - 1);
    for (uint32_t q = m; q > 1; q >>= 1) {
        const uint32_t p = q - 1;
        for (int i = 0; i < 3; ++i) {
            const uint32_t set = 0u - ((X[i] & q) != 0);  // all ones when bit q of X[i] is set
            const uint32_t t = (X[0] ^ X[i]) & p & ~set;   // exchange the low bits of X[0] and X[i]
            X[0] ^= (p & set) | t;                          // or invert those of X[0]
            X[i] ^= t;
        }
    }
    X[1] ^= X[0];
    X[2] ^= X[1];
    uint32_t t = 0;
    for (uint32_t q = m; q > 1; q >>= 1) t ^= (q - 1) & (0u - ((X[2] & q) != 0));
    for (int i = 0; i < 3; ++i) X[i] ^= t;
    // Interleave: the most significant bit of X[0], X[1], X[2] first.
    return spread3(X[0]) << 2 | spread3(X[1]) << 1 | spread3(X[2]);
}

void brio_hilbert_order(const double* xyz, uint32_t n, uint32_t stride,
                        std::vector<uint32_t>& order) {
    order.resize(n);
    for (uint32_t i = 0; i < n; ++i) order[i] = i;
    if (n == 0) return;
    std::mt19937_64 rng(0x6b6f7276616e65ull);
    std::shuffle(order.begin(), order.end(), rng);

    double lo[3], hi[3];
    for (int k = 0; k < 3; ++k) lo[k] = hi[k] = xyz[k];
    for (uint32_t i = 1; i < n; ++i)
        for (int k = 0; k < 3; ++k) {
            const double v = xyz[size_t(i) * stride + k];
            lo[k] = std::min(lo[k], v);
            hi[k] = std::max(hi[k], v);
        }
    double scale[3];
    const double cells = double((1u << kBits) - 1);
    for (int k = 0; k < 3; ++k) {
        const double ext = hi[k] - lo[k];
        scale[k] = (ext > 0 && std::isfinite(ext)) ? cells / ext : 0.0;
    }
    auto key_of = [&](uint32_t id) {
        uint32_t g[3];
        for (int k = 0; k < 3; ++k) {
            double v = (xyz[size_t(id) * stride + k] - lo[k]) * scale[k];
            if (!(v >= 0.0)) v = 0.0;  // also NaN
            if (v > cells) v = cells;
            g[k] = uint32_t(v);
        }
        return hilbert_index(g[0], g[1], g[2], kBits);
    };

    // Round boundaries: the last round holds half the points, the one
    // before a quarter, ... down to kFirstRound.
    std::vector<uint32_t> ends;
    for (uint32_t end = n; end > kFirstRound; end /= 2) ends.push_back(end);
    ends.push_back(std::min(n, kFirstRound));
    std::reverse(ends.begin(), ends.end());

    std::vector<uint64_t> keys, tmp_keys;
    std::vector<uint32_t> ids, tmp_ids;
    uint32_t begin = 0;
    for (uint32_t end : ends) {
        if (end <= begin) continue;
        const uint32_t m = end - begin;
        keys.resize(m);
        ids.assign(order.begin() + begin, order.begin() + end);
        // Keys on every core: each is its own point's.
        pool::parallel_for_ranges(m, 16384, 0, [&](uint64_t b, uint64_t e) {
            for (uint64_t i = b; i < e; ++i) keys[i] = key_of(ids[i]);
        });
        if (m > 4096) {
            radix_sort48(keys, ids, tmp_keys, tmp_ids);
        } else {
            std::vector<std::pair<uint64_t, uint32_t>> kv(m);
            for (uint32_t i = 0; i < m; ++i) kv[i] = {keys[i], ids[i]};
            std::sort(kv.begin(), kv.end());
            for (uint32_t i = 0; i < m; ++i) ids[i] = kv[i].second;
        }
        std::copy(ids.begin(), ids.end(), order.begin() + begin);
        begin = end;
    }
}

}  // namespace tn::detail
