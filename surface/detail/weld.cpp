// Weld of nearly coincident points: one pass, each point probing the 27
// hash cells of tolerance edge around it.
#include "surface/detail/weld.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "surface/detail/fill_lattice.h"

namespace tn {

namespace {

bool finite(const double* p) { return std::isfinite(p[0]) && std::isfinite(p[1]) && std::isfinite(p[2]); }

// Largest coordinate range over the finite nodes.
double node_extent(const std::vector<double>& nodes) {
    const double inf = std::numeric_limits<double>::infinity();
    // If no node is finite, lo and hi keep these values, hi - lo is -inf, and the extent stays 0.
    double lo[3] = {inf, inf, inf}, hi[3] = {-inf, -inf, -inf};
    for (size_t i = 0; i + 2 < nodes.size(); i += 3) {
        if (!finite(&nodes[i])) continue;
        for (size_t a = 0; a < 3; ++a) {
            lo[a] = std::min(lo[a], nodes[i + a]);
            hi[a] = std::max(hi[a], nodes[i + a]);
        }
    }
    double extent = 0;
    for (size_t a = 0; a < 3; ++a) extent = std::max(extent, hi[a] - lo[a]);
    return extent;
}

}  // namespace

std::vector<uint32_t> weld_points(const std::vector<double>& nodes, double relative, uint64_t& welded) {
    const size_t n = nodes.size() / 3;
    // The floor covers a zero extent, where all finite points coincide. With relative 1e-9, tol is
    // then about 1e-309 and tol * tol underflows to 0, which coincident points still meet because
    // the test below is <=.
    const double tol = relative * std::max(node_extent(nodes), 1e-300);
    // Cell key -> the points kept there, chained through next_in_cell in the
    // order they were kept (an open-addressing table: one entry per point at
    // most, no allocation per cell).
    constexpr uint32_t kNone = ~uint32_t{0};
    struct Chain {
        uint64_t key = 0;
        uint32_t head = kNone, tail = kNone;
    };
    // A power of two, so cap - 1 works as a mask, and at least 2 n, so an empty slot always
    // remains to end a probe; n = 100 gives 256.
    size_t cap = 16;
    while (cap < 2 * n) cap <<= 1;
    std::vector<Chain> table(cap);
    std::vector<uint32_t> next_in_cell(n, kNone);
    // Gives the slot holding key, or the empty slot where it belongs. Emptiness is read from head,
    // so 0 is usable as a key.
    auto slot_of = [&](uint64_t key) {
        size_t s = size_t((key * 0x9E3779B97F4A7C15ull) >> 20) & (cap - 1);
        while (table[s].head != kNone && table[s].key != key) s = (s + 1) & (cap - 1);
        return s;
    };
    std::vector<uint32_t> into(n);
    for (size_t i = 0; i < n; ++i) {
        const double* p = &nodes[3 * i];
        // Non-finite points keep this value and never enter the table.
        into[i] = uint32_t(i);
        if (!finite(p)) continue;
        const int64_t c[3] = {hash_cell(p[0], tol), hash_cell(p[1], tol), hash_cell(p[2], tol)};
        bool found = false;
        for (int64_t dz = -1; dz <= 1 && !found; ++dz)
            for (int64_t dy = -1; dy <= 1 && !found; ++dy)
                for (int64_t dx = -1; dx <= 1 && !found; ++dx) {
                    // The offsets are added unsigned because a saturated index plus or minus 1
                    // could overflow int64_t.
                    const Chain& cell = table[slot_of(cell_key(int64_t(uint64_t(c[0]) + uint64_t(dx)),
                                                                int64_t(uint64_t(c[1]) + uint64_t(dy)),
                                                                int64_t(uint64_t(c[2]) + uint64_t(dz))))];
                    for (uint32_t w = cell.head; w != kNone; w = next_in_cell[w]) {
                        const double* q = &nodes[3 * size_t(w)];
                        const double d[3] = {p[0] - q[0], p[1] - q[1], p[2] - q[2]};
                        if (d[0] * d[0] + d[1] * d[1] + d[2] * d[2] <= tol * tol) {
                            into[i] = w;
                            found = true;
                            break;
                        }
                    }
                }
        // Merged points are not chained, so every target is itself a kept point and merges don't
        // cascade: at 0, 0.9 and 1.8 tol on a line, the second joins the first and the third is
        // kept.
        if (found) {
            ++welded;
            continue;
        }
        Chain& cell = table[slot_of(cell_key(c[0], c[1], c[2]))];
        if (cell.head == kNone) {
            cell.key = cell_key(c[0], c[1], c[2]);
            cell.head = uint32_t(i);
        } else {
            // Appending at the tail lets the walk above meet the earliest kept point of a cell
            // first.
            next_in_cell[cell.tail] = uint32_t(i);
        }
        cell.tail = uint32_t(i);
    }
    return into;
}

}  // namespace tn
