// The inflation's hot stages on label-set surfaces of korvane's meshes of
// two atlases (white and grey matter of mni152 at 1 mm, white matter at
// 2 mm, the whole AAL parcellation):
//   smooth/<atlas>/<set>/korvane  one cotangent smooth_step (tau 5 times the
//                                 median edge length squared)
//   smooth/<atlas>/<set>/cgal     CGAL PMP smooth_shape, one iteration, the
//                                 same time step, on the same surface
//   regions/<atlas>/<set>/korvane tet_adjacency + region_tets + tet_boundary
//   regions/<atlas>/<set>/numpy   sorted-face np.unique (regions_numpy.py)
//   inflate/<atlas>/<set>/korvane the whole surface-only inflation after the
//                                 extraction: graph and measures, presmoothing,
//                                 6 steps, finishing passes, depth, curvature
//   inflate_cgal/<atlas>/<set>    CGAL smooth_shape, 6 single iterations
//                                 (time 50 times the median edge length
//                                 squared), each followed by a rescale about
//                                 the centroid to the starting area; ended
//                                 after 300 s of processor time
//   inflate_cgal_cg/<atlas>/<set> the same with a Jacobi-preconditioned CG
//                                 solver to a residual of 1e-6
//   whole/<atlas>/<set>/korvane   the whole surface-only inflation of the
//                                 tet mesh (face neighbours and extraction
//                                 included), default settings
//   moving/<atlas>/<set>/korvane  the same with the tet mesh moving along
//                                 (--inflate-move-mesh)
//   interior/<atlas>/<set>/korvane[_1thread]
//                                 the interior solve of a moving run's first
//                                 mesh update (every core, or one)
//   interior_scipy/<atlas>/<set>  scipy's cg with a Jacobi preconditioner on
//                                 the same system, one solve per coordinate
//                                 (interior_scipy.py)
// Processor time of the marked part (wall time for the cases on every
// core), the peak resident size above the size
// before it (MiB), each case in its own child process.
#include <CGAL/Exact_predicates_inexact_constructions_kernel.h>
#include <CGAL/Polygon_mesh_processing/orient_polygon_soup.h>
#include <CGAL/Polygon_mesh_processing/polygon_soup_to_polygon_mesh.h>
#include <CGAL/Polygon_mesh_processing/smooth_shape.h>
#include <CGAL/Surface_mesh.h>
#include <Eigen/IterativeLinearSolvers>
#include <sys/resource.h>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "bench/support/bench_child.h"
#include "bench/support/bench_main.h"
#include "bench/support/process_peak.h"
#include "inflate/kor_inflate_region.h"
#include "inflate/kor_inflate_stages.h"
#include "inflate/kor_inflate_steps.h"
#include "pool/parallel_for.h"
#include "meshio/kor_meshio.h"

