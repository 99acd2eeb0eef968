// Constrained recovery beside tetgen on the same surfaces, each run on its
// own (a forked child for ours, a spawned tetgen): processor time, wall time,
// peak memory and Steiner points.
//
// plcx/<surface>: the Delaunay build plus PLCx (initialize, segments,
// faces, marks) on the prepared input (inputPLC::postProcess: unique
// vertices, degenerate and repeated triangles dropped), timed without the
// reading. tetgen_pQ/<surface>, tetgen_pYQ/<surface>: `tetgen -pQ` and
// `tetgen -pYQ` (no Steiner points on the boundary) on a .smesh of the same
// prepared input, their whole runs (reading and writing included). Counter
// "steiner": points added (ours: after the handed-in vertices; tetgen's:
// its .node count minus the input's); "failed" 1 when a side refused.
// Surfaces: elephant, fandisk, knot1, femur, cheese, meshlab-casting, the
// bunny .smesh, and the region surfaces of `korvane --mode surface` on
// aal.nii.gz (made once when the bench starts, untimed, unless
// KOR_BENCH_AAL names such a file; KOR_BENCH_NO_AAL=1 leaves them out).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench/support/bench_child.h"
#include "bench/support/run_program.h"
#include "tests/support/tetgen_files.h"
#include "kit/plcx.h"
#include "kit/tet_mesh.h"
#include "meshio/kor_meshio.h"
#include "surface/kor_constraint_input.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

struct Prepared {
    std::vector<double> xyz;
    std::vector<uint32_t> tri;
};

// The nodes and facets of a TetGen .smesh, without the PLC reader's facet
// triangulation: polygon facets fanned from their first corner (the bunny's are triangles).
tn::Mesh read_smesh(const std::string& path) {
    const std::vector<std::vector<double>> rows = kor_tetgen::number_rows(path);
    tn::Mesh m;
    size_t at = 0;
    const size_t nodes = size_t(rows.at(at++).at(0));
    const long base = nodes > 0 ? long(rows.at(at).at(0)) : 0;
    for (size_t i = 0; i < nodes; ++i, ++at) m.nodes.insert(m.nodes.end(), rows.at(at).begin() + 1, rows.at(at).begin() + 4);
    const size_t facets = size_t(rows.at(at++).at(0));
    for (size_t f = 0; f < facets; ++f, ++at) {
        const std::vector<double>& r = rows.at(at);
        for (size_t j = 2; j + 1 <= size_t(r.at(0)); ++j)
            for (size_t c : {size_t(1), j, j + 1}) m.tris.push_back(int32_t(long(r.at(c)) - base));
    }
    return m;
}

Prepared prepare(const std::string& path) {
    const bool smesh = fs::path(path).extension() == ".smesh";
    const tn::Mesh m = smesh ? read_smesh(path) : tn::read_mesh(path);
    std::vector<uint32_t> tris(m.tris.begin(), m.tris.end());
    tn::inputPLC plc;
    plc.postProcess(m.nodes.data(), m.nodes.size() / 3, tris.data(), tris.size() / 3, false);
    return {plc.coordinates, plc.triangles};
}

void write_smesh(const Prepared& p, const fs::path& file) {
    std::ofstream f(file);
    f.precision(17);
    const size_t n = p.xyz.size() / 3;
    f << n << " 3 0 0\n";
    for (size_t i = 0; i < n; ++i) f << i + 1 << ' ' << p.xyz[3 * i] << ' ' << p.xyz[3 * i + 1] << ' ' << p.xyz[3 * i + 2] << '\n';
    f << p.tri.size() / 3 << " 0\n";
    for (size_t i = 0; i < p.tri.size(); i += 3) f << "3 " << p.tri[i] + 1 << ' ' << p.tri[i + 1] + 1 << ' ' << p.tri[i + 2] + 1 << '\n';
    f << "0\n0\n";
}

