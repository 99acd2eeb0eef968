// The volume pipeline driver: volume checks and thresholds, the sizing
// grid, seeding (or given nodes), relaxation on the device with a host
// fallback, feature protection, tessellation and manifold repair, one
// progress line per stage. The stages come from a table (PipelineStages) so
// that tests can put stand-ins in their place; the product uses the real one.
//
// The device relaxation runs on a copy-aside of the nodes: when it throws,
// the host relaxation starts from the seeded nodes exactly as they were. The
// tessellation's device Delaunay is switched off first and turned on only
// after a device relaxation that succeeded (or with given nodes), under the
// KOR_GDEL rule.
#include "driver/kor_pipeline.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iterator>
#include <stdexcept>
#include <string>

#include "driver/kor_dumps.h"
#include "driver/kor_label_report.h"
#include "driver/kor_work_bounds.h"
#include "pool/huge_pages.h"
#include "pool/internal_error.h"
#include "pool/log.h"
#include "pool/progress.h"
#include "kernels/particle_host.h"
#include "particles/kor_keep_labels.h"
#include "pool/stopwatch.h"

namespace tn {

namespace {

using timing::Clock;
using timing::ms_since;

// The device of the tessellation's Delaunay builds once the nodes are
// ready: the --gpu device when the settings allow the device Delaunay, else
// -2 (the host).
int gpu_delaunay_device(const PipelineOptions& o) {
    return o.gpu >= -1 && o.tess.device_delaunay ? o.gpu : -2;
}

// " i:+e%" per label with a reference above 0, and the largest |e|.
std::string volume_errors(const std::vector<double>& tet_volume, const std::vector<double>& ref,
                          bool limit_by_tets, double& max_err) {
    std::string text;
    max_err = 0;
    for (size_t i = 1; i < ref.size() && (!limit_by_tets || i < tet_volume.size()); ++i) {
        const double r = ref[i];
        if (!(r > 0)) continue;
        const double v = i < tet_volume.size() ? tet_volume[i] : 0.0;
        const double e = (v - r) * 100.0 / r;
        char piece[48];
        std::snprintf(piece, sizeof piece, " %zu:%+.1f%%", i, e);
        text += piece;
        max_err = std::max(max_err, std::fabs(e));
    }
    return text;
}

// The [sdf] line: how far interface nodes lie from their shape surfaces.
void print_sdf_check(const Grid& grid, const Nodes& nodes) {
    std::vector<double> d;
    const size_t n = std::min({nodes.typ.size(), nodes.lab.size(), nodes.P.size() / 3});
    for (size_t k = 0; k < n; ++k) {
        if (nodes.typ[k] != 1 || 2 * k >= nodes.part.size() || nodes.part[2 * k] == kNoLabel)
            continue;
        const float x = nodes.P[3 * k], y = nodes.P[3 * k + 1], z = nodes.P[3 * k + 2];
        const float* prog = grid.gTW.data();
        const float a = particle_host::kor_sdf_eval(prog, nodes.lab[k], x, y, z, nullptr);
        const float b = particle_host::kor_sdf_eval(prog, nodes.part[2 * k], x, y, z, nullptr);
        d.push_back(std::fabs(double(a) - double(b)) * 0.5);
    }
    if (d.empty()) return;
    std::sort(d.begin(), d.end());
    const double mx = d.back(), p99 = d[d.size() * 99 / 100], h = grid.hbase;
    log_fprintf(stderr,
                "[sdf]   %zu interface nodes off their shape surfaces: p99 %.2g, max %.2g (x the "
                "element size %.3g: %.2g)\n",
                d.size(), p99, mx, h, mx / std::max(h, 1e-30));
}

// final_tets: the tets the quality figures were taken from (after the
// optimiser, before the manifold repair).
void print_tess_lines(const PipelineOptions& o, const LabelVolume& volume, const PipelineResult& r,
                      size_t final_tets) {
    const TetStats& t = r.tess;
    log_fprintf(stderr,
                "[tess]  %zu Delaunay tets -> %zu kept (%zu peeled); conformity: %zu bad faces, %zu "
                "edges through label 0, %zu spanning; %d repair rounds, %zu repairs  (%.0f ms: "
                "delaunay %.0f, label %.0f, check %.0f)\n",
                size_t(t.delaunay_tets), size_t(t.kept_tets), size_t(t.peeled_tets),
                size_t(t.bad_faces), size_t(t.exterior_edges), size_t(t.spanning), t.repair_rounds,
                size_t(t.repairs), r.tess_ms, t.delaunay_ms, t.label_ms, t.check_ms);
    log_fprintf(stderr,
                "[conf]  offending-node distance to its voxel interface (voxels, p50/p95/p99/max, 5 "
                "= none within 4): faces %.2f/%.2f/%.2f/%.2f, spanning %.2f/%.2f/%.2f/%.2f\n",
                t.face_dist[0], t.face_dist[1], t.face_dist[2], t.face_dist[3], t.span_dist[0],
                t.span_dist[1], t.span_dist[2], t.span_dist[3]);
    double mx = 0;
    std::string text = volume_errors(t.tet_volume, t.label_volume, false, mx);
    log_fprintf(stderr, "[conf]  per-label volume error (max |%.2f%%|):%s\n", mx, text.c_str());
    if (!volume.soft_volumes.empty()) {
        text = volume_errors(t.tet_volume, volume.soft_volumes, true, mx);
        log_fprintf(stderr, "[conf]  per-label volume vs the TPM soft volume (max |%.2f%%|):%s\n",
                    mx, text.c_str());
    }
    log_fprintf(stderr,
                "[snap]  %zu interior nodes pre-snapped onto an interface; %zu coincident nodes "
                "dropped\n",
                size_t(t.presnapped), size_t(t.coincident));
    log_fprintf(stderr, "[quality] -q %.3g: %zu nodes added%s\n", o.q, size_t(t.q_added),
                t.q_rolled_back ? " (a round that cost conformity was rolled back)" : "");
    if (o.surf_smooth > 0) {
        std::string suffix;
        if (o.surf_smooth_method == "laplacianhc") {
            char beta[64];
            std::snprintf(beta, sizeof beta, "%f", o.surf_smooth_beta);
            suffix = ", beta " + std::string(beta).substr(0, 4);
        }
        log_fprintf(stderr,
                    "[surf-smooth] %s, %d passes (alpha %.3g%s): %zu moves of %zu surface nodes, "
                    "%zu undone (a tet or a face would turn over)  (%.0f ms)\n",
                    o.surf_smooth_method.c_str(), o.surf_smooth, o.surf_smooth_alpha,
                    suffix.c_str(), size_t(t.surf_moves), size_t(t.surf_nodes),
                    size_t(t.surf_undone), t.surf_ms);
    }
    log_fprintf(stderr, "[smooth] %zu interior-node moves (%.0f ms)\n", size_t(t.odt_moves),
                t.odt_ms);
    log_fprintf(stderr,
                "[opt]   %d 3-2 + %d 2-3 flips, %d kites flattened, %d collapses, %d Steiner "
                "points, %d moves (%.0f ms)\n",
                t.opt_flips32, t.opt_flips23, t.opt_kites, t.opt_collapses, t.opt_steiner,
                t.opt_moves, t.opt_ms);
    if (t.surf_sliver_ms > 0)
        log_fprintf(stderr, "[surf-slivers] %zu surface-node moves, %zu interior-node moves (%.0f ms)\n",
                    size_t(t.surf_sliver_moves), size_t(t.surf_sliver_interior), t.surf_sliver_ms);
    if (t.fit_ms > 0)
        log_fprintf(stderr,
                    "[fit]   %zu interface-node moves, %zu refused by the quality guard; max per-label volume "
                    "error %.2f%% before (%.0f ms)\n",
                    size_t(t.fit_moves), size_t(t.fit_refused), t.fit_error_before, t.fit_ms);
    // A surfaces-only run writes triangles, not these tets: the volume road
    // reports the quality of the surface it writes instead.
    if (o.surface_only) return;
    const auto& s = t.slivers_by_interior;
    log_fprintf(stderr, "[qual]  slivers by interior nodes 0/1/2/3/4: %zu/%zu/%zu/%zu/%zu\n",
                size_t(s[0]), size_t(s[1]), size_t(s[2]), size_t(s[3]), size_t(s[4]));
    size_t filled = 0;
    for (uint16_t l : volume.labels) filled += l != 0;
    const double label_volume = double(filled) * volume.voxel_size[0] * volume.voxel_size[1] *
                                volume.voxel_size[2];
    const double kept = final_tets > 0 ? double(final_tets) : 1.0;
    log_fprintf(stderr,
                "[qual]  min dihedral %.2f deg, slivers <10: %zu (%.2f%%) <5: %zu; Joe-Liu min "
                "%.3f p5 %.3f median %.3f; volume %.1f mm^3 (label volume %.1f)\n",
                t.min_dihedral, size_t(t.slivers10), double(t.slivers10) * 100.0 / kept,
                size_t(t.slivers5), t.jl_min, t.jl_p5, t.jl_median, t.volume, label_volume);
}

// Checks that the volume is 3-D and labelled; applies the thresholds to a
// gray-scale volume, else sets max_label. Changes: volume.
void prepare_volume(LabelVolume& volume, const PipelineOptions& o) {
    const uint64_t voxels = uint64_t(std::max(volume.nx, 0)) * uint64_t(std::max(volume.ny, 0)) *
                            uint64_t(std::max(volume.nz, 0));
    if (volume.nx <= 1 || volume.ny <= 1 || volume.nz <= 1 || voxels != volume.labels.size())
        throw UnfitVolume("the volume must be 3-D (at least 2 voxels per axis)");
    if (!o.thresholds.empty()) {
        if (volume.gray.size() != volume.labels.size())
            throw UnfitVolume("thresholds need a gray-scale volume");
        apply_thresholds(volume, o.thresholds, o.gray_sigma);
    } else {
        uint16_t mx = 0;
        for (uint16_t l : volume.labels) mx = std::max(mx, l);
        volume.max_label = mx;
    }
    if (volume.max_label <= 0)
        throw UnfitVolume("the volume has no non-zero label (0 = exterior)");
}

void print_relax_lines(const RelaxParams& rp, const RelaxStats& s, double relax_ms) {
    log_fprintf(stderr,
                "[relax] %d iterations, %d rebuilds, last max move %.3g h (p99 < %.2g h); "
                "%zu interior, %zu interface, %zu junction, %zu corner  (%.0f ms: hash "
                "%.0f, force %.0f, move %.0f)\n",
                s.iterations, s.rebuilds, double(s.max_move), double(s.p99),
                size_t(s.n_interior), size_t(s.n_interface), size_t(s.n_junction),
                size_t(s.n_corner), relax_ms, s.ms_hash, s.ms_force, s.ms_move);
    if (rp.fire) {
        if (rp.voxmode)
            log_fprintf(stderr,
                        "[relax] --trap voxel: Jacobi steps (FIRE does not suit the "
                        "staircase moves)\n");
        else
            log_fprintf(stderr, "[relax] FIRE: final time step %.3g (first %.3g), %d uphill resets\n",
                        double(s.fire_dt), std::sqrt(double(rp.dt)), s.fire_resets);
    }
}

// The labels of the volume that no tet of the mesh carries, ascending.
std::vector<uint16_t> labels_without_tet(const LabelVolume& volume, const TetOut& out) {
    std::vector<uint16_t> lost;
    for (const MissingLabel& m : report_labels(volume.labels, out.labels).missing)
        lost.push_back(uint16_t(m.label));
    return lost;
}

// The labels of the volume that no node carries as its own, ascending.
std::vector<uint16_t> labels_without_node(const LabelVolume& volume, const Nodes& nodes) {
    const std::vector<int32_t> own(nodes.lab.begin(), nodes.lab.end());
    std::vector<uint16_t> lost;
    for (const MissingLabel& m : report_labels(volume.labels, own).missing) lost.push_back(uint16_t(m.label));
    return lost;
}

// Seeds again for the labels a first mesh lost: the sizes around their
// voxels drop to the thin-layer floor (graded at the grid's limit), the grid
// is seeded again, and those of them still with fewer own nodes than a tet
// has get seeds at their voxels. One line says so. Changes: grid (sizes and
// grades near those labels), nodes.
void seed_lost_labels(Grid& grid, const PipelineOptions& o, const PipelineStages& stages,
                      const std::vector<uint16_t>& lost, Nodes& nodes) {
    const float vmin = std::min(grid.dims.vx, std::min(grid.dims.vy, grid.dims.vz));
    const float size = std::min(grid.hmin, o.grid_params.thin_floor * vmin);
    const size_t voxels = refine_sizes_at_labels(grid, lost, size, o.grid_params.grad);
    stages.seed(grid, o.relax_params, nodes);
    const size_t lattice = nodes.lab.size();
    std::vector<uint16_t> few;
    if (grid.vol != nullptr)
        for (uint16_t l : labels_with_few_nodes(*grid.vol, grid.nlab, nodes))
            if (std::binary_search(lost.begin(), lost.end(), l)) few.push_back(l);
    const size_t at_voxels = seed_label_voxels(grid, o.relax_params, few, nodes);
    if (!o.verbose) return;
    std::string list;
    for (size_t n = 0; n < lost.size() && n < 8; ++n) {
        if (n != 0) list += ' ';
        list += std::to_string(lost[n]);
    }
    if (lost.size() > 8) list += " ...";
    log_fprintf(stderr,
                "[keep]  %zu labels without a %s (%s): sizes lowered at %zu voxels, %zu seeds at the voxels "
                "of %zu of them; %s again from %zu seeds\n",
                lost.size(), o.points ? "node" : "tet", list.c_str(), voxels, at_voxels, few.size(),
                o.points ? "relaxing" : "meshing", lattice);
}

// Meshings for the labels lost by the first: at most this many.
constexpr int kRemeshes = 2;

// The large arrays of a kept mesh, set aside in an anonymous temporary file
// while the next mesh is made (its stages need the memory most), and read
// back in the same order. Where no temporary file can be written they stay
// where they are.
class SetAside {
public:
    SetAside() = default;
    SetAside(const SetAside&) = delete;
    SetAside& operator=(const SetAside&) = delete;
    ~SetAside() { close(); }

