// The tessellation driver: node clean-up, a full pass, then repair rounds
// (fixes applied, then an incremental pass) until a round applies nothing or
// the round limit is reached; the tet order, the deviation measures and the
// quality figures of the final tets.
//
// Not here yet: the radius-edge refinement (-q), the surface and interior
// smoothing and the optimiser; their stages are skipped and their figures
// keep the caller's values.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "tetra/detail/node_cleanup.h"
#include "tetra/kor_quality.h"
#include "tetra/kor_repair.h"
#include "tetra/kor_tess.h"
#include "volume/kor_volume.h"

namespace tn {

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// The settings read once per process.
struct DriverSettings {
    bool promote = false;     // KOR_PROMOTE > 0: no presnap; endpoint promotion in round 1
    bool eager_moves = true;  // KOR_BATCH_MOVES unset or < 1: junction promotion in every round
    bool local_moves = true;  // KOR_LOCAL_MOVES unset or non-zero: moved nodes are moved locally
};

const DriverSettings& settings() {
    static const DriverSettings s = [] {
        DriverSettings d;
        if (const char* v = std::getenv("KOR_PROMOTE")) d.promote = std::atoi(v) > 0;
        if (const char* v = std::getenv("KOR_BATCH_MOVES")) d.eager_moves = std::atoi(v) < 1;
        if (const char* v = std::getenv("KOR_LOCAL_MOVES")) d.local_moves = std::atoi(v) != 0;
        return d;
    }();
    return s;
}

// "[tp]" stage lines, each with the milliseconds since the previous mark.
class StageMarks {
public:
    explicit StageMarks(bool print) : print_(print), t0_(Clock::now()) {}
    void mark(const char* stage) {
        if (print_) std::fprintf(stderr, "[tp] %-16s %8.0f ms\n", stage, ms_since(t0_));
        t0_ = Clock::now();
    }

private:
    bool print_;
    Clock::time_point t0_;
};

// The working state that lives across the passes of one call.
struct PassState {
    std::unique_ptr<TetMesh> mesh;
    std::vector<Fix> face_fixes, edge_fixes;
    std::vector<SpanTet> span_tets;
    EdgeCache cache;
    NodeGrid hash;
    std::vector<uint32_t> moved;
};

// Stable counting sort of the tets by their smallest node.
void order_tets(size_t nodes, TetOut& out) {
    const size_t ntet = out.labels.size();
    std::vector<size_t> start(nodes + 1, 0);
    auto smallest = [&](size_t t) { return size_t(*std::min_element(&out.tets[4 * t], &out.tets[4 * t + 4])); };
    for (size_t t = 0; t < ntet; ++t) ++start[smallest(t) + 1];
    for (size_t i = 0; i < nodes; ++i) start[i + 1] += start[i];
    std::vector<int32_t> tets(out.tets.size()), labels(ntet);
    for (size_t t = 0; t < ntet; ++t) {
        const size_t slot = start[smallest(t)]++;
        std::copy_n(&out.tets[4 * t], 4, &tets[4 * slot]);
        labels[slot] = out.labels[t];
    }
    out.tets.swap(tets);
    out.labels.swap(labels);
}

// Volumes per label, dihedral angles and Joe-Liu qualities of the final tets.
void quality_figures(const Grid& grid, const Nodes& nodes, const TetOut& out, TetStats& stats) {
    const size_t L = size_t(std::max(grid.nlab, 0));
    stats.tet_volume.assign(L, 0.0);
    stats.label_volume.assign(L, 0.0);
    if (grid.vol != nullptr)
        for (uint16_t l : grid.vol->labels)
            if (l < L) stats.label_volume[l] += 1.0;
    const double voxel = double(grid.dims.vx) * double(grid.dims.vy) * double(grid.dims.vz);
    for (double& v : stats.label_volume) v *= voxel;
    const size_t ntet = out.labels.size();
    std::vector<double> jl(ntet);
    stats.min_dihedral = 180.0;
    stats.slivers10 = stats.slivers5 = 0;
    stats.volume = 0.0;
    for (size_t t = 0; t < ntet; ++t) {
        double p[4][3];
        int interior = 0;
        for (int k = 0; k < 4; ++k) {
            const size_t v = size_t(out.tets[4 * t + k]);
            for (int a = 0; a < 3; ++a) p[k][a] = double(out.P[3 * v + a]);
            interior += nodes.typ[v] == 0;  // interior node
        }
        const double* corners[4] = {p[0], p[1], p[2], p[3]};
        double d, j, v;
        tet_quality(corners, d, j, v);
        jl[t] = j;
        if (d < 10) ++stats.slivers_by_interior[size_t(interior)];
        const size_t label = size_t(out.labels[t]);
        if (label >= stats.tet_volume.size()) stats.tet_volume.resize(label + 1, 0.0);
        stats.tet_volume[label] += std::abs(v);
        stats.volume += v;
        stats.slivers10 += d < 10;
        stats.slivers5 += d < 5;
        stats.min_dihedral = std::min(stats.min_dihedral, d);
    }
    if (ntet == 0) return;
    stats.jl_min = *std::min_element(jl.begin(), jl.end());
    std::nth_element(jl.begin(), jl.begin() + long(ntet / 20), jl.end());
    stats.jl_p5 = jl[ntet / 20];
    std::nth_element(jl.begin(), jl.begin() + long(ntet / 2), jl.end());
    stats.jl_median = jl[ntet / 2];
}

// One pass; a kit refusal (fewer than four nodes, or all in one plane)
// becomes a message about the nodes.
void run_pass(const Grid& grid, const Nodes& nodes, bool voxel_mode, TetOut& out, TetStats& stats, PassState& s,
              bool full, int first_new, bool surface_only) {
    try {
        tessellate_once(grid, nodes, voxel_mode, out, stats, s.mesh, full, s.face_fixes, s.edge_fixes, s.span_tets,
                        s.cache, first_new, surface_only, &s.moved);
    } catch (const std::runtime_error& e) {
        if (std::string(e.what()).find("do not define a volume") == std::string::npos) throw;
        throw NodesDoNotSpanVolume("its " + std::to_string(nodes.lab.size()) +
                                   " nodes do not span a volume (fewer than four, or all in one plane)");
    }
    s.moved.clear();
}

}  // namespace

