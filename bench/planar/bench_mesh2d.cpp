// The planar mesher against two 2-D quality meshers on the same label
// boundaries, each case in forked children.
//
// mesh2d/<slice>: tn::mesh2d with the run driver's settings (counters: the
// stage times ms_sizing, ms_relax, ms_mesh, triangles, min_angle, q_median,
// wall_ms, peak_MB). Its interface edges (as constraint segments) and its
// mean edge length are then written to a file in the system's temporary
// folder for the peers:
// cgal_mesher2/<slice>: Delaunay_mesher_2 on a constrained Delaunay
// triangulation of those segments, shape bound 0.125 and size bound our mean
// edge length (timed: inserting the segments and refining);
// gmsh2/<slice>: gmsh's 2-D mesher (python3-gmsh, default algorithm) on one
// plane surface per label region bounded by the same segments, mesh size our
// mean edge length (timed inside python: synchronising the model and
// meshing; peak_MB is the python process's).
// Every mesh is measured by the same code: triangle count, smallest angle
// and the median of 4 sqrt(3) A / (l1^2 + l2^2 + l3^2).
//
// Slices: aal z 90 (181 x 217), the same slice upsampled to 2048 x 2048
// (nearest neighbour, 1 mm pixels) and inia19-NeuroMaps z 64 (168 x 206,
// 151 labels).
//
//   build-bench/bench/planar/bench_mesh2d --benchmark_out=mesh2d.json --benchmark_out_format=json
#include <benchmark/benchmark.h>

#include <CGAL/Constrained_Delaunay_triangulation_2.h>
#include <CGAL/Delaunay_mesh_face_base_2.h>
#include <CGAL/Delaunay_mesh_size_criteria_2.h>
#include <CGAL/Delaunay_mesher_2.h>
#include <CGAL/Exact_predicates_inexact_constructions_kernel.h>
#include <sys/resource.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/support/bench_child.h"
#include "bench/support/bench_main.h"
#include "planar/detail/tri2d.h"
#include "planar/kor_2d.h"
#include "tests/planar/mesh2d_inputs.h"
#include "volume/kor_volume.h"

