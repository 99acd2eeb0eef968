// bench_opt, flip passes: our 3-2 flips, kite flattening and 2-3 flips
// (tn::optimize_mesh with those three passes, 3 rounds) against CGAL's
// exude_mesh_3 on the same Mesh_3 meshes, made with perturb and exude off:
// mesh3/mni2mm (the 2 mm MNI152 tissue atlas) and mesh3/atlas1mm (the 1 mm
// one, from the cache of the working-mesh benchmark). Each side reports
// time per million tets, peak memory above the resident size before it ran,
// and the result's smallest dihedral angle and share of tets below 10
// degrees, both from the mesh check (one metric code for both meshers).
#include "opt_bench_support.h"

#include <CGAL/Mesh_3/tet_soup_to_c3t3.h>
#include <CGAL/exude_mesh_3.h>

#include <algorithm>
#include <filesystem>

#include "driver/kor_check.h"
#include "pool/log.h"
#include "driver/kor_mode_optimize.h"
#include "opt/kor_opt.h"

namespace {

using namespace kor_opt_bench::cgal_mesh3;
using kor_opt_bench::c3t3_to_mesh;

// The tet mesh as a C3T3: cells with their labels in the complex, facets
// between labels (0 outside) as surface patches.
void mesh_to_c3t3(const tn::Mesh& m, C3t3& c3t3) {
    const auto points = kor_opt_bench::soup_points(m.nodes);
    const auto cells = kor_opt_bench::soup_cells(m.tets, m.tet_labels);
    std::vector<Tr::Vertex_handle> handles;
    CGAL::build_triangulation<Tr, true>(c3t3.triangulation(), points, cells, {}, handles);
    Tr& tr = c3t3.triangulation();
    for (auto c = tr.finite_cells_begin(); c != tr.finite_cells_end(); ++c)
        if (c->subdomain_index() != 0) c3t3.add_to_complex(c, c->subdomain_index());
    for (auto f = tr.finite_facets_begin(); f != tr.finite_facets_end(); ++f) {
        const auto c = f->first, n = c->neighbor(f->second);
        const int a = c3t3.is_in_complex(c) ? c->subdomain_index() : 0;
        const int b = c3t3.is_in_complex(n) ? n->subdomain_index() : 0;
        if (a != b) c3t3.add_to_complex(*f, C3t3::Surface_patch_index(std::min(a, b), std::max(a, b)));
    }
}

const tn::Mesh& input(int which) {
    static std::map<int, tn::Mesh> made;
    auto it = made.find(which);
    if (it != made.end()) return it->second;
    made.clear();
    tn::Mesh m;
    if (which == 0) {
        const std::string atlas = KOR_SHARED_DATA "/labels/mni152-2mm-fast-pveseg.nii.gz";
        if (std::filesystem::exists(atlas)) {
            C3t3 c3t3;
            kor_opt_bench::mesh3_of_image(atlas, 3.0, c3t3);
            m = c3t3_to_mesh(c3t3);
        }
    } else {
        m = kor_opt_bench::atlas1mm_mesh();
    }
    return made.emplace(which, std::move(m)).first->second;
}

const char* kNames[] = {"mesh3/mni2mm", "mesh3/atlas1mm"};

// Both sides are measured on the labelled tets (the complex).
void report(benchmark::State& state, const tn::Mesh& in, const tn::Mesh& out, double peak_mb) {
    state.SetLabel(kNames[state.range(0)]);
    kor_opt_bench::quality_counters(state, in, out, peak_mb);
}

void BM_flip_passes(benchmark::State& state) {
    const tn::Mesh in = kor_opt_bench::labelled_part(input(int(state.range(0))));
    if (in.tets.empty()) {
        state.SkipWithError("the atlas is not on this machine");
        return;
    }
    tn::set_log_writer([](const char*) {});
    tn::OptParams params;
    params.rounds = 3;
    params.use_flips32 = params.use_kites = params.use_flips23 = true;
    params.kite_angle = 10;
    tn::Mesh out;
    tn::OptStats stats{};
    const double peak_mb = kor_opt_bench::optimize_each_iteration(state, in, params, out, stats);
    tn::set_log_writer(nullptr);
    report(state, in, out, peak_mb);
}

void BM_cgal_exude(benchmark::State& state) {
    const tn::Mesh& in = input(int(state.range(0)));
    if (in.tets.empty()) {
        state.SkipWithError("the atlas is not on this machine");
        return;
    }
    tn::Mesh out;
    const double peak_mb = kor_opt_bench::cgal_each_iteration(
        state,
        [&] {
            auto c3t3 = std::make_unique<C3t3>();
            mesh_to_c3t3(in, *c3t3);
            return c3t3;
        },
        [](C3t3& c3t3) { CGAL::exude_mesh_3(c3t3); }, out);
    report(state, kor_opt_bench::labelled_part(in), out, peak_mb);
}

}  // namespace

void register_flip_benchmarks() {
    for (int which : {0, 1}) {
        const std::string name = kNames[which];
        benchmark::RegisterBenchmark(("flip_passes/" + name).c_str(), BM_flip_passes)
            ->Arg(which)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
        benchmark::RegisterBenchmark(("cgal_exude/" + name).c_str(), BM_cgal_exude)
            ->Arg(which)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
    }
}
