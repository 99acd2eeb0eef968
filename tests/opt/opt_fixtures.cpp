/*
 * Supplies the optimiser tests with input meshes and with reference results computed apart from
 * the optimiser. Meshes come from random Delaunay tets, from tetgen, from korvane runs or from a
 * CGAL image mesher, and input data that is not present is skipped. The reference side works out
 * adjacency by sorting faces, and orientation, volume, angles and the quality line through CGAL. A
 * mesh from delaunay_mesh needs connect before code that reads its adjacency or face markers. Log
 * capture goes through one global string, so captures cannot be nested or run in parallel.
 */
#include "opt_fixtures.h"

#include <CGAL/Exact_predicates_inexact_constructions_kernel.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <map>
#include <random>
#include <sstream>

#include "pool/log.h"
#include "driver/kor_mode_optimize.h"
#include "kit/support/kit_oracle.h"
#include "kit/tet_layout.h"
#include "meshio/kor_meshio.h"
#include "opt/detail/coarse_cdt.h"
#include "support/checked_input.h"
#include "support/tetgen_files.h"

namespace kor_opt_test {
namespace {

// Global because the log writer is a plain function that carries no state of its own; capture_log
// clears it at the start of each capture.
std::string g_log;

void append_log(const char* text) { g_log += text; }

}  // namespace

tn::CoarseCDT delaunay_mesh(size_t n, uint64_t seed) {
    std::mt19937_64 rng(seed);
    tn::CoarseCDT mesh;
    mesh.xyz = kor_test::random_points(n, rng);
    tn::TetMesh tm = kor_test::delaunay(mesh.xyz);
    for (uint64_t t = 0; t < tm.numTets(); ++t) {
        if (tm.isGhost(t)) continue;
        double c[3] = {0, 0, 0};
        for (int k = 0; k < 4; ++k) {
            const uint32_t v = tm.tet_node[4 * t + k];
            mesh.tets.push_back(int32_t(v));
            // The sum of the four corners has the same sign as their mean, so the centroid's
            // octant is found without dividing by 4.
            for (int a = 0; a < 3; ++a) c[a] += mesh.xyz[3 * v + a];
        }
        // Each positive axis adds its own bit to a base of 1: a centroid with x > 0, y < 0, z > 0
        // gets 1 + 1 + 0 + 4 = 6. A sum of exactly 0 counts as the negative side.
        mesh.labels.push_back(1 + (c[0] > 0) + 2 * (c[1] > 0) + 4 * (c[2] > 0));
    }
    mesh.fixed.assign(n, 0);
    mesh.point_id.resize(n);
    for (size_t i = 0; i < n; ++i) mesh.point_id[i] = int32_t(i);
    return mesh;
}

void connect(tn::CoarseCDT& mesh) {
    // One marker per face slot, four to a tet, the same length as tets. The markers are recomputed
    // last, once compaction has settled the tets.
    mesh.face_mark.assign(mesh.tets.size(), 0);
    tn::compact_dead_cpu(mesh, {});
    tn::recompute_face_markers(mesh);
}

std::vector<int32_t> sorted_triple_adjacency(const tn::CoarseCDT& m) {
    // (sorted face, slot), sorted: equal faces form runs in slot order.
    std::vector<std::pair<std::array<int32_t, 3>, int32_t>> faces;
    faces.reserve(m.tets.size());
    for (size_t t = 0; t < m.num_tets(); ++t)
        for (int f = 0; f < 4; ++f) {
            std::array<int32_t, 3> key;
            tn::face_points(m, t, f, key.data());
            std::sort(key.begin(), key.end());
            // The slot 4 * t + f names face f of tet t; as the second member of the pair it breaks
            // ties, so the sort leaves equal faces in ascending slot order.
            faces.emplace_back(key, int32_t(4 * t + size_t(f)));
        }
    std::sort(faces.begin(), faces.end());
    std::vector<int32_t> adj(m.tets.size(), -1);
    // Only the first pair of a run is linked: a third tet on the same face keeps -1, as does a
    // face with no partner. Writing i + 1 < size keeps an empty mesh from wrapping below zero.
    for (size_t i = 0; i + 1 < faces.size(); ++i)
        if (faces[i].first == faces[i + 1].first && (i == 0 || faces[i - 1].first != faces[i].first)) {
            // Dividing a slot by 4 gives its tet: for partners 5 and 14, adj[5] becomes 3 and
            // adj[14] becomes 1.
            adj[size_t(faces[i].second)] = faces[i + 1].second / 4;
            adj[size_t(faces[i + 1].second)] = faces[i].second / 4;
        }
    return adj;
}

std::string capture_log(const std::function<void()>& fn) {
    g_log.clear();
    tn::set_log_writer(append_log);
    try {
        fn();
    } catch (...) {
        // The writer is taken down on this path too, or a throwing fn would leave later output
        // flowing into g_log.
        tn::set_log_writer(nullptr);
        throw;
    }
    tn::set_log_writer(nullptr);
    return g_log;
}

int cgal_orientation(const double* a, const double* b, const double* c, const double* d) {
    using K = CGAL::Exact_predicates_inexact_constructions_kernel;
    return int(CGAL::orientation(K::Point_3(a[0], a[1], a[2]), K::Point_3(b[0], b[1], b[2]),
                                 K::Point_3(c[0], c[1], c[2]), K::Point_3(d[0], d[1], d[2])));
}

// The kernel's constructions are inexact, so for a nearly flat tet the sign here may disagree with
// cgal_orientation, which is exact.
double cgal_volume(const double* a, const double* b, const double* c, const double* d) {
    using K = CGAL::Exact_predicates_inexact_constructions_kernel;
    return CGAL::volume(K::Point_3(a[0], a[1], a[2]), K::Point_3(b[0], b[1], b[2]), K::Point_3(c[0], c[1], c[2]),
                        K::Point_3(d[0], d[1], d[2]));
}

double cgal_min_dihedral(const double* a, const double* b, const double* c, const double* d) {
    using K = CGAL::Exact_predicates_inexact_constructions_kernel;
    const K::Point_3 p[4] = {{a[0], a[1], a[2]}, {b[0], b[1], b[2]}, {c[0], c[1], c[2]},
                             {d[0], d[1], d[2]}};
    // The first two indices of each row are the edge, the last two the remaining corners, which
    // span the two faces meeting there. CGAL's angle is signed by orientation, hence the fabs
    // below.
    static constexpr int kEdges[6][4] = {{0, 1, 2, 3}, {0, 2, 1, 3}, {0, 3, 1, 2},
                                         {1, 2, 0, 3}, {1, 3, 0, 2}, {2, 3, 0, 1}};
    double smallest = 180;
    for (const auto& e : kEdges)
        smallest = std::min(smallest, std::fabs(CGAL::approximate_dihedral_angle(
                                          p[e[0]], p[e[1]], p[e[2]], p[e[3]])));
    return smallest;
}

std::string expected_quality_line(const std::string& tag, const std::vector<double>& xyz,
                                  const std::vector<int32_t>& tets) {
    using K = CGAL::Exact_predicates_inexact_constructions_kernel;
    const size_t nt = tets.size() / 4;
    long long hist[6] = {0, 0, 0, 0, 0, 0}, flat = 0;
    double smallest = 180, sum = 0;
    for (size_t t = 0; t < nt; ++t) {
        const double* p[4];
        for (int k = 0; k < 4; ++k) p[k] = &xyz[3 * size_t(tets[4 * t + size_t(k)])];
        const double d = cgal_min_dihedral(p[0], p[1], p[2], p[3]);
        // Bins include their lower bound: 10 degrees exactly falls in the 10-20 bin and is not a
        // sliver.
        hist[d < 5 ? 0 : d < 10 ? 1 : d < 20 ? 2 : d < 30 ? 3 : d < 40 ? 4 : 5] += 1;
        smallest = std::min(smallest, d);
        sum += d;
        flat += CGAL::orientation(K::Point_3(p[0][0], p[0][1], p[0][2]),
                                  K::Point_3(p[1][0], p[1][1], p[1][2]),
                                  K::Point_3(p[2][0], p[2][1], p[2][2]),
                                  K::Point_3(p[3][0], p[3][1], p[3][2])) == CGAL::COPLANAR;
    }
    char line[512];
    // Slivers are the first two bins together: 3 of 68 tets prints 4.4%. The mean and the
    // percentage divide by nt, so tets must hold at least one tet. The tag is padded to eight
    // characters, which gives "pre-opt" one extra space.
    std::snprintf(line, sizeof line,
                  "[quality] %-8s tets=%lld min-dih=%.2f deg mean=%.2f deg  hist[<5:%lld 5-10:%lld "
                  "10-20:%lld 20-30:%lld 30-40:%lld >40:%lld] slivers(<10)=%.1f%% degenerate=%lld\n",
                  tag.c_str(), (long long)nt, smallest, sum / double(nt), hist[0], hist[1], hist[2],
                  hist[3], hist[4], hist[5], double(hist[0] + hist[1]) * 100 / double(nt), flat);
    return line;
}

tn::Mesh tetgen_mesh(const std::filesystem::path& input, const std::string& switches,
                     const std::filesystem::path& dir) {
    tn::Mesh mesh;
    const std::filesystem::path tetgen = kor_test::system_file("/usr/bin/tetgen");
    if (tetgen.empty()) return mesh;
    const std::filesystem::path local = dir / input.filename();
    // tetgen writes its results beside its input, so it is run on a copy and the shared data
    // directory stays untouched.
    std::filesystem::copy_file(input, local, std::filesystem::copy_options::overwrite_existing);
    const kor_test::RunResult run =
        kor_test::run_command({tetgen.string(), switches, local.filename().string()}, dir);
    if (run.exit_code != 0) throw std::runtime_error("tetgen failed: " + run.err);
    // tetgen adds an iteration number to the stem: elephant.off comes back as elephant.1.node,
    // elephant.1.ele and so on.
    return kor_tetgen::read_mesh((dir / local.stem()).string() + ".1");
}

std::vector<std::pair<std::string, tn::Mesh>> peer_meshes(const kor_test::ScratchDir& dir, bool own_atlas) {
    std::vector<std::pair<std::string, tn::Mesh>> meshes;
    // The command in args must write name + ".jmsh" into dir, since that is the file read back; a
    // run that exits non-zero adds no mesh.
    const auto run_to_mesh = [&](const std::string& name, const std::vector<std::string>& args) {
        const auto r = kor_test::run_korvane(args, dir.path());
        if (r.exit_code == 0) meshes.emplace_back(name, tn::read_mesh((dir / (name + ".jmsh")).string()));
    };
    const auto onek = kor_test::shared_data("points/oneK.xyz");
    if (!onek.empty()) run_to_mesh("oneK", {"--mode", "tessellate", "-i", onek.string(), "-o", "oneK.jmsh"});
    const auto elephant = kor_test::shared_data("surfaces/elephant.off");
    if (!elephant.empty()) meshes.emplace_back("elephant", tetgen_mesh(elephant, "-pAQ", dir.path()));
    const auto poly = kor_test::shared_data("plc/tetgen-example.poly");
    if (!poly.empty()) meshes.emplace_back("tetgen-example", tetgen_mesh(poly, "-pAQ", dir.path()));
    const auto atlas = kor_test::shared_data("labels/mni152-2mm-fast-pveseg.nii.gz");
    if (!atlas.empty()) meshes.emplace_back("mesh3-atlas", cgal_image_mesh(atlas, 8.0));
    const auto jhu = kor_test::shared_data("labels/JHU-WhiteMatter-labels-2mm.nii.gz");
    if (own_atlas && !jhu.empty()) {
        // Under the sanitizers 14 of its 50 labelled slabs: korvane's own
        // mesh there costs half of the whole atlas's.
        const auto input = kor_test::checked_crop(jhu, "[:, :, 36:50]", dir.path());
        if (!input.empty()) run_to_mesh("jhu", {"-i", input.string(), "-o", "jhu.jmsh", "--size", "8"});
    }
    return meshes;
}

tn::OptStats optimize_with(const tn::Mesh& mesh, const tn::OptParams& params, const tn::OptPasses& passes) {
    tn::TetOut out;
    tn::Nodes nodes;
    std::vector<double> xyz;
    tn::optimizer_input(mesh, out, nodes, xyz);
    tn::OptStats stats{};
    // The optimised mesh stays in the local out and nodes and is dropped on return; the caller's
    // mesh is const, so one mesh can serve several runs.
    tn::optimize_mesh_with(out, nodes, params, stats, &xyz, passes);
    return stats;
}

}  // namespace kor_opt_test
