// Exact-surface benchmarks, ours beside OCCT in one run; every case runs in
// a forked child (processor time, wall time, the child's peak memory):
//   build/<n>             set-up and build_primitive of every primitive of a
//                         scene of n mixed primitives (sphere, box, cylinder,
//                         cone, torus in turn) with the default tolerances:
//                         patches and nodes made;
//   locate/<impl>/<kind>  10^6 points of one patch of each surface kind
//                         (sphere half, box face, cylinder side, cone side,
//                         torus quarter, half disc): Csg::locate against a
//                         reused GeomAPI_ProjectPointOnSurf initialised on the
//                         same surface and parameter rectangle; ns per point,
//                         points answered and the largest distance between
//                         the point and the surface point of the parameters
//                         found, relative to the scene's diagonal;
//   curves/<n>/<impl>     the crossing curves of a scene of n overlapping
//                         spheres, boxes and cylinders (crossing_scenes.py):
//                         ours per stage (patches and units, march, import,
//                         thinning, the edge network) with the chain and
//                         chain-node counts, beside gmsh's OCC fragment of
//                         the same primitives (bench/shapes/gmsh_fragment.py);
//   surface/<n>/ours      the whole exact surface of the same scene per stage
//                         (curves, network, triple points, tessellation, the
//                         finish), triangles and whether it was refused (the
//                         end-to-end comparison with gmsh is surface_run.sh).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/support/bench_child.h"
#include "csg/detail/csg.h"
#include "shapes/kor_shapes.h"

#ifdef KOR_HAVE_OCCT
#include <GeomAPI_ProjectPointOnSurf.hxx>
#include <Geom_ConicalSurface.hxx>
#include <Geom_CylindricalSurface.hxx>
#include <Geom_Plane.hxx>
#include <Geom_SphericalSurface.hxx>
#include <Geom_ToroidalSurface.hxx>
#include <gp_Ax3.hxx>
#endif

namespace {

using tn::csg::Csg;
using tn::csg::Patch;
using tn::sg::Vec3;

constexpr int kPoints = 1000000;

std::vector<float> code_of(int kind, std::mt19937& rng) {
    std::uniform_real_distribution<float> at(10, 90), size(2, 8);
    const float x = at(rng), y = at(rng), z = at(rng), r = size(rng), h = size(rng);
    switch (kind % 5) {
    case 0: return {1, 1, x, y, z, r};
    case 1: return {1, 2, x, y, z, x + r, y + h, z + r + h};
    case 2: return {1, 3, x, y, z, x + h, y - r, z + h, r / 2};
    case 3: return {1, 8, x, y, z, x - h, y + h, z + r, r, r / 3};
    default: {
        const float n = 1 / std::sqrt(3.0f);
        return {1, 6, x, y, z, n, n, n, r, r / 4};
    }
    }
}

tn::ShapeScene scene_of(int n) {
    tn::ShapeScene s;
    std::mt19937 rng{unsigned(n)};
    for (int k = 0; k < n; ++k) s.prim_code.push_back(code_of(k, rng));
    s.hi = {100, 100, 100};
    return s;
}

struct BuildResult {
    double cpu_s = 0, wall_s = 0;  // per build
    double patches = 0, nodes = 0;
};

void build_case(benchmark::State& state, int n) {
    const tn::ShapeScene scene = scene_of(n);
    constexpr int kRepeats = 100;
    BuildResult r;
    kor_bench::ChildExit exit;
    for (auto _ : state) {
        const bool ok = kor_bench::fork_child(
            [&] {
                BuildResult out;
                kor_bench::ChildResult t;
                kor_bench::Stopwatch w;
                w.start();
                for (int rep = 0; rep < kRepeats; ++rep) {
                    Csg c(scene, {});
                    c.set_up();
                    c.build_patches();
                    out.patches = double(c.patches.size());
                    out.nodes = double(c.nodes.size() / 3);
                    benchmark::DoNotOptimize(c.nodes.data());
                }
                w.stop(t);
                out.cpu_s = t.cpu_s / kRepeats, out.wall_s = t.wall_s / kRepeats;
                return out;
            },
            r, exit);
        if (!ok) {
            state.SkipWithError("the child failed");
            return;
        }
        state.SetIterationTime(r.cpu_s);
    }
    state.counters["patches"] = r.patches;
    state.counters["nodes"] = r.nodes;
    state.counters["peak_MB"] = exit.peak_mb;
    state.counters["wall_us"] = 1e6 * r.wall_s;
}

// The scene of one primitive and the patch of the kind measured.
struct KindCase {
    const char* name;
    std::vector<float> code;
    int patch;
};

const KindCase kKinds[] = {
    {"sphere", {1, 1, 50, 40, 60, 30}, 0},
    {"plane", {1, 2, 10, 20, 30, 40, 65, 80}, 2},
    {"cylinder", {1, 3, 20, 30, 10, 70, 60, 80, 15}, 0},
    {"cone", {1, 8, 20, 70, 10, 60, 30, 50, 20, 5}, 0},
    {"torus", {1, 6, 50, 50, 50, 1 / 3.0f, 2 / 3.0f, 2 / 3.0f, 30, 10}, 1},
    {"disc", {1, 3, 20, 30, 10, 70, 60, 80, 15}, 2},
};

struct LocateResult {
    double cpu_s = 0, wall_s = 0;
    double located = 0;
    double worst = 0;  // largest |S(u, v) - p| / scale
    double peak_mb = 0;
};

// The scene, its builder and the points of the measured patch.
struct KindSetup {
    tn::ShapeScene scene;
    std::unique_ptr<Csg> csg;
    std::vector<Vec3> points;

