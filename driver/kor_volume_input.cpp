// Volume input. The kind of input is decided by content first (inline
// JSON, a shapes file), then by the map test on the image header, and
// every other path goes to the image reader. Shapes and surfaces become
// labels the same way: soft per-label fields, then the map conversion with
// exterior channel 0 and interfaces from the fields.
#include "driver/kor_volume_input.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "codec/file_error.h"
#include "driver/kor_work_bounds.h"
#include "pool/log.h"
#include "pool/stopwatch.h"
#include "surface/kor_surflabel.h"
#include "volume/kor_tpm.h"

namespace tn {

namespace {

using timing::Clock;
using timing::ms_since;

bool tpm_timing() {
    static const bool on = std::getenv("KOR_TPM_TIMING") != nullptr;
    return on;
}

// Map settings for soft fields made here: exterior channel 0, labels from
// the channels, no hole filling, interfaces from the fields, no thresholds.
void soft_field_settings(PipelineOptions& options) {
    options.tpm.exterior = {0};
    options.tpm.map.clear();
    options.tpm.fill_holes = false;
    options.tpm.fields = true;
    options.thresholds.clear();
}

bool inline_json(const std::string& input) {
    const size_t i = input.find_first_not_of(" \t\r\n");
    return i != std::string::npos && (input[i] == '{' || input[i] == '[');
}

// One warning for the labels of a scene's objects that no voxel of the
// raster (edge h mm) holds: objects covered by later ones, or far smaller
// than a voxel, vanish before meshing, where the count of labels with a tet
// cannot see them.
void warn_unrastered_labels(const ShapeScene& scene, const LabelVolume& volume, double h) {
    std::vector<char> held(65536, 0);
    for (uint16_t l : volume.labels) held[l] = 1;
    std::vector<int32_t> lost;
    for (int32_t l : scene.obj_label)
        if (l > 0 && l < 65536 && !held[size_t(l)] && std::find(lost.begin(), lost.end(), l) == lost.end())
            lost.push_back(l);
    if (lost.empty()) return;
    std::sort(lost.begin(), lost.end());
    std::string names;
    for (size_t k = 0; k < lost.size() && k < 10; ++k) names += (k > 0 ? ", " : "") + std::to_string(lost[k]);
    if (lost.size() > 10) names += ", ...";
    log_fprintf(stderr,
                "korvane: warning: shapes: %zu label%s of the scene ha%s no voxel on the %g mm raster (%s): "
                "covered by later objects (--overlap) or smaller than a voxel (--raster-voxel, --size)\n",
                lost.size(), lost.size() == 1 ? "" : "s", lost.size() == 1 ? "s" : "ve", h, names.c_str());
}

}  // namespace

bool is_shapes_input(const std::string& input) { return inline_json(input) || is_shape_json_file(input); }

LabelVolume load_volume_file(const std::string& input, const PipelineOptions& options,
                             unsigned long long* filled, std::vector<int>* channel_labels) {
    LabelVolume result;
    if (is_shapes_input(input)) {
        PipelineOptions copy = options;
        ShapeScene scene;
        shapes_volume(input, options.raster_voxel, options.shape_clip, copy, result, scene);
        return result;
    }
    ImageExtent extent;
    if (read_image_extent(input, extent)) refuse_image_estimate(extent, physical_memory_bytes(), input);
    const bool timing = tpm_timing();
    const Clock::time_point t0 = Clock::now();
    if (options.thresholds.empty() && read_naming_file(input, [&input] { return is_tpm_file(input); })) {
        if (timing) log_fprintf(stderr, "[tpmt] is_tpm_file  %8.0f ms\n", ms_since(t0));
        const Clock::time_point t1 = Clock::now();
        std::vector<int> labels;
        {
            Tpm tpm = read_naming_file(input, [&input] { return load_tpm(input); });
            check_probabilities(tpm, input);
            if (timing) log_fprintf(stderr, "[tpmt] load_tpm     %8.0f ms\n", ms_since(t1));
            labels = apply_tpm(tpm, options.tpm, result, filled);
        }
        if (channel_labels != nullptr) *channel_labels = std::move(labels);
        return result;
    }
    if (!options.tpm.map.empty())
        log_fprintf(stderr, "korvane: warning: --tpm-map has no effect: %s is no 4-D probability map\n", input.c_str());
    result = load_label_volume(input, !options.thresholds.empty());
    if (!options.thresholds.empty() && result.gray.empty())
        throw std::runtime_error(input + ": thresholds need a gray-scale volume, not labels");
    return result;
}

void shapes_volume(const std::string& input, double voxel, bool clip, PipelineOptions& options,
                   LabelVolume& volume, ShapeScene& scene) {
    // A shapes file names itself in its errors; inline JSON is no path.
    auto named = [&input](auto&& work) { return inline_json(input) ? work() : read_naming_file(input, work); };
    scene = named([&] { return load_shapes(input, clip, options.shape_overlap); });
    const double z = double(options.grid_params.size);
    double h, s;
    if (voxel > 0) {
        h = voxel;
        s = z > 0 ? z : 3 * h;
    } else if (z > 0) {
        h = z / 3;
        s = z;
    } else {
        double extent = 0;
        for (int a = 0; a < 3; ++a) extent = std::max(extent, scene.hi[a] - scene.lo[a]);
        h = extent / 160;
        s = 3 * h;
    }
    const double gap = std::max(options.shape_gap, 0.0) * s;
    const char* margin_env = std::getenv("KOR_SDF_MARGIN");
    const double m = margin_env != nullptr ? std::atof(margin_env) : 1.25;
    const double margin = std::max({3 * h, gap, m * s});
    const size_t n = size_t(std::max(scene.nlab, 0));
    if (scene.program.size() < n + 8)
        throw std::runtime_error("shapes: the compiled program has no room for its header");
    scene.program[n + 6] = float(gap);
    scene.program[n + 7] = float(margin);
    named([&] {
        const char* option = voxel > 0 || !(z > 0) ? "--raster-voxel" : "--size";
        refuse_raster_estimate(raster_dims(scene, h), scene.nlab, physical_memory_bytes(), option,
                               voxel > 0 || !(z > 0) ? h : z, "shapes");
    });
    const char* bricks_env = std::getenv("KOR_SDF_BRICKS");
    if (bricks_env == nullptr || std::atoi(bricks_env) != 0) build_brick_programs(scene, h);
    Tpm tpm = named([&] { return rasterize_scene(scene, h); });
    soft_field_settings(options);
    options.tpm.sigma = 0;
    apply_tpm(tpm, options.tpm, volume, nullptr);
    tpm = Tpm{};
    warn_unrastered_labels(scene, volume, h);
    volume.sdf_program = scene.program;
    volume.features = scene.features;
}

void remesh_volume(const Mesh& mesh, const std::string& path, double voxel, PipelineOptions& options,
                   LabelVolume& volume, RasterStats& stats) {
    const double h = voxel > 0 ? voxel : default_raster_voxel(mesh, double(options.grid_params.size));
    // A surface of a few nanometres or of light years: the raster's sizes
    // and counts would leave their range (1e-9 mm spun, 1e40 mm overflowed
    // single precision).
    if (!(h >= kMinVoxelEdge && h <= kMaxVoxelEdge)) {
        char text[200];
        std::snprintf(text, sizeof text, ": a raster voxel of %g mm, outside %g..%g mm; %s", h, kMinVoxelEdge,
                      kMaxVoxelEdge, voxel > 0 ? "give a --raster-voxel within it" : "scale the surface");
        throw std::runtime_error(path + text);
    }
    Mesh copy = mesh;
    const SurfLabelOptions label_options{options.overlap, options.auto_labels};
    SurfLabelStats label_stats;
    normalize_surface_labels(copy, label_options, label_stats);
    Tpm tpm = rasterize_surfaces(copy, h, stats, label_options);
    stats.summary = describe(label_stats);
    stats.crossing = label_stats.crossing;
    if (stats.cells_flooded) options.tpm.sigma = std::max(1.0f, options.tpm.sigma);
    soft_field_settings(options);
    apply_tpm(tpm, options.tpm, volume, nullptr);
}

double mean_edge(const Mesh& mesh) {
    const size_t nt = mesh.tris.size() / 3;
    if (nt == 0) return 0;
    auto len = [&](int32_t a, int32_t b) {
        const double* p = &mesh.nodes[3 * size_t(a)];
        const double* q = &mesh.nodes[3 * size_t(b)];
        return std::sqrt((p[0] - q[0]) * (p[0] - q[0]) + (p[1] - q[1]) * (p[1] - q[1]) +
                         (p[2] - q[2]) * (p[2] - q[2]));
    };
    double sum = 0;
    for (size_t t = 0; t < nt; ++t) {
        const int32_t a = mesh.tris[3 * t], b = mesh.tris[3 * t + 1], c = mesh.tris[3 * t + 2];
        sum += len(a, c) + len(b, c) + len(a, b);
    }
    return sum / (3.0 * double(nt));
}

double default_raster_voxel(const Mesh& mesh, double size) {
    double extent = 0;
    const size_t n = mesh.nodes.size() / 3;
    if (n > 0) {
        for (int a = 0; a < 3; ++a) {
            double lo = mesh.nodes[size_t(a)], hi = lo;
            for (size_t i = 1; i < n; ++i) {
                lo = std::min(lo, mesh.nodes[3 * i + size_t(a)]);
                hi = std::max(hi, mesh.nodes[3 * i + size_t(a)]);
            }
            extent = std::max(extent, hi - lo);
        }
    }
    double v = size > 0 ? size / 3 : extent / 160;
    const double e = mean_edge(mesh);
    if (e > 0) v = std::min(e / 2, v);
    return std::max(extent / 600, v);
}

}  // namespace tn
