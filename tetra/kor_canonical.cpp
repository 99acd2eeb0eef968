// Canonical form and order of the tets of a tetrahedralization: a counting
// sort on the first vertex, then a sort of each group on the whole form,
// so the cost is linear in the tets up to the small per-vertex groups. The
// forms, the group sorts and the rewrite of the arrays run on every core,
// each range writing only its own entries; the order is the same.
#include "tetra/kor_canonical.h"

#include <algorithm>
#include <array>
#include <vector>

#include "tetra/detail/parallel.h"

namespace tn {

void canonical_tet(const uint32_t in[4], uint32_t out[4], uint8_t pos[4]) {
    uint8_t from[4];  // from[k]: old corner that goes to position k
    if (in[3] == kInfinite) {
        uint8_t m = 0;
        for (uint8_t i = 1; i < 3; ++i)
            if (in[i] < in[m]) m = i;
        for (uint8_t k = 0; k < 3; ++k) from[k] = uint8_t((m + k) % 3);
        from[3] = 3;
    } else {
        uint8_t m = 0;
        for (uint8_t i = 1; i < 4; ++i)
            if (in[i] < in[m]) m = i;
        // Move corner m to the front by a double transposition (even).
        uint8_t p[4] = {0, 1, 2, 3};
        if (m != 0) {
            std::swap(p[0], p[m]);
            const uint8_t a = m == 1 ? 2 : 1, b = m == 3 ? 2 : 3;
            std::swap(p[a], p[b]);
        }
        // Rotate the last three (a 3-cycle, even) to put their smallest first.
        uint8_t r = 1;
        for (uint8_t k = 2; k < 4; ++k)
            if (in[p[k]] < in[p[r]]) r = k;
        from[0] = p[0];
        for (uint8_t k = 0; k < 3; ++k) from[1 + k] = p[1 + (r - 1 + k) % 3];
    }
    for (uint8_t k = 0; k < 4; ++k) {
        out[k] = in[from[k]];
        pos[from[k]] = k;
    }
}

void canonicalize_tets(TetMesh& mesh) {
    const uint64_t ntet = mesh.numTets();
    const uint32_t nv = mesh.numVertices();
    std::vector<uint32_t> form(4 * ntet);
    std::vector<uint8_t> pos(4 * ntet);
    std::vector<uint64_t> count(size_t(nv) + 2, 0);
    tess::for_ranges(ntet, [&](uint64_t begin, uint64_t end) {
        for (uint64_t t = begin; t < end; ++t)
            if (!(mesh.tet_mark[t] & kDeletedBit)) canonical_tet(&mesh.tet_node[4 * t], &form[4 * t], &pos[4 * t]);
    });
    uint64_t live = 0;
    for (uint64_t t = 0; t < ntet; ++t) {
        if (mesh.tet_mark[t] & kDeletedBit) continue;
        const uint32_t first = form[4 * t];
        ++count[(first < nv ? first : nv) + 1];
        ++live;
    }
    for (size_t i = 1; i < count.size(); ++i) count[i] += count[i - 1];
    std::vector<uint64_t> order(live);
    for (uint64_t t = 0; t < ntet; ++t) {
        if (mesh.tet_mark[t] & kDeletedBit) continue;
        const uint32_t first = form[4 * t];
        order[count[first < nv ? first : nv]++] = t;
    }
    // count[v] is now the end of group v; sort each group on the whole form.
    auto less = [&](uint64_t a, uint64_t b) {
        return std::lexicographical_compare(&form[4 * a + 1], &form[4 * a + 4], &form[4 * b + 1],
                                            &form[4 * b + 4]);
    };
    tess::for_ranges(count.size() - 1, [&](uint64_t first, uint64_t last) {
        for (uint64_t g = first; g < last; ++g) {
            const uint64_t begin = g == 0 ? 0 : count[g - 1], end = count[g];
            if (end - begin > 1) std::sort(order.begin() + begin, order.begin() + end, less);
        }
    });

    std::vector<uint64_t> new_index(ntet, kNoTet);
    tess::for_ranges(live, [&](uint64_t begin, uint64_t end) {
        for (uint64_t i = begin; i < end; ++i) new_index[order[i]] = i;
    });
    // Room for an eighth more tets: the insertions of later passes then
    // append without moving the arrays (untouched room costs no memory).
    const uint64_t room = live + live / 8 + 64;
    std::vector<uint32_t> node;
    std::vector<uint64_t> neigh;
    node.reserve(4 * room);
    neigh.reserve(4 * room);
    node.resize(4 * live);
    neigh.resize(4 * live);
    tess::for_ranges(live, [&](uint64_t begin, uint64_t end) {
        for (uint64_t i = begin; i < end; ++i) {
            const uint64_t t = order[i];
            for (uint32_t f = 0; f < 4; ++f) {
                node[4 * i + f] = form[4 * t + f];
                const uint64_t c = mesh.tet_neigh[4 * t + f];
                const uint64_t u = corner_tet(c);
                neigh[4 * i + pos[4 * t + f]] = 4 * new_index[u] + pos[4 * u + corner_face(c)];
            }
        }
    });
    mesh.tet_node.swap(node);
    mesh.tet_neigh.swap(neigh);
    mesh.tet_mark.clear();
    mesh.tet_mark.reserve(room);
    mesh.tet_mark.resize(live, 0);
    mesh.deleted_tets.clear();

    mesh.inc_tet.assign(nv, kNoTet);
    for (uint64_t i = 0; i < live; ++i) {
        const uint32_t* n = &mesh.tet_node[4 * i];
        if (n[3] == kInfinite) continue;
        for (uint32_t k = 0; k < 4; ++k)
            if (mesh.inc_tet[n[k]] == kNoTet) mesh.inc_tet[n[k]] = i;
    }
}

}  // namespace tn
