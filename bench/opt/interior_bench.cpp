// bench_opt, all six passes: tn::optimize_mesh as the optimize mode runs it
// (3 rounds, -q 0: flips, kites, collapses, Steiner points, vertex moves)
// against CGAL's own sliver pipeline, perturb_mesh_3 followed by
// exude_mesh_3 (defaults, no time limit), and odt_optimize_mesh_3 as a
// further column, on the same Mesh_3 mesh made with perturb, exude and the
// smoothers off: mesh3/jhu2mm (the 2 mm white-matter atlas) and
// mesh3/jhu1mm (its 1 mm version, at 1.5 and 1 mm). Both sides report time per million tets,
// peak memory above the resident size before the run, and the smallest
// dihedral angle and share of tets below 10 degrees from the mesh check;
// ours adds its per-pass milliseconds.
#include "opt_bench_support.h"

#include <CGAL/exude_mesh_3.h>
#include <CGAL/odt_optimize_mesh_3.h>
#include <CGAL/perturb_mesh_3.h>

#include <filesystem>
#include <memory>

#include "driver/kor_check.h"
#include "pool/log.h"
#include "driver/kor_mode_optimize.h"
#include "opt/kor_opt.h"

namespace {

using namespace kor_opt_bench::cgal_mesh3;

struct Input {
    const char* name;
    const char* file;  // under the shared label data
    double size;       // Mesh_3 cell and facet size, mm
};

const Input kInputs[] = {
    {"mesh3/jhu2mm", "JHU-WhiteMatter-labels-2mm.nii.gz", 2.0},
    {"mesh3/jhu1mm", "JHU-WhiteMatter-labels-1mm.nii.gz", 1.5},
    {"mesh3/jhu1mm-fine", "JHU-WhiteMatter-labels-1mm.nii.gz", 1.0},
};

// The image, its domain and one Mesh_3 mesh of it, made once per input.
struct Made {
    std::unique_ptr<kor_opt_bench::ImageDomain> domain;
    C3t3 c3t3;
    tn::Mesh labelled;  // the tets in the complex
};

const Made* made(int which) {
    static std::map<int, std::unique_ptr<Made>> cache;
    auto it = cache.find(which);
    if (it != cache.end()) return it->second.get();
    cache.clear();
    const std::string path = std::string(KOR_SHARED_DATA "/labels/") + kInputs[which].file;
    if (!std::filesystem::exists(path)) return nullptr;
    auto m = std::make_unique<Made>();
    m->domain = std::make_unique<kor_opt_bench::ImageDomain>(path);
    kor_opt_bench::mesh3_of_domain(m->domain->domain, kInputs[which].size, m->c3t3);
    m->labelled = kor_opt_bench::labelled_part(kor_opt_bench::c3t3_to_mesh(m->c3t3));
    return cache.emplace(which, std::move(m)).first->second.get();
}

void report(benchmark::State& state, const tn::Mesh& in, const tn::Mesh& out, double peak_mb) {
    state.SetLabel(kInputs[state.range(0)].name);
    state.counters["tets_after"] = double(kor_opt_bench::quality_counters(state, in, out, peak_mb).tets);
}

void BM_all_passes(benchmark::State& state) {
    const Made* m = made(int(state.range(0)));
    if (!m) {
        state.SkipWithError("the atlas is not on this machine");
        return;
    }
    tn::set_log_writer([](const char*) {});
    tn::OptParams params;  // as --mode optimize --opt-rounds 3 -q 0
    params.rounds = 3;
    params.use_flips32 = params.use_flips23 = params.use_collapse = true;
    params.use_steiner = params.use_moves = params.use_kites = true;
    params.kite_angle = 10;
    params.refine_rounds = 30;
    tn::Mesh out;
    tn::OptStats stats{};
    const double peak_mb = kor_opt_bench::optimize_each_iteration(state, m->labelled, params, out, stats);
    tn::set_log_writer(nullptr);
    report(state, m->labelled, out, peak_mb);
    state.counters["ms_flips32"] = stats.ms_flips32;
    state.counters["ms_kites"] = stats.ms_kites;
    state.counters["ms_flips23"] = stats.ms_flips23;
    state.counters["ms_collapses"] = stats.ms_collapses;
    state.counters["ms_steiner"] = stats.ms_steiner;
    state.counters["ms_moves"] = stats.ms_moves;
    state.counters["collapses"] = stats.collapses;
    state.counters["steiner"] = stats.steiner;
    state.counters["moves"] = stats.moves;
}

// One CGAL optimiser on a copy of the mesh.
template <class Run>
void cgal_side(benchmark::State& state, Run&& run) {
    const Made* m = made(int(state.range(0)));
    if (!m) {
        state.SkipWithError("the atlas is not on this machine");
        return;
    }
    tn::Mesh out;
    const double peak_mb = kor_opt_bench::cgal_each_iteration(
        state, [&] { return std::make_unique<C3t3>(m->c3t3); },
        [&](C3t3& c3t3) { run(c3t3, m->domain->domain); }, out);
    report(state, m->labelled, out, peak_mb);
}

void BM_cgal_perturb_exude(benchmark::State& state) {
    cgal_side(state, [](C3t3& c3t3, const Domain& domain) {
        CGAL::perturb_mesh_3(c3t3, domain);
        CGAL::exude_mesh_3(c3t3);
    });
}

void BM_cgal_odt(benchmark::State& state) {
    cgal_side(state, [](C3t3& c3t3, const Domain& domain) { CGAL::odt_optimize_mesh_3(c3t3, domain); });
}

}  // namespace

void register_interior_benchmarks() {
    for (int which : {0, 1, 2}) {
        const std::string name = kInputs[which].name;
        benchmark::RegisterBenchmark(("all_passes/" + name).c_str(), BM_all_passes)
            ->Arg(which)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
        benchmark::RegisterBenchmark(("cgal_perturb_exude/" + name).c_str(), BM_cgal_perturb_exude)
            ->Arg(which)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
        benchmark::RegisterBenchmark(("cgal_odt/" + name).c_str(), BM_cgal_odt)
            ->Arg(which)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
    }
}
