// Seed thinning: a greedy pass that drops each seed lying closer than B h to
// an already kept node that carries its label (interior seeds) or both its
// labels (interface seeds). Junction and corner nodes are kept first;
// interface seeds are judged before interior seeds, finer seeds first, so
// the interfaces keep their sampling and the interior gives way.
//
// Kept nodes are registered in a multi-level hash of cubic cells (side
// base 2^L per level L); a query of radius r looks at the 27 cells of the
// first level whose side is at least r.
#include <algorithm>
#include <cmath>
#include <numeric>

#include "kernels/particle_host.h"
#include "particles/detail/seed_stages.h"

namespace tn {

namespace {

using namespace tn::particle_host;
using seed_detail::kCorner;
using seed_detail::kInterface;
using seed_detail::kInterior;
using seed_detail::kJunction;

// Multi-level cell hash of kept node indices: open addressing from the cell
// key to the newest registration of that cell, registrations chained.
class ThinHash {
public:
    static constexpr uint64_t kEmpty = ~(uint64_t)0;  // no key has level bits 15

    ThinHash(float base, int levels, size_t n) : base_(base), levels_(levels)
    {
        size_t cap = 16;
        while (cap < 2 * n) cap <<= 1;
        keys_.assign(cap, kEmpty);
        head_.assign(cap, -1);
        node_.reserve(n);
        next_.reserve(n);
    }

    static uint64_t key(int level, int64_t cx, int64_t cy, int64_t cz)
    {
        auto cut = [](int64_t c) { return (uint64_t)(c + 0x80000) & 0xFFFFFu; };
        return ((uint64_t)level << 60) | (cut(cx) << 40) | (cut(cy) << 20) | cut(cz);
    }

    float side(int level) const { return base_ * (float)(1u << level); }

    static int64_t cell(float x, float side)
    {
        double t = std::floor((double)(x / side));
        if (!(t >= -1.0e15)) t = -1.0e15;
        return (int64_t)std::min(t, 1.0e15);
    }

    void add(const float* p, uint32_t n)
    {
        for (int l = 0; l < levels_; ++l) {
            const float s = side(l);
            if (2 * (used_ + 1) > keys_.size()) grow();
            const uint64_t k = key(l, cell(p[0], s), cell(p[1], s), cell(p[2], s));
            const size_t b = slot(k);
            if (keys_[b] == kEmpty) ++used_;
            keys_[b] = k;
            node_.push_back(n);
            next_.push_back(head_[b]);
            head_[b] = (int64_t)node_.size() - 1;
        }
    }

    // The query level of radius r: the first whose cell side is at least r.
    int level_for(float r) const
    {
        int l = 0;
        while (l < levels_ - 1 && !(r <= side(l))) ++l;
        return l;
    }

    // First registration of cell k (follow next()), or -1.
    int64_t first(uint64_t k) const
    {
        const size_t b = slot(k);
        return keys_[b] == k ? head_[b] : -1;
    }
    int64_t next(int64_t e) const { return next_[(size_t)e]; }
    uint32_t node(int64_t e) const { return node_[(size_t)e]; }

private:
    // The bucket holding k, or the empty bucket where it would go.
    size_t slot(uint64_t k) const
    {
        const size_t mask = keys_.size() - 1;
        size_t b = (size_t)((k * 0x9E3779B97F4A7C15ull) >> 20) & mask;
        while (keys_[b] != kEmpty && keys_[b] != k) b = (b + 1) & mask;
        return b;
    }

    void grow()
    {
        std::vector<uint64_t> keys(keys_.size() * 2, kEmpty);
        std::vector<int64_t> head(keys.size(), -1);
        keys.swap(keys_);
        head.swap(head_);
        for (size_t b = 0; b < keys.size(); ++b) {
            if (keys[b] == kEmpty) continue;
            const size_t t = slot(keys[b]);
            keys_[t] = keys[b];
            head_[t] = head[b];
        }
    }

