// Mode tessellate of a point set (no --image, no --shape): read the points,
// tetrahedralize them (device Delaunay when asked for, else the kit), put
// the tets in canonical order, label them from the nodes, report, write.
#include "driver/kor_mode_tessellate.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "device/kor_gdel.h"
#include "driver/kor_check.h"
#include "driver/kor_config.h"
#include "driver/kor_faces.h"
#include "pool/diagnostics.h"
#include "pool/log.h"
#include "driver/kor_modes.h"
#include "pool/fresh_array.h"
#include "kit/kit_error.h"
#include "kit/tet_mesh.h"
#include "meshio/kor_jmesh.h"
#include "meshio/kor_meshio.h"
#include "pool/parallel_for.h"
#include "pool/stopwatch.h"
#include "tetra/kor_canonical.h"

namespace tn {
namespace {

// The label most of the four corners carry; the smallest wins a tie.
int32_t majority_label(const int32_t (&l)[4]) {
    int32_t best = 0;
    int best_count = 0;
    for (int i = 0; i < 4; ++i) {
        int count = 0;
        for (int j = 0; j < 4; ++j) count += l[j] == l[i];
        if (count > best_count || (count == best_count && l[i] < best)) {
            best = l[i];
            best_count = count;
        }
    }
    return best;
}

}  // namespace

void tessellate_points(Mesh& mesh, int device) {
    const size_t count = mesh.nodes.size() / 3;
    if (count < 4)
        throw TessellateRefusal(std::to_string(count) + " point" + (count == 1 ? "" : "s") +
                                ": a tessellation needs at least 4 points");
    if (count >= size_t(kInfinite))
        throw TessellateRefusal(std::to_string(count) + " points are more than the tetrahedralizer takes");
    for (size_t i = 0; i < 3 * count; ++i)
        if (!std::isfinite(mesh.nodes[i]))
            throw TessellateRefusal("point " + std::to_string(i / 3) + " has a coordinate that is not a finite number");
    const uint32_t n = uint32_t(count);

    using timing::Clock;
    using timing::ms_since;
    const Clock::time_point t0 = Clock::now();
    TetMesh tm;
    bool built = false;
    if (device >= -1) {
        GdelStats stats{};
        built = gdel_tetrahedrize(mesh.nodes.data(), n, tm, stats, device);
        if (!built) tm = TetMesh();
    }
    if (!built) {
        tm.init_vertices(mesh.nodes.data(), n);
        tm.tetrahedrize();
    }
    const double build_ms = ms_since(t0);
    const Clock::time_point t1 = Clock::now();
    // Only the finite tets' vertices are written: the links go before the
    // output arrays are made, which keeps the peak at the build's.
    std::vector<uint64_t>().swap(tm.tet_neigh);
    canonical_finite_tets(tm, mesh.tets);
    const double canonical_ms = ms_since(t1);
    const Clock::time_point t2 = Clock::now();
    const uint64_t finite = mesh.tets.size() / 4;
    const bool labelled = mesh.node_labels.size() == count;
    std::vector<int32_t>().swap(mesh.tet_labels);
    reserve_fresh(mesh.tet_labels, finite);
    mesh.tet_labels.assign(finite, 1);
    if (labelled)
        pool::parallel_for_ranges(finite, 4096, 0, [&](uint64_t begin, uint64_t end) {
            for (uint64_t t = begin; t < end; ++t) {
                int32_t l[4];
                for (int k = 0; k < 4; ++k) l[k] = mesh.node_labels[uint32_t(mesh.tets[4 * t + k])];
                mesh.tet_labels[t] = majority_label(l);
            }
        });
    mesh.tris.clear();
    mesh.tri_labels.clear();
    if (diagnostics().tess_timing)
        log_fprintf(stderr, "[tt] tessellate: build %.0f, canonical order %.0f, labels %.0f ms\n", build_ms,
                     canonical_ms, ms_since(t2));
}

int run_tessellate_mode(const Config& cfg) {
    Mesh mesh = read_mesh(cfg.input);
    const auto t0 = timing::Clock::now();
    try {
        tessellate_points(mesh, cfg.opts.gpu);
    } catch (const KitError& e) {
        if (e.refusal() != KitRefusal::NoVolume) throw;
        throw std::runtime_error(cfg.input + ": the " + std::to_string(mesh.nodes.size() / 3) +
                                 " points lie in one plane or on one line: no tet can be made");
    } catch (const TessellateRefusal& e) {
        throw std::runtime_error(cfg.input + ": " + e.what());
    }
    const double ms = timing::ms_since(t0);
    const size_t nodes = mesh.nodes.size() / 3;
    log_fprintf(stderr, "[tess]  %zu points -> %zu Delaunay tets%s  (%.0f ms)\n", nodes,
                mesh.tets.size() / 4,
                mesh.node_labels.size() == nodes ? ", labelled from the nodes" : "", ms);
    // The check's verdict is the run's, as in modes cdt and optimize: tets
    // without a measurable volume (coordinates near the end of the number
    // range) give exit 3, and a result without one is not written.
    const MeshReport report = check_result(mesh);
    print_report(report, "tessellated");
    if (refuse_without_volume(report, "tessellate: " + cfg.input, "the coordinates are out of the number range",
                              !cfg.output.empty()))
        return 3;
    if (!cfg.output.empty()) {
        if (cfg.faces) add_faces(mesh);
        write_jmesh_auto(cfg.output, mesh);
        log_fprintf(stderr, "[output] %s written: %zu nodes, %zu tets\n", cfg.output.c_str(), nodes,
                    mesh.tets.size() / 4);
    }
    return has_problems(report) ? 3 : 0;
}

}  // namespace tn