namespace {

using K = CGAL::Exact_predicates_inexact_constructions_kernel;
using Vb = CGAL::Triangulation_vertex_base_2<K>;
using Fb = CGAL::Delaunay_mesh_face_base_2<K>;
using Tds = CGAL::Triangulation_data_structure_2<Vb, Fb>;
using Cdt = CGAL::Constrained_Delaunay_triangulation_2<K, Tds, CGAL::Exact_predicates_tag>;
using Criteria = CGAL::Delaunay_mesh_size_criteria_2<Cdt>;

struct SliceCase {
    const char* name;
    const char* rel;  // under shared/data
    int z;
    int upsample_to;  // 0: the slice as it is
};

// What one child hands back.
struct Figures {
    double cpu_s = 0, wall_s = 0;
    double ms_sizing = 0, ms_relax = 0, ms_mesh = 0;
    double triangles = 0, min_angle = 0, q_median = 0;
    double peak_mb = 0;  // a peer process's own peak, when it runs apart
};

// Triangles as corner coordinates (x0 y0 x1 y1 x2 y2 each).
Figures measure_triangles(const std::vector<double>& corners) {
    Figures f;
    std::vector<double> q;
    double min_angle = 180;
    for (size_t t = 0; t + 6 <= corners.size(); t += 6) {
        const double* a = &corners[t];
        const double* b = &corners[t + 2];
        const double* c = &corners[t + 4];
        q.push_back(std::fabs(tn::planar_detail::quality(a, b, c)));
        min_angle = std::min(min_angle, tn::planar_detail::smallest_angle(a, b, c));
    }
    f.triangles = double(q.size());
    if (!q.empty()) {
        std::sort(q.begin(), q.end());
        f.q_median = q[q.size() / 2];
        f.min_angle = min_angle;
    }
    return f;
}

tn::Image2D load_slice(const SliceCase& c) {
    const std::string path = std::string(KOR_SHARED_DATA "/") + c.rel;
    const tn::LabelVolume vol = tn::load_label_volume(path, false);
    if (c.z >= vol.nz) throw std::runtime_error("slice out of range");
    if (c.upsample_to == 0) return planar_inputs::volume_plane(vol, c.z);
    tn::Image2D im;
    const size_t plane = size_t(vol.nx) * size_t(vol.ny), z0 = plane * size_t(c.z);
    im.nx = im.ny = c.upsample_to;
    im.labels.resize(size_t(im.nx) * size_t(im.ny));
    for (int j = 0; j < im.ny; ++j)
        for (int i = 0; i < im.nx; ++i) {
            const size_t si = size_t(i) * size_t(vol.nx) / size_t(im.nx), sj = size_t(j) * size_t(vol.ny) / size_t(im.ny);
            im.labels[size_t(j) * size_t(im.nx) + size_t(i)] = vol.labels[z0 + sj * size_t(vol.nx) + si];
        }
    return im;
}

std::string temp_file(const SliceCase& c, const char* what) {
    return (std::filesystem::temp_directory_path() / (std::string("kor_bench_mesh2d_") + c.name + what)).string();
}

std::string boundary_file(const SliceCase& c) { return temp_file(c, ".bin"); }

// The slice as a raw file (nx, ny, sx, sy, then the labels), written by a
// child of its own so that the mesher's children read only their slice.
struct SliceHeader {
    int32_t nx, ny;
    double sx, sy;
};

bool write_slice_file(const SliceCase& c) {
    char ok = 0;
    kor_bench::ChildExit exit;
    kor_bench::fork_child(
        [&] {
            const tn::Image2D im = load_slice(c);
            const SliceHeader h{im.nx, im.ny, im.sx, im.sy};
            std::ofstream out(temp_file(c, ".slice"), std::ios::binary);
            out.write(reinterpret_cast<const char*>(&h), sizeof h);
            out.write(reinterpret_cast<const char*>(im.labels.data()), std::streamsize(im.labels.size() * sizeof(uint16_t)));
            return char(out.good() ? 1 : 0);
        },
        ok, exit);
    return ok == 1 && exit.ok;
}

tn::Image2D read_slice_file(const SliceCase& c) {
    std::ifstream in(temp_file(c, ".slice"), std::ios::binary);
    SliceHeader h{};
    in.read(reinterpret_cast<char*>(&h), sizeof h);
    tn::Image2D im;
    im.nx = h.nx;
    im.ny = h.ny;
    im.sx = h.sx;
    im.sy = h.sy;
    im.labels.resize(size_t(h.nx) * size_t(h.ny));
    in.read(reinterpret_cast<char*>(im.labels.data()), std::streamsize(im.labels.size() * sizeof(uint16_t)));
    if (!in) throw std::runtime_error("no slice file");
    return im;
}

// The segments file: mean size, node count, nodes (x y), segment count,
// segments (a b L Ln with L on the left), all as doubles.
void write_boundary(const std::string& path, const tn::Mesh2D& mesh) {
    double length = 0;
    for (size_t t = 0; t < mesh.tris.size(); t += 3)
        for (int k = 0; k < 3; ++k) {
            const double* a = &mesh.xy[2 * size_t(mesh.tris[t + size_t(k)])];
            const double* b = &mesh.xy[2 * size_t(mesh.tris[t + size_t(k + 1) % 3])];
            length += std::hypot(b[0] - a[0], b[1] - a[1]);
        }
    std::vector<double> out{length / double(mesh.tris.size()), double(mesh.xy.size() / 2)};
    out.insert(out.end(), mesh.xy.begin(), mesh.xy.end());
    out.push_back(double(mesh.edges.size() / 4));
    out.insert(out.end(), mesh.edges.begin(), mesh.edges.end());
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(out.data()), std::streamsize(out.size() * sizeof(double)));
}

Figures run_ours(const SliceCase& c, bool keep_boundary) {
    tn::Image2D im = read_slice_file(c);
    tn::Mesh2D mesh;
    tn::Mesh2DStats stats;
    kor_bench::ChildResult times;
    kor_bench::Stopwatch watch;
    watch.start();
    tn::mesh2d(im, planar_inputs::driver_defaults(), mesh, stats);
    watch.stop(times);
    std::vector<double> corners;
    for (int32_t v : mesh.tris) corners.insert(corners.end(), {mesh.xy[2 * size_t(v)], mesh.xy[2 * size_t(v) + 1]});
    Figures f = measure_triangles(corners);
    f.cpu_s = times.cpu_s;
    f.wall_s = times.wall_s;
    f.ms_sizing = stats.ms_sizing;
    f.ms_relax = stats.ms_relax;
    f.ms_mesh = stats.ms_mesh;
    if (keep_boundary) write_boundary(boundary_file(c), mesh);
    return f;
}

struct Boundary {
    double size = 0;
    std::vector<double> xy;
    std::vector<int> segments;  // a b pairs
};

Boundary read_boundary(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<double> all;
    double v;
    while (in.read(reinterpret_cast<char*>(&v), sizeof v)) all.push_back(v);
    if (all.size() < 3) throw std::runtime_error("no boundary file: run the mesh2d case first");
    Boundary b;
    b.size = all[0];
    const size_t n = size_t(all[1]);
    b.xy.assign(all.begin() + 2, all.begin() + 2 + std::ptrdiff_t(2 * n));
    const size_t m = size_t(all[2 + 2 * n]);
    for (size_t e = 0; e < m; ++e)
        b.segments.insert(b.segments.end(), {int(all[3 + 2 * n + 4 * e]), int(all[3 + 2 * n + 4 * e + 1])});
    return b;
}

