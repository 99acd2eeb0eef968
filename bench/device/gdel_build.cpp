// One Delaunay build of one point set in its own process, for the device
// Delaunay benchmark (gdel_run.sh): the device path on the shared OpenCL
// context, the kit's tetrahedrize, or CGAL's parallel
// Delaunay_triangulation_3 on a given number of threads. Prints one line:
//   BUILDER points N tets T ms WALL cpu_s CPU peak_mb MB [device figures]
// Usage: gdel_build gdel|kit|cgal INPUT [threads]
//   INPUT: uniform:N (N uniform points of the unit cube, fixed seed), a
//   .xyz file or a mesh file whose nodes are taken.

#include <CGAL/Delaunay_triangulation_3.h>
#include <CGAL/Exact_predicates_inexact_constructions_kernel.h>
#include <tbb/global_control.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "bench/support/process_cpu.h"
#include "bench/support/process_peak.h"
#include "device/kor_gdel.h"
#include "meshio/kor_meshio.h"
#include "pool/stopwatch.h"

namespace {

std::vector<double> load(const std::string& input)
{
    std::vector<double> xyz;
    if (input.rfind("uniform:", 0) == 0) {
        const size_t n = std::stoul(input.substr(8));
        std::mt19937_64 rng(2024);
        std::uniform_real_distribution<double> u(0.0, 1.0);
        xyz.resize(3 * n);
        for (double& c : xyz) c = u(rng);
    } else if (input.size() > 4 && input.substr(input.size() - 4) == ".xyz") {
        std::ifstream in(input);
        std::string line;
        while (std::getline(in, line)) {
            std::istringstream l(line);
            double x, y, z;
            if (l >> x >> y >> z) xyz.insert(xyz.end(), {x, y, z});
        }
    } else {
        xyz = tn::read_mesh(input).nodes;
    }
    return xyz;
}

size_t cgal_parallel(const std::vector<double>& xyz, int threads)
{
    using K = CGAL::Exact_predicates_inexact_constructions_kernel;
    using Vb = CGAL::Triangulation_vertex_base_3<K>;
    using Cb = CGAL::Delaunay_triangulation_cell_base_3<K>;
    using Tds = CGAL::Triangulation_data_structure_3<Vb, Cb, CGAL::Parallel_tag>;
    using Dt = CGAL::Delaunay_triangulation_3<K, Tds>;
    tbb::global_control limit(tbb::global_control::max_allowed_parallelism, size_t(threads));
    std::vector<K::Point_3> pts;
    pts.reserve(xyz.size() / 3);
    double lo[3] = {1e300, 1e300, 1e300}, hi[3] = {-1e300, -1e300, -1e300};
    for (size_t i = 0; i < xyz.size(); i += 3) {
        pts.emplace_back(xyz[i], xyz[i + 1], xyz[i + 2]);
        for (int d = 0; d < 3; ++d) {
            lo[d] = std::min(lo[d], xyz[i + d]);
            hi[d] = std::max(hi[d], xyz[i + d]);
        }
    }
    Dt::Lock_data_structure locking(CGAL::Bbox_3(lo[0], lo[1], lo[2], hi[0], hi[1], hi[2]), 50);
    Dt dt(pts.begin(), pts.end(), &locking);
    return dt.number_of_finite_cells();
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: gdel_build gdel|kit|cgal INPUT [threads]\n");
        return 2;
    }
    const std::string builder = argv[1];
    const int threads = argc > 3 ? std::atoi(argv[3]) : 8;
    const std::vector<double> xyz = load(argv[2]);
    const uint32_t n = uint32_t(xyz.size() / 3);
    const double cpu0 = kor_bench::process_cpu_ms();
    const auto t0 = tn::timing::Clock::now();
    size_t tets = 0;
    std::string extra;
    if (builder == "cgal") {
        tets = cgal_parallel(xyz, threads);
    } else {
        tn::TetMesh mesh;
        tn::GdelStats s{};
        if (builder == "gdel") {
            if (!tn::gdel_tetrahedrize(xyz.data(), n, mesh, s, 0)) return 1;
            char line[512];
            std::snprintf(line, sizeof line,
                          " build_ms %.0f gpu_ms %.0f load_ms %.0f cpu_ms %.0f rounds %d sampled %llu on_device %llu "
                          "deferred %llu dead %llu",
                          s.build_ms, s.gpu_ms, s.load_ms, s.cpu_ms, s.rounds, (unsigned long long)s.sampled,
                          (unsigned long long)s.on_device, (unsigned long long)s.deferred, (unsigned long long)s.dead);
            extra = line;
        } else {
            mesh.init_vertices(xyz.data(), n);
            mesh.tetrahedrize();
        }
        for (uint64_t t = 0; t < mesh.numTets(); ++t) tets += mesh.isGhost(t) ? 0 : 1;
    }
    const double ms = tn::timing::ms_since(t0);
    const double cpu_s = 1e-3 * (kor_bench::process_cpu_ms() - cpu0);
    std::printf("%s points %u tets %zu ms %.0f cpu_s %.1f peak_mb %.0f%s\n", builder.c_str(), n, tets, ms, cpu_s,
                kor_bench::peak_mib(), extra.c_str());
    return 0;
}
