// Write and read time and peak memory of large mesh files.
//
// Cases: jmesh/<write|read>/<jmsh|bmsh>/<nodes>n-<tets>t and
// stl/read/<binary|ascii>/<facets>f. Every case runs once in a child process
// of its own, so the reported peak resident memory (counter peak_MiB, from
// the child's getrusage) is that of the one operation plus what it needs to
// hold (the mesh it writes or the mesh it returns); the time is the
// operation alone. The default mesh is a 171^3 lattice of 5.0 million nodes
// cut into 29.5 million labelled tets; KOR_BENCH_SCALE=N uses an N^3 lattice
// instead (the files go to $TMPDIR).
// Run: build-bench/bench/meshio/bench_meshio (or `make bench`).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "bench/support/bench_child.h"
#include "meshio/kor_jmesh.h"
#include "meshio/kor_meshio.h"

namespace {

namespace fs = std::filesystem;

int lattice() {
    const char* s = std::getenv("KOR_BENCH_SCALE");
    return s && std::atoi(s) > 1 ? std::atoi(s) : 171;
}

fs::path scratch() {
    static const fs::path dir = [] {
        fs::path d = fs::temp_directory_path() / ("korvane-bench-meshio-" + std::to_string(::getpid()));
        fs::create_directories(d);
        return d;
    }();
    return dir;
}

// A jittered n^3 lattice, each cube cut into 6 tets around its main
// diagonal, labelled by octant.
tn::Mesh lattice_mesh(int n) {
    tn::Mesh m;
    const size_t nn = static_cast<size_t>(n) * n * n;
    m.nodes.resize(3 * nn);
    uint32_t h = 12345;
    auto jitter = [&h] {
        h = h * 1664525u + 1013904223u;
        return ((h >> 8) & 0xffff) / 65536.0 * 0.2 - 0.1;
    };
    for (int z = 0, i = 0; z < n; ++z)
        for (int y = 0; y < n; ++y)
            for (int x = 0; x < n; ++x, ++i) {
                m.nodes[3 * i] = x * 0.5 + jitter();
                m.nodes[3 * i + 1] = y * 0.5 + jitter();
                m.nodes[3 * i + 2] = z * 0.5 + jitter();
            }
    const size_t cubes = static_cast<size_t>(n - 1) * (n - 1) * (n - 1);
    m.tets.reserve(24 * cubes);
    m.tet_labels.reserve(6 * cubes);
    auto id = [n](int x, int y, int z) { return static_cast<int32_t>((z * n + y) * n + x); };
    for (int z = 0; z + 1 < n; ++z)
        for (int y = 0; y + 1 < n; ++y)
            for (int x = 0; x + 1 < n; ++x) {
                const int32_t c[8] = {id(x, y, z),         id(x + 1, y, z),     id(x + 1, y + 1, z),
                                      id(x, y + 1, z),     id(x, y, z + 1),     id(x + 1, y, z + 1),
                                      id(x + 1, y + 1, z + 1), id(x, y + 1, z + 1)};
                static const int k[6][4] = {{0, 1, 2, 6}, {0, 2, 3, 6}, {0, 3, 7, 6},
                                            {0, 7, 4, 6}, {0, 4, 5, 6}, {0, 5, 1, 6}};
                const int32_t label = 1 + (x * 2 / n) + 2 * (y * 2 / n) + 4 * (z * 2 / n);
                for (const auto& t : k) {
                    m.tets.insert(m.tets.end(), {c[t[0]], c[t[1]], c[t[2]], c[t[3]]});
                    m.tet_labels.push_back(label);
                }
            }
    return m;
}

struct ChildResult {
    double seconds = 0;
    double peak_mib = 0;
    double cpu_seconds = 0;  // user + system time of the whole child (its preparation included)
    bool ok = false;
};

// Runs prepare() then, timed, work() in a child process; reports the
// child's time and peak resident memory.
ChildResult in_child(const std::function<void()>& prepare, const std::function<void()>& work) {
    ChildResult r;
    kor_bench::ChildExit exit;
    kor_bench::fork_child(
        [&] {
            prepare();
            const auto t0 = std::chrono::steady_clock::now();
            work();
            return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        },
        r.seconds, exit);
    r.ok = exit.ok;
    r.peak_mib = exit.peak_mb;
    r.cpu_seconds = exit.cpu_s;
    return r;
}

void report(benchmark::State& state, const ChildResult& r, uint64_t bytes) {
    if (!r.ok) {
        state.SkipWithError("the child process failed");
        return;
    }
    state.SetIterationTime(r.seconds);
    state.counters["peak_MiB"] = r.peak_mib;
    state.counters["child_cpu_s"] = r.cpu_seconds;
    state.counters["file_MiB"] = static_cast<double>(bytes) / (1 << 20);
}

fs::path mesh_file(bool binary) { return scratch() / (binary ? "mesh.bmsh" : "mesh.jmsh"); }

void BM_jmesh_write(benchmark::State& state, bool binary) {
    const int n = lattice();
    for (auto _ : state) {
        tn::Mesh m;
        const ChildResult r =
            in_child([&] { m = lattice_mesh(n); }, [&] { tn::write_jmesh(mesh_file(binary).string(), m, binary); });
        report(state, r, fs::exists(mesh_file(binary)) ? fs::file_size(mesh_file(binary)) : 0);
    }
}

void BM_jmesh_read(benchmark::State& state, bool binary) {
    const int n = lattice();
    if (!fs::exists(mesh_file(binary))) {
        in_child([] {}, [&] { tn::write_jmesh(mesh_file(binary).string(), lattice_mesh(n), binary); });
    }
    for (auto _ : state) {
        const ChildResult r = in_child([] {}, [&] {
            const tn::Mesh m = tn::read_mesh(mesh_file(binary).string());
            if (m.tets.size() != 24 * static_cast<size_t>(n - 1) * (n - 1) * (n - 1))
                throw std::runtime_error("wrong tet count");
        });
        report(state, r, fs::file_size(mesh_file(binary)));
    }
}

// A closed surface of 2 m^2 facets: a sphere sampled on a latitude-longitude
// grid (poles included), vertices shared by up to six facets.
void write_stl(const fs::path& p, bool binary, int m) {
    std::vector<float> v;  // 9 floats a facet
    auto at = [m](int i, int j, float* out) {
        const double th = M_PI * i / m, ph = 2 * M_PI * (j % m) / m;
        out[0] = static_cast<float>(std::sin(th) * std::cos(ph));
        out[1] = static_cast<float>(std::sin(th) * std::sin(ph));
        out[2] = static_cast<float>(std::cos(th));
    };
    for (int i = 0; i < m; ++i)
        for (int j = 0; j < m; ++j) {
            float a[3], b[3], c[3], d[3];
            at(i, j, a), at(i + 1, j, b), at(i + 1, j + 1, c), at(i, j + 1, d);
            v.insert(v.end(), {a[0], a[1], a[2], b[0], b[1], b[2], c[0], c[1], c[2]});
            v.insert(v.end(), {a[0], a[1], a[2], c[0], c[1], c[2], d[0], d[1], d[2]});
        }
    const uint32_t nf = static_cast<uint32_t>(v.size() / 9);
    std::ofstream out(p, std::ios::binary);
    if (binary) {
        out << std::string(80, ' ');
        out.write(reinterpret_cast<const char*>(&nf), 4);
        const char attr[2] = {0, 0};
        const float normal[3] = {0, 0, 0};
        for (uint32_t f = 0; f < nf; ++f) {
            out.write(reinterpret_cast<const char*>(normal), 12);
            out.write(reinterpret_cast<const char*>(&v[9 * f]), 36);
            out.write(attr, 2);
        }
    } else {
        out << "solid sphere\n";
        char line[160];
        for (uint32_t f = 0; f < nf; ++f) {
            out << " facet normal 0 0 0\n  outer loop\n";
            for (int k = 0; k < 3; ++k) {
                std::snprintf(line, sizeof line, "   vertex %.7e %.7e %.7e\n", v[9 * f + 3 * k],
                              v[9 * f + 3 * k + 1], v[9 * f + 3 * k + 2]);
                out << line;
            }
            out << "  endloop\n endfacet\n";
        }
        out << "endsolid sphere\n";
    }
}

void BM_stl_read(benchmark::State& state, bool binary) {
    const int m = 708;  // 2 x 708^2 = 1,002,528 facets
    const fs::path p = scratch() / (binary ? "sphere-bin.stl" : "sphere-ascii.stl");
    if (!fs::exists(p)) write_stl(p, binary, m);
    for (auto _ : state) {
        const ChildResult r = in_child([] {}, [&] {
            const tn::Mesh mesh = tn::read_mesh(p.string());
            if (mesh.tris.size() != 6u * m * m) throw std::runtime_error("wrong facet count");
        });
        report(state, r, fs::file_size(p));
    }
}

// Created in the parent before any child runs, so all share one folder.
struct Cleanup {
    Cleanup() { scratch(); }
    ~Cleanup() {
        std::error_code ec;
        fs::remove_all(scratch(), ec);
    }
} cleanup;

}  // namespace

BENCHMARK_CAPTURE(BM_jmesh_write, jmsh, false)->Name("jmesh/write/jmsh/5Mn-30Mt")->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_jmesh_write, bmsh, true)->Name("jmesh/write/bmsh/5Mn-30Mt")->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_jmesh_read, jmsh, false)->Name("jmesh/read/jmsh/5Mn-30Mt")->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_jmesh_read, bmsh, true)->Name("jmesh/read/bmsh/5Mn-30Mt")->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_stl_read, binary, true)->Name("stl/read/binary/1Mf")->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_stl_read, ascii, false)->Name("stl/read/ascii/1Mf")->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
