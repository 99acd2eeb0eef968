// Node clean-up before the first tessellation pass. The spacing tests use
// spatial hashes of cubic cells (0.3 hmin for the presnap, 0.2 hmax for the
// feature merge) so each step is linear in the node count; coincidence is one
// hash lookup on the bit patterns of the coordinates.
//
// Positions at -0.0 and +0.0 on one axis are one point to the Delaunay kit,
// which would leave one of them in no tet: the coincidence test compares the
// coordinates with negative zeros made positive.
#include "pool/diagnostics.h"
#include "pool/log.h"
#include "tetra/detail/node_cleanup.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unordered_map>

#include "kernels/tetra_host.h"
#include "tetra/kor_tess.h"
#include "tetra/detail/field_args.h"

namespace tn {

namespace th = tetra_host;

namespace {

float size_at(const Grid& g, const float* p) { return grid_size_at(g, p[0], p[1], p[2]); }

// Returns the owner of p and hands the second label back through the reference. The margin is
// dropped because no caller here uses it.
int label_at(const Grid& g, const float* p, int& second) {
    float margin;
    return field_owner(g, p, second, margin);
}

// part3 is optional and counts as present only with one entry per node, so code that writes it
// checks this first.
bool has_part3(const Nodes& nodes) { return nodes.part3.size() == nodes.lab.size(); }

// Left squared, so that callers compare it with r * r and need no square root.
float dist2(const float* a, const float* b) {
    const float d[3] = {a[0] - b[0], a[1] - b[1], a[2] - b[2]};
    return d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
}

// Node lists filed under cell keys.
using CellHash = std::unordered_map<uint64_t, std::vector<uint32_t>>;

// Filing and lookup must use the same cell edge c, or a node is sought under the wrong key.
uint64_t key_of(const float* p, float c) {
    return cell_key(node_cell(p[0], c), node_cell(p[1], c), node_cell(p[2], c));
}

// The coordinate's bits with a negative zero made positive.
uint32_t float_bits(float x) {
    // The comparison holds for both zeros, so the assignment turns the bit pattern 0x80000000 into
    // 0 and leaves other values alone.
    if (x == 0.0f) x = 0.0f;
    uint32_t b;
    std::memcpy(&b, &x, sizeof b);
    return b;
}

}  // namespace

// Works in two passes. The first reads only the original positions and records a target label and
// position for each interior node that qualifies; the second applies them in index order, testing
// each against the nodes as they stand by then. Returns the number of nodes moved.
uint64_t presnap_interior(const Grid& grid, Nodes& nodes) {
    const size_t n = nodes.lab.size();
    std::vector<int32_t> target(n, -1);
    std::vector<float> to(3 * n);
    for (size_t i = 0; i < n; ++i) {
        if (nodes.typ[i] != KOR_INTERIOR) continue;
        const float* p = &nodes.P[3 * i];
        const int a = nodes.lab[i];
        int second;
        // A node whose stored label disagrees with the field, or that has no second label there,
        // has no pair to project onto and stays interior.
        if (label_at(grid, p, second) != a || second == KOR_NOLAB) continue;
        const int b = second;
        float q[3] = {p[0], p[1], p[2]};
        if (!th::kor_project1(KOR_TETRA_FIELD(grid), a, b, q, 0.3f * size_at(grid, p))) continue;
        if (!th::kor_valid_on(KOR_TETRA_FIELD(grid), a, b, KOR_NOLAB, q[0], q[1], q[2])) continue;
        if (th::kor_third_label(KOR_TETRA_FIELD(grid), a, b, q[0], q[1], q[2]) != KOR_NOLAB) continue;
        target[i] = b;
        std::memcpy(&to[3 * i], q, sizeof q);
    }

    const float c = 0.3f * grid.hmin;
    // Written as a negated comparison so that a NaN spacing is refused too. Nothing in nodes has
    // been written yet.
    if (!(c > 0.0f) || !std::isfinite(c)) return 0;
    CellHash cells;
    cells.reserve(n);
    for (size_t i = 0; i < n; ++i) cells[key_of(&nodes.P[3 * i], c)].push_back(uint32_t(i));
    uint64_t snapped = 0;
    for (size_t j = 0; j < n; ++j) {
        if (target[j] < 0) continue;
        const float* q = &to[3 * j];
        const float r = 0.3f * size_at(grid, q);
        uint32_t found;
        // The node's own old position is still filed, hence m != j. Nodes snapped earlier are
        // filed at their new places, so when two targets lie closer than r the lower index takes
        // the spot and the later node stays interior.
        if (find_near_node(cells, q, r, c, [&](uint32_t m) { return m != j && dist2(&nodes.P[3 * size_t(m)], q) < r * r; },
                           found))
            continue;
        auto& old = cells[key_of(&nodes.P[3 * j], c)];
        // The old key comes from the position, so the node must leave its cell before P is
        // overwritten. The erase relies on every node being filed under its current position.
        old.erase(std::find(old.begin(), old.end(), uint32_t(j)));
        std::memcpy(&nodes.P[3 * j], q, 3 * sizeof(float));
        cells[key_of(q, c)].push_back(uint32_t(j));
        nodes.typ[j] = KOR_INTERFACE;
        nodes.part[2 * j] = uint16_t(target[j]);
        nodes.part[2 * j + 1] = KOR_NOLAB;
        ++snapped;
    }
    return snapped;
}

// Keeps the copy with the lowest index of each position, whatever the types or labels of the
// copies. For example, (1, 0, 0) at index 0 and (1, -0, 0) at index 4 give the same bits, so node
// 4 goes.
uint64_t remove_coincident(Nodes& nodes) {
    const size_t n = nodes.lab.size();
    // Every distinct position is filed, also one whose key collides with
    // another's: a later copy of it is then still found.
    std::unordered_multimap<uint64_t, uint32_t> filed;
    filed.reserve(n);
    std::vector<uint8_t> keep(n, 1);
    uint64_t dropped = 0;
    auto bits = [&](size_t i, int a) { return float_bits(nodes.P[3 * i + size_t(a)]); };
    auto same = [&](size_t i, size_t j) {
        return bits(i, 0) == bits(j, 0) && bits(i, 1) == bits(j, 1) && bits(i, 2) == bits(j, 2);
    };
    for (size_t i = 0; i < n; ++i) {
        const uint64_t key = uint64_t(bits(i, 0)) * 0x9e3779b97f4a7c15ull ^ uint64_t(bits(i, 1)) * 0xc2b2ae3d27d4eb4full ^
                             uint64_t(bits(i, 2)) * 0x165667b19e3779f9ull;
        const auto [from, to] = filed.equal_range(key);
        // Equal keys only nominate candidates; the bitwise comparison decides, so a key collision
        // cannot drop a distinct node.
        if (std::any_of(from, to, [&](const auto& f) { return same(i, f.second); })) {
            keep[i] = 0;
            ++dropped;
        } else {
            filed.emplace(key, uint32_t(i));
        }
    }
    if (dropped > 0) compact_nodes(keep, nodes);
    return dropped;
}

// Thins nodes by rank: corners first, then junctions, then interface nodes; interior nodes are
// left alone. A node is dropped when a kept corner or junction lies strictly within 0.2 of the
// local size.
uint64_t merge_close_nodes(const Grid& grid, Nodes& nodes) {
    const size_t n = nodes.lab.size();
    const float c = 0.2f * grid.hmax;
    if (!(c > 0.0f) || !std::isfinite(c)) return 0;
    CellHash filed;
    std::vector<uint8_t> keep(n, 1);
    auto near_filed = [&](size_t i) {
        const float* p = &nodes.P[3 * i];
        // The radius comes from the size at the node being tested, not at the filed one. The 27
        // cells around p cover it as long as that size does not exceed hmax: with hmax 1 and a
        // local size of 0.5, r is 0.1 against a cell edge of 0.2.
        const float r = 0.2f * size_at(grid, p);
        const int64_t cx = node_cell(p[0], c), cy = node_cell(p[1], c), cz = node_cell(p[2], c);
        for (int64_t dz = -1; dz <= 1; ++dz)
            for (int64_t dy = -1; dy <= 1; ++dy)
                for (int64_t dx = -1; dx <= 1; ++dx) {
                    const auto it = filed.find(cell_key(cx + dx, cy + dy, cz + dz));
                    if (it == filed.end()) continue;
                    for (uint32_t m : it->second)
                        if (dist2(&nodes.P[3 * size_t(m)], p) < r * r) return true;
                }
        return false;
    };
    // Dropped nodes are not filed, so they cannot remove others in turn.
    for (uint8_t type : {uint8_t(KOR_CORNER), uint8_t(KOR_JUNCTION)})
        for (size_t i = 0; i < n; ++i) {
            if (nodes.typ[i] != type) continue;
            if (near_filed(i))
                keep[i] = 0;
            else
                filed[key_of(&nodes.P[3 * i], c)].push_back(uint32_t(i));
        }
    // Interface nodes are tested but never filed, so they do not thin one another.
    if (!filed.empty())
        for (size_t i = 0; i < n; ++i)
            if (nodes.typ[i] == KOR_INTERFACE && near_filed(i)) keep[i] = 0;
    const uint64_t dropped = n - uint64_t(std::count(keep.begin(), keep.end(), 1));
    // Compaction waits until here because the hash holds indices into the uncompacted arrays.
    if (dropped > 0) compact_nodes(keep, nodes);
    return dropped;
}

// Leaves a node alone when the field's owner at its position is among its own labels. Otherwise
// the node is projected onto the boundary of the two labels found there, made interior, or
// dropped.
ReseatCounts reseat_nodes(const Grid& grid, Nodes& nodes) {
    const size_t n = nodes.lab.size();
    const bool part3 = has_part3(nodes);
    std::vector<uint8_t> keep(n, 1);
    ReseatCounts counts;
    auto make_interior = [&](size_t i, int l) {
        nodes.lab[i] = uint16_t(l);
        nodes.typ[i] = KOR_INTERIOR;
        nodes.part[2 * i] = nodes.part[2 * i + 1] = KOR_NOLAB;
        if (part3) nodes.part3[i] = KOR_NOLAB;
    };
    for (size_t i = 0; i < n; ++i) {
        if (nodes.typ[i] == KOR_INTERIOR) continue;
        int32_t set[4];
        const int ns = node_label_set(nodes, i, set);
        float* p = &nodes.P[3 * i];
        int second;
        const int l = label_at(grid, p, second);
        if (std::find(set, set + ns, l) != set + ns) continue;
        ++counts.off;
        int a, b;
        // Label 0 is kept out of lab: owner 0 with second label 5 gives a = 5, b = 0, while owner
        // 5 with second label 2 gives a = 5, b = 2.
        if (l == 0) {
            if (second == 0 || second == KOR_NOLAB) {
                keep[i] = 0;
                continue;
            }
            a = second;
            b = 0;
        } else if (second == KOR_NOLAB) {
            make_interior(i, l);
            continue;
        } else {
            a = l;
            b = second;
        }
        float q[3] = {p[0], p[1], p[2]};
        // Stays -1 when the projection fails, which matches neither a nor b and leads to the
        // fallback below. That fallback keeps the original position, since only q was changed.
        int moved_label = -1;
        if (th::kor_project1(KOR_TETRA_FIELD(grid), a, b, q, 0.5f * size_at(grid, p))) moved_label = label_at(grid, q, second);
        if (moved_label == a || moved_label == b) {
            std::memcpy(p, q, sizeof q);
            nodes.lab[i] = uint16_t(a);
            nodes.typ[i] = KOR_INTERFACE;
            nodes.part[2 * i] = uint16_t(b);
            nodes.part[2 * i + 1] = KOR_NOLAB;
            if (part3) nodes.part3[i] = KOR_NOLAB;
            ++counts.reseated;
        } else if (l == 0) {
            keep[i] = 0;
        } else {
            make_interior(i, l);
        }
    }
    counts.dropped = compact_nodes(keep, nodes);
    // Each node off its labels ends in exactly one of three ways, so the number made interior is
    // what remains after the other two.
    if (diagnostics().tess_verbose)
        log_fprintf(stderr, "[valid] %zu nodes off their labels: %zu re-seated, %zu dropped, %zu made interior\n",
                     size_t(counts.off), size_t(counts.reseated), size_t(counts.dropped),
                     size_t(counts.off - counts.dropped - counts.reseated));
    return counts;
}

}  // namespace tn