    float base_;
    int levels_;
    size_t used_ = 0;
    std::vector<uint64_t> keys_;  // bucket keys; kEmpty = free
    std::vector<int64_t> head_;   // bucket: newest registration
    std::vector<uint32_t> node_;  // registration: node index
    std::vector<int64_t> next_;   // registration: older one of the same cell, or -1
};

}  // namespace

uint64_t thin_nodes(const Grid& grid, const RelaxParams& params, Nodes& nodes)
{
    const float B = params.thin;
    const size_t n = nodes.lab.size();
    if (!(B > 0.0f) || n == 0) return 0;
    std::vector<float> h(n);
    for (size_t i = 0; i < n; ++i)
        h[i] = kor_h_at(grid.dims, grid.hvox.data(), nodes.P[3 * i], nodes.P[3 * i + 1], nodes.P[3 * i + 2]);
    const float base = std::max(1e-6f, grid.hmin * B);
    const float u = grid.hmax * B;
    int levels = 1;
    while (levels < 12 && !(u <= base * (float)(1u << (levels - 1)))) ++levels;
    ThinHash hash(base, levels, n);
    std::vector<uint8_t> kept(n, 0);
    std::vector<uint32_t> cand;
    for (size_t i = 0; i < n; ++i) {
        if (nodes.typ[i] == kJunction || nodes.typ[i] == kCorner) {
            kept[i] = 1;
            hash.add(&nodes.P[3 * i], (uint32_t)i);
        } else if (nodes.typ[i] == kInterior || nodes.typ[i] == kInterface) {
            cand.push_back((uint32_t)i);
        } else {
            kept[i] = 1;  // an unknown type is neither judged nor a judge
        }
    }
    std::sort(cand.begin(), cand.end(), [&](uint32_t a, uint32_t b) {
        const bool fa = nodes.typ[a] == kInterface, fb = nodes.typ[b] == kInterface;
        if (fa != fb) return fa;
        if (h[a] != h[b]) return h[a] < h[b];
        return a < b;
    });
    // whether label x is among kept node j's labels
    auto carries = [&](uint32_t j, int x) {
        const uint8_t t = nodes.typ[j];
        if (nodes.lab[j] == x) return true;
        if (t == kInterior) return false;
        if (nodes.part[2 * j] == x) return true;
        if (t != kJunction && t != kCorner) return false;
        if (nodes.part[2 * j + 1] == x) return true;
        return t == kCorner && nodes.part3.size() == n && nodes.part3[j] == x;
    };
    size_t removed_face = 0, removed_inner = 0;
    for (uint32_t i : cand) {
        const float* p = &nodes.P[3 * i];
        const bool face = nodes.typ[i] == kInterface;
        const int a = nodes.lab[i], b = face ? nodes.part[2 * i] : -1;
        const float r = B * h[i], r2 = r * r;
        const int H = hash.level_for(r);
        const float I = hash.side(H);
        const int64_t cx = ThinHash::cell(p[0], I), cy = ThinHash::cell(p[1], I), cz = ThinHash::cell(p[2], I);
        bool gone = false;
        for (int64_t z = cz - 1; z <= cz + 1 && !gone; ++z)
            for (int64_t y = cy - 1; y <= cy + 1 && !gone; ++y)
                for (int64_t x = cx - 1; x <= cx + 1 && !gone; ++x) {
                    for (int64_t e = hash.first(ThinHash::key(H, x, y, z)); e >= 0; e = hash.next(e)) {
                        const uint32_t j = hash.node(e);
                        const float* q = &nodes.P[3 * j];
                        const float dx = q[0] - p[0], dy = q[1] - p[1], dz = q[2] - p[2];
                        if (!(dx * dx + dy * dy + dz * dz < r2)) continue;
                        if (face)
                            gone = nodes.typ[j] != kInterior && carries(j, a) && carries(j, b);
                        else
                            gone = nodes.lab[j] == a || (nodes.typ[j] != kInterior && carries(j, a));
                        if (gone) break;
                    }
                }
        if (gone) {
            ++(face ? removed_face : removed_inner);
        } else {
            kept[i] = 1;
            hash.add(p, i);
        }
    }
    const size_t removed = removed_face + removed_inner;
    if (removed > 0) seed_detail::keep_nodes(kept, nodes);
    if (params.verbose)
        log_fprintf(stderr, "[thin]  %zu of %d nodes removed (interface %zu, interior %zu; B = %.2f)\n", removed,
                               (int)n, removed_face, removed_inner, (double)B);
    return removed;
}

}  // namespace tn
