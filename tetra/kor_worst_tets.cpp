/*
 * Writes a diagnostic listing of the tets with the smallest dihedral angles to stderr, leaving the
 * nodes and the mesh as they were. The smallest angle of each tet is computed once and kept by tet
 * index; that array both ranks the tets for the detailed listing and selects those the closing
 * summary counts. For a listed tet one line gives its faces and node roles, and a second gives the
 * ring of tets round each of its edges. Those rings come from a topology built once per report, so
 * the mesh must stay unchanged while it runs, and node indices must mean the same in the nodes and
 * in the mesh.
 */
#include "pool/log.h"
#include "tetra/kor_worst_tets.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numeric>
#include <string>
#include <vector>

#include "kernels/tetra_host.h"
#include "tetra/detail/mesh_topology.h"
#include "tetra/kor_tess.h"

namespace tn {

namespace {

using namespace tn::sliver;  // NOLINT

// The summary's message spells out 15 deg in its text, so a change here needs the same change
// there.
constexpr double kWorstSliverBelow = 15.0;  // the summary counts the tets under this angle

Vec3 node_at(const TetOut& mesh, int32_t v) {
    const size_t i = size_t(v);
    return {double(mesh.P[3 * i]), double(mesh.P[3 * i + 1]), double(mesh.P[3 * i + 2])};
}

void tet_corners(const TetOut& mesh, size_t t, Vec3 c[4]) {
    for (int k = 0; k < 4; ++k) c[k] = node_at(mesh, mesh.tets[4 * t + size_t(k)]);
}

// The six dihedral angles of tet t, in kEdgeCorners order.
void tet_dihedrals(const TetOut& mesh, size_t t, double angle[6]) {
    Vec3 c[4];
    tet_corners(mesh, t, c);
    // The pointers refer to the local corner array and are good only within this call.
    const double* p[4] = {c[0].data(), c[1].data(), c[2].data(), c[3].data()};
    dihedral_angles(p, angle);
}

// Types other than the three named cases all print as a corner. An interface node on the outside
// prints as "boundary", the other surface types get "/b", and an interior node ignores the outer
// flag.
const char* role_name(const NodeRole& r) {
    switch (r.typ) {
    case KOR_INTERIOR: return "interior";
    case KOR_INTERFACE: return r.outer ? "boundary" : "interface";
    case KOR_JUNCTION: return r.outer ? "junction/b" : "junction";
    default: return r.outer ? "corner/b" : "corner";
    }
}

// The shell of edge (u, v): its tets' labels, whether it is closed round
// the edge, and the number of label blocks on its ring (the exterior one
// block).
struct EdgeShell {
    // One entry per tet, sorted ascending, so repeats stay but the order round the edge is lost.
    std::vector<int32_t> labels;
    bool closed = true;
    int blocks = 1;
};

EdgeShell edge_shell(const TetOut& mesh, const MeshTopology& topo, int32_t u, int32_t v) {
    std::vector<uint32_t> shell;
    // Each tet on the edge holds u, so scanning the tets of u alone finds the whole shell.
    for (uint32_t s = topo.start[size_t(u)]; s < topo.start[size_t(u) + 1]; ++s) {
        const uint32_t t = topo.items[s];
        const int32_t* T = &mesh.tets[4 * size_t(t)];
        if (T[0] == v || T[1] == v || T[2] == v || T[3] == v) shell.push_back(t);
    }
    EdgeShell e;
    int links = 0, changes = 0;
    for (size_t a = 0; a < shell.size(); ++a) {
        e.labels.push_back(mesh.labels[shell[a]]);
        for (size_t b = a + 1; b < shell.size(); ++b) {
            int shared = 0;
            for (int i = 0; i < 4; ++i)
                for (int j = 0; j < 4; ++j)
                    shared += mesh.tets[4 * size_t(shell[a]) + size_t(i)] == mesh.tets[4 * size_t(shell[b]) + size_t(j)];
            // Both tets hold u and v, so three shared nodes mean a common face through the edge:
            // they are neighbours in the shell.
            if (shared != 3) continue;
            ++links;
            changes += mesh.labels[shell[a]] != mesh.labels[shell[b]];
        }
    }
    const int tets = int(shell.size());
    // A ring of n tets has n links and an open fan n - 1. The lower bound also keeps an empty
    // shell, with 0 links for 0 tets, from counting as closed.
    e.closed = links == tets && tets >= 3;
    // Round a ring the label changes equal the blocks, except that a single label gives 0 changes
    // and 1 block. Labels 1,1,2,2 give 2 changes and 2 blocks; 1,2,1,2 give 4, since a label that
    // returns counts again. An open fan has one block more than changes, plus the exterior: 1,1,2
    // gives 1 + 2 = 3.
    e.blocks = e.closed ? std::max(1, changes) : changes + 2;
    std::sort(e.labels.begin(), e.labels.end());
    return e;
}

// The first line of a tet: angle, label, surface faces, labels across, nodes.
void print_tet(const Nodes& nodes, const TetOut& mesh, const MeshTopology& topo, size_t t, double angle) {
    const int32_t* T = &mesh.tets[4 * t];
    int iface = 0, ext = 0;
    std::string across;
    for (int k = 0; k < 4; ++k) {
        const int32_t o = topo.other_label(mesh, t, k);
        // Label 0 across a face counts as exterior, and a face towards the tet's own label counts
        // in neither total.
        ext += o == 0;
        iface += o != 0 && o != mesh.labels[t];
        across += ' ';
        across += std::to_string(o);
    }
    log_fprintf(stderr, "[worst] %6.2f deg tet %zu label %d, %d interface + %d exterior faces, across faces%s; nodes:",
                 angle, t, int(mesh.labels[t]), iface, ext, across.c_str());
    for (int k = 0; k < 4; ++k) {
        const NodeRole r = node_role(nodes, size_t(T[k]));
        log_fprintf(stderr, " %d %s {", int(T[k]), role_name(r));
        for (int j = 0; j < r.size; ++j) log_fprintf(stderr, j ? ",%d" : "%d", int(r.set[j]));
        log_fprintf(stderr, "}");
    }
    log_fprintf(stderr, "\n");
}

// The second line: each edge's dihedral and shell, then the labels of the
// shell at the smallest dihedral.
void print_edges(const TetOut& mesh, const MeshTopology& topo, size_t t) {
    const int32_t* T = &mesh.tets[4 * t];
    double angle[6];
    tet_dihedrals(mesh, t, angle);
    log_fprintf(stderr, "[worst]        edges (dihedral deg: shell tets, blocks):");
    double sharpest = 1e300;
    int ei = 0, ej = 1;
    EdgeShell at_sharpest;
    for (int k = 0; k < 6; ++k) {
        const auto& e = kEdgeCorners[k];
        EdgeShell s = edge_shell(mesh, topo, T[e[0]], T[e[1]]);
        const double d = angle[k];
        // The edge is named by corner positions 0 to 3 within the tet, matching the node order of
        // the line before, not by node index.
        log_fprintf(stderr, " %d-%d %.1f: %zu%s %d;", e[0], e[1], d, s.labels.size(), s.closed ? "" : " open", s.blocks);
        // The strict comparison keeps the first edge on a tie.
        if (d < sharpest) {
            sharpest = d;
            ei = e[0];
            ej = e[1];
            // The shell is moved from here, so its sizes must be printed before this point.
            at_sharpest = std::move(s);
        }
    }
    log_fprintf(stderr, " sharpest %d-%d shell labels", ei, ej);
    for (int32_t l : at_sharpest.labels) log_fprintf(stderr, " %d", int(l));
    log_fprintf(stderr, "\n");
}

// One line on every tet under kWorstSliverBelow.
void print_summary(const Nodes& nodes, const TetOut& mesh, const MeshTopology& topo, const std::vector<double>& angle) {
    size_t under = 0, with_corner = 0, with_junction = 0, no_interior = 0;
    size_t by_small_blocks[5] = {};  // the shell at the smallest dihedral: 1, 2, 3, 4, >= 5 blocks
    size_t all_edges_3plus = 0;
    for (size_t t = 0; t < angle.size(); ++t) {
        if (angle[t] >= kWorstSliverBelow) continue;
        ++under;
        const int32_t* T = &mesh.tets[4 * t];
        double dihedral[6];
        tet_dihedrals(mesh, t, dihedral);
        bool corner = false, junction = false, interior = false;
        for (int k = 0; k < 4; ++k) {
            const int typ = nodes.typ[size_t(T[k])];
            corner |= typ == KOR_CORNER;
            junction |= typ == KOR_JUNCTION;
            interior |= typ == KOR_INTERIOR;
        }
        with_corner += corner;
        // Tets with a corner node are left out, so the corner and junction counts never overlap;
        // the count without an interior node may overlap both.
        with_junction += junction && !corner;
        no_interior += !interior;
        double small = 1e9;
        int small_blocks = 1, fewest = 99;
        for (int k = 0; k < 6; ++k) {
            const auto& e = kEdgeCorners[k];
            const double d = dihedral[k];
            const EdgeShell s = edge_shell(mesh, topo, T[e[0]], T[e[1]]);
            fewest = std::min(fewest, s.blocks);
            if (d < small) {
                small = d;
                small_blocks = s.blocks;
            }
        }
        // A shell has at least one block, so the index stays within 0 to 4; 7 blocks, for example,
        // land in the last bin.
        ++by_small_blocks[std::min(small_blocks, 5) - 1];
        // The fewest blocks over the six edges reaching 3 means that no edge has less.
        all_edges_3plus += fewest >= 3;
    }
    log_fprintf(stderr,
                 "[worst] %zu tets under 15 deg: %zu with a corner node, %zu more with a junction node, %zu without an "
                 "interior node; label blocks at the smallest dihedral 1/2/3/4/5+: %zu/%zu/%zu/%zu/%zu; %zu with 3+ blocks "
                 "round every edge\n",
                 under, with_corner, with_junction, no_interior, by_small_blocks[0], by_small_blocks[1],
                 by_small_blocks[2], by_small_blocks[3], by_small_blocks[4], all_edges_3plus);
}

}  // namespace

// An empty mesh or a count of 0 prints nothing, the summary included.
void report_worst_tets(const Nodes& nodes, const TetOut& mesh, size_t count) {
    const size_t ntet = mesh.labels.size();
    if (ntet == 0 || count == 0) return;
    const MeshTopology topo(nodes.lab.size(), mesh);
    std::vector<double> angle(ntet);
    for (size_t t = 0; t < ntet; ++t) {
        Vec3 c[4];
        tet_corners(mesh, t, c);
        angle[t] = min_dihedral(c);
    }
    std::vector<uint32_t> order(ntet);
    std::iota(order.begin(), order.end(), 0u);
    // The sort bound below must not pass the end of the order, so a count above the number of tets
    // is cut to it.
    const size_t shown = std::min(count, ntet);
    // Only the listed front part is sorted; equal angles fall back to the lower tet index, which
    // makes the listing repeatable.
    std::partial_sort(order.begin(), order.begin() + long(shown), order.end(),
                      [&](uint32_t a, uint32_t b) { return angle[a] < angle[b] || (angle[a] == angle[b] && a < b); });
    log_fprintf(stderr, "[worst] the %zu worst tets after the finishing stages\n", shown);
    for (size_t r = 0; r < shown; ++r) {
        print_tet(nodes, mesh, topo, order[r], angle[order[r]]);
        print_edges(mesh, topo, order[r]);
    }
    // The summary covers every tet under its angle limit, however few were listed.
    print_summary(nodes, mesh, topo, angle);
}

}  // namespace tn