Figures run_cgal(const SliceCase& c) {
    const Boundary b = read_boundary(boundary_file(c));
    std::vector<K::Point_2> pts(b.xy.size() / 2);
    for (size_t i = 0; i < pts.size(); ++i) pts[i] = K::Point_2(b.xy[2 * i], b.xy[2 * i + 1]);
    std::vector<std::pair<std::size_t, std::size_t>> pairs;
    for (size_t s = 0; s + 1 < b.segments.size(); s += 2) pairs.emplace_back(size_t(b.segments[s]), size_t(b.segments[s + 1]));
    kor_bench::ChildResult times;
    kor_bench::Stopwatch watch;
    watch.start();
    Cdt cdt;
    cdt.insert_constraints(pts.begin(), pts.end(), pairs.begin(), pairs.end());
    CGAL::refine_Delaunay_mesh_2(cdt, Criteria(0.125, b.size));
    watch.stop(times);
    std::vector<double> corners;
    for (auto f = cdt.finite_faces_begin(); f != cdt.finite_faces_end(); ++f) {
        if (!f->is_in_domain()) continue;
        for (int k = 0; k < 3; ++k) corners.insert(corners.end(), {f->vertex(k)->point().x(), f->vertex(k)->point().y()});
    }
    Figures f = measure_triangles(corners);
    f.cpu_s = times.cpu_s;
    f.wall_s = times.wall_s;
    return f;
}

// Chains each label's boundary into loops (label on the left), makes one
// plane surface per counter-clockwise loop with the clockwise loops inside
// it as holes, meshes, and writes the processor time, the wall time, the
// peak resident set (MB) and the triangle corners.
const char* kGmsh = R"(
import sys, time, resource
import numpy as np, gmsh
raw = np.fromfile(sys.argv[1], "<f8")
size, n = raw[0], int(raw[1])
xy = raw[2:2 + 2 * n].reshape(n, 2)
m = int(raw[2 + 2 * n])
edges = raw[3 + 2 * n:3 + 2 * n + 4 * m].reshape(m, 4).astype(np.int64)
gmsh.initialize()
gmsh.option.setNumber("General.Terminal", 0)
for i, (x, y) in enumerate(xy):
    gmsh.model.geo.addPoint(x, y, 0, size, i + 1)
line = {}
for k, (a, b, L, Ln) in enumerate(edges):
    gmsh.model.geo.addLine(a + 1, b + 1, k + 1)
    line[(a, b)] = k + 1
directed = {}
for (a, b, L, Ln) in edges:
    directed.setdefault(L, {}).setdefault(a, []).append(b)
    if Ln: directed.setdefault(Ln, {}).setdefault(b, []).append(a)
def signed_area(loop):
    p = xy[loop]
    return 0.5 * np.sum(p[:, 0] * np.roll(p[:, 1], -1) - np.roll(p[:, 0], -1) * p[:, 1])
def inside(pt, loop):
    p = xy[loop]
    x0, y0, x1, y1 = p[:, 0], p[:, 1], np.roll(p[:, 0], -1), np.roll(p[:, 1], -1)
    cross = (y0 > pt[1]) != (y1 > pt[1])
    xs = x0 + (pt[1] - y0) * (x1 - x0) / np.where(y1 == y0, 1, y1 - y0)
    return np.count_nonzero(cross & (xs > pt[0])) % 2 == 1
surfaces = 0
for L, out in directed.items():
    loops = []
    while any(out.values()):
        start = next(a for a, bs in out.items() if bs)
        loop, a = [start], out[start].pop()
        while a != start:
            loop.append(a)
            a = out[a].pop()
        loops.append(loop)
    outer = [l for l in loops if signed_area(l) > 0]
    holes = [l for l in loops if signed_area(l) <= 0]
    owner = {}
    for h, hole in enumerate(holes):
        within = [o for o, l in enumerate(outer) if inside(xy[hole[0]], l)]
        if within: owner.setdefault(min(within, key=lambda o: signed_area(outer[o])), []).append(h)
    def curve_loop(loop):
        tags = [line[(a, b)] if (a, b) in line else -line[(b, a)] for a, b in zip(loop, loop[1:] + loop[:1])]
        return gmsh.model.geo.addCurveLoop(tags)
    for o, loop in enumerate(outer):
        gmsh.model.geo.addPlaneSurface([curve_loop(loop)] + [curve_loop(holes[h]) for h in owner.get(o, [])])
        surfaces += 1
