// One tessellation pass on the relaxed nodes of real volumes, side by side
// with CGAL's Delaunay_triangulation_3 rebuilding the same points and
// labelling its cells at their centroids' voxels (what a rebuild-per-round
// tessellation would cost).
//
// Cases, each timed once on the same nodes:
//   pass_full/<vol>        a fresh pass (Delaunay, labels, peeling, tests)
//   pass_incremental/<vol> a pass that inserts the last 2 % of the nodes
//                          into the tetrahedralization of the others (the
//                          first pass, on 98 %, is set-up and not timed)
//   cgal_dt3/<vol>         CGAL's build of all nodes plus the labelling
//   repair_loop/<vol>/local, repair_loop/<vol>/rebuild
//                          the whole tessellation (6 repair rounds, no
//                          smoothing, refinement or optimiser) with local
//                          moves and with KOR_LOCAL_MOVES=0, each in a forked
//                          child (the setting is read once per process):
//                          Delaunay time of the repair rounds, moves that
//                          succeeded, tessellation time, the child's peak
//   move_replay/<vol>/ours, move_replay/<vol>/cgal
//                          the moves of one real repair round (the round
//                          with the most moved nodes), replayed forth and
//                          back many times through tn::dt_move_vertex on the
//                          kept tetrahedralization and through CGAL's
//                          Delaunay_triangulation_3::move on the same points
// Counters: the pass's stage times (delaunay_ms, label_ms, sculpt_ms,
// check_ms) or CGAL's (build_ms, label_ms), tets, and peak_MB, the
// process's high-water mark with the mark reset at the start of the case
// (/proc/self/clear_refs), so it holds the nodes and grid held by all cases.
//
// The relaxed nodes take minutes to make; they are kept in
// <cwd>/bench-cache/<vol>.nodes after the first run (seeding and 100
// relaxation iterations with default settings).
//
//   build-bench/bench/tetra/bench_tetra --benchmark_filter=aal
#include <benchmark/benchmark.h>

#include <CGAL/Delaunay_triangulation_3.h>
#include <CGAL/Exact_predicates_inexact_constructions_kernel.h>
#include <CGAL/Triangulation_vertex_base_with_info_3.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>

#include "bench/support/bench_child.h"
#include "bench/support/bench_main.h"
#include "bench/support/process_peak.h"
#include "particles/kor_grid.h"
#include "particles/kor_particles.h"
#include "pool/stopwatch.h"
#include "tetra/kor_repair.h"
#include "tetra/kor_tess.h"
#include "tetra/kor_tess_settings.h"
#include "tests/tetra/tess_pass.h"
#include "volume/kor_volume.h"

