// The local view of a labelled tet mesh that the node passes share: the
// smallest dihedral angle of a tet, the corners of a node's star, the tets
// of each node and the tet across each face.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

#include "kit/tet_layout.h"
#include "pool/vec3.h"
#include "tetra/detail/node_pass.h"
#include "tetra/detail/parallel.h"
#include "tetra/kor_quality.h"
#include "tetra/kor_tetra.h"

namespace tn::sliver {


constexpr int kNone = -1;     // face without a tet on its other side
constexpr int kCrowded = -2;  // face shared by more than two tets

inline double signed_volume(const Vec3 c[4]) { return dot(sub(c[1], c[0]), cross(sub(c[2], c[0]), sub(c[3], c[0]))); }

inline double min_dihedral(const Vec3 c[4]) {
    const double* p[4] = {c[0].data(), c[1].data(), c[2].data(), c[3].data()};
    return tet_min_dihedral(p);
}

// Node v of a float position array (x, y, z per node).
inline Vec3 node_at(const std::vector<float>& P, size_t v) {
    return {double(P[3 * v]), double(P[3 * v + 1]), double(P[3 * v + 2])};
}

// The corners of tet t with node i's corner at `at`.
inline void star_corners(const TetOut& mesh, const std::vector<float>& P, uint32_t t, size_t i, const Vec3& at,
                         Vec3 c[4]) {
    for (int k = 0; k < 4; ++k) {
        const size_t v = size_t(mesh.tets[4 * size_t(t) + size_t(k)]);
        c[k] = v == i ? at : node_at(P, v);
    }
}

// The normal of the face of tet t (corners c) opposite node i, turned to the
// side of P, and its length; false for a degenerate face. A push away from
// the face of length s is s * nrm / len.
inline bool far_face_normal(const TetOut& mesh, uint32_t t, size_t i, const Vec3 c[4], const Vec3& P, Vec3& nrm,
                            double& len) {
    int me = 0;
    for (int k = 0; k < 4; ++k)
        if (size_t(mesh.tets[4 * size_t(t) + size_t(k)]) == i) me = k;
    const Vec3& o = c[kFaceOf[me][0]];
    nrm = cross(sub(c[kFaceOf[me][1]], o), sub(c[kFaceOf[me][2]], o));
    len = norm(nrm);
    if (!(len > 0)) return false;
    if (dot(sub(P, o), nrm) < 0) nrm = {-nrm[0], -nrm[1], -nrm[2]};
    return true;
}

// Whether face k of a tet turns by less than 60 degrees from corners now to
// corners moved.
inline bool face_keeps_facing(const Vec3 now[4], const Vec3 moved[4], int k) {
    const int* f = kFaceOf[k];
    const Vec3 a = cross(sub(now[f[1]], now[f[0]]), sub(now[f[2]], now[f[0]]));
    const Vec3 b = cross(sub(moved[f[1]], moved[f[0]]), sub(moved[f[2]], moved[f[0]]));
    return dot(a, b) > 0.5 * norm(a) * norm(b);
}

// Node-to-tet incidence and face neighbours of a labelled tet mesh.
struct MeshTopology : tess::NodeTets {
    std::vector<int32_t> nb;  // #T x 4 the tet across face k, kNone or kCrowded

    // With `near`, the face neighbours are found only for the tets with a
    // flagged corner (the others keep kNone).
    MeshTopology(size_t n, const TetOut& mesh, const std::vector<uint8_t>* near = nullptr) : NodeTets(n, mesh) {
        const size_t ntet = mesh.labels.size();
        nb.assign(4 * ntet, kNone);
        tess::for_ranges(ntet, [&](uint64_t begin, uint64_t end) {
            for (uint64_t t = begin; t < end; ++t) {
                if (near != nullptr && !has_flagged_corner(mesh, *near, t)) continue;
                for (int k = 0; k < 4; ++k) nb[4 * t + uint64_t(k)] = across(mesh, size_t(t), k);
            }
        });
    }

    static bool has_flagged_corner(const TetOut& mesh, const std::vector<uint8_t>& near, uint64_t t) {
        for (int k = 0; k < 4; ++k)
            if (near[size_t(mesh.tets[4 * t + uint64_t(k)])]) return true;
        return false;
    }

    int32_t across(const TetOut& mesh, size_t t, int k) const {
        int32_t f[3];
        for (int m = 0; m < 3; ++m) f[m] = mesh.tets[4 * t + size_t(kFaceOf[k][m])];
        // every tet with the face is in each corner's list: search the shortest
        size_t a = size_t(f[0]);
        for (int m = 1; m < 3; ++m) {
            const size_t b = size_t(f[m]);
            if (start[b + 1] - start[b] < start[a + 1] - start[a]) a = b;
        }
        int32_t found = kNone;
        for (uint32_t s = start[a]; s < start[a + 1]; ++s) {
            const uint32_t u = items[s];
            if (u == t) continue;
            int hits = 0;
            for (int m = 0; m < 4; ++m) {
                const int32_t v = mesh.tets[4 * size_t(u) + size_t(m)];
                hits += v == f[0] || v == f[1] || v == f[2];
            }
            if (hits == 3) found = found == kNone ? int32_t(u) : kCrowded;
        }
        return found;
    }

