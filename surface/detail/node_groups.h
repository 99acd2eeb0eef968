// Items grouped by a node id (a counting sort), shared by the label
// normalisation's face and edge passes and the shell cells' edge table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tn {

// Items grouped by a node id below n, each group in item order (counts,
// prefix sums, then the items placed): group g is items[start[g] ..
// start[g + 1]).
struct NodeGroups {
    std::vector<uint32_t> start, items;

    template <class NodeOf>
    NodeGroups(size_t n, size_t count, NodeOf node_of) : start(n + 1, 0), items(count) {
        for (size_t i = 0; i < count; ++i) ++start[size_t(node_of(i)) + 1];
        for (size_t g = 0; g < n; ++g) start[g + 1] += start[g];
        std::vector<uint32_t> next(start.begin(), start.end() - 1);
        for (size_t i = 0; i < count; ++i) items[next[size_t(node_of(i))]++] = uint32_t(i);
    }
};

}  // namespace tn