void tessellate(const Grid& grid, Nodes& nodes, bool voxel_mode, int repair, TetOut& out, TetStats& stats, int,
                bool, double, bool surface_only, const SurfSmoothParams*) {
    const DriverSettings& set = settings();
    const bool timing = std::getenv("KOR_TESS_TIMING") != nullptr;
    StageMarks marks(timing);

    stats.presnapped = set.promote ? 0 : presnap_interior(grid, nodes);
    marks.mark("presnap");
    stats.coincident = remove_coincident(nodes);
    stats.coincident += merge_close_nodes(grid, nodes);
    marks.mark("coincident");
    if (grid.soft) reseat_nodes(grid, nodes);

    stats.repair_rounds = 0;
    stats.repairs = 0;
    stats.q_added = 0;
    PassState s;
    const int limit = repair;
    bool full = true;
    int first_new = -1;
    for (int k = 1;; ++k) {
        run_pass(grid, nodes, voxel_mode, out, stats, s, full, full ? -1 : first_new, surface_only);
        if ((s.edge_fixes.empty() && s.face_fixes.empty()) || k - 1 >= limit) break;
        const auto round_start = Clock::now();
        const bool endpoints = k == 1 && (set.promote || grid.soft);
        const bool last = k >= limit;
        const bool junctions = last || set.eager_moves;
        const size_t before = nodes.lab.size();
        uint64_t moved = 0, applied = 0;
        auto apply = [&](const std::vector<Fix>& fixes, bool promote_endpoints, bool promote_junctions) {
            return apply_fixes(grid, fixes, nodes, &moved, promote_endpoints, s.hash, promote_junctions, &s.moved);
        };
        if (!s.edge_fixes.empty()) {
            applied = apply(s.edge_fixes, endpoints, junctions);
            if (applied == 0 && !set.eager_moves && !last) applied = apply(s.edge_fixes, false, true);
        }
        if (applied == 0 && !s.face_fixes.empty()) {
            applied = apply(s.face_fixes, false, junctions);
            if (applied == 0 && !set.eager_moves && !last) applied = apply(s.face_fixes, false, true);
        }
        full = moved > 0 && !set.local_moves;
        if (std::getenv("KOR_TESS_TIMING") != nullptr)
            std::fprintf(stderr, "[tt] apply      %8.0f ms (%zu fixes, %zu moved)\n", ms_since(round_start),
                         size_t(applied), size_t(moved));
        stats.repairs += applied;
        stats.repair_rounds += 1;
        if (applied == 0) break;
        first_new = int(before);
    }
    marks.mark("repair");

    if (!stats.canonical) {
        order_tets(nodes.lab.size(), out);
        stats.canonical = true;
    }
    marks.mark("tet-order");
    marks.mark("surf-smooth");
    marks.mark("smooth");
    deviation_metrics(grid, nodes, s.face_fixes, s.span_tets, stats);
    marks.mark("deviation");
    marks.mark("opt");
    quality_figures(grid, nodes, out, stats);
    marks.mark("quality");
}

}  // namespace tn