    // Follows compact_tets(mesh, gone), which left `compacted`: the tets
    // marked in gone leave the node lists and the face links (a face they
    // shared becomes a face on the outside), the others take their new
    // indices. A crowded face is searched again. Equals a fresh build on the
    // compacted mesh, at the cost of one sweep instead of the face searches.
    // Every step runs on every core in ranges that write their own slots.
    void drop_tets(const TetOut& compacted, const std::vector<uint8_t>& gone) {
        const std::vector<int32_t> to = tess::kept_indices(gone);
        // the node lists in place: each range of nodes closes its own gaps,
        // then the ranges' blocks move down in order
        const size_t n = start.size() - 1;
        std::vector<uint32_t> kept(n + 1, 0);
        tess::for_ranges(n, [&](uint64_t begin, uint64_t end) {
            uint32_t w = start[begin];
            for (uint64_t i = begin; i < end; ++i)
                for (uint32_t s = start[i]; s < start[i + 1]; ++s)
                    if (!gone[items[s]]) {
                        items[w++] = uint32_t(to[items[s]]);
                        ++kept[i + 1];
                    }
        });
        uint32_t w = 0;
        for (size_t begin = 0; begin < n; begin += tess::kGrain) {
            const size_t end = std::min(n, begin + tess::kGrain);
            uint32_t size = 0;
            for (size_t i = begin; i < end; ++i) size += kept[i + 1];
            if (w != start[begin]) std::copy_n(&items[start[begin]], size, &items[w]);
            w += size;
        }
        for (size_t i = 0; i < n; ++i) kept[i + 1] += kept[i];
        start = std::move(kept);
        items.resize(w);
        std::vector<int32_t> links(4 * compacted.labels.size());
        const std::vector<size_t> crowded = tess::gather_ranges<size_t>(gone.size(), [&](uint64_t begin, uint64_t end,
                                                                                         std::vector<size_t>& out) {
            for (uint64_t t = begin; t < end; ++t) {
                if (gone[t]) continue;
                const size_t m = size_t(to[t]);
                for (size_t k = 0; k < 4; ++k) {
                    const int32_t u = nb[4 * t + k];
                    links[4 * m + k] = u >= 0 ? to[size_t(u)] : u;
                    if (u == kCrowded) out.push_back(4 * m + k);
                }
            }
        });
        nb = std::move(links);
        tess::for_ranges(crowded.size(), [&](uint64_t begin, uint64_t end) {
            for (uint64_t c = begin; c < end; ++c) nb[crowded[c]] = across(compacted, crowded[c] / 4, int(crowded[c] % 4));
        });
    }

    // The label on the other side of face k of tet t: 0 for the exterior,
    // -1 for a crowded face, the own label inside one region.
    int32_t other_label(const TetOut& mesh, size_t t, int k) const {
        const int32_t u = nb[4 * t + size_t(k)];
        if (u == kCrowded) return -1;
        return u == kNone ? 0 : mesh.labels[size_t(u)];
    }
};

// Drops the tets marked in dead, keeping the order of the others, in place:
// each range closes its own gaps on every core, then the ranges' blocks
// move down in order.
inline void compact_tets(TetOut& mesh, const std::vector<uint8_t>& dead) {
    const size_t ntet = mesh.labels.size(), ranges = (ntet + tess::kGrain - 1) / tess::kGrain;
    std::vector<size_t> kept(ranges, 0);
    tess::for_ranges(ntet, [&](uint64_t begin, uint64_t end) {
        size_t w = begin;
        for (uint64_t t = begin; t < end; ++t) {
            if (dead[t]) continue;
            std::copy_n(&mesh.tets[4 * t], 4, &mesh.tets[4 * w]);
            mesh.labels[w++] = mesh.labels[t];
        }
        kept[begin / tess::kGrain] = w - begin;
    });
    size_t w = 0;
    for (size_t r = 0; r < ranges; ++r) {
        const size_t from = r * tess::kGrain;
        if (w != from) {
            std::copy_n(&mesh.tets[4 * from], 4 * kept[r], &mesh.tets[4 * w]);
            std::copy_n(&mesh.labels[from], kept[r], &mesh.labels[w]);
        }
        w += kept[r];
    }
    mesh.tets.resize(4 * w);
    mesh.labels.resize(w);
}

inline bool in_set(const int32_t* set, int n, int32_t l) { return std::find(set, set + n, l) != set + n; }

}  // namespace tn::sliver
