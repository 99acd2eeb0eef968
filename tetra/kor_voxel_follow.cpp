// Relabel-and-fit cycles (see the header).
#include "tetra/kor_voxel_follow.h"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <vector>

#include "tetra/detail/mesh_topology.h"
#include "tetra/kor_finishing.h"

namespace tn {

namespace {

void add_relabel(VoxelRelabelStats& sum, const VoxelRelabelStats& r) {
    sum.relabelled += r.relabelled;
    sum.peeled += r.peeled;
    sum.kept += r.kept;
    sum.rounds += r.rounds;
    sum.ms += r.ms;
}

void add_fit(InterfaceFitStats& sum, const InterfaceFitStats& r, bool first) {
    sum.moves += r.moves;
    sum.shortened += r.shortened;
    sum.refused += r.refused;
    sum.aligned += r.aligned;
    sum.guarded += r.guarded;
    sum.guard_shortened += r.guard_shortened;
    sum.sideways += r.sideways;
    sum.snapped += r.snapped;
    sum.rounds = std::max(sum.rounds, r.rounds);
    sum.ms += r.ms;
    if (first) sum.max_error_before = r.max_error_before;
    sum.max_error_after = r.max_error_after;
}

// Nodes all of whose faces lie inside one region: no face on the outside or
// between two labels holds them. Peeling and relabelling leave nodes of the
// interior type on region surfaces; those must not move here.
std::vector<uint8_t> nodes_inside_regions(const TetOut& mesh, const sliver::MeshTopology& topo) {
    const size_t n = mesh.P.size() / 3;
    std::vector<uint8_t> used(n, 0), surface(n, 0);
    for (size_t t = 0; t < mesh.labels.size(); ++t)
        for (int k = 0; k < 4; ++k) {
            used[size_t(mesh.tets[4 * t + size_t(k)])] = 1;
            if (topo.other_label(mesh, t, k) == mesh.labels[t]) continue;
            for (int m = 0; m < 3; ++m) surface[size_t(mesh.tets[4 * t + size_t(kFaceOf[k][m])])] = 1;
        }
    for (size_t i = 0; i < n; ++i) used[i] = used[i] && !surface[i];
    return used;
}

// Flags the corners of every tet that has a flagged corner: one ring of
// tets further out, `rings` times.
void widen(const TetOut& mesh, std::vector<uint8_t>& flag, int rings) {
    for (int r = 0; r < rings; ++r) {
        const std::vector<uint8_t> was = flag;
        for (size_t t = 0; t < mesh.labels.size(); ++t) {
            const int32_t* q = &mesh.tets[4 * t];
            if (was[size_t(q[0])] || was[size_t(q[1])] || was[size_t(q[2])] || was[size_t(q[3])])
                for (int k = 0; k < 4; ++k) flag[size_t(q[k])] = 1;
        }
    }
}

}  // namespace

VoxelFollowStats follow_voxels(const Grid& grid, Nodes& nodes, TetOut& mesh, const VoxelFollowParams& params) {
    VoxelFollowStats stats;
    const int cycles = grid.vol == nullptr ? 1 : std::max(params.cycles, 1);
    // the tets of each node and the face links, kept up to date by the
    // relabellings (the fits and the smoothing keep the tets)
    std::unique_ptr<sliver::MeshTopology> topo;
    if (grid.vol != nullptr) topo = std::make_unique<sliver::MeshTopology>(mesh.P.size() / 3, mesh);
    std::vector<uint8_t> near;  // the nodes the fits after the first may move
    bool short_fit = false;     // the last fit ran only the rounds of a cycle before the last
    for (int c = 0; c < cycles; ++c) {
        if (c > 0 && c + 1 == cycles && params.interior_passes > 0) {
            // the fits left the tets behind the surfaces stretched: smooth
            // them before the last relabelling, which hands back the tets
            // whose centroid these moves take across a voxel face
            const std::vector<uint8_t> inside = nodes_inside_regions(mesh, *topo);
            stats.interior_moves = uint64_t(smooth_interior(grid, nodes, mesh, params.interior_passes, &inside, true));
        }
        InterfaceFitParams fit = params.fit;
        if (grid.vol != nullptr) {
            std::vector<uint8_t> changed;
            const VoxelRelabelStats r = relabel_by_voxels(grid, mesh, params.relabel, &changed, topo.get());
            add_relabel(stats.relabel, r);
            if (c > 0 && r.relabelled + r.peeled == 0) {
                // the fit after the last change has run: nothing is left to
                // follow but the rounds that fit skipped
                if (short_fit) add_fit(stats.fit, fit_interfaces(grid, nodes, mesh, fit, topo.get()), false);
                break;
            }
            if (c > 0 && params.rings >= 0) {
                // the first fit moved every surface; the later ones follow
                // the tets this relabelling changed
                widen(mesh, changed, params.rings);
                changed.resize(std::min(nodes.P.size(), mesh.P.size()) / 3, 0);
                near.swap(changed);
                fit.only = &near;
            }
        }
        short_fit = c + 1 < cycles && params.early_rounds < fit.iterations;
        if (short_fit) fit.iterations = params.early_rounds;
        const InterfaceFitStats fs = fit_interfaces(grid, nodes, mesh, fit, topo.get());
        add_fit(stats.fit, fs, c == 0);
        if (!short_fit && fit.only != nullptr && fs.max_error_after > fit.tolerance) {
            // a region the nodes near the changes could not bring back (an
            // earlier short fit left it off, and no tet of it changed since):
            // every node finishes the fit
            fit.only = nullptr;
            const InterfaceFitStats rest = fit_interfaces(grid, nodes, mesh, fit, topo.get());
            add_fit(stats.fit, rest, false);
        }
        ++stats.cycles;
    }
    return stats;
}

}  // namespace tn
