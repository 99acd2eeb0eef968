// The node lists of a tet list (the tets of each node, ascending) and the
// unique edges built on them, against lists filled one item after another
// and a set of node pairs, on one thread and on eight.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <vector>

#include "pool/parallel_for.h"
#include "tetra/detail/node_pass.h"
#include "tetra/kor_tess.h"

namespace {

// count tets of four distinct nodes below n, drawn with a fixed seed.
std::vector<int32_t> random_tets(size_t n, size_t count, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int32_t> node(0, int32_t(n) - 1);
    std::vector<int32_t> tets;
    while (tets.size() < 4 * count) {
        int32_t q[4];
        for (int k = 0; k < 4; ++k) {
            do q[k] = node(rng);
            while (std::find(q, q + k, q[k]) != q + k);
        }
        tets.insert(tets.end(), q, q + 4);
    }
    return tets;
}

struct ThreadsGuard {
    ~ThreadsGuard() { tn::pool::set_default_threads(0); }
};

TEST(NodeLists, EveryThreadCountFillsTheListsInItemOrder) {
    ThreadsGuard restore;
    const struct {
        size_t nodes, tets;
    } cases[] = {
        {50, 100},       // a small list
        {3000, 20000},   // many ranges of nodes for the edges
        {200, 40000},    // long lists, many items per node
        {100000, 17000}, // most nodes in no tet
    };
    size_t compared = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.nodes) + " nodes, " + std::to_string(c.tets) + " tets");
        const std::vector<int32_t> tets = random_tets(c.nodes, c.tets, unsigned(c.nodes + c.tets));
        std::vector<std::vector<uint32_t>> expect(c.nodes);
        std::set<tn::Edge> edges;
        for (size_t t = 0; t < c.tets; ++t)
            for (int k = 0; k < 4; ++k) {
                const uint32_t v = uint32_t(tets[4 * t + size_t(k)]);
                expect[v].push_back(uint32_t(t));
                for (int m = k + 1; m < 4; ++m) {
                    const uint32_t w = uint32_t(tets[4 * t + size_t(m)]);
                    edges.insert({std::min(v, w), std::max(v, w)});
                }
            }
        const std::vector<tn::Edge> expect_edges(edges.begin(), edges.end());
        for (int threads : {1, 8}) {
            tn::pool::set_default_threads(threads);
            tn::tess::Csr lists;
            lists.build(c.nodes, c.tets, [&](size_t t, auto add) {
                for (int k = 0; k < 4; ++k) add(uint32_t(tets[4 * t + size_t(k)]));
            });
            ASSERT_EQ(lists.start.size(), c.nodes + 1);
            EXPECT_EQ(lists.start[c.nodes], 4 * c.tets);
            for (size_t v = 0; v < c.nodes; ++v)
                ASSERT_TRUE(std::equal(lists.items.begin() + lists.start[v], lists.items.begin() + lists.start[v + 1],
                                       expect[v].begin(), expect[v].end()))
                    << "node " << v << ", " << threads << " threads";
            EXPECT_EQ(tn::unique_edges(tets, c.nodes), expect_edges) << threads << " threads";
            ++compared;
        }
    }
    EXPECT_EQ(compared, 8u);
}

}  // namespace
