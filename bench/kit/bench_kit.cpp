// Delaunay builds of the kit against CGAL's Delaunay_triangulation_3 (its
// sequential range insertion, with its own spatial sort) on the same points.
//
// Each run happens in a forked child so that its peak memory (the child's
// maximum resident set, points included on both sides) is its own; the
// child reports the build's processor time (user + system time: robust
// on a shared, busy machine) and its wall time through a pipe; the parent
// records the processor time as manual time, with counters "wall_ms",
// "peak_MB" and "tets".
//
// Further cases (implicit points, constraint input): constraint_cases.cpp;
// constrained recovery beside tetgen: plcx_cases.cpp.
// Cases: tetrahedrize/<set>/<size> and cgal_dt3/<set>/<size>; tessellate/
// <set>/<size>: what mode tessellate times ("[tess]"): the build, the
// canonical order and the labelled tets of the mesh; canonicalize/<set>/
// <size>: the canonical order of a fresh build alone (the build untimed).
// With KOR_BENCH_NODES naming a node file (e.g. the relaxed nodes of mode
// points), the same three cases and CGAL run on its nodes ("nodes/file").
// uniform:
// points uniform in a cube; clustered: 80% within 0.1% of five spherical
// shells (as relaxed interface nodes lie), 20% uniform; lattice: a cubic
// grid (every cell cospherical: the exact arithmetic and the perturbation
// decide most conflicts).
//
//   build-bench/bench/kit/bench_kit --benchmark_out=kit.json --benchmark_out_format=json
#include <benchmark/benchmark.h>

#include <CGAL/Delaunay_triangulation_3.h>
#include <CGAL/Exact_predicates_inexact_constructions_kernel.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <random>
#include <vector>

#include "bench/support/bench_child.h"
#include "bench/support/bench_main.h"
#include "driver/kor_mode_tessellate.h"
#include "kit/tet_mesh.h"
#include "meshio/kor_meshio.h"
#include "tetra/kor_canonical.h"

// Implicit points and the constraint input beside CGAL (constraint_cases.cpp);
// cheese: the path of cheese.off, or "" to leave the soup cases out.
void register_constraint_cases(const std::string& cheese);
// Constrained recovery beside tetgen -pQ and -pYQ (plcx_cases.cpp).
void register_plcx_cases(const std::string& data);

namespace {

using K = CGAL::Exact_predicates_inexact_constructions_kernel;
using Dt3 = CGAL::Delaunay_triangulation_3<K>;

enum class Set { Uniform, Clustered, Lattice, NodeFile };
enum class Run { Kit, Cgal, Tessellate, Canonical };

// The node file of the NodeFile cases (KOR_BENCH_NODES), or "".
std::string node_file() {
    const char* f = std::getenv("KOR_BENCH_NODES");
    return f != nullptr ? f : "";
}

std::vector<double> make_points(size_t n, Set set) {
    if (set == Set::NodeFile) return tn::read_mesh(node_file()).nodes;
    if (set == Set::Lattice) {
        const size_t side = size_t(std::llround(std::cbrt(double(n))));
        std::vector<double> xyz;
        xyz.reserve(3 * side * side * side);
        for (size_t k = 0; k < side; ++k)
            for (size_t j = 0; j < side; ++j)
                for (size_t i = 0; i < side; ++i) xyz.insert(xyz.end(), {0.5 * i, 0.5 * j, 0.5 * k});
        return xyz;
    }
    const bool clustered = set == Set::Clustered;
    std::mt19937_64 rng(42);
    std::uniform_real_distribution<double> u(0.0, 100.0), unit(-1.0, 1.0);
    std::normal_distribution<double> g(0.0, 1.0);
    std::vector<double> xyz(3 * n);
    for (size_t i = 0; i < n; ++i) {
        double* p = &xyz[3 * i];
        if (!clustered || i % 5 == 0) {
            p[0] = u(rng);
            p[1] = u(rng);
            p[2] = u(rng);
            continue;
        }
        const double r = 10.0 + 8.0 * double(i % 5);
        double d[3] = {g(rng), g(rng), g(rng)};
        const double len = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]) + 1e-300;
        const double rr = r * (1.0 + 0.001 * unit(rng));
        for (int k = 0; k < 3; ++k) p[k] = 50.0 + rr * d[k] / len;
    }
    return xyz;
}

void run_case(benchmark::State& state, Run run, Set set) {
    kor_bench::measure(state, "tets", 1, [&](kor_bench::Stopwatch& watch, kor_bench::ChildResult& out) {
        const std::vector<double> xyz = make_points(size_t(state.range(0)), set);
        const size_t n = xyz.size() / 3;
        uint64_t finite = 0;
        if (run == Run::Kit || run == Run::Canonical) {
            tn::TetMesh mesh;
            if (run == Run::Kit) watch.start();
            mesh.init_vertices(xyz.data(), uint32_t(n));
            mesh.tetrahedrize();
            if (run == Run::Canonical) {
                watch.start();
                tn::canonicalize_tets(mesh);
            }
            watch.stop(out);
            for (uint64_t t = 0; t < mesh.numTets(); ++t) finite += !mesh.isGhost(t);
        } else if (run == Run::Tessellate) {
            tn::Mesh mesh;
            if (set == Set::NodeFile)
                mesh = tn::read_mesh(node_file());  // with the nodes' labels
            else
                mesh.nodes = xyz;
            watch.start();
            tn::tessellate_points(mesh, -2);
            watch.stop(out);
            finite = mesh.tets.size() / 4;
        } else {
            std::vector<K::Point_3> pts(n);
            for (size_t i = 0; i < n; ++i) pts[i] = K::Point_3(xyz[3 * i], xyz[3 * i + 1], xyz[3 * i + 2]);
            watch.start();
            Dt3 dt(pts.begin(), pts.end());
            watch.stop(out);
            finite = dt.number_of_finite_cells();
        }
        out.count = double(finite);
    });
}

void register_all() {
    const std::string cheese = std::string(KOR_SHARED_DATA) + "/surfaces/cheese.off";
    register_constraint_cases(std::filesystem::exists(cheese) ? cheese : "");
    register_plcx_cases(KOR_SHARED_DATA);
    struct Case {
        Set set;
        const char* name;
        int64_t n;
        const char* size;
    };
    const Case cases[] = {{Set::Uniform, "uniform", 1000000, "1M"},     {Set::Uniform, "uniform", 10000000, "10M"},
                          {Set::Clustered, "clustered", 1000000, "1M"}, {Set::Clustered, "clustered", 10000000, "10M"},
                          {Set::Lattice, "lattice", 125000, "125k"},  {Set::NodeFile, "nodes", 0, "file"}};
    const bool nodes = !node_file().empty();
    const char* prefix[] = {"tetrahedrize/", "cgal_dt3/", "tessellate/", "canonicalize/"};
    for (const Case& c : cases) {
        if (c.set == Set::NodeFile && !nodes) continue;
        for (Run run : {Run::Kit, Run::Cgal, Run::Tessellate, Run::Canonical}) {
            const bool big = c.n > 1000000 || c.set == Set::Lattice;
            if (big && (run == Run::Tessellate || run == Run::Canonical)) continue;
            const std::string name = std::string(prefix[int(run)]) + c.name + "/" + c.size;
            const Set set = c.set;
            benchmark::RegisterBenchmark(name.c_str(), [run, set](benchmark::State& s) { run_case(s, run, set); })
                ->Arg(c.n)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
        }
    }
}

}  // namespace

int main(int argc, char** argv) { return kor_bench::run_registered(argc, argv, register_all); }