    // Writes the arrays and frees them, or leaves them all when a write fails.
    template <class... Arrays>
    void put(Arrays&... arrays) {
        close();
        file_ = std::tmpfile();
        if (file_ == nullptr) return;
        bool ok = true;
        ((ok = ok && write(arrays)), ...);
        if (!ok || std::fflush(file_) != 0) {
            close();
            return;
        }
        ((std::vector<typename Arrays::value_type>().swap(arrays)), ...);
    }

    // Reads back what put() set aside (nothing when it kept the arrays).
    template <class... Arrays>
    void take(Arrays&... arrays) {
        if (file_ == nullptr) return;
        errno = 0;
        bool ok = std::fseek(file_, 0, SEEK_SET) == 0;
        ((ok = ok && read(arrays)), ...);
        close();
        if (!ok)
            throw std::runtime_error(std::string("cannot read back the earlier mesh from its temporary file: ") +
                                     std::strerror(errno != 0 ? errno : EIO));
    }

private:
    template <class T>
    bool write(const std::vector<T>& a) {
        const uint64_t n = a.size();
        return std::fwrite(&n, sizeof n, 1, file_) == 1 &&
               (n == 0 || std::fwrite(a.data(), sizeof(T), n, file_) == n);
    }
    template <class T>
    bool read(std::vector<T>& a) {
        uint64_t n = 0;
        if (std::fread(&n, sizeof n, 1, file_) != 1) return false;
        a.resize(size_t(n));
        return n == 0 || std::fread(a.data(), sizeof(T), size_t(n), file_) == n;
    }
    void close() {
        if (file_ != nullptr) std::fclose(file_);
        file_ = nullptr;
    }