gmsh.option.setNumber("Mesh.MeshSizeMax", size)
gmsh.option.setNumber("Mesh.MeshSizeFromPoints", 1)
c0, w0 = time.process_time(), time.time()
gmsh.model.geo.synchronize()
gmsh.model.mesh.generate(2)
cpu, wall = time.process_time() - c0, time.time() - w0
nodes, coords, _ = gmsh.model.mesh.getNodes()
where = np.zeros(int(nodes.max()) + 1, np.int64)
where[nodes.astype(np.int64)] = np.arange(len(nodes))
coords = coords.reshape(-1, 3)[:, :2]
types, _, conn = gmsh.model.mesh.getElements(2)
tri = conn[list(types).index(2)].astype(np.int64).reshape(-1, 3)
corners = coords[where[tri]].reshape(-1)
peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0
np.concatenate([[cpu, wall, peak], corners]).astype("<f8").tofile(sys.argv[2])
gmsh.finalize()
)";

Figures run_gmsh(const SliceCase& c) {
    const std::string in = boundary_file(c), out = in + ".gmsh", script = in + ".py";
    std::ofstream(script) << kGmsh;
    const std::string command = "/usr/bin/python3 " + script + " " + in + " " + out;
    if (std::system(command.c_str()) != 0) throw std::runtime_error("the gmsh script failed");
    std::ifstream file(out, std::ios::binary);
    std::vector<double> all;
    double v;
    while (file.read(reinterpret_cast<char*>(&v), sizeof v)) all.push_back(v);
    if (all.size() < 3) throw std::runtime_error("no gmsh result");
    Figures f = measure_triangles(std::vector<double>(all.begin() + 3, all.end()));
    f.cpu_s = all[0];
    f.wall_s = all[1];
    f.peak_mb = all[2];
    return f;
}

enum class Mesher { Ours, Cgal, Gmsh };

void run_case(benchmark::State& state, Mesher mesher, const SliceCase& c, int repeats) {
    if (!std::filesystem::exists(std::string(KOR_SHARED_DATA "/") + c.rel)) {
        state.SkipWithError("sample file not found under shared/data");
        return;
    }
    if (mesher == Mesher::Ours && !write_slice_file(c)) {
        state.SkipWithError("the slice could not be prepared");
        return;
    }
    Figures best;
    double peak = 0;
    bool ok = false;
    for (auto _ : state) {
        for (int k = 0; k < repeats; ++k) {
            Figures f;
            kor_bench::ChildExit exit;
            const bool got = kor_bench::fork_child(
                [&] {
                    switch (mesher) {
                    case Mesher::Ours: return run_ours(c, k == 0);
                    case Mesher::Cgal: return run_cgal(c);
                    default: return run_gmsh(c);
                    }
                },
                f, exit);
            if (!got || !exit.ok) continue;
            peak = std::max({peak, exit.peak_mb, f.peak_mb});
            if (!ok || f.cpu_s < best.cpu_s) best = f;
            ok = true;
        }
        state.SetIterationTime(best.cpu_s);
    }
    if (!ok) {
        state.SkipWithError("the case failed");
        return;
    }
    state.counters["wall_ms"] = 1e3 * best.wall_s;
    state.counters["peak_MB"] = peak;
    state.counters["triangles"] = best.triangles;
    state.counters["min_angle"] = best.min_angle;
    state.counters["q_median"] = best.q_median;
    if (mesher == Mesher::Ours) {
        state.counters["ms_sizing"] = best.ms_sizing;
        state.counters["ms_relax"] = best.ms_relax;
        state.counters["ms_mesh"] = best.ms_mesh;
    }
}

void register_all() {
    static const SliceCase cases[] = {{"aal-z90", "labels/aal.nii.gz", 90, 0},
                                      {"aal-z90-2048", "labels/aal.nii.gz", 90, 2048},
                                      {"inia19-z64", "labels/inia19-NeuroMaps.nii.gz", 64, 0}};
    for (const SliceCase& c : cases) {
        const int repeats = c.upsample_to ? 1 : 3;
        const struct {
            Mesher mesher;
            const char* name;
        } meshers[] = {{Mesher::Ours, "mesh2d/"}, {Mesher::Cgal, "cgal_mesher2/"}, {Mesher::Gmsh, "gmsh2/"}};
        for (const auto& m : meshers) {
            const SliceCase* in = &c;
            const Mesher which = m.mesher;
            benchmark::RegisterBenchmark((std::string(m.name) + c.name).c_str(),
                                         [which, in, repeats](benchmark::State& s) { run_case(s, which, *in, repeats); })
                ->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
        }
    }
}

}  // namespace

int main(int argc, char** argv) { return kor_bench::run_registered(argc, argv, register_all); }