    explicit KindSetup(const KindCase& k) {
        scene.prim_code = {k.code};
        scene.hi = {100, 100, 100};
        csg = std::make_unique<Csg>(scene, tn::CsgSurfOptions{});
        csg->set_up();
        csg->build_patches();
        const Patch& p = patch(k);
        std::mt19937 rng(7);
        std::uniform_real_distribution<double> t(0, 1);
        points.reserve(kPoints);
        for (int i = 0; i < kPoints; ++i)
            points.push_back(p.surf.eval(p.ulo + t(rng) * (p.uhi - p.ulo), p.vlo + t(rng) * (p.vhi - p.vlo)));
    }
    const Patch& patch(const KindCase& k) const { return csg->patches[size_t(k.patch)]; }
};

template <class Fn>
void locate_case(benchmark::State& state, Fn run) {
    LocateResult r;
    for (auto _ : state) {
        kor_bench::ChildExit exit;
        if (!kor_bench::fork_child(run, r, exit)) {
            state.SkipWithError("the child failed");
            return;
        }
        r.peak_mb = exit.peak_mb;
        state.SetIterationTime(r.cpu_s);
    }
    state.counters["ns_per_point"] = 1e9 * r.cpu_s / kPoints;
    state.counters["located"] = r.located;
    state.counters["worst_rel"] = r.worst;
    state.counters["peak_MB"] = r.peak_mb;
}

void locate_ours(benchmark::State& state, const KindCase* k) {
    locate_case(state, [k] {
        const KindSetup s(*k);
        const Patch& p = s.patch(*k);
        LocateResult out;
        kor_bench::ChildResult t;
        kor_bench::Stopwatch w;
        std::vector<double> uv(2 * s.points.size());
        w.start();
        for (size_t i = 0; i < s.points.size(); ++i) out.located += s.csg->locate(p, s.points[i], uv[2 * i], uv[2 * i + 1]);
        w.stop(t);
        for (size_t i = 0; i < s.points.size(); ++i)
            out.worst = std::max(out.worst, tn::sg::norm(p.surf.eval(uv[2 * i], uv[2 * i + 1]) - s.points[i]));
        out.worst /= s.csg->scale;
        out.cpu_s = t.cpu_s, out.wall_s = t.wall_s;
        return out;
    });
}

#ifdef KOR_HAVE_OCCT
// The frame's placement; a box face's normal is x cross y (its frame keeps the default z).
gp_Ax3 axes(const tn::sg::Frame& f, bool plane = false) {
    const Vec3 z = plane ? tn::sg::cross(f.x, f.y) : f.z;
    return gp_Ax3(gp_Pnt(f.origin[0], f.origin[1], f.origin[2]), gp_Dir(z[0], z[1], z[2]),
                  gp_Dir(f.x[0], f.x[1], f.x[2]));
}

void locate_occt(benchmark::State& state, const KindCase* k) {
    locate_case(state, [k] {
        const KindSetup s(*k);
        const Patch& p = s.patch(*k);
        const tn::sg::Surf& g = p.surf;
        Handle(Geom_Surface) surface;
        double u0 = p.ulo, u1 = p.uhi, v0 = p.vlo, v1 = p.vhi;
        switch (g.type) {
        case tn::sg::Surf::Sphere: surface = new Geom_SphericalSurface(axes(g.frame), g.r); break;
        case tn::sg::Surf::Cylinder: surface = new Geom_CylindricalSurface(axes(g.frame), g.r); break;
        case tn::sg::Surf::Cone:
            // OCCT's v runs along the generator: v = axial / cos(semi angle)
            surface = new Geom_ConicalSurface(axes(g.frame), g.semi_angle, g.r);
            v0 /= std::cos(g.semi_angle), v1 /= std::cos(g.semi_angle);
            break;
        case tn::sg::Surf::Torus: surface = new Geom_ToroidalSurface(axes(g.frame), g.R, g.r); break;
        case tn::sg::Surf::PolarPlane:  // the disc's square
            surface = new Geom_Plane(axes(g.frame));
            u0 = -p.vhi, u1 = p.vhi, v0 = -p.vhi, v1 = p.vhi;
            break;
        default: surface = new Geom_Plane(axes(g.frame, true)); break;
        }
        GeomAPI_ProjectPointOnSurf projector;
        projector.Init(surface, u0, u1, v0, v1);
        LocateResult out;
        kor_bench::ChildResult t;
        kor_bench::Stopwatch w;
        std::vector<double> uv(2 * s.points.size(), 0);
        std::vector<char> found(s.points.size(), 0);
        w.start();
        for (size_t i = 0; i < s.points.size(); ++i) {
            const Vec3& x = s.points[i];
            projector.Perform(gp_Pnt(x[0], x[1], x[2]));
            if (projector.NbPoints() > 0) {
                projector.LowerDistanceParameters(uv[2 * i], uv[2 * i + 1]);
                found[i] = 1;
            }
        }
        w.stop(t);
        for (size_t i = 0; i < s.points.size(); ++i) {
            if (!found[i]) continue;
            out.located += 1;
            const gp_Pnt q = surface->Value(uv[2 * i], uv[2 * i + 1]);
            const Vec3& x = s.points[i];
            out.worst = std::max(out.worst, std::sqrt(std::pow(q.X() - x[0], 2) + std::pow(q.Y() - x[1], 2) +
                                                      std::pow(q.Z() - x[2], 2)));
        }
        out.worst /= s.csg->scale;
        out.cpu_s = t.cpu_s, out.wall_s = t.wall_s;
        return out;
    });
}
#endif

// ---- crossing curves beside gmsh's OCC fragment ---------------------------

// The scene files of bench/csg/crossing_scenes.py, written once per run.
std::string scene_path(int n) {
    static const bool written = [] {
        const std::string cmd = "/usr/bin/python3 " KOR_CROSSING_SCENES " /tmp/kor_bench_csg";
        return std::system(cmd.c_str()) == 0;
    }();
    return written ? "/tmp/kor_bench_csg/crossing_" + std::to_string(n) + ".json" : "";
}

struct CurvesResult {
    double build_s = 0, march_s = 0, import_s = 0, thin_s = 0, network_s = 0, cpu_s = 0;
    double chains = 0, nodes = 0;
};

double seconds_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// Set-up, patches and units; march and import over every pair; thinning;
// the four network passes. Wall time per stage (the stages run one after
// the other on one thread), processor time of all.
void curves_ours(benchmark::State& state, int n) {
    const std::string path = scene_path(n);
    CurvesResult r;
    kor_bench::ChildExit exit;
    for (auto _ : state) {
        const bool ok = kor_bench::fork_child(
            [&] {
                const tn::ShapeScene scene = tn::load_shapes(path, false, "overwrite");
                CurvesResult out;
                kor_bench::ChildResult t;
                kor_bench::Stopwatch w;
                w.start();
                auto t0 = std::chrono::steady_clock::now();
                Csg c(scene, {});
                c.set_up();
                c.build_patches();
                c.build_units();
                out.build_s = seconds_since(t0);
                c.trace_curves();
                out.march_s = c.march_seconds, out.import_s = c.import_seconds;
                t0 = std::chrono::steady_clock::now();
                c.simplify_chains();
                out.thin_s = seconds_since(t0);
                t0 = std::chrono::steady_clock::now();
                c.merge_edges();
                c.junctions();
                c.side_splits();
                c.dedup();
                out.network_s = seconds_since(t0);
                w.stop(t);
                out.cpu_s = t.cpu_s;
                out.chains = double(c.chains.size());
                for (const auto& ch : c.chains) out.nodes += double(ch.nodes.size());
                return out;
            },
            r, exit);
        if (!ok) {
            state.SkipWithError("the child failed");
            return;
        }
        state.SetIterationTime(r.build_s + r.march_s + r.import_s + r.thin_s + r.network_s);
    }
    state.counters["build_ms"] = 1e3 * r.build_s;
    state.counters["march_ms"] = 1e3 * r.march_s;
    state.counters["import_ms"] = 1e3 * r.import_s;
    state.counters["thin_ms"] = 1e3 * r.thin_s;
    state.counters["network_ms"] = 1e3 * r.network_s;
    state.counters["cpu_ms"] = 1e3 * r.cpu_s;
    state.counters["chains"] = r.chains;
    state.counters["chain_nodes"] = r.nodes;
    state.counters["peak_MB"] = exit.peak_mb;
}

struct SurfaceResult {
    double curves_s = 0, network_s = 0, triples_s = 0, tess_s = 0, finish_s = 0, cpu_s = 0;
    double triangles = 0, refused = 0;
};

// The whole exact surface, stage by stage as tn::csg_surface runs them:
// curves (set-up to thinning), the edge network, triple points and their
// snapping with the rim halving, the unit tessellation, and the finish
// (box-face snapping, weld, the closed check; not the compaction). A
// refused scene reports the stages it got through and refused = 1.
void surface_ours(benchmark::State& state, int n) {
    const std::string path = scene_path(n);
    SurfaceResult r;
    kor_bench::ChildExit exit;
    for (auto _ : state) {
        const bool ok = kor_bench::fork_child(
            [&] {
                const tn::ShapeScene scene = tn::load_shapes(path, false, "overwrite");
                SurfaceResult out;
                kor_bench::ChildResult t;
                kor_bench::Stopwatch w;
                w.start();
                Csg c(scene, {});
                auto t0 = std::chrono::steady_clock::now();
                auto lap = [&](double& into) {
                    into = seconds_since(t0);
                    t0 = std::chrono::steady_clock::now();
                };
                try {
                    c.set_up();
                    c.build_patches();
                    c.build_units();
                    c.trace_curves();
                    c.simplify_chains();
                    lap(out.curves_s);
                    c.merge_edges();
                    c.junctions();
                    c.side_splits();
                    c.dedup();
                    lap(out.network_s);
                    c.triples();
                    c.snap_triples();
                    c.clear_rims();
                    lap(out.triples_s);
                    std::vector<int32_t> tris, labels;
                    for (const Csg::Unit& unit : c.units) c.tessellate(unit, tris, labels);
                    lap(out.tess_s);
                    c.snap_box_faces();
                    c.weld(tris, labels);
                    c.check_closed(tris, labels);
                    lap(out.finish_s);
                    out.triangles = double(tris.size() / 3);
                } catch (const std::exception&) {
                    out.refused = 1;
                }
                w.stop(t);
                out.cpu_s = t.cpu_s;
                return out;
            },
            r, exit);
        if (!ok) {
            state.SkipWithError("the child failed");
            return;
        }
        state.SetIterationTime(r.curves_s + r.network_s + r.triples_s + r.tess_s + r.finish_s);
    }
    state.counters["curves_ms"] = 1e3 * r.curves_s;
    state.counters["network_ms"] = 1e3 * r.network_s;
    state.counters["triples_ms"] = 1e3 * r.triples_s;
    state.counters["tess_ms"] = 1e3 * r.tess_s;
    state.counters["finish_ms"] = 1e3 * r.finish_s;
    state.counters["cpu_ms"] = 1e3 * r.cpu_s;
    state.counters["triangles"] = r.triangles;
    state.counters["refused"] = r.refused;
    state.counters["peak_MB"] = exit.peak_mb;
}

// bench/shapes/gmsh_fragment.py on the same scene: it prints its own
// seconds (imports excluded), peak MiB and the curves of the result.
void curves_gmsh(benchmark::State& state, int n) {
    const std::string cmd = "/usr/bin/python3 " KOR_GMSH_FRAGMENT " " + scene_path(n);
    double seconds = -1, peak = 0, curves = 0;
    for (auto _ : state) {
        if (FILE* p = popen(cmd.c_str(), "r")) {
            if (std::fscanf(p, "%lf %lf %lf", &seconds, &peak, &curves) != 3) seconds = -1;
            pclose(p);
        }
        if (seconds < 0) {
            state.SkipWithError("gmsh failed (python3-gmsh missing?)");
            return;
        }
        state.SetIterationTime(seconds);
    }
    state.counters["curves"] = curves;
    state.counters["peak_MB"] = peak * 1.048576;
}

const int registered = [] {
    for (int n : {2, 8, 32, 128}) {
        benchmark::RegisterBenchmark(("curves/" + std::to_string(n) + "/ours").c_str(), curves_ours, n)
            ->UseManualTime()
            ->Iterations(1)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("curves/" + std::to_string(n) + "/gmsh").c_str(), curves_gmsh, n)
            ->UseManualTime()
            ->Iterations(1)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("surface/" + std::to_string(n) + "/ours").c_str(), surface_ours, n)
            ->UseManualTime()
            ->Iterations(1)
            ->Unit(benchmark::kMillisecond);
    }
    for (int n : {1, 8, 64})
        benchmark::RegisterBenchmark(("build/" + std::to_string(n)).c_str(), build_case, n)
            ->UseManualTime()
            ->Iterations(1)
            ->Unit(benchmark::kMicrosecond);
    for (const KindCase& k : kKinds) {
        benchmark::RegisterBenchmark((std::string("locate/ours/") + k.name).c_str(), locate_ours, &k)
            ->UseManualTime()
            ->Iterations(1)
            ->Unit(benchmark::kMillisecond);
#ifdef KOR_HAVE_OCCT
        benchmark::RegisterBenchmark((std::string("locate/occt/") + k.name).c_str(), locate_occt, &k)
            ->UseManualTime()
            ->Iterations(1)
            ->Unit(benchmark::kMillisecond);
#endif
    }
    return 0;
}();

}  // namespace

BENCHMARK_MAIN();