    std::FILE* file_ = nullptr;
};

// A mesh kept while the lost labels are meshed again, with the labels it
// lost. Its node and tet arrays wait in a temporary file meanwhile.
struct KeptMesh {
    PipelineResult result;
    Nodes nodes;
    size_t final_tets = 0;
    std::vector<uint16_t> lost;
    SetAside aside;

    void keep(const PipelineResult& r, const Nodes& n, size_t tets, const std::vector<uint16_t>& lost_labels) {
        result = r;
        nodes = n;
        final_tets = tets;
        lost = lost_labels;
        TetOut& o = result.out;
        aside.put(o.P, o.P0, o.tets, o.labels, nodes.P, nodes.lab, nodes.typ, nodes.part, nodes.part3);
    }

    void restore(PipelineResult& r, Nodes& n, size_t& tets) {
        TetOut& o = result.out;
        aside.take(o.P, o.P0, o.tets, o.labels, nodes.P, nodes.lab, nodes.typ, nodes.part, nodes.part3);
        r = std::move(result);
        n = std::move(nodes);
        tets = final_tets;
    }
};

// Seeds (and thins) the nodes, then relaxes them on the device when asked,
// else or after a device failure on the host. Writes nodes; sets the seed and
// relaxation figures of r. With labels in `lost` (a first mesh lost them)
// the grid is seeded for them (seed_lost_labels). Returns the device of the
// Delaunay builds: -2 unless the device relaxation ran to its end.
// Changes: grid (then).
int seed_and_relax(Grid& grid, const PipelineOptions& o, const PipelineStages& stages, Nodes& nodes,
                   PipelineResult& r, const std::vector<uint16_t>& lost = {}) {
    const RelaxParams& rp = o.relax_params;
    Clock::time_point t0 = Clock::now();
    unpack_sizes(grid);    // packed for an earlier mesh
    restore_grades(grid);  // released after an earlier seeding
    if (lost.empty())
        in_stage("seed", [&] { stages.seed(grid, rp, nodes); });
    else
        in_stage("seed", [&] { seed_lost_labels(grid, o, stages, lost, nodes); });
    r.seeded = nodes.lab.size();
    if (rp.thin > 0) {
        const Clock::time_point tt = Clock::now();
        r.thinned = in_stage("thin", [&] { return stages.thin(grid, rp, nodes); });
        if (o.verbose)
            log_fprintf(stderr, "[thin]  %zu of %zu seeds removed (thin %.2f; %.0f ms)\n",
                        size_t(r.thinned), size_t(r.seeded), double(rp.thin), ms_since(tt));
    }
    release_grades(grid);  // nothing but a seeding reads them: not held through the relaxation and the mesh
    r.seed_ms = ms_since(t0);
    if (o.verbose)
        log_fprintf(stderr, "[seed]  %zu nodes (%.0f ms)\n", nodes.lab.size(), r.seed_ms);
    if (!o.dump_nodes_path.empty()) dump_nodes(o.dump_nodes_path + ".seed.bjd", nodes);

    t0 = Clock::now();
    int device = -2;
    bool relaxed = false;
    if (o.gpu >= -1) {
        Nodes aside = nodes;
        RelaxStats device_stats{};
        try {
            const ProgressWatch watch("[relax]", rp.verbose);
            stages.relax_device(grid, rp, nodes, device_stats, o.gpu);
            relaxed = true;
        } catch (const std::exception& e) {
            log_fprintf(stderr, "korvane: OpenCL unavailable (%s); running on the CPU\n", e.what());
            nodes = std::move(aside);
        }
        if (relaxed) {
            r.device_relaxed = true;
            r.relax = device_stats;
            device = gpu_delaunay_device(o);
        }
    }
    if (!relaxed) {
        const ProgressWatch watch("[relax]", rp.verbose);
        in_stage("relax", [&] { stages.relax_host(grid, rp, nodes, r.relax); });
    }
    r.relax_ms = ms_since(t0);
    if (o.verbose) print_relax_lines(rp, r.relax, r.relax_ms);
    return device;
}

// The interface, junction and corner nodes alone (part3 filled with kNoLabel
// where the set has none).
Nodes surface_nodes(const Nodes& nodes) {
    const size_t n = nodes.lab.size();
    const bool has3 = nodes.part3.size() == n;
    Nodes kept;
    for (size_t k = 0; k < n; ++k) {
        if (nodes.typ[k] == 0) continue;
        kept.P.insert(kept.P.end(), nodes.P.begin() + 3 * k, nodes.P.begin() + 3 * k + 3);
        kept.lab.push_back(nodes.lab[k]);
        kept.typ.push_back(nodes.typ[k]);
        kept.part.push_back(nodes.part[2 * k]);
        kept.part.push_back(nodes.part[2 * k + 1]);
        kept.part3.push_back(has3 ? nodes.part3[k] : kNoLabel);
    }
    return kept;
}

}  // namespace

void run_pipeline(LabelVolume& volume, const PipelineOptions& options, PipelineResult& result) {
    run_pipeline(volume, options, result, PipelineStages{});
}

void run_pipeline(LabelVolume& volume, const PipelineOptions& o, PipelineResult& r,
                  const PipelineStages& stages) {
    const Clock::time_point start = Clock::now();
    r = PipelineResult{};
    const bool verbose = o.verbose;
    const RelaxParams& rp = o.relax_params;

    in_stage("input", [&] { prepare_volume(volume, o); });
    r.input_ms = ms_since(start);
    if (verbose)
        log_fprintf(stderr, "[input] %d x %d x %d voxels (%.3g x %.3g x %.3g mm), labels 0..%d  (%.0f ms)\n",
                    volume.nx, volume.ny, volume.nz, volume.voxel_size[0], volume.voxel_size[1],
                    volume.voxel_size[2], volume.max_label, r.input_ms);

    // Sizing grid.
    Grid grid;
    Clock::time_point t0 = Clock::now();
    {
        const ProgressWatch watch("[grid] ", rp.verbose);
        // The soft fields go to the grid build, which frees them once they
        // are in the grid's slots; nothing reads them again.
        std::vector<float> soft = std::move(volume.soft);
        volume.soft.clear();
        in_stage("grid", [&] { stages.build_grid(volume, std::move(soft), o.grid_params, grid); });
    }
    r.grid_ms = ms_since(t0);
    volume.soft_count = 0;
    if (verbose) log_fprintf(stderr, "%s", grid_stage_line(grid, r.grid_ms).c_str());
    if (grid.n_overflow > 0) log_fprintf(stderr, "%s", grid_overflow_warning(grid).c_str());
    if (o.given_nodes == nullptr) {  // the seeding would fill memory before it ends
        const std::string excess = grid_estimate_excess(grid, o.grid_params, physical_memory_bytes());
        if (!excess.empty()) throw UnfitVolume(excess);
    }
    if (!o.dump_grid_path.empty()) dump_grid(o.dump_grid_path, volume, grid);

    // Nodes: given, or seeded and relaxed; then the mesh. A label of the
    // volume that the mesh lost is meshed again, with finer sizes around
    // its voxels (seed_lost_labels); a mesh that then loses a label the
    // earlier ones kept is made once more for all the labels lost so far.
    // The mesh that loses the fewest labels (the latest of equals) is the
    // result: meshing again never trades one label for another.
    Nodes nodes;
    std::vector<uint16_t> lost;
    KeptMesh best;
    int remeshed = 0;
    size_t final_tets = 0;
    TessSettings tess = o.tess;  // with the device of the Delaunay builds
    for (;;) {
        if (o.given_nodes != nullptr) {
            nodes = *o.given_nodes;
            r.seeded = nodes.lab.size();
            tess.gpu_delaunay = gpu_delaunay_device(o);
            if (verbose)
                log_fprintf(stderr, "[seed]  %zu nodes given (no seeding or relaxation)\n", size_t(r.seeded));
        } else {
            tess.gpu_delaunay = seed_and_relax(grid, o, stages, nodes, r, lost);
        }

        if (!grid.features.empty()) {
            const size_t removed = in_stage("features", [&] { return stages.protect(grid, nodes); });
            if (verbose && removed != 0)
                log_fprintf(stderr, "[feat]  %zu nodes removed from between pinned feature nodes\n", removed);
        }
        if (!o.dump_nodes_path.empty()) dump_nodes(o.dump_nodes_path, nodes);

        if (o.points) {
            // The nodes are the output: a label without one is seeded again
            // at its voxels, once, as a mesh without a tet of it is.
            if (remeshed == 0 && o.given_nodes == nullptr && o.keep_labels) {
                lost = labels_without_node(volume, nodes);
                if (!lost.empty()) {
                    ++remeshed;
                    continue;
                }
            }
            r.out.P = nodes.P;
            r.node_pos = std::move(nodes.P);
            r.node_label = std::move(nodes.lab);
            r.node_type = std::move(nodes.typ);
            r.node_part = std::move(nodes.part);
            r.node_part3 = std::move(nodes.part3);
            r.total_ms = ms_since(start);
            return;
        }

        if (o.surface_only) {
            Nodes kept = surface_nodes(nodes);
            if (verbose)
                log_fprintf(stderr,
                            "[surf]  surfaces only: %zu interface / junction / corner nodes of %zu "
                            "tessellated, no quality stages\n",
                            kept.lab.size(), nodes.lab.size());
            nodes = std::move(kept);
        }

        t0 = Clock::now();
        pack_sizes(grid);  // from here on the sizes are only looked up at points
        pool::return_free_pages();  // the grid build's working arrays and the flat sizes
        const ProgressWatch watch("[tess] ", rp.verbose);
        const SurfSmoothParams smooth = surf_smooth_params(o);
        in_stage("tessellate", [&] {
            if (o.surface_only)
                stages.tessellate(grid, nodes, rp.voxmode, o.repair, r.out, r.tess, 0, false, 0.0, true,
                                  &smooth, tess);
            else
                stages.tessellate(grid, nodes, rp.voxmode, o.repair, r.out, r.tess, o.smooth, o.opt, o.q,
                                  false, &smooth, tess);
        });
        final_tets = r.out.labels.size();
        if (o.manifold) {
            progress_status("manifold repair");
            in_stage("manifold", [&] { stages.manifold(r.out.tets, r.out.labels, r.out.P, o.nest, r.manifold); });
            if (verbose) {
                const ManifoldStats& m = r.manifold;
                log_fprintf(stderr,
                            "[manif] %zu pinched edges -> %zu: %zu tets relabelled, %zu removed, %zu "
                            "cut-off pockets (%zu tets) merged; %d rounds  (%.0f ms)\n",
                            size_t(m.pinched_found), size_t(m.pinched_left), size_t(m.relabelled),
                            size_t(m.removed), size_t(m.pockets), size_t(m.pocket_tets), m.rounds, m.ms);
            }
        }
        r.tess_ms = ms_since(t0);
        if (!o.dump_nodes_path.empty()) dump_nodes(o.dump_nodes_path + ".final", nodes);
        // A label without a tet has no surface either: mode surface meshes
        // it again as mode mesh does.
        if (o.given_nodes != nullptr || !o.keep_labels) break;
        const std::vector<uint16_t> now_lost = labels_without_tet(volume, r.out);
        if (now_lost.empty()) break;
        if (remeshed == 0 || now_lost.size() <= best.lost.size()) best.keep(r, nodes, final_tets, now_lost);
        const bool nothing_new = std::includes(lost.begin(), lost.end(), now_lost.begin(), now_lost.end());
        if ((remeshed > 0 && nothing_new) || remeshed == kRemeshes) {
            if (now_lost.size() > best.lost.size()) {
                if (verbose)
                    log_fprintf(stderr, "[keep]  the earlier mesh stays: it lost %zu labels, the last one %zu\n",
                                best.lost.size(), now_lost.size());
                best.restore(r, nodes, final_tets);
            }
            break;
        }
        std::vector<uint16_t> all;
        std::set_union(lost.begin(), lost.end(), now_lost.begin(), now_lost.end(), std::back_inserter(all));
        lost = std::move(all);
        ++remeshed;
        r.out = TetOut{};
        r.tess = TetStats{};
        r.relax = RelaxStats{};
        r.manifold = ManifoldStats{};
    }

    if (verbose) {
        if (grid.gm < 0 && !grid.gTW.empty() && !nodes.lab.empty()) print_sdf_check(grid, nodes);
        print_tess_lines(o, volume, r, final_tets);
    }
    r.total_ms = ms_since(start);
}

}  // namespace tn
