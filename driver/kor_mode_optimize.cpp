// Mode optimize: read a labelled tet mesh, report it, refuse what the
// optimiser cannot take (labels beyond 16 bits, coordinates that are not
// numbers, tets that repeat a node), run the optimiser and optionally the
// manifold repair, report again and write.
#include "driver/kor_mode_optimize.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <utility>

#include "driver/kor_check.h"
#include "driver/kor_config.h"
#include "driver/kor_faces.h"
#include "driver/kor_label_report.h"
#include "pool/log.h"
#include "driver/kor_modes.h"
#include "driver/kor_work_bounds.h"
#include "meshio/kor_jmesh.h"
#include "meshio/kor_meshio.h"
#include "opt/kor_manifold.h"
#include "pool/progress.h"
#include "pool/stopwatch.h"

namespace tn {
namespace {

constexpr int32_t kLargestLabel = 65534;  // 65535 would read as kNoLabel

// The first thing in the mesh that the optimiser cannot take, as a refusal
// naming the file.
void refuse_bad_input(const Mesh& mesh, const std::string& path) {
    const std::string head = "optimize: " + path + ": ";
    for (int32_t l : mesh.tet_labels)
        if (l < 0 || l > kLargestLabel)
            throw std::runtime_error(head + "tet label " + std::to_string(l) +
                                     " is outside 0.." + std::to_string(kLargestLabel));
    for (size_t i = 0; i < mesh.nodes.size(); ++i)
        if (!std::isfinite(mesh.nodes[i]))
            throw std::runtime_error(head + "node " + std::to_string(i / 3) +
                                     " has a coordinate that is not a finite number");
    for (size_t t = 0; t + 3 < mesh.tets.size(); t += 4)
        for (size_t a = 0; a < 4; ++a)
            for (size_t b = a + 1; b < 4; ++b)
                if (mesh.tets[t + a] == mesh.tets[t + b])
                    throw std::runtime_error(head + "tet " + std::to_string(t / 4) +
                                             " repeats node " + std::to_string(mesh.tets[t + a]));
}

// The summed absolute volume of the tets, mm^3.
double tet_volume_sum(const Mesh& mesh) {
    double sum = 0;
    for (size_t t = 0; t + 3 < mesh.tets.size(); t += 4) {
        const double* a = &mesh.nodes[3 * size_t(mesh.tets[t])];
        double e[3][3];
        for (int k = 0; k < 3; ++k)
            for (int c = 0; c < 3; ++c) e[k][c] = mesh.nodes[3 * size_t(mesh.tets[t + 1 + size_t(k)]) + size_t(c)] - a[c];
        const double det = e[0][0] * (e[1][1] * e[2][2] - e[1][2] * e[2][1]) -
                           e[0][1] * (e[1][0] * e[2][2] - e[1][2] * e[2][0]) +
                           e[0][2] * (e[1][0] * e[2][1] - e[1][1] * e[2][0]);
        sum += std::fabs(det) / 6;
    }
    return sum;
}

// Each node's label set, ascending and without repeats: every tet's label
// at its corners, and label 0 at the corners of exterior faces. The lists
// are laid end to end by counting (offsets has one entry per node and one
// more); a corner outside the node range is left out.
void node_label_sets(const Mesh& mesh, const std::vector<int32_t>& labels, std::vector<size_t>& offsets,
                     std::vector<int32_t>& sets) {
    const size_t n = mesh.nodes.size() / 3;
    std::vector<int32_t> faces;
    extract_faces(mesh.tets, labels, mesh.nodes, faces);
    auto for_each_entry = [&](auto&& f) {
        for (size_t t = 0; t < labels.size(); ++t)
            for (size_t k = 0; k < 4; ++k) f(mesh.tets[4 * t + k], labels[t]);
        for (size_t r = 0; r + 4 < faces.size(); r += 5)
            if (faces[r + 4] == 0)
                for (size_t k = 0; k < 3; ++k) f(faces[r + k], 0);
    };
    std::vector<size_t> fill(n + 1, 0);
    for_each_entry([&](int32_t node, int32_t) {
        if (node >= 0 && size_t(node) < n) ++fill[size_t(node) + 1];
    });
    for (size_t i = 0; i < n; ++i) fill[i + 1] += fill[i];
    std::vector<int32_t> all(fill[n]);
    for_each_entry([&](int32_t node, int32_t label) {
        if (node >= 0 && size_t(node) < n) all[fill[size_t(node)]++] = label;
    });
    // fill[i] now ends node i's entries, which begin where node i - 1's end.
    offsets.assign(n + 1, 0);
    sets.clear();
    size_t begin = 0;
    for (size_t i = 0; i < n; ++i) {
        const auto first = all.begin() + ptrdiff_t(begin), last = all.begin() + ptrdiff_t(fill[i]);
        std::sort(first, last);
        sets.insert(sets.end(), first, std::unique(first, last));
        offsets[i + 1] = sets.size();
        begin = fill[i];
    }
}

// One node's sorted label set to its own label, partners and type.
void set_node_labels(const int32_t* set, size_t count, Nodes& nodes, size_t i) {
    if (count == 0) return;  // no tet uses the node: label 1, interior
    size_t own = count;
    for (size_t k = 0; k < count && own == count; ++k)
        if (set[k] != 0) own = k;
    nodes.lab[i] = own < count ? uint16_t(set[own]) : uint16_t(1);
    size_t partners = 0;
    for (size_t k = 0; k < count; ++k) {
        if (k == own) continue;
        const uint16_t l = uint16_t(set[k]);
        if (partners < 2) nodes.part[2 * i + partners] = l;
        else if (partners == 2) nodes.part3[i] = l;
        ++partners;
    }
    nodes.typ[i] = uint8_t(std::min<size_t>(partners, 3));
}

// False when no tet is left or every one is flat or unmeasured: such a
// result is no mesh and is not written.
}  // namespace

void optimizer_input(const Mesh& mesh, TetOut& out, Nodes& nodes, std::vector<double>& xyz) {
    const size_t n = mesh.nodes.size() / 3;
    const size_t nt = mesh.tets.size() / 4;
    out = TetOut{};
    out.P.assign(mesh.nodes.begin(), mesh.nodes.begin() + ptrdiff_t(3 * n));
    out.tets.assign(mesh.tets.begin(), mesh.tets.begin() + ptrdiff_t(4 * nt));
    if (mesh.tet_labels.empty())
        out.labels.assign(nt, 1);
    else
        out.labels.assign(mesh.tet_labels.begin(), mesh.tet_labels.begin() + ptrdiff_t(nt));
    xyz.assign(mesh.nodes.begin(), mesh.nodes.begin() + ptrdiff_t(3 * n));

    nodes = Nodes{};
    nodes.P = out.P;
    nodes.lab.assign(n, 1);
    nodes.typ.assign(n, 0);  // interior
    nodes.part.assign(2 * n, kNoLabel);
    nodes.part3.assign(n, kNoLabel);
    std::vector<size_t> offsets;
    std::vector<int32_t> sets;
    node_label_sets(mesh, out.labels, offsets, sets);
    for (size_t i = 0; i < n; ++i)
        set_node_labels(sets.data() + offsets[i], offsets[i + 1] - offsets[i], nodes, i);
}

OptParams tet_opt_params(const PipelineOptions& options, int rounds) {
    OptParams p;
    p.rounds = rounds;
    p.use_flips32 = p.use_flips23 = p.use_collapse = true;
    p.use_steiner = p.use_moves = p.use_kites = true;
    p.kite_angle = 10;
    p.guard_q = options.q;
    p.refine_q = options.q;
    p.maxvol = options.maxvol;
    p.refine_rounds = 30;
    p.verbose = options.relax_params.verbose;
    return p;
}

void optimize_tets(Mesh& mesh, const OptParams& params, OptStats& stats, std::vector<int32_t>* links) {
    if (mesh.tets.size() < 4) throw std::runtime_error("optimize: the mesh has no tetrahedra");
    TetOut out;
    Nodes nodes;
    std::vector<double> xyz;
    optimizer_input(mesh, out, nodes, xyz);
    optimize_mesh(out, nodes, params, stats, &xyz, links);
    mesh.nodes = std::move(xyz);
    mesh.tets = std::move(out.tets);
    mesh.tet_labels = std::move(out.labels);
    mesh.tris.clear();
    mesh.tri_labels.clear();
    mesh.node_labels.clear();
    mesh.node_types.clear();
    mesh.node_partners.clear();
}

int run_optimize_mode(const Config& cfg) {
    Mesh mesh = read_mesh(cfg.input);
    print_report(check_mesh(mesh), cfg.input + " (before)");
    refuse_bad_input(mesh, cfg.input);
    refuse_tet_estimate(tet_volume_sum(mesh), cfg.opts.maxvol, physical_memory_bytes(), "optimize: " + cfg.input);
    log_fprintf(stderr, "%s", absent_nest_warning(cfg.opts.nest, mesh.tet_labels, cfg.input).c_str());

    OptParams params = tet_opt_params(cfg.opts, cfg.opt_rounds);
    params.keep_min_dihedral = true;  // never hand back a worse smallest angle than was given
    OptStats stats{};

    const auto t0 = timing::Clock::now();
    {
        const ProgressWatch watch("[opt]  ", params.verbose);
        optimize_tets(mesh, params, stats);
    }
    if (cfg.opts.manifold) {
        ManifoldStats ms{};
        make_manifold(mesh.tets, mesh.tet_labels, mesh.nodes, cfg.opts.nest, ms);
        compact_nodes(mesh);
        log_fprintf(stderr,
                    "[manif] %zu pinched edges -> %zu: %zu tets relabelled, %zu removed, %zu "
                    "pockets merged\n",
                    size_t(ms.pinched_found), size_t(ms.pinched_left), size_t(ms.relabelled),
                    size_t(ms.removed), size_t(ms.pockets));
    }
    const double ms = timing::ms_since(t0);
    log_fprintf(stderr,
                "[opt]   %d circumcentres (-q %.3g, %d rounds), %d 3-2 + %d 2-3 flips, %d kites "
                "flattened, %d collapses, %d Steiner points, %d moves (%d rounds, %.0f ms)\n",
                stats.refined, cfg.opts.q, stats.refine_rounds, stats.flips32, stats.flips23,
                stats.kites, stats.collapses, stats.steiner, stats.moves, stats.rounds, ms);

    const MeshReport report = check_result(mesh);
    print_report(report, "optimised");
    if (refuse_without_volume(report, "optimize: " + cfg.input, "all flat or removed", !cfg.output.empty())) return 3;
    if (!cfg.output.empty()) {
        write_jmesh_auto(cfg.output, mesh);
        log_fprintf(stderr, "[output] %s written: %zu nodes, %zu tets\n", cfg.output.c_str(),
                    mesh.nodes.size() / 3, mesh.tets.size() / 4);
    }
    return has_problems(report) ? 3 : 0;
}

}  // namespace tn
