// bench_opt_refine: the optimiser's refinement (circumcentre insertion by
// radius-edge ratio or volume, then longest-edge bisection) against tetgen's
// refinement of the same tets (`tetgen -r -q`, `tetgen -r -a`).
//
// Inputs: tetgen's -pA mesh of shared/data/surfaces/elephant.off, and CGAL
// Mesh_3's mesh of the 1 mm MNI152 tissue atlas (labelled tets, the cache of
// bench_opt). The volume bound is chosen so that about a million tets come
// out. Every case runs three ways on the same tets:
//   korvane/...  whole process, `korvane --mode optimize --opt-rounds 0`;
//   tetgen/...   whole process, `tetgen -rQ` with -q or -a (and -A);
//   stage/...    our refinement stages alone, in this process.
// Each reports wall time per million output tets, peak memory (the child's
// peak resident size, or the rise above the resident size for the stage),
// the share of output tets above the bound and the smallest dihedral angle,
// all from one metric code (the mesh check and radius_edge).
// Run: build-bench/bench/opt/bench_opt_refine --benchmark_out=refine.json
#include "opt_bench_support.h"

#include "bench/support/bench_child.h"
#include "bench/support/run_program.h"
#include "tests/support/tetgen_files.h"

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <cstdio>
#include <sstream>

#include "driver/kor_check.h"
#include "pool/log.h"
#include "driver/kor_mode_optimize.h"
#include "opt/detail/opt_passes.h"
#include "opt/detail/tet_quality.h"
#include "opt/kor_opt.h"
#include "pool/stopwatch.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

const fs::path kWork = "refine-bench";

struct Input {
    std::string name;
    tn::Mesh mesh;
    double maxvol = 0;  // gives about a million output tets
};

void write_tetgen(const tn::Mesh& m, const fs::path& stem) {
    std::FILE* f = std::fopen((stem.string() + ".node").c_str(), "w");
    std::fprintf(f, "%zu 3 0 0\n", m.nodes.size() / 3);
    for (size_t i = 0; i < m.nodes.size() / 3; ++i)
        std::fprintf(f, "%zu %.17g %.17g %.17g\n", i, m.nodes[3 * i], m.nodes[3 * i + 1],
                     m.nodes[3 * i + 2]);
    std::fclose(f);
    f = std::fopen((stem.string() + ".ele").c_str(), "w");
    std::fprintf(f, "%zu 4 1\n", m.tet_labels.size());
    for (size_t t = 0; t < m.tet_labels.size(); ++t)
        std::fprintf(f, "%zu %d %d %d %d %d\n", t, m.tets[4 * t], m.tets[4 * t + 1],
                     m.tets[4 * t + 2], m.tets[4 * t + 3], m.tet_labels[t]);
    std::fclose(f);
}

const Input& input(int which) {
    static std::map<int, Input> made;
    auto it = made.find(which);
    if (it != made.end()) return it->second;
    made.clear();
    fs::create_directories(kWork);
    Input in;
    if (which == 0) {
        in.name = "elephant";
        const fs::path off = KOR_SHARED_DATA "/surfaces/elephant.off";
        if (fs::exists(off) && fs::exists("/usr/bin/tetgen")) {
            fs::copy_file(off, kWork / "elephant.off", fs::copy_options::overwrite_existing);
            const auto run =
                kor_bench::run_program({"/usr/bin/tetgen", "-pAQ", (kWork / "elephant.off").string()});
            if (run.status == 0) in.mesh = kor_tetgen::read_mesh((kWork / "elephant.1").string());
        }
    } else {
        in.name = "atlas1mm";
        in.mesh = kor_opt_bench::labelled_part(kor_opt_bench::atlas1mm_mesh());
    }
    if (!in.mesh.tets.empty()) {
        // Bisection leaves tets of about a third of the bound on average; the
        // atlas mesh starts at about a million tets.
        in.maxvol = tn::check_mesh(in.mesh).volume / (which == 0 ? 3.3e5 : 1.5e6);
        write_tetgen(in.mesh, kWork / (in.name + ".1"));
        tn::write_jmesh_auto((kWork / (in.name + ".bmsh")).string(), in.mesh);
    }
    return made.emplace(which, std::move(in)).first->second;
}

// The two bounds: radius-edge 1.4 alone, and the volume bound alone.
struct Bound {
    const char* name;
    double q;
    bool volume;
};
const Bound kBounds[] = {{"q1.4", 1.4, false}, {"maxvol", 0, true}};
const char* kInputs[] = {"elephant", "atlas1mm"};

double share_above(const tn::Mesh& m, double q, double maxvol) {
    size_t above = 0;
    const size_t nt = m.tets.size() / 4;
    for (size_t t = 0; t < nt; ++t) {
        const double* p[4];
        for (size_t k = 0; k < 4; ++k) p[k] = &m.nodes[3 * size_t(m.tets[4 * t + k])];
        if (q > 0)
            above += tn::radius_edge(p[0], p[1], p[2], p[3]) > q;
        else
            above += std::fabs(tn::orientation_det(p[0], p[1], p[2], p[3])) / 6 > maxvol;
    }
    return nt ? 100.0 * double(above) / double(nt) : 0;
}

void report(benchmark::State& state, const tn::Mesh& out, double ms, double cpu_ms,
            double peak_mb, double q, double maxvol) {
    const tn::MeshReport r = tn::check_mesh(out);
    state.SetIterationTime(ms / 1000);
    state.counters["out_tets"] = double(r.tets);
    state.counters["ms_per_Mtet_out"] = ms / (double(r.tets) / 1e6);
    state.counters["cpu_ms_per_Mtet_out"] = cpu_ms / (double(r.tets) / 1e6);
    state.counters["peak_MB"] = peak_mb;
    state.counters["above_pct"] = share_above(out, q, maxvol);
    state.counters["min_dih"] = r.min_dihedral;
}

