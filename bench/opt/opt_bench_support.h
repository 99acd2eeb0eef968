// Shared by the optimiser benchmarks: CGAL Mesh_3 meshes of labelled
// images, the cached 1 mm atlas mesh, the per-million-tets counter, the
// peak-memory reading of one run and the quality counters of a result.
#pragma once

#include <CGAL/Exact_predicates_inexact_constructions_kernel.h>
#include <CGAL/Image_3.h>
#include <CGAL/Labeled_mesh_domain_3.h>
#include <CGAL/Mesh_complex_3_in_triangulation_3.h>
#include <CGAL/Mesh_criteria_3.h>
#include <CGAL/Mesh_triangulation_3.h>
#include <CGAL/make_mesh_3.h>
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench/support/process_peak.h"
#include "driver/kor_check.h"
#include "driver/kor_mode_optimize.h"
#include "meshio/kor_jmesh.h"
#include "meshio/kor_meshio.h"
#include "opt/kor_opt.h"
#include "volume/kor_volume.h"

namespace kor_opt_bench {

namespace cgal_mesh3 {
using K = CGAL::Exact_predicates_inexact_constructions_kernel;
using Domain = CGAL::Labeled_mesh_domain_3<K>;
using Tr = CGAL::Mesh_triangulation_3<Domain, CGAL::Default, CGAL::Sequential_tag>::type;
using C3t3 = CGAL::Mesh_complex_3_in_triangulation_3<Tr>;
}  // namespace cgal_mesh3

// A labelled image and CGAL's mesh domain of it (the domain refers to the
// image, so the two live together and never move).
struct ImageDomain {
    CGAL::Image_3 image;
    cgal_mesh3::Domain domain;
    explicit ImageDomain(const std::string& path)
        : image(load(path)), domain(cgal_mesh3::Domain::create_labeled_image_mesh_domain(image)) {}
    ImageDomain(const ImageDomain&) = delete;
    ImageDomain& operator=(const ImageDomain&) = delete;

private:
    static CGAL::Image_3 load(const std::string& path) {
        const tn::LabelVolume vol = tn::load_label_volume(path, false);
        _image* raw = _createImage(size_t(vol.nx), size_t(vol.ny), size_t(vol.nz), 1, vol.voxel_size[0],
                                   vol.voxel_size[1], vol.voxel_size[2], 2, WK_FIXED, SGN_UNSIGNED);
        std::memcpy(raw->data, vol.labels.data(), vol.labels.size() * sizeof(uint16_t));
        return CGAL::Image_3(raw);
    }
};

// Mesh_3 of a domain with perturb, exude and the smoothers off; cell and
// facet size `size` mm.
inline void mesh3_of_domain(const cgal_mesh3::Domain& domain, double size, cgal_mesh3::C3t3& c3t3) {
    using namespace cgal_mesh3;
    namespace params = CGAL::parameters;
    const CGAL::Mesh_criteria_3<Tr> criteria(params::facet_angle = 25, params::facet_size = size,
                                             params::facet_distance = size / 4,
                                             params::cell_radius_edge_ratio = 3,
                                             params::cell_size = size);
    c3t3 = CGAL::make_mesh_3<C3t3>(domain, criteria, params::no_perturb(), params::no_exude(),
                                   params::no_lloyd(), params::no_odt());
}

// The same for a labelled image file.
inline void mesh3_of_image(const std::string& path, double size, cgal_mesh3::C3t3& c3t3) {
    const ImageDomain d(path);
    mesh3_of_domain(d.domain, size, c3t3);
}

// Every finite cell of the triangulation, labelled with its subdomain in
// the complex and 0 outside it (the whole triangulation, so that CGAL's own
// loader takes the tets back).
inline tn::Mesh c3t3_to_mesh(const cgal_mesh3::C3t3& c3t3) {
    tn::Mesh mesh;
    std::map<cgal_mesh3::Tr::Vertex_handle, int32_t> ids;
    const cgal_mesh3::Tr& tr = c3t3.triangulation();
    for (auto c = tr.finite_cells_begin(); c != tr.finite_cells_end(); ++c) {
        for (int k = 0; k < 4; ++k) {
            auto [it, fresh] = ids.emplace(c->vertex(k), int32_t(ids.size()));
            if (fresh) {
                const auto& p = c->vertex(k)->point().point();
                mesh.nodes.insert(mesh.nodes.end(), {p.x(), p.y(), p.z()});
            }
            mesh.tets.push_back(it->second);
        }
        mesh.tet_labels.push_back(c3t3.is_in_complex(c) ? int32_t(c3t3.subdomain_index(c)) : 0);
    }
    return mesh;
}

// The tets with a label other than 0.
inline tn::Mesh labelled_part(const tn::Mesh& m) {
    tn::Mesh out;
    out.nodes = m.nodes;
    for (size_t t = 0; t < m.tet_labels.size(); ++t)
        if (m.tet_labels[t] != 0) {
            out.tets.insert(out.tets.end(), m.tets.begin() + long(4 * t), m.tets.begin() + long(4 * t + 4));
            out.tet_labels.push_back(m.tet_labels[t]);
        }
    return out;
}

// Mesh_3's mesh of the 1 mm MNI152 tissue atlas (about a million tets in
// the complex, c3t3_to_mesh), made once and kept in the working folder; empty
// when the atlas is missing.
inline tn::Mesh atlas1mm_mesh() {
    const std::string cache = "atlas1mm-mesh3-all.bmsh";
    const std::string atlas = KOR_SHARED_DATA "/labels/mni152-1mm-fast-pveseg.nii.gz";
    if (!std::filesystem::exists(cache)) {
        if (!std::filesystem::exists(atlas)) return {};
        cgal_mesh3::C3t3 c3t3;
        mesh3_of_image(atlas, 2.0, c3t3);
        tn::write_jmesh_auto(cache, c3t3_to_mesh(c3t3));
    }
    return tn::read_mesh(cache);
}

// The input of CGAL's tet-soup loader: points, and cells as four 0-based
// point ids and a label.
inline std::vector<cgal_mesh3::Tr::Point> soup_points(const std::vector<double>& xyz) {
    std::vector<cgal_mesh3::Tr::Point> points;
    for (size_t i = 0; i + 2 < xyz.size(); i += 3)
        points.emplace_back(cgal_mesh3::K::Point_3(xyz[i], xyz[i + 1], xyz[i + 2]));
    return points;
}

inline std::vector<std::array<int, 5>> soup_cells(const std::vector<int32_t>& tets,
                                                  const std::vector<int32_t>& labels) {
    std::vector<std::array<int, 5>> cells(labels.size());
    for (size_t t = 0; t < cells.size(); ++t)
        cells[t] = {tets[4 * t], tets[4 * t + 1], tets[4 * t + 2], tets[4 * t + 3], labels[t]};
    return cells;
}

// Wall milliseconds per iteration and million tets.
inline benchmark::Counter per_million_tets(size_t tets) {
    return benchmark::Counter(double(tets) / 1e9, benchmark::Counter::kIsIterationInvariantRate |
                                                      benchmark::Counter::kInvert);
}

// Returns freed heap to the system and resets the peak resident size;
// returns the resident size now (kB).
inline long start_peak() {
    malloc_trim(0);
    kor_bench::reset_peak();
    return kor_bench::status_kb("VmRSS:");
}

// Peak resident size since start_peak above its base, MB.
inline double peak_mb_since(long base) { return double(kor_bench::status_kb("VmHWM:") - base) / 1024; }

// The counters of one run from `in` to `out`, both measured by the mesh
// check (one metric code for every mesher): tets of the input, time per
// million of them, peak memory, and the smallest dihedral angle and share
// of tets below 10 degrees before and after. Returns the check of `out`.
inline tn::MeshReport quality_counters(benchmark::State& state, const tn::Mesh& in, const tn::Mesh& out,
                                       double peak_mb) {
    const tn::MeshReport before = tn::check_mesh(in), after = tn::check_mesh(out);
    state.counters["tets"] = double(before.tets);
    state.counters["ms_per_Mtet"] = per_million_tets(before.tets);
    state.counters["peak_MB"] = peak_mb;
    state.counters["min_dih_before"] = before.min_dihedral;
    state.counters["min_dih"] = after.min_dihedral;
    state.counters["slivers10_pct_before"] = 100.0 * double(before.slivers) / double(before.tets);
    state.counters["slivers10_pct"] = 100.0 * double(after.slivers) / double(after.tets);
    return after;
}

// Runs optimize_mesh once per benchmark iteration on a fresh copy of `in`
// (the copy and the conversions untimed); `out` and `stats` hold the last
// run's mesh and figures. Returns the largest peak above each run's start, MB.
inline double optimize_each_iteration(benchmark::State& state, const tn::Mesh& in,
                                      const tn::OptParams& params, tn::Mesh& out, tn::OptStats& stats) {
    double peak_mb = 0;
    for (auto _ : state) {
        state.PauseTiming();
        out = in;
        tn::TetOut tets;
        tn::Nodes nodes;
        std::vector<double> xyz;
        tn::optimizer_input(out, tets, nodes, xyz);
        stats = tn::OptStats{};
        const long base = start_peak();
        state.ResumeTiming();
        tn::optimize_mesh(tets, nodes, params, stats, &xyz);
        state.PauseTiming();
        peak_mb = std::max(peak_mb, peak_mb_since(base));
        out.nodes = xyz;
        out.tets = tets.tets;
        out.tet_labels = tets.labels;
        state.ResumeTiming();
    }
    return peak_mb;
}

// Runs one CGAL optimiser per benchmark iteration on a fresh complex from
// make() (made untimed); `out` holds the last run's labelled tets. Returns
// the largest peak above each run's start, MB.
template <class Make, class Run>
double cgal_each_iteration(benchmark::State& state, Make&& make, Run&& run, tn::Mesh& out) {
    double peak_mb = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::unique_ptr<cgal_mesh3::C3t3> c3t3 = make();
        const long base = start_peak();
        state.ResumeTiming();
        run(*c3t3);
        state.PauseTiming();
        peak_mb = std::max(peak_mb, peak_mb_since(base));
        out = labelled_part(c3t3_to_mesh(*c3t3));
        c3t3.reset();
        state.ResumeTiming();
    }
    return peak_mb;
}

}  // namespace kor_opt_bench
