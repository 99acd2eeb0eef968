// One tessellation pass: the Delaunay step, labelling, peeling, the labelled
// tets into TetOut and the conformity tests as fix lists, each stage timed
// ("[tt]" lines with KOR_TESS_TIMING).
//
// The Delaunay step keeps the caller's tetrahedralization between passes:
// new nodes (appended since the last pass) are inserted into it by the kit's
// Bowyer-Watson insertion, carrying the location hint from one insertion to
// the next; moved nodes are moved locally in their stars, and a move that
// gives up turns the pass into a fresh build. A fresh build tries the device
// Delaunay when the run asked for it, else (or when it refuses) the kit
// builds, and the tets are put into canonical order.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "device/kor_gdel.h"
#include "pool/diagnostics.h"
#include "pool/log.h"
#include "pool/stopwatch.h"
#include "tetra/detail/tess_stages.h"
#include "tetra/kor_canonical.h"
#include "tetra/kor_fidelity.h"

namespace tn {

namespace {

int g_del_device = -2;

using timing::Clock;
using timing::ms_since;

// The node positions as doubles; refuses a position that is not finite.
std::vector<double> node_xyz(const Nodes& nodes) {
    const size_t n = nodes.lab.size();
    if (nodes.P.size() < 3 * n) throw std::runtime_error("tessellate: the node arrays disagree in length");
    if (n >= size_t(kInfinite))
        throw std::runtime_error("tessellate: " + std::to_string(n) +
                                 " nodes are more than the tetrahedralizer takes");
    std::vector<double> xyz(3 * n);
    for (size_t i = 0; i < 3 * n; ++i) {
        if (!std::isfinite(nodes.P[i]))
            throw std::runtime_error("tessellate: node " + std::to_string(i / 3) +
                                     " has a coordinate that is not a finite number");
        xyz[i] = nodes.P[i];
    }
    return xyz;
}

// A fresh Delaunay tetrahedralization of all points in canonical order.
std::unique_ptr<TetMesh> fresh_build(const std::vector<double>& xyz, bool timing, bool canonical) {
    const uint32_t n = uint32_t(xyz.size() / 3);
    auto mesh = std::make_unique<TetMesh>();
    bool built = false;
    if (g_del_device >= -1) {
        GdelStats gs{};
        built = gdel_tetrahedrize(xyz.data(), n, *mesh, gs, g_del_device);
        if (built && timing)
            log_fprintf(stderr,
                         "[tt] gdel: %zu sampled, %d rounds, %zu on device, %zu deferred, %zu dead; build "
                         "%.0f gpu %.0f load %.0f cpu %.0f ms\n",
                         size_t(gs.sampled), gs.rounds, size_t(gs.on_device), size_t(gs.deferred),
                         size_t(gs.dead), gs.build_ms, gs.gpu_ms, gs.load_ms, gs.cpu_ms);
        if (!built) mesh = std::make_unique<TetMesh>();
    }
    if (!built) {
        mesh->init_vertices(xyz.data(), n);
        mesh->tetrahedrize();
    }
    if (canonical) canonicalize_tets(*mesh);
    return mesh;
}

// The live finite tets as sorted quadruples, sorted.
std::vector<std::array<uint32_t, 4>> tet_set(const TetMesh& mesh) {
    std::vector<std::array<uint32_t, 4>> set;
    for (uint64_t t = 0; t < mesh.numTets(); ++t) {
        if (mesh.isGhost(t) || mesh.isDeleted(t)) continue;
        std::array<uint32_t, 4> q;
        std::copy_n(&mesh.tet_node[4 * t], 4, q.begin());
        std::sort(q.begin(), q.end());
        set.push_back(q);
    }
    std::sort(set.begin(), set.end());
    return set;
}

// KOR_LOCAL_MOVES_CHECK: the kept tetrahedralization against a fresh one.
void check_local_moves(const TetMesh& mesh, const std::vector<double>& xyz, size_t moves) {
    const auto live = tet_set(mesh);
    const auto fresh = tet_set(*fresh_build(xyz, false, false));
    std::vector<std::array<uint32_t, 4>> only;
    std::set_difference(live.begin(), live.end(), fresh.begin(), fresh.end(), std::back_inserter(only));
    const size_t only_live = only.size();
    only.clear();
    std::set_difference(fresh.begin(), fresh.end(), live.begin(), live.end(), std::back_inserter(only));
    log_fprintf(stderr, "[lmcheck] %zu local moves: live %zu tets, fresh %zu; only live %zu, only fresh %zu\n",
                 moves, live.size(), fresh.size(), only_live, only.size());
}

// The Delaunay step of a pass. Returns whether at least one local move
// succeeded. Changes: mesh, stats.canonical.
bool delaunay_step(const std::vector<double>& xyz, std::unique_ptr<TetMesh>& mesh, bool full,
                   const std::vector<uint32_t>* moved, bool timing, TetStats& stats) {
    const uint32_t n = uint32_t(xyz.size() / 3);
    bool rebuild = !mesh || full || mesh->numVertices() > n;
    size_t moves = 0;
    if (!rebuild && moved != nullptr && !moved->empty()) {
        for (uint32_t v : *moved) {
            if (v >= mesh->numVertices() || !dt_move_vertex(*mesh, v, &xyz[3 * size_t(v)])) {
                rebuild = true;
                break;
            }
            ++moves;
        }
        if (timing)
            log_fprintf(stderr, "[tt] local moves %zu of %zu%s\n", moves, moved->size(),
                         rebuild ? " (rebuild)" : "");
        if (!rebuild && diagnostics().local_moves_check) check_local_moves(*mesh, xyz, moves);
    }
    if (rebuild) {
        mesh.reset();
        mesh = fresh_build(xyz, timing, true);
        stats.canonical = true;
    } else if (mesh->numVertices() < n) {
        uint64_t hint = 0;
        for (uint32_t i = mesh->numVertices(); i < n; ++i) {
            mesh->vertices.emplace_back(xyz[3 * size_t(i)], xyz[3 * size_t(i) + 1], xyz[3 * size_t(i) + 2]);
            mesh->inc_tet.push_back(kNoTet);
            mesh->vertex_flag.push_back(0);
            mesh->insertExistingVertex(i, hint);
        }
        mesh->removeDelTets();
    }
    return moves > 0;
}

}  // namespace

void set_gpu_delaunay(int device) { g_del_device = device; }

int gpu_delaunay() { return g_del_device; }

void tessellate_once(const Grid& grid, const Nodes& nodes, bool voxmode, TetOut& out, TetStats& stats,
                     std::unique_ptr<TetMesh>& mesh, bool full, std::vector<Fix>& face_fixes,
                     std::vector<Fix>& edge_fixes, std::vector<SpanTet>& span_tets, EdgeCache& cache,
                     int first_new, bool surface_only, const std::vector<uint32_t>* moved) {
    tess::PassData data;
    data.xyz = node_xyz(nodes);
    const size_t n = nodes.lab.size();
    const bool timing = diagnostics().tess_timing;
    timing::StageLines clock(timing, "[tt]", 10);
    const tess::Field field(grid);

    const bool moved_some = delaunay_step(data.xyz, mesh, full, moved, timing, stats);
    if (moved_some || (first_new >= 0 && n > size_t(first_new))) stats.canonical = false;
    stats.delaunay_ms = clock.lap("delaunay");

    // A tet keeps its label and its peeling verdict of the last pass while
    // its nodes stay as they were.
    const std::vector<uint8_t> clean = tess::clean_nodes(cache, nodes);
    std::vector<NodeRoleKey> roles;
    const std::vector<uint8_t> same = tess::same_nodes(nodes, cache, clean, roles);

    // the labelling point, looked up at every pass
    const bool at_circumcentre = std::getenv("KOR_CIRCUMCENTRE_LABEL") != nullptr;
    const tess::KeptLabels kept{cache, same};
    tess::label_tets(field, nodes, *mesh, voxmode, at_circumcentre, data, &kept);
    cache.tet_labels = data.labels;
    cache.tet_spanning = data.spanning;
    cache.label_mode = (voxmode ? 1 : 0) + (at_circumcentre ? 2 : 0);
    stats.label_ms = clock.lap("label");

    if (full && fidelity_trace_enabled()) {  // the volume before peeling
        TetOut before;
        tess::fill_out(nodes, *mesh, data.labels, before);
        trace_fidelity(grid, before, "before peeling");
    }
    // each tet is a candidate at most once per round, so the slots are
    // written by one range each
    const int peel_mode = (voxmode ? 1 : 0) + (surface_only ? 2 : 0);
    std::vector<int8_t> verdict = tess::kept_verdicts(*mesh, cache, same, peel_mode);
    stats.peeled_tets = tess::peel_rounds(*mesh, data.labels, [&](uint64_t t) {
        if (verdict[t] < 0) verdict[t] = tess::peel_test(field, nodes, *mesh, data, voxmode, surface_only, t) ? 1 : 0;
        return verdict[t] == 1;
    });
    cache.peel_tets = mesh->tet_node;
    cache.peel_verdict.swap(verdict);
    cache.roles.swap(roles);
    cache.peel_mode = peel_mode;
    clock.lap("sculpt");

    const Clock::time_point check_start = Clock::now();
    if (surface_only) tess::majority_relabel(nodes, *mesh, data.labels);
    tess::fill_out(nodes, *mesh, data.labels, out);
    std::vector<Fix> faces;
    uint64_t spanning = 0;
    std::FILE* dump = tess::open_debug_dump();
    tess::face_test(field, nodes, *mesh, data, faces, spanning, dump);
    if (dump != nullptr) std::fclose(dump);
    clock.lap("faces");

    const std::vector<Edge> edges = unique_edges(out.tets, n);
    clock.lap("uniq-edges");

    clock.lap("dirty");

    std::vector<int8_t> bad;
    const size_t reused = tess::edges_out(field, voxmode, nodes, edges, clean, cache, bad);
    if (timing) log_fprintf(stderr, "[tt] edge cache %zu of %zu reused\n", reused, edges.size());
    uint64_t exterior = 0;
    for (int8_t b : bad) exterior += uint64_t(b);
    cache.keys = edges;
    cache.bad = bad;
    cache.pos = nodes.P;
    cache.pos.resize(3 * n);
    clock.lap("edges-out");

    tess::gather_edge_fixes(nodes, *mesh, data, edges, bad, edge_fixes);
    face_fixes.swap(faces);
    clock.lap("gather");

    tess::gather_span_tets(*mesh, data, span_tets);
    clock.lap("deviation");

    uint64_t finite = 0;
    for (int32_t l : data.labels) finite += l >= 0;
    stats.delaunay_tets = finite;
    stats.kept_tets = out.labels.size();
    stats.bad_faces = face_fixes.size();
    stats.exterior_edges = exterior;
    stats.spanning = spanning;
    stats.check_ms = ms_since(check_start);
}

}  // namespace tn