bool usable(benchmark::State& state, const Input& in) {
    state.SetLabel(in.name + "/" + kBounds[state.range(1)].name);
    if (in.mesh.tets.empty()) state.SkipWithError("input or tetgen not on this machine");
    return !in.mesh.tets.empty();
}

// The shortest decimal text that reads back as x.
std::string number(double x) {
    char text[32];
    for (int digits = 6; digits <= 17; ++digits) {
        std::snprintf(text, sizeof text, "%.*g", digits, x);
        if (std::strtod(text, nullptr) == x) break;
    }
    return text;
}

void BM_korvane(benchmark::State& state) {
    const Input& in = input(int(state.range(0)));
    if (!usable(state, in)) return;
    const Bound& b = kBounds[state.range(1)];
    const std::string out = (kWork / (in.name + "-ours.bmsh")).string();
    kor_bench::ProgramRun run;
    for (auto _ : state) {
        run = kor_bench::run_program({KOR_PROGRAM, "--mode", "optimize", "-i",
                           (kWork / (in.name + ".bmsh")).string(), "-o", out, "--opt-rounds", "0",
                           "-q", number(b.q), "--maxvol", number(b.volume ? in.maxvol : 0)});
        state.SetIterationTime(run.wall_s);
    }
    if (run.status != 0) {
        state.SkipWithError("korvane failed");
        return;
    }
    report(state, tn::read_mesh(out), 1e3 * run.wall_s, 1e3 * run.cpu_s, run.peak_mb, b.q, b.volume ? in.maxvol : 0);
}

void BM_tetgen(benchmark::State& state) {
    const Input& in = input(int(state.range(0)));
    if (!usable(state, in)) return;
    const Bound& b = kBounds[state.range(1)];
    const std::string sw = "-rQA" + (b.volume ? "a" + number(in.maxvol) : "q" + number(b.q));
    kor_bench::ProgramRun run;
    for (auto _ : state) {
        run = kor_bench::run_program({"/usr/bin/tetgen", sw, (kWork / (in.name + ".1")).string()});
        state.SetIterationTime(run.wall_s);
    }
    if (run.status != 0) {
        state.SkipWithError("tetgen failed");
        return;
    }
    report(state, kor_tetgen::read_mesh((kWork / (in.name + ".2")).string()), 1e3 * run.wall_s,
           1e3 * run.cpu_s, run.peak_mb, b.q,
           b.volume ? in.maxvol : 0);
}

// Our refinement stages alone: the real procedures, timed through the
// optimiser's table.
void BM_stage(benchmark::State& state) {
    const Input& in = input(int(state.range(0)));
    if (!usable(state, in)) return;
    const Bound& b = kBounds[state.range(1)];
    tn::set_log_writer([](const char*) {});
    double stage_ms = 0, stage_cpu_ms = 0;
    tn::OptPasses passes = tn::default_opt_passes();
    const auto refine = passes.refine_radius_edge;
    const auto split = passes.split_big_tets;
    passes.refine_radius_edge = [&](tn::CoarseCDT& m, double q, double maxvol, double vmax,
                                    int32_t rounds, int32_t& done, bool verbose) {
        kor_bench::Stopwatch watch;
        kor_bench::ChildResult span;
        watch.start();
        const int32_t n = refine(m, q, maxvol, vmax, rounds, done, verbose);
        watch.stop(span);
        stage_ms += 1e3 * span.wall_s;
        stage_cpu_ms += 1e3 * span.cpu_s;
        return n;
    };
    passes.split_big_tets = [&](tn::CoarseCDT& m, double maxvol, int32_t rounds, bool verbose) {
        kor_bench::Stopwatch watch;
        kor_bench::ChildResult span;
        watch.start();
        const int32_t n = split(m, maxvol, rounds, verbose);
        watch.stop(span);
        stage_ms += 1e3 * span.wall_s;
        stage_cpu_ms += 1e3 * span.cpu_s;
        return n;
    };
    tn::OptParams params;
    params.refine_q = b.q;
    params.maxvol = b.volume ? in.maxvol : 0;
    params.refine_rounds = 30;
    tn::Mesh out;
    double peak_mb = 0;
    for (auto _ : state) {
        out = in.mesh;
        tn::TetOut tets;
        tn::Nodes nodes;
        std::vector<double> xyz;
        tn::optimizer_input(out, tets, nodes, xyz);
        tn::OptStats stats{};
        stage_ms = stage_cpu_ms = 0;
        const long base = kor_opt_bench::start_peak();
        tn::optimize_mesh_with(tets, nodes, params, stats, &xyz, passes);
        peak_mb = std::max(peak_mb, kor_opt_bench::peak_mb_since(base));
        state.SetIterationTime(stage_ms / 1000);
        out.nodes = xyz;
        out.tets = tets.tets;
        out.tet_labels = tets.labels;
    }
    tn::set_log_writer(nullptr);
    report(state, out, stage_ms, stage_cpu_ms, peak_mb, b.q, params.maxvol);
}

struct Side {
    std::string name;
    void (*fn)(benchmark::State&);
};
const Side kSides[] = {{"stage/", BM_stage}, {"korvane/", BM_korvane}, {"tetgen/", BM_tetgen}};

}  // namespace

int main(int argc, char** argv) {
    for (int which : {0, 1})
        for (int bound : {0, 1}) {
            const std::string name = std::string(kInputs[which]) + "/" + kBounds[bound].name;
            for (const Side& side : kSides)
                benchmark::RegisterBenchmark((side.name + name).c_str(), side.fn)
                    ->Args({which, bound})->Unit(benchmark::kMillisecond)->UseManualTime()
                    ->Iterations(1);
        }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
