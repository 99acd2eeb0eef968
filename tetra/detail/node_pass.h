// The shared frame of the passes that move nodes of a tet mesh (interior
// smoothing, the sliver step, the junction moves): the tets of each node, and
// the commit of a pass whose targets were chosen on every core. A flagged
// node moves only when no flagged node of lower index shares a tet with it,
// so the moves of a pass never meet and the result is one thread's.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>
#include <vector>

#include "pool/vec3.h"
#include "tetra/detail/parallel.h"
#include "tetra/kor_tetra.h"

namespace tn::tess {

// A compressed list: the items of entry i are items[start[i] .. start[i + 1]).
struct Csr {
    std::vector<uint32_t> start, items;

    // each(j, add) calls add(entry) for every entry item j belongs to; the
    // items of an entry come out ascending.
    template <class Each>
    void build(size_t n, size_t count, Each each) {
        start.assign(n + 1, 0);
        for (size_t j = 0; j < count; ++j) each(j, [&](uint32_t v) { ++start[v + 1]; });
        for (size_t i = 0; i < n; ++i) start[i + 1] += start[i];
        items.resize(start[n]);
        std::vector<uint32_t> fill(start.begin(), start.end() - 1);
        for (size_t j = 0; j < count; ++j) each(j, [&](uint32_t v) { items[fill[v]++] = uint32_t(j); });
    }
};

// The tets of each node, ascending.
struct NodeTets : Csr {
    NodeTets(size_t n, const TetOut& mesh) {
        build(n, mesh.labels.size(), [&](size_t t, auto add) {
            for (int k = 0; k < 4; ++k) add(uint32_t(mesh.tets[4 * t + size_t(k)]));
        });
    }
};

// Whether flagged node i shares a tet with a flagged node of lower index.
inline bool waits_for_lower(const NodeTets& nt, const TetOut& mesh, const std::vector<uint8_t>& flag, size_t i) {
    for (uint32_t s = nt.start[i]; s < nt.start[i + 1]; ++s)
        for (int k = 0; k < 4; ++k) {
            const size_t v = size_t(mesh.tets[4 * size_t(nt.items[s]) + size_t(k)]);
            if (v < i && flag[v]) return true;
        }
    return false;
}

// Moves the flagged nodes that wait for no lower one to their targets (3
// floats a node) and marks the corners of their tets dirty for the next
// pass; a node that waits stays dirty, every other node is cleared.
// Returns the nodes moved, ascending.
inline std::vector<uint32_t> commit_moves(const NodeTets& nt, const TetOut& mesh, const std::vector<uint8_t>& flag,
                                          const std::vector<float>& target, std::vector<float>& P,
                                          std::vector<uint8_t>& dirty) {
    std::vector<uint32_t> moving;
    for (size_t i = 0; i < flag.size(); ++i) {
        dirty[i] = 0;
        if (!flag[i]) continue;
        if (waits_for_lower(nt, mesh, flag, i))
            dirty[i] = 1;
        else
            moving.push_back(uint32_t(i));
    }
    for (uint32_t i : moving) {
        std::copy_n(&target[3 * size_t(i)], 3, &P[3 * size_t(i)]);
        for (uint32_t s = nt.start[i]; s < nt.start[i + 1]; ++s)
            for (int k = 0; k < 4; ++k) dirty[size_t(mesh.tets[4 * size_t(nt.items[s]) + size_t(k)])] = 1;
    }
    return moving;
}

// What the nodes of a mover propose in a pass and which it looks at.
struct NodeMoves {
    std::vector<float> target;   // #N x 3 proposed position, grid mm; valid where flag is set
    std::vector<uint8_t> flag;   // #N 1 = the node proposes a move this pass
    std::vector<uint8_t> dirty;  // #N 1 = the node is looked at in the next pass

    NodeMoves(size_t n, std::vector<uint8_t> looked_at_first)
        : target(3 * n, 0.0f), flag(n, 0), dirty(std::move(looked_at_first)) {}

    // Proposes node i's move to p. Writes only i's entries, so the choices
    // of one pass may run on every core.
    void propose(size_t i, const std::array<double, 3>& p) {
        flag[i] = 1;
        for (int a = 0; a < 3; ++a) target[3 * i + size_t(a)] = float(p[size_t(a)]);
    }

    // Proposes node i's move to the best of n candidates, starting from
    // `threshold` (the worst angle a move must beat). try_candidate(c,
    // threshold, at, w) places candidate c at `at` and returns true when it
    // beats the threshold, setting w to its worst angle, which becomes the
    // threshold for the later candidates; the last one to beat it is proposed.
    template <class TryCandidate>
    void propose_best(size_t i, size_t n, double threshold, TryCandidate try_candidate) {
        bool found = false;
        Vec3 best{};
        for (size_t c = 0; c < n; ++c) {
            Vec3 at;
            double w;
            if (try_candidate(c, threshold, at, w)) {
                threshold = w;
                best = at;
                found = true;
            }
        }
        if (found) propose(i, best);
    }

    // One pass: choose(i) for every dirty node on every core, proposing
    // through propose() from the positions at the start of the pass, then
    // before_commit() (which may withdraw proposals by clearing their flag),
    // then commit_moves. Returns the nodes moved, ascending.
    template <class Choose, class BeforeCommit>
    std::vector<uint32_t> pass(const NodeTets& nt, const TetOut& mesh, std::vector<float>& P, Choose choose,
                               BeforeCommit before_commit) {
        std::fill(flag.begin(), flag.end(), uint8_t(0));
        for_ranges(flag.size(), [&](uint64_t begin, uint64_t end) {
            for (uint64_t i = begin; i < end; ++i)
                if (dirty[i]) choose(size_t(i));
        });
        before_commit();
        return commit_moves(nt, mesh, flag, target, P, dirty);
    }

    template <class Choose>
    std::vector<uint32_t> pass(const NodeTets& nt, const TetOut& mesh, std::vector<float>& P, Choose choose) {
        return pass(nt, mesh, P, choose, [] {});
    }
};

}  // namespace tn::tess