namespace {

using Kernel = CGAL::Exact_predicates_inexact_constructions_kernel;
using CgalMesh = CGAL::Surface_mesh<Kernel::Point_3>;

// korvane's mesh of a shared atlas, made once into the working folder.
const tn::Mesh& atlas_mesh(const std::string& atlas) {
    static std::map<std::string, tn::Mesh> made;
    auto it = made.find(atlas);
    if (it != made.end()) return it->second;
    tn::Mesh& m = made[atlas];
    const std::string src = KOR_SHARED_DATA "/labels/" + atlas + ".nii.gz";
    const std::string cache = atlas + "-korvane.jmsh";
    if (!std::filesystem::exists(cache)) {
        if (!std::filesystem::exists(src)) return m;
        const std::string cmd = std::string(KORVANE_EXE) + " -i " + src + " -o " + cache + " >/dev/null 2>&1";
        if (std::system(cmd.c_str()) != 0) return m;
    }
    m = tn::read_mesh(cache);
    return m;
}

struct SetCase {
    std::string atlas, name;
    tn::InflateSet set;
};

// The marked part's processor and wall time and its peak above the
// resident size before it.
struct Marked {
    kor_bench::Stopwatch watch;
    long before_kb = 0;
    void start() {
        before_kb = kor_bench::status_kb("VmRSS:");
        kor_bench::reset_peak();
        watch.start();
    }
    void stop(kor_bench::ChildResult& r) const {
        watch.stop(r);
        r.peak_mb = double(kor_bench::status_kb("VmHWM:") - before_kb) / 1024.0;
    }
};

template <class Fn>
void child_case(benchmark::State& state, const char* count_name, Fn fn) {
    kor_bench::ChildResult r;
    for (auto _ : state) {
        kor_bench::ChildExit exit;
        if (!kor_bench::fork_child(
                [&] {
                    kor_bench::ChildResult out;
                    Marked m;
                    fn(m, out);
                    return out;
                },
                r, exit) ||
            !exit.ok) {
            state.SkipWithError("the case failed in its child");
            return;
        }
        state.SetIterationTime(r.cpu_s);
    }
    state.counters["wall_ms"] = 1e3 * r.wall_s;
    state.counters["peak_MB"] = r.peak_mb;
    state.counters[count_name] = r.count;
}

// The surface of a set as the driver makes it, with graph and rest lengths.
tn::infl::Run set_surface(const tn::Mesh& mesh, const tn::InflateSet& set) {
    tn::InflateParams p;
    p.sets = {set};
    tn::InflateStats stats;
    const auto nbr = tn::infl::tet_adjacency(mesh);
    tn::infl::Run run;
    tn::infl::extract_surfaces(mesh, p, &nbr, run, stats);
    run.graph = tn::infl::build_csr(run.nodes(), run.faces, 3);
    run.X.resize(3 * run.nodes());
    for (size_t i = 0; i < run.nodes(); ++i)
        for (int c = 0; c < 3; ++c) run.X[3 * i + size_t(c)] = mesh.nodes[3 * size_t(run.node_map[i]) + size_t(c)];
    run.X0 = run.X;
    for (size_t i = 0; i < run.nodes(); ++i)
        for (int64_t e = run.graph.row[i]; e < run.graph.row[i + 1]; ++e) {
            const size_t j = size_t(run.graph.col[size_t(e)]);
            double d2 = 0;
            for (int c = 0; c < 3; ++c) d2 += std::pow(run.X[3 * j + size_t(c)] - run.X[3 * i + size_t(c)], 2);
            run.rest.push_back(std::sqrt(d2));
        }
    return run;
}

double tau_prime(const tn::infl::Run& run, double tau) {
    std::vector<double> r = run.rest;
    std::nth_element(r.begin(), r.begin() + std::ptrdiff_t(r.size() / 2), r.end());
    return tau * r[r.size() / 2] * r[r.size() / 2];
}

constexpr double kTau = 5.0;  // the finishing steps' cotangent step size

void smooth_ours(benchmark::State& state, const SetCase& c) {
    const tn::Mesh& mesh = atlas_mesh(c.atlas);
    child_case(state, "cg_iters", [&](Marked& m, kor_bench::ChildResult& r) {
        tn::infl::Run run = set_surface(mesh, c.set);
        m.start();
        r.count = tn::infl::smooth_step(run, kTau, true);
        m.stop(r);
        std::fprintf(stderr, "  %s/%s: %zu nodes, %zu faces\n", c.atlas.c_str(), c.name.c_str(), run.nodes(),
                     run.faces.size() / 3);
    });
}

// The run's surface as a CGAL mesh (after orient_polygon_soup).
CgalMesh cgal_surface(const tn::infl::Run& run) {
    std::vector<Kernel::Point_3> points;
    for (size_t i = 0; i < run.nodes(); ++i) points.emplace_back(run.X[3 * i], run.X[3 * i + 1], run.X[3 * i + 2]);
    std::vector<std::vector<size_t>> polygons;
    for (size_t f = 0; f < run.faces.size() / 3; ++f)
        polygons.push_back({size_t(run.faces[3 * f]), size_t(run.faces[3 * f + 1]), size_t(run.faces[3 * f + 2])});
    namespace PMP = CGAL::Polygon_mesh_processing;
    PMP::orient_polygon_soup(points, polygons);
    CgalMesh sm;
    PMP::polygon_soup_to_polygon_mesh(points, polygons, sm);
    return sm;
}

void smooth_cgal(benchmark::State& state, const SetCase& c) {
    const tn::Mesh& mesh = atlas_mesh(c.atlas);
    child_case(state, "faces", [&](Marked& m, kor_bench::ChildResult& r) {
        const tn::infl::Run run = set_surface(mesh, c.set);
        CgalMesh sm = cgal_surface(run);
        namespace PMP = CGAL::Polygon_mesh_processing;
        const double time = tau_prime(run, kTau);
        m.start();
        PMP::smooth_shape(sm, time, CGAL::parameters::number_of_iterations(1));
        m.stop(r);
        r.count = double(sm.number_of_faces());
    });
}

void inflate_ours(benchmark::State& state, const SetCase& c) {
    const tn::Mesh& mesh = atlas_mesh(c.atlas);
    child_case(state, "ms_per_step", [&](Marked& m, kor_bench::ChildResult& r) {
        tn::Mesh work = mesh;
        tn::InflateParams p;
        p.sets = {c.set};
        tn::InflateStats stats;
        const auto nbr = tn::infl::tet_adjacency(work);
        tn::infl::Run run;
        tn::infl::extract_surfaces(work, p, &nbr, run, stats);
        m.start();
        tn::infl::measure_surfaces(work, false, &nbr, p.presmooth, run, stats);
        tn::infl::step_loop(run, p, nullptr, stats);
        tn::infl::finish(run, p, stats.keep_area);
        tn::infl::output_surfaces(run, p, work, stats);
        m.stop(r);
        r.count = 1e3 * r.cpu_s / stats.steps;
        std::fprintf(stderr, "  %s/%s: %zu nodes; steps: smooth %.0f, relax %.0f, unfold %.0f, rescale %.0f ms\n",
                     c.atlas.c_str(), c.name.c_str(), run.nodes(), run.ms_smooth, run.ms_relax, run.ms_unfold,
                     run.ms_rescale);
    });
}

// A Python reference that prints "seconds peak_MiB count": its own
// processor time, its whole process's peak, and what it counted.
void python_case(benchmark::State& state, const std::string& cmd, const char* failed, const char* count_name) {
    kor_bench::ChildResult r;
    for (auto _ : state) {
        if (FILE* p = popen(cmd.c_str(), "r")) {
            if (std::fscanf(p, "%lf %lf %lf", &r.cpu_s, &r.peak_mb, &r.count) != 3) r.cpu_s = -1;
            pclose(p);
        }
        if (r.cpu_s < 0) {
            state.SkipWithError(failed);
            return;
        }
        state.SetIterationTime(r.cpu_s);
    }
    state.counters["peak_MB"] = r.peak_mb;  // the whole python process
    state.counters[count_name] = r.count;
}

// The whole inflation of one set on a copy of the mesh, as `--mode
// inflate` runs it (surface only, or moving the tet mesh), with the step
// loop's work counts.
void whole_ours(benchmark::State& state, const SetCase& c, bool moving) {
    const tn::Mesh& mesh = atlas_mesh(c.atlas);
    child_case(state, "ms_per_step", [&](Marked& m, kor_bench::ChildResult& r) {
        tn::Mesh work = mesh;
        tn::InflateParams p;
        p.sets = {c.set};
        p.move_mesh = moving;
        tn::InflateStats stats;
        tn::infl::Run run;
        m.start();
        const auto nbr = tn::infl::tet_adjacency(work);
        tn::infl::single_run(work, p, moving, &nbr, run, stats);
        m.stop(r);
        const double step_ms = run.ms_smooth + run.ms_relax + run.ms_unfold + run.ms_rescale + run.ms_mesh;
        r.count = step_ms / std::max(stats.steps, 1);
        std::fprintf(stderr,
                     "  %s/%s%s: %zu nodes, %zu faces, %d steps (%.0f ms per step: smooth %.0f, relax %.0f, "
                     "unfold %.0f, rescale %.0f, mesh %.0f ms), %ld PCG iterations, %d updates (interior %.0f ms), "
                     "%d hold-back rounds, %d shortened%s, smallest ratio %.3g; %.0f ms processor, %.0f ms wall\n",
                     c.atlas.c_str(), c.name.c_str(), moving ? " moving" : "", stats.nodes, stats.faces, stats.steps,
                     r.count, run.ms_smooth, run.ms_relax, run.ms_unfold, run.ms_rescale, run.ms_mesh, run.cg_iters,
                     run.updates, run.ms_interior, run.holdback_rounds, stats.shortened,
                     stats.stopped ? ", stopped" : "", stats.min_ratio, 1e3 * r.cpu_s, 1e3 * r.wall_s);
    });
}

void whole_surface(benchmark::State& state, const SetCase& c) { whole_ours(state, c, false); }
void whole_moving(benchmark::State& state, const SetCase& c) { whole_ours(state, c, true); }

// The interior system of a moving run's first mesh update: one step on the
// surface, its mesh nodes at their copies' mean, the system on those
// positions.
struct FirstUpdate {
    tn::infl::Run run;
    tn::infl::InteriorSystem system;
};

FirstUpdate first_update(const tn::Mesh& mesh, const tn::InflateSet& set) {
    FirstUpdate u;
    tn::InflateParams p;
    p.sets = {set};
    p.iters = 1;
    tn::InflateStats stats;
    stats.keep_area = false;
    const auto nbr = tn::infl::tet_adjacency(mesh);
    tn::infl::extract_surfaces(mesh, p, &nbr, u.run, stats);
    tn::infl::measure_surfaces(mesh, true, &nbr, p.presmooth, u.run, stats);
    tn::infl::setup_tet_mesh(mesh, u.run, stats);
    tn::infl::step_loop(u.run, p, nullptr, stats);
    std::vector<double> pos = mesh.nodes, sum(mesh.nodes.size(), 0.0);
    std::vector<int> copies(mesh.nodes.size() / 3, 0);
    for (size_t i = 0; i < u.run.nodes(); ++i) {
        const size_t v = size_t(u.run.node_map[i]);
        for (int k = 0; k < 3; ++k) sum[3 * v + size_t(k)] += u.run.X[3 * i + size_t(k)];
        ++copies[v];
    }
    for (size_t v = 0; v < copies.size(); ++v)
        if (copies[v] && !u.run.held[v])
            for (int k = 0; k < 3; ++k) pos[3 * v + size_t(k)] = sum[3 * v + size_t(k)] / copies[v];
    u.system = tn::infl::interior_system(u.run, pos);
    return u;
}

void interior_ours(benchmark::State& state, const SetCase& c, int threads) {
    const tn::Mesh& mesh = atlas_mesh(c.atlas);
    child_case(state, "pcg_iters", [&](Marked& m, kor_bench::ChildResult& r) {
        tn::pool::set_default_threads(threads);
        FirstUpdate u = first_update(mesh, c.set);
        m.start();
        r.count = tn::infl::solve_interior(u.system);
        m.stop(r);
        if (threads != 1) r.cpu_s = r.wall_s;  // every core: the time a user waits
        std::fprintf(stderr, "  %s/%s interior: %zu free nodes, %.0f PCG iterations, %.0f ms processor, %.0f ms wall\n",
                     c.atlas.c_str(), c.name.c_str(), u.run.free_nodes.size(), r.count, 1e3 * r.cpu_s,
                     1e3 * r.wall_s);
    });
}

void interior_all(benchmark::State& state, const SetCase& c) { interior_ours(state, c, 0); }
void interior_one(benchmark::State& state, const SetCase& c) { interior_ours(state, c, 1); }

// The same system as raw files for scipy: the free-to-free entries as CSR
// (row offsets, columns, weights), the diagonal, the right-hand side and the
// start, once per atlas and set.
std::string raw_interior(const SetCase& c, const tn::Mesh& mesh) {
    const std::string stem = c.atlas + "-" + c.name + "-interior";
    if (std::filesystem::exists(stem + ".start.f64")) return stem;
    const FirstUpdate u = first_update(mesh, c.set);
    const tn::infl::InteriorSystem& sys = u.system;
    const auto put = [&](const std::string& ext, const void* data, size_t bytes) {
        std::ofstream(stem + ext, std::ios::binary).write(static_cast<const char*>(data), std::streamsize(bytes));
    };
    put(".row.i64", sys.row.data(), 8 * sys.row.size());
    put(".col.i32", sys.col.data(), 4 * sys.col.size());
    put(".w.f64", sys.weight.data(), 8 * sys.weight.size());
    put(".diag.f64", u.system.diag.data(), 8 * u.system.diag.size());
    put(".rhs.f64", u.system.rhs.data(), 8 * u.system.rhs.size());
    put(".start.f64", u.system.start.data(), 8 * u.system.start.size());
    return stem;
}

void interior_scipy(benchmark::State& state, const SetCase& c) {
    const tn::Mesh& mesh = atlas_mesh(c.atlas);
    const std::string stem = raw_interior(c, mesh);
    python_case(state, "/usr/bin/python3 " KOR_INTERIOR_SCIPY " " + stem, "the scipy reference failed", "cg_iters");
}

double cgal_area(const CgalMesh& sm) {
    double a = 0;
    for (auto f : sm.faces()) {
        auto h = sm.halfedge(f);
        const auto& p = sm.point(sm.source(h));
        const auto& q = sm.point(sm.target(h));
        const auto& s = sm.point(sm.target(sm.next(h)));
        a += std::sqrt(CGAL::to_double(CGAL::cross_product(q - p, s - p).squared_length())) / 2;
    }
    return a;
}

// smooth_shape's own solver (BiCGSTAB with an incomplete LU, to machine
// precision) did not finish six iterations on the 1 mm surfaces in half an
// hour: the case gets this much processor time, then its child is ended
// and the iterations it finished are on standard error.
constexpr rlim_t kCgalLimitS = 300;

// Ends this process with SIGXCPU after `seconds` more processor time.
void limit_cpu(rlim_t seconds) {
    struct rusage ru {};
    getrusage(RUSAGE_SELF, &ru);
    const rlim_t used = rlim_t(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + 1;
    const struct rlimit lim{used + seconds, used + seconds + 5};
    setrlimit(RLIMIT_CPU, &lim);
}

// Jacobi-preconditioned conjugate gradients: the same solver family as
// korvane's, stopping at a residual of 1e-6 of the right-hand side (about
// korvane's r . z <= 1e-12 b . D^-1 b).
using CgSolver = CGAL::Eigen_solver_traits<
    Eigen::ConjugateGradient<CGAL::Eigen_sparse_matrix<double>::EigenType, Eigen::Lower | Eigen::Upper,
                             Eigen::DiagonalPreconditioner<double>>>;

// Six single smooth_shape iterations, each followed by a rescale about the
// centroid to the starting area; `cg` picks the solver above instead of
// smooth_shape's own.
void inflate_cgal_with(benchmark::State& state, const SetCase& c, bool cg) {
    const tn::Mesh& mesh = atlas_mesh(c.atlas);
    child_case(state, "faces", [&](Marked& m, kor_bench::ChildResult& r) {
        const tn::infl::Run run = set_surface(mesh, c.set);
        CgalMesh sm = cgal_surface(run);
        namespace PMP = CGAL::Polygon_mesh_processing;
        const double time = tau_prime(run, 50);
        CgSolver solver;
        solver.solver().setTolerance(1e-6);
        limit_cpu(kCgalLimitS);
        m.start();
        const double a0 = cgal_area(sm);
        for (int it = 0; it < 6; ++it) {
            if (cg)
                PMP::smooth_shape(sm, time, CGAL::parameters::number_of_iterations(1).sparse_linear_solver(solver));
            else
                PMP::smooth_shape(sm, time, CGAL::parameters::number_of_iterations(1));
            double g[3] = {0, 0, 0};
            for (auto v : sm.vertices())
                for (int k = 0; k < 3; ++k) g[k] += CGAL::to_double(sm.point(v)[k]) / double(sm.number_of_vertices());
            const double f = std::sqrt(a0 / cgal_area(sm));
            for (auto v : sm.vertices()) {
                const auto& p = sm.point(v);
                sm.point(v) = Kernel::Point_3(g[0] + f * (p.x() - g[0]), g[1] + f * (p.y() - g[1]), g[2] + f * (p.z() - g[2]));
            }
            kor_bench::ChildResult so_far;
            m.stop(so_far);
            std::fprintf(stderr, "  %s/%s smooth_shape%s: iteration %d done, %.0f ms processor, %.0f ms wall\n",
                         c.atlas.c_str(), c.name.c_str(), cg ? " (CG + Jacobi)" : "", it + 1, 1e3 * so_far.cpu_s,
                         1e3 * so_far.wall_s);
        }
        m.stop(r);
        r.count = double(sm.number_of_faces());
    });
}

void inflate_cgal(benchmark::State& state, const SetCase& c) { inflate_cgal_with(state, c, false); }
void inflate_cgal_cg(benchmark::State& state, const SetCase& c) { inflate_cgal_with(state, c, true); }

// The tets and labels as raw files for the numpy reference, once per atlas.
std::string raw_tets(const std::string& atlas, const tn::Mesh& mesh) {
    const std::string stem = atlas + "-korvane";
    if (!std::filesystem::exists(stem + ".labels.i32")) {
        std::ofstream(stem + ".tets.i32", std::ios::binary)
            .write(reinterpret_cast<const char*>(mesh.tets.data()), std::streamsize(4 * mesh.tets.size()));
        std::ofstream(stem + ".labels.i32", std::ios::binary)
            .write(reinterpret_cast<const char*>(mesh.tet_labels.data()), std::streamsize(4 * mesh.tet_labels.size()));
    }
    return stem;
}

void regions_ours(benchmark::State& state, const SetCase& c) {
    const tn::Mesh& mesh = atlas_mesh(c.atlas);
    child_case(state, "boundary_faces", [&](Marked& m, kor_bench::ChildResult& r) {
        m.start();
        const auto nbr = tn::infl::tet_adjacency(mesh);
        size_t excluded = 0, cleaned = 0;
        std::array<double, 3> plane{0, 0, 0};
        const auto region = tn::infl::region_tets(mesh, c.set, nbr, excluded, cleaned, plane);
        const auto faces = tn::infl::tet_boundary(mesh, region, nbr);
        m.stop(r);
        r.count = double(faces.size());
    });
}

void regions_numpy(benchmark::State& state, const SetCase& c) {
    const tn::Mesh& mesh = atlas_mesh(c.atlas);
    const std::string stem = raw_tets(c.atlas, mesh);
    std::string labels;
    for (int32_t l : c.set.labels) labels += (labels.empty() ? "" : ",") + std::to_string(l);
    const std::string cmd = "/usr/bin/python3 " KOR_REGIONS_NUMPY " " + stem + ".tets.i32 " + stem + ".labels.i32 " +
                            std::to_string(mesh.nodes.size() / 3) + " " + labels;
    python_case(state, cmd, "the numpy reference failed", "boundary_faces");
}

tn::InflateSet set_of(std::vector<int32_t> labels) {
    tn::InflateSet s;
    s.labels = std::move(labels);
    return s;
}

void register_cases() {
    std::vector<int32_t> aal_all;
    for (int32_t l = 1; l <= 116; ++l) aal_all.push_back(l);
    const std::vector<SetCase> cases = {
        {"mni152-2mm-fast-pveseg", "white", set_of({3})},
        {"mni152-1mm-fast-pveseg", "white", set_of({3})},
        {"mni152-1mm-fast-pveseg", "grey", set_of({2, 3})},
        {"aal", "grey", set_of(aal_all)},
    };
    using Fn = void (*)(benchmark::State&, const SetCase&);
    const std::vector<std::pair<std::string, Fn>> stages = {
        {"smooth/", smooth_ours},   {"smooth_cgal/", smooth_cgal},   {"regions/", regions_ours},
        {"regions_numpy/", regions_numpy}, {"inflate/", inflate_ours}, {"inflate_cgal/", inflate_cgal},
        {"inflate_cgal_cg/", inflate_cgal_cg}};
    // mni152's white matter and the AAL parcellation at 1 mm: the whole
    // inflation, surface only (beside inflate_cgal) and moving, and the
    // interior solve beside scipy.
    const std::vector<std::pair<std::string, Fn>> whole = {
        {"whole/", whole_surface},          {"moving/", whole_moving},
        {"interior/", interior_all},        {"interior_1thread/", interior_one},
        {"interior_scipy/", interior_scipy}};
    const std::vector<SetCase> white = {
        {"mni152-1mm-fast-pveseg", "white", set_of({3})},
        {"aal", "grey", set_of(aal_all)},
    };
    std::vector<std::tuple<SetCase, std::string, Fn>> all;
    for (const SetCase& c : cases)
        for (const auto& [kind, fn] : stages) all.emplace_back(c, kind, fn);
    for (const SetCase& c : white)
        for (const auto& [kind, fn] : whole) all.emplace_back(c, kind, fn);
    for (const auto& entry : all) {
        const SetCase& c = std::get<0>(entry);
        const Fn fn = std::get<2>(entry);
        if (!std::filesystem::exists(KOR_SHARED_DATA "/labels/" + c.atlas + ".nii.gz")) continue;
        const std::string name = std::get<1>(entry) + c.atlas + "/" + c.name + "/";
        benchmark::RegisterBenchmark(name.c_str(), [c, fn](benchmark::State& s) { fn(s, c); })
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond)
            ->Iterations(1)
            ->Repetitions(3)
            ->ReportAggregatesOnly(false);
    }
}

}  // namespace

int main(int argc, char** argv) { return kor_bench::run_registered(argc, argv, register_cases); }