namespace {

namespace fs = std::filesystem;
using K = CGAL::Exact_predicates_inexact_constructions_kernel;
using Dt3 = CGAL::Delaunay_triangulation_3<K>;
using tn::timing::Clock;
using tn::timing::ms_since;

using kor_bench::peak_mib;
using kor_bench::reset_peak;

struct Scene {
    tn::LabelVolume vol;
    tn::Grid grid;
    tn::Nodes nodes;
};

template <class T>
void put(std::ofstream& out, const std::vector<T>& v) {
    const uint64_t n = v.size();
    out.write(reinterpret_cast<const char*>(&n), sizeof n);
    out.write(reinterpret_cast<const char*>(v.data()), std::streamsize(n * sizeof(T)));
}

template <class T>
bool get(std::ifstream& in, std::vector<T>& v) {
    uint64_t n = 0;
    if (!in.read(reinterpret_cast<char*>(&n), sizeof n) || n > (uint64_t(1) << 34)) return false;
    v.resize(n);
    return bool(in.read(reinterpret_cast<char*>(v.data()), std::streamsize(n * sizeof(T))));
}

// The scene of a volume, its relaxed nodes from the cache when there.
Scene* scene(const std::string& name) {
    static std::map<std::string, std::unique_ptr<Scene>> scenes;
    if (auto it = scenes.find(name); it != scenes.end()) return it->second.get();
    const fs::path data = fs::path(KOR_SHARED_DATA) / "labels" / (name + ".nii.gz");
    if (!fs::exists(data)) return nullptr;
    auto s = std::make_unique<Scene>();
    s->vol = tn::load_label_volume(data.string(), false);
    tn::build_grid_cpu(s->vol, tn::GridParams{}, s->grid);
    const fs::path cache = fs::path("bench-cache") / (name + ".nodes");
    std::ifstream in(cache, std::ios::binary);
    tn::Nodes& n = s->nodes;
    if (!(in && get(in, n.P) && get(in, n.lab) && get(in, n.typ) && get(in, n.part) && get(in, n.part3))) {
        n = tn::Nodes{};
        tn::RelaxParams rp;
        rp.iters = 100;
        tn::seed_cpu(s->grid, rp, n);
        tn::RelaxStats st;
        tn::relax_cpu(s->grid, rp, n, st);
        fs::create_directories(cache.parent_path());
        std::ofstream out(cache, std::ios::binary);
        put(out, n.P);
        put(out, n.lab);
        put(out, n.typ);
        put(out, n.part);
        put(out, n.part3);
    }
    return (scenes[name] = std::move(s)).get();
}

void pass_case(benchmark::State& state, const std::string& name, bool incremental) {
    Scene* s = scene(name);
    if (s == nullptr) {
        state.SkipWithError("volume not in shared/data/labels");
        return;
    }
    const size_t n = s->nodes.lab.size(), base = n - n / 50;
    for (auto _ : state) {
        tess_test::PassResult p;
        if (incremental) p.run(s->grid, tess_test::first_nodes(s->nodes, base), true, -1);
        reset_peak();
        const auto t0 = Clock::now();
        p.run(s->grid, s->nodes, !incremental, incremental ? int(base) : -1);
        const double ms = ms_since(t0);
        state.SetIterationTime(ms / 1e3);
        state.counters["delaunay_ms"] = p.stats.delaunay_ms;
        state.counters["label_ms"] = p.stats.label_ms;
        state.counters["check_ms"] = p.stats.check_ms;
        state.counters["sculpt_ms"] = ms - p.stats.delaunay_ms - p.stats.label_ms - p.stats.check_ms;
        state.counters["tets"] = double(p.stats.delaunay_tets);
        state.counters["kept"] = double(p.stats.kept_tets);
        state.counters["nodes"] = double(n);
        state.counters["peak_MB"] = peak_mib();
    }
}

void cgal_case(benchmark::State& state, const std::string& name) {
    Scene* s = scene(name);
    if (s == nullptr) {
        state.SkipWithError("volume not in shared/data/labels");
        return;
    }
    const size_t n = s->nodes.lab.size();
    const tn::LabelVolume& v = s->vol;
    for (auto _ : state) {
        reset_peak();
        const auto t0 = Clock::now();
        std::vector<K::Point_3> pts(n);
        for (size_t i = 0; i < n; ++i)
            pts[i] = K::Point_3(s->nodes.P[3 * i], s->nodes.P[3 * i + 1], s->nodes.P[3 * i + 2]);
        Dt3 dt(pts.begin(), pts.end());
        const double build = ms_since(t0);
        const auto t1 = Clock::now();
        std::vector<int32_t> labels;
        labels.reserve(dt.number_of_finite_cells());
        const double vs[3] = {s->grid.dims.vx, s->grid.dims.vy, s->grid.dims.vz};
        const int dims[3] = {v.nx, v.ny, v.nz};
        for (auto c = dt.finite_cells_begin(); c != dt.finite_cells_end(); ++c) {
            int ijk[3];
            bool inside = true;
            for (int a = 0; a < 3; ++a) {
                double sum = 0;
                for (int k = 0; k < 4; ++k) sum += c->vertex(k)->point()[a];
                ijk[a] = int(std::floor(0.25 * sum / vs[a] + 0.5));
                inside = inside && ijk[a] >= 0 && ijk[a] < dims[a];
            }
            labels.push_back(inside ? v.labels[size_t(ijk[0]) + size_t(v.nx) * (size_t(ijk[1]) + size_t(v.ny) * size_t(ijk[2]))]
                                    : 0);
        }
        const double label = ms_since(t1);
        benchmark::DoNotOptimize(labels.data());
        state.SetIterationTime((build + label) / 1e3);
        state.counters["build_ms"] = build;
        state.counters["label_ms"] = label;
        state.counters["tets"] = double(dt.number_of_finite_cells());
        state.counters["nodes"] = double(n);
        state.counters["peak_MB"] = peak_mib();
    }
}


// --- Repair loop with and without local moves ------------------------------

// Figures of one tessellation run, sent back from the child that ran it.
struct LoopFigures {
    double first_ms = 0;              // Delaunay step of the first (full) pass
    double rounds_ms = 0;             // Delaunay steps of the passes after repair rounds
    double tess_ms = 0;               // the whole tn::tessellate call
    double moves_ok = 0, moves = 0;   // local moves that succeeded, of those asked for
    double passes = 0;                // passes after repair rounds
    char per_round[200] = {};         // their Delaunay milliseconds, space-separated
};

// Reads the "[tt]" lines of a tessellation run.
LoopFigures parse_timing(const std::string& text) {
    LoopFigures f;
    std::istringstream in(text);
    std::string rounds;
    int delaunay_lines = 0;
    for (std::string line; std::getline(in, line);) {
        double ms = 0;
        unsigned long ok = 0, asked = 0;
        if (std::sscanf(line.c_str(), "[tt] delaunay %lf ms", &ms) == 1) {
            if (delaunay_lines++ == 0) {
                f.first_ms = ms;
            } else {
                f.rounds_ms += ms;
                f.passes += 1;
                if (!rounds.empty()) rounds += ' ';
                rounds += std::to_string(int(ms));
            }
        } else if (std::sscanf(line.c_str(), "[tt] local moves %lu of %lu", &ok, &asked) == 2) {
            f.moves_ok += double(ok);
            f.moves += double(asked);
        }
    }
    std::snprintf(f.per_round, sizeof f.per_round, "%s", rounds.c_str());
    return f;
}

// One tessellation in this process with the stage lines captured.
LoopFigures tessellate_timed(const Scene& s, bool local) {
    tn::TessSettings settings;
    settings.local_moves = local;
    setenv("KOR_TESS_TIMING", "1", 1);
    std::FILE* log = std::tmpfile();
    std::fflush(stderr);
    const int saved = dup(2);
    dup2(fileno(log), 2);
    tn::Nodes nodes = s.nodes;
    tn::TetOut out;
    tn::TetStats stats;
    const auto t0 = Clock::now();
    tn::tessellate(s.grid, nodes, false, 6, out, stats, 0, false, 0.0, false, nullptr, settings);
    const double ms = ms_since(t0);
    std::fflush(stderr);
    dup2(saved, 2);
    close(saved);
    std::string text;
    std::rewind(log);
    for (int c; (c = std::fgetc(log)) != EOF;) text += char(c);
    std::fclose(log);
    LoopFigures f = parse_timing(text);
    f.tess_ms = ms;
    return f;
}

void repair_loop_case(benchmark::State& state, const std::string& name, bool local) {
    Scene* s = scene(name);
    if (s == nullptr) {
        state.SkipWithError("volume not in shared/data/labels");
        return;
    }
    for (auto _ : state) {
        LoopFigures f;
        kor_bench::ChildExit exit;
        if (!kor_bench::fork_child([&] { return tessellate_timed(*s, local); }, f, exit)) {
            state.SkipWithError("the child failed");
            return;
        }
        state.SetIterationTime(f.rounds_ms / 1e3);
        state.counters["first_delaunay_ms"] = f.first_ms;
        state.counters["rounds_delaunay_ms"] = f.rounds_ms;
        state.counters["passes"] = f.passes;
        state.counters["moves"] = f.moves;
        state.counters["moves_ok"] = f.moves_ok;
        state.counters["tess_ms"] = f.tess_ms;
        state.counters["peak_MB"] = exit.peak_mb;
        state.SetLabel(std::string("round delaunay ms: ") + f.per_round);
    }
}

// --- One real round's moves replayed ---------------------------------------

// The moves of the repair round that moved the most nodes, with the kept
// tetrahedralization they were made on.
struct ReplayRound {
    std::unique_ptr<tn::TetMesh> mesh;  // the kept tetrahedralization before the round's pass
    std::vector<uint32_t> v;            // moved nodes, each once
    std::vector<double> from, to;       // #v x 3 positions before and after the round
    int round = 0;                      // repair round it came from (1 = first)
};

ReplayRound* replay_round(const std::string& name) {
    static std::map<std::string, std::unique_ptr<ReplayRound>> rounds;
    if (auto it = rounds.find(name); it != rounds.end()) return it->second.get();
    Scene* s = scene(name);
    if (s == nullptr) return nullptr;
    auto best = std::make_unique<ReplayRound>();
    tn::Nodes nodes = s->nodes;
    tess_test::PassResult p;
    p.run(s->grid, nodes, true, -1);
    tn::NodeGrid hash;
    std::vector<uint32_t> moved;
    for (int k = 1; k <= 6 && !(p.edge_fixes.empty() && p.face_fixes.empty()); ++k) {
        const size_t before = nodes.lab.size();
        uint64_t count = 0, applied = 0;
        if (!p.edge_fixes.empty()) applied = tn::apply_fixes(s->grid, p.edge_fixes, nodes, &count, false, hash, true, &moved);
        if (applied == 0 && !p.face_fixes.empty())
            applied = tn::apply_fixes(s->grid, p.face_fixes, nodes, &count, false, hash, true, &moved);
        if (applied == 0) break;
        std::vector<uint32_t> v = moved;
        std::sort(v.begin(), v.end());
        v.erase(std::unique(v.begin(), v.end()), v.end());
        v.erase(std::remove_if(v.begin(), v.end(), [&](uint32_t i) { return i >= p.mesh->numVertices(); }), v.end());
        if (v.size() > best->v.size()) {
            best->mesh = std::make_unique<tn::TetMesh>(*p.mesh);
            best->v = v;
            best->from.clear();
            best->to.clear();
            for (uint32_t i : v) {
                best->from.insert(best->from.end(), p.mesh->vertices[i].xyz(), p.mesh->vertices[i].xyz() + 3);
                for (int a = 0; a < 3; ++a) best->to.push_back(nodes.P[3 * size_t(i) + a]);
            }
            best->round = k;
        }
        p.run(s->grid, nodes, false, int(before), &moved);
        moved.clear();
    }
    return (rounds[name] = std::move(best)).get();
}

// Forth and back enough times for about 20 000 moves.
int replay_repeats(const ReplayRound& r) { return std::max(1, int(10000 / r.v.size())); }

void replay_ours_case(benchmark::State& state, const std::string& name) {
    ReplayRound* r = replay_round(name);
    if (r == nullptr || r->v.empty()) {
        state.SkipWithError(r == nullptr ? "volume not in shared/data/labels" : "no round moved a node");
        return;
    }
    tn::TetMesh mesh = *r->mesh;
    const int repeats = replay_repeats(*r);
    const size_t m = r->v.size();
    auto forth_and_back = [&] {
        size_t ok = 0;
        for (size_t i = 0; i < m; ++i) ok += tn::dt_move_vertex(mesh, r->v[i], &r->to[3 * i]);
        for (size_t i = m; i-- > 0;) ok += tn::dt_move_vertex(mesh, r->v[i], &r->from[3 * i]);
        return ok;
    };
    forth_and_back();  // untimed: the copy's tet arrays grow once
    for (auto _ : state) {
        size_t ok = 0;
        const auto t0 = Clock::now();
        for (int k = 0; k < repeats; ++k) ok += forth_and_back();
        const double ms = ms_since(t0);
        state.SetIterationTime(ms / 1e3);
        state.counters["round"] = r->round;
        state.counters["moved_nodes"] = double(m);
        state.counters["moves"] = double(2 * m * size_t(repeats));
        state.counters["moves_ok"] = double(ok);
        state.counters["us_per_move"] = 1e3 * ms / double(2 * m * size_t(repeats));
    }
    uint64_t finite = 0;
    for (uint64_t t = 0; t < mesh.numTets(); ++t) finite += !mesh.isGhost(t);
    state.counters["tets"] = double(finite);
}

void replay_cgal_case(benchmark::State& state, const std::string& name) {
    using Vb = CGAL::Triangulation_vertex_base_with_info_3<uint32_t, K>;
    using Tds = CGAL::Triangulation_data_structure_3<Vb, CGAL::Delaunay_triangulation_cell_base_3<K>>;
    using DtI = CGAL::Delaunay_triangulation_3<K, Tds>;
    ReplayRound* r = replay_round(name);
    if (r == nullptr || r->v.empty()) {
        state.SkipWithError(r == nullptr ? "volume not in shared/data/labels" : "no round moved a node");
        return;
    }
    const tn::TetMesh& kept = *r->mesh;
    std::vector<std::pair<K::Point_3, uint32_t>> pts;
    for (uint32_t i = 0; i < kept.numVertices(); ++i) {
        const double* q = kept.vertices[i].xyz();
        pts.emplace_back(K::Point_3(q[0], q[1], q[2]), i);
    }
    DtI dt(pts.begin(), pts.end());
    std::vector<DtI::Vertex_handle> handle(kept.numVertices());
    for (auto vh = dt.finite_vertices_begin(); vh != dt.finite_vertices_end(); ++vh) handle[vh->info()] = vh;
    const int repeats = replay_repeats(*r);
    const size_t m = r->v.size();
    auto move = [&](size_t i, const std::vector<double>& where) {
        DtI::Vertex_handle& h = handle[r->v[i]];
        if (h != DtI::Vertex_handle()) h = dt.move(h, K::Point_3(where[3 * i], where[3 * i + 1], where[3 * i + 2]));
    };
    auto forth_and_back = [&] {
        for (size_t i = 0; i < m; ++i) move(i, r->to);
        for (size_t i = m; i-- > 0;) move(i, r->from);
    };
    forth_and_back();  // untimed, as for ours
    for (auto _ : state) {
        const auto t0 = Clock::now();
        for (int k = 0; k < repeats; ++k) forth_and_back();
        const double ms = ms_since(t0);
        state.SetIterationTime(ms / 1e3);
        state.counters["moves"] = double(2 * m * size_t(repeats));
        state.counters["us_per_move"] = 1e3 * ms / double(2 * m * size_t(repeats));
    }
    state.counters["tets"] = double(dt.number_of_finite_cells());
}

void register_all() {
    for (const char* vol : {"aal", "mni152-2mm-fast-pveseg"}) {
        const std::string name = vol;
        benchmark::RegisterBenchmark(("pass_full/" + name).c_str(), [name](benchmark::State& s) { pass_case(s, name, false); })
            ->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("pass_incremental/" + name).c_str(),
                                     [name](benchmark::State& s) { pass_case(s, name, true); })
            ->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("cgal_dt3/" + name).c_str(), [name](benchmark::State& s) { cgal_case(s, name); })
            ->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
        for (bool local : {true, false})
            benchmark::RegisterBenchmark(("repair_loop/" + name + (local ? "/local" : "/rebuild")).c_str(),
                                         [name, local](benchmark::State& s) { repair_loop_case(s, name, local); })
                ->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("move_replay/" + name + "/ours").c_str(),
                                     [name](benchmark::State& s) { replay_ours_case(s, name); })
            ->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("move_replay/" + name + "/cgal").c_str(),
                                     [name](benchmark::State& s) { replay_cgal_case(s, name); })
            ->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
    }
}

}  // namespace

int main(int argc, char** argv) { return kor_bench::run_registered(argc, argv, register_all); }