void run_ours(benchmark::State& state, const std::string& path) {
    kor_bench::measure(state, "steiner", 1, [&](kor_bench::Stopwatch& watch, kor_bench::ChildResult& out) {
        const Prepared p = prepare(path);
        const uint32_t n = uint32_t(p.xyz.size() / 3);
        watch.start();
        tn::TetMesh mesh;
        mesh.init_vertices(p.xyz.data(), n);
        mesh.tetrahedrize();
        tn::PLCx plc(mesh, n, p.tri.data(), uint32_t(p.tri.size() / 3));
        plc.initialize();
        plc.segmentRecovery(true);
        plc.faceRecovery(true);
        std::vector<bool> marks(4 * mesh.numTets(), false);
        for (uint32_t f = 0; f < plc.faces.size(); ++f) plc.getTetsIntersectingFace(f, nullptr, marks);
        watch.stop(out);
        out.count = double(plc.stats().steiner_points);
    });
    // a child that threw hands back nothing: no wall time
    state.counters["failed"] = state.counters["wall_ms"] == 0.0 ? 1 : 0;
}

void run_tetgen(benchmark::State& state, const std::string& path, const std::string& flags) {
    const fs::path dir = fs::temp_directory_path() / ("kor_bench_plcx_" + std::to_string(getpid()));
    fs::create_directories(dir);
    const Prepared p = prepare(path);
    write_smesh(p, dir / "plc.smesh");
    kor_bench::ProgramRun run;
    for (auto _ : state) {
        run = kor_bench::run_program({"/usr/bin/tetgen", flags, "plc.smesh"}, dir);
        state.SetIterationTime(run.cpu_s);
    }
    double steiner = 0;
    if (run.status == 0) {
        std::ifstream node(dir / "plc.1.node");
        size_t count = 0;
        node >> count;
        steiner = double(count) - double(p.xyz.size() / 3);
    }
    state.counters["wall_ms"] = 1e3 * run.wall_s;
    state.counters["peak_MB"] = run.peak_mb;
    state.counters["steiner"] = steiner;
    state.counters["failed"] = run.status == 0 ? 0 : 1;
    fs::remove_all(dir);
}

// The aal region surfaces: the file KOR_BENCH_AAL names, else made once by
// the korvane program; "" when that fails.
std::string aal_surfaces(const std::string& data) {
    if (const char* given = std::getenv("KOR_BENCH_AAL"); given != nullptr && *given != 0) return given;
    const fs::path atlas = fs::path(data) / "labels/aal.nii.gz";
    const fs::path out = fs::temp_directory_path() / ("kor_bench_aal_" + std::to_string(getpid()) + ".jmsh");
    if (!fs::exists(atlas)) return "";
    const kor_bench::ProgramRun run = kor_bench::run_program({KORVANE_EXE, "--mode", "surface", "-i", atlas.string(), "-o", out.string()},
                               fs::temp_directory_path());
    return run.status == 0 ? out.string() : "";
}

}  // namespace

void register_plcx_cases(const std::string& data) {
    std::vector<std::pair<std::string, std::string>> inputs;
    for (const char* s : {"elephant", "fandisk", "knot1", "femur", "cheese", "meshlab-casting"})
        inputs.push_back({s, data + "/surfaces/" + s + ".off"});
    inputs.push_back({"bunny", data + "/plc/drafts-stanfordbunny.smesh"});
    if (const char* skip = std::getenv("KOR_BENCH_NO_AAL"); skip == nullptr || std::string(skip) != "1")
        inputs.push_back({"aal-regions", aal_surfaces(data)});
    for (const auto& [name, path] : inputs) {
        if (path.empty() || !fs::exists(path)) continue;
        const std::string file = path;
        benchmark::RegisterBenchmark(("plcx/" + name).c_str(), [file](benchmark::State& s) { run_ours(s, file); })
            ->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
        for (const char* flags : {"-pQ", "-pYQ"}) {
            const std::string f = flags;
            benchmark::RegisterBenchmark(("tetgen_" + f.substr(1) + "/" + name).c_str(),
                                         [file, f](benchmark::State& s) { run_tetgen(s, file, f); })
                ->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
        }
    }
}
