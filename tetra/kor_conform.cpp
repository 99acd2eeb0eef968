// The conformity tests of a pass and the fix lists they hand to the repair.
// A labelled mesh conforms when every face between two labels (or a label
// and the exterior) is made of interface nodes of both labels, every kept
// tet has a label common to its four nodes, and no edge runs through the
// exterior. The exterior-edge test samples each edge at a quarter voxel and
// may search a voxel window per sample, so its results are cached per edge
// and reused while both end nodes stay bit for bit where they were.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "kernels/tetra_host.h"
#include "kit/tet_layout.h"
#include "pool/diagnostics.h"
#include "pool/log.h"
#include "tetra/detail/node_pass.h"
#include "tetra/detail/parallel.h"
#include "tetra/detail/tess_stages.h"

namespace tn {

std::vector<Edge> unique_edges(const std::vector<int32_t>& tets, size_t n) {
    tess::Csr node_tets;
    node_tets.build(n, tets.size() / 4, [&](size_t t, auto add) {
        for (int k = 0; k < 4; ++k) add(uint32_t(tets[4 * t + size_t(k)]));
    });
    const std::vector<uint32_t>& start = node_tets.start;
    const std::vector<uint32_t>& tet_of = node_tets.items;
    return tess::gather_ranges<Edge>(n, [&](uint64_t begin, uint64_t end, std::vector<Edge>& edges) {
        // each far end once (marked with its near end + 1), then in order
        std::vector<uint32_t> ends, mark(n, 0);
        for (size_t i = begin; i < end; ++i) {
            ends.clear();
            for (size_t s = start[i]; s < start[i + 1]; ++s)
                for (int k = 0; k < 4; ++k) {
                    const uint32_t j = uint32_t(tets[4 * size_t(tet_of[s]) + k]);
                    if (j <= i || mark[j] == i + 1) continue;
                    mark[j] = uint32_t(i + 1);
                    ends.push_back(j);
                }
            std::sort(ends.begin(), ends.end());
            for (uint32_t j : ends) edges.push_back({uint32_t(i), j});
        }
    });
}

namespace tess {

namespace {

bool in_set(const int32_t* set, int n, int32_t l) {
    for (int k = 0; k < n; ++k)
        if (set[k] == l) return true;
    return false;
}

// Face f of tet q conforms between labels L and m: its three nodes are
// interface nodes that hold both labels.
bool face_conforms(const Nodes& nodes, const uint32_t* q, uint32_t f, int32_t L, int32_t m) {
    for (uint32_t k : kOtherCorners[f]) {
        const uint32_t v = q[k];
        if (nodes.typ[v] == KOR_INTERIOR) return false;
        int32_t set[4];
        const int n = node_label_set(nodes, v, set);
        if (!in_set(set, n, L) || !in_set(set, n, m)) return false;
    }
    return true;
}

// Whether the label sets of nodes a and b share a label.
bool share_label(const Nodes& nodes, uint32_t a, uint32_t b) {
    int32_t sa[4], sb[4];
    const int na = node_label_set(nodes, a, sa), nb = node_label_set(nodes, b, sb);
    for (int k = 0; k < na; ++k)
        if (in_set(sb, nb, sa[k])) return true;
    return false;
}

// One record of the debug dump, and its "[fail]" lines with KOR_TESS_VERBOSE.
void dump_tet(const Field& field, const Nodes& nodes, const uint32_t* q, uint64_t t, int32_t label,
              bool spanning, std::FILE* dump) {
    float rec[7] = {0, 0, 0, spanning ? 1.0f : 2.0f, float(label), 0, 0};
    int32_t all[16];
    int nall = 0;
    for (int k = 0; k < 4; ++k) {
        const float* p = &nodes.P[3 * size_t(q[k])];
        for (int a = 0; a < 3; ++a) rec[a] += 0.25f * p[a];
        int32_t set[4];
        const int n = node_label_set(nodes, q[k], set);
        for (int s = 0; s < n; ++s)
            if (!in_set(all, nall, set[s])) all[nall++] = set[s];
        rec[6] += nodes.typ[q[k]] == KOR_INTERIOR ? 1.0f : 0.0f;
    }
    rec[5] = float(nall);
    std::fwrite(rec, sizeof(float), 7, dump);
    if (!diagnostics().tess_verbose) return;
    log_fprintf(stderr, "[fail] tet %lld %s label %d, centroid (%.2f %.2f %.2f) field %d\n",
                 (long long)t, spanning ? "SPAN" : "FACE", label, rec[0], rec[1], rec[2],
                 field.label_of(rec, false));
    for (int k = 0; k < 4; ++k) {
        const float* p = &nodes.P[3 * size_t(q[k])];
        log_fprintf(stderr, "        node %u typ %d set {", q[k], int(nodes.typ[q[k]]));
        int32_t set[4];
        const int n = node_label_set(nodes, q[k], set);
        for (int s = 0; s < n; ++s) log_fprintf(stderr, "%s%d", s == 0 ? "" : ",", set[s]);
        int second;
        float margin;
        const int f = field.label_of(p, false, second, margin);
        log_fprintf(stderr, "} at (%.2f %.2f %.2f) field %d (2nd %d, margin %.3f)\n", p[0], p[1], p[2], f,
                     second, margin);
    }
}

}  // namespace

std::FILE* open_debug_dump() {
    if (diagnostics().tess_debug.empty()) return nullptr;
    const char* path = diagnostics().tess_debug.c_str();
    errno = 0;
    std::FILE* f = std::fopen(path, "wb");
    if (f != nullptr) return f;
    static std::atomic<bool> warned{false};
    if (!warned.exchange(true))
        log_fprintf(stderr, "korvane: warning: cannot write the tessellation debug dump %s (%s)\n", path,
                     std::strerror(errno != 0 ? errno : EIO));
    return nullptr;
}

namespace {

// The face fixes of tet t, and whether the dump records it.
bool test_faces(const Nodes& nodes, const TetMesh& mesh, const PassData& data, uint64_t t, bool all_faces,
                std::vector<Fix>& fixes) {
    const std::vector<int32_t>& labels = data.labels;
    const int32_t L = labels[t];
    const uint32_t* q = &mesh.tet_node[4 * t];
    bool record = data.spanning[t] != 0;
    for (uint32_t f = 0; f < 4; ++f) {
        const uint64_t n = corner_tet(mesh.tet_neigh[4 * t + f]);
        const int32_t m = std::max(0, labels[n]);
        if (m == L) continue;
        const bool tested_from_n = labels[n] > 0 && n < t;
        if (tested_from_n && !all_faces) continue;
        if (face_conforms(nodes, q, f, L, m)) continue;
        record = true;
        if (tested_from_n) continue;
        Fix fix;
        fix.a = int32_t(t);
        fix.b = -2;
        fix.la = L;
        fix.lb = m;
        for (int k = 0; k < 3; ++k) fix.v[k] = int32_t(q[kOtherCorners[f][k]]);
        fixes.push_back(fix);
    }
    return record;
}

}  // namespace

void face_test(const Field& field, const Nodes& nodes, const TetMesh& mesh, const PassData& data,
               std::vector<Fix>& face_fixes, uint64_t& spanning, std::FILE* dump) {
    const std::vector<int32_t>& labels = data.labels;
    spanning = 0;
    for (uint64_t t = 0; t < labels.size(); ++t) spanning += labels[t] > 0 && data.spanning[t];
    if (dump == nullptr) {
        face_fixes = gather_ranges<Fix>(labels.size(), [&](uint64_t begin, uint64_t end, std::vector<Fix>& fixes) {
            for (uint64_t t = begin; t < end; ++t)
                if (labels[t] > 0) test_faces(nodes, mesh, data, t, false, fixes);
        });
        return;
    }
    face_fixes.clear();
    for (uint64_t t = 0; t < labels.size(); ++t)
        if (labels[t] > 0 && test_faces(nodes, mesh, data, t, true, face_fixes))
            dump_tet(field, nodes, &mesh.tet_node[4 * t], t, labels[t], data.spanning[t] != 0, dump);
}

std::vector<uint8_t> clean_nodes(const EdgeCache& cache, const Nodes& nodes) {
    const size_t n = nodes.lab.size();
    std::vector<uint8_t> clean(n, 0);
    if (cache.keys.empty() || n == 0) return clean;
    const size_t m = std::min(n, cache.pos.size() / 3);
    for (size_t i = 0; i < m; ++i)
        clean[i] = std::memcmp(&nodes.P[3 * i], &cache.pos[3 * i], 3 * sizeof(float)) == 0;
    return clean;
}

size_t edges_out(const Field& field, bool voxmode, const Nodes& nodes, const std::vector<Edge>& edges,
                 const std::vector<uint8_t>& clean, const EdgeCache& cache, std::vector<int8_t>& bad) {
    bad.assign(edges.size(), 0);
    std::vector<uint8_t> from_cache(edges.size(), 0);
    // edges and cache keys are both sorted: each range walks the keys from
    // the first at or after its first edge
    for_ranges(edges.size(), [&](uint64_t begin, uint64_t end) {
        auto it = begin < end ? std::lower_bound(cache.keys.begin(), cache.keys.end(), edges[begin]) : cache.keys.end();
        for (uint64_t e = begin; e < end; ++e) {
            const auto [a, b] = edges[e];
            if (clean[a] && clean[b]) {
                while (it != cache.keys.end() && *it < edges[e]) ++it;
                if (it != cache.keys.end() && *it == edges[e]) {
                    bad[e] = cache.bad[size_t(it - cache.keys.begin())];
                    from_cache[e] = 1;
                    continue;
                }
            }
            bad[e] = int8_t(exterior_edge(field, voxmode, &nodes.P[3 * size_t(a)], &nodes.P[3 * size_t(b)]));
        }
    });
    return size_t(std::count(from_cache.begin(), from_cache.end(), 1));
}

namespace {

// The labelled tets flagged as spanning, ascending (found on every core).
std::vector<uint64_t> spanning_tets(const PassData& data) {
    return gather_ranges<uint64_t>(data.labels.size(), [&](uint64_t begin, uint64_t end, std::vector<uint64_t>& out) {
        for (uint64_t t = begin; t < end; ++t)
            if (data.labels[t] > 0 && data.spanning[t]) out.push_back(t);
    });
}

}  // namespace

void gather_edge_fixes(const Nodes& nodes, const TetMesh& mesh, const PassData& data,
                       const std::vector<Edge>& edges, const std::vector<int8_t>& bad,
                       std::vector<Fix>& edge_fixes) {
    std::vector<Edge> split;
    std::vector<Fix> tet_fixes;
    for (const uint64_t t : spanning_tets(data)) {
        const uint32_t* q = &mesh.tet_node[4 * t];
        bool any = false;
        for (const auto& pr : kEdgeCorners) {
            const uint32_t a = q[pr[0]], b = q[pr[1]];
            if (share_label(nodes, a, b)) continue;
            split.push_back({std::min(a, b), std::max(a, b)});
            any = true;
        }
        if (any) continue;
        Fix fix;
        for (int k = 0; k < 4; ++k) fix.v[k] = int32_t(q[k]);
        tet_fixes.push_back(fix);
    }
    std::sort(split.begin(), split.end());
    split.erase(std::unique(split.begin(), split.end()), split.end());
    edge_fixes.clear();
    for (const Edge& e : split) {
        Fix fix;
        fix.a = int32_t(e[0]);
        fix.b = int32_t(e[1]);
        fix.la = nodes.lab[e[0]];
        fix.lb = nodes.lab[e[1]];
        edge_fixes.push_back(fix);
    }
    edge_fixes.insert(edge_fixes.end(), tet_fixes.begin(), tet_fixes.end());
    for (size_t e = 0; e < edges.size(); ++e) {
        if (!bad[e]) continue;
        Fix fix;
        fix.a = int32_t(edges[e][0]);
        fix.b = int32_t(edges[e][1]);
        fix.la = nodes.lab[edges[e][0]];
        fix.lb = 0;
        edge_fixes.push_back(fix);
    }
}

void gather_span_tets(const TetMesh& mesh, const PassData& data, std::vector<SpanTet>& span_tets) {
    span_tets.clear();
    for (const uint64_t t : spanning_tets(data)) {
        const uint32_t* q = &mesh.tet_node[4 * t];
        span_tets.push_back({q[0], q[1], q[2], q[3], uint32_t(data.labels[t])});
    }
}

}  // namespace tess
}  // namespace tn
