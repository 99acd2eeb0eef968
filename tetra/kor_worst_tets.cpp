#include "tetra/kor_worst_tets.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "tetra/detail/mesh_topology.h"
#include "tetra/kor_tess.h"

namespace tn {

namespace {

using namespace tn::sliver;  // NOLINT

Vec at(const TetOut& mesh, int32_t v) {
    return {double(mesh.P[3 * size_t(v)]), double(mesh.P[3 * size_t(v) + 1]), double(mesh.P[3 * size_t(v) + 2])};
}

// The corner pair (i, j) whose edge holds the tet's smallest dihedral angle.
void sharpest_edge(const Vec c[4], int& ei, int& ej) {
    double best = 1e300;
    for (int i = 0; i < 4; ++i)
        for (int j = i + 1; j < 4; ++j) {
            int o[2], n = 0;
            for (int k = 0; k < 4; ++k)
                if (k != i && k != j) o[n++] = k;
            const Vec e = sub(c[j], c[i]);
            const Vec a = cross(e, sub(c[o[0]], c[i])), b = cross(e, sub(c[o[1]], c[i]));
            const double ang = std::acos(std::clamp(dot(a, b) / (norm(a) * norm(b)), -1.0, 1.0));
            if (ang < best) {
                best = ang;
                ei = i;
                ej = j;
            }
        }
}

std::string node_role(const Nodes& nodes, int32_t v) {
    static const char kType[] = "IFJC";
    int32_t set[4];
    const int n = node_label_set(nodes, size_t(v), set);
    std::string s(1, kType[nodes.typ[size_t(v)] & 3]);
    s += '(';
    for (int k = 0; k < n; ++k) s += (k ? "|" : "") + std::to_string(set[k]);
    return s + ')';
}

// The labels of the tets around edge (u, v) walking from tet t; "|" marks
// the exterior on an open shell.
std::string edge_shell(const TetOut& mesh, const MeshTopology& topo, int32_t u, int32_t v) {
    std::vector<int32_t> labels;
    for (uint32_t s = topo.start[size_t(u)]; s < topo.start[size_t(u) + 1]; ++s) {
        const uint32_t w = topo.items[s];
        const int32_t* T = &mesh.tets[4 * size_t(w)];
        if (T[0] == v || T[1] == v || T[2] == v || T[3] == v) labels.push_back(mesh.labels[w]);
    }
    bool open = false;
    for (uint32_t s = topo.start[size_t(u)]; s < topo.start[size_t(u) + 1] && !open; ++s) {
        const uint32_t w = topo.items[s];
        const int32_t* T = &mesh.tets[4 * size_t(w)];
        if (!(T[0] == v || T[1] == v || T[2] == v || T[3] == v)) continue;
        for (int k = 0; k < 4; ++k)
            if (T[k] != u && T[k] != v && topo.nb[4 * size_t(w) + size_t(k)] == kNone) open = true;
    }
    std::string s = std::to_string(labels.size()) + " tets, labels";
    std::sort(labels.begin(), labels.end());
    for (int32_t l : labels) s += " " + std::to_string(l);
    return s + (open ? ", open (boundary edge)" : ", closed");
}

}  // namespace

void report_worst_tets(const Nodes& nodes, const TetOut& mesh, size_t count) {
    const size_t ntet = mesh.labels.size();
    std::vector<std::pair<double, uint32_t>> worst(ntet);
    for (size_t t = 0; t < ntet; ++t) {
        Vec c[4];
        for (int k = 0; k < 4; ++k) c[k] = at(mesh, mesh.tets[4 * t + size_t(k)]);
        worst[t] = {min_dihedral(c), uint32_t(t)};
    }
    count = std::min(count, ntet);
    std::partial_sort(worst.begin(), worst.begin() + long(count), worst.end());
    const MeshTopology topo(nodes.lab.size(), mesh);
    for (size_t r = 0; r < count; ++r) {
        const uint32_t t = worst[r].second;
        const int32_t* T = &mesh.tets[4 * size_t(t)];
        Vec c[4];
        for (int k = 0; k < 4; ++k) c[k] = at(mesh, T[k]);
        int ei = 0, ej = 1;
        sharpest_edge(c, ei, ej);
        std::string roles, across;
        for (int k = 0; k < 4; ++k) {
            roles += " " + node_role(nodes, T[k]);
            across += " " + std::to_string(topo.other_label(mesh, t, k));
        }
        std::fprintf(stderr, "[worst] %6.2f deg tet %u label %d: nodes%s; across faces%s; edge %d-%d: %s\n",
                     worst[r].first, t, mesh.labels[t], roles.c_str(), across.c_str(), ei, ej,
                     edge_shell(mesh, topo, T[ei], T[ej]).c_str());
    }
}

}  // namespace tn
