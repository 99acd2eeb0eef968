// The planar mesher: a single-slice image meshed into labelled triangles.
// Records and entry point.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "particles/kor_isize.h"

namespace tn {

// The input slice; the mesher sorts thresholds and rewrites labels on the
// gray path.
struct Image2D {
    int32_t nx = 0, ny = 0;            // pixels along x and y
    double sx = 1, sy = 1;             // pixel size, mm
    std::array<double, 6> affine{1, 0, 0, 0, 1, 0};  // a00, a01, tx, a10, a11, ty (pixel -> world)
    std::vector<uint16_t> labels;      // #nx*ny, x fastest; 0 = exterior
    std::vector<float> gray;           // #nx*ny gray values (gray path only)
    std::vector<float> thresholds;     // gray thresholds; empty = label path
};

struct Mesh2DOptions {
    double size = 0;              // target element size, mm; <= 0 = 3 x the smaller pixel size
    double hmin = 0;              // smallest size; <= 0 = size / 3
    double hmax = 0;              // largest size; <= 0 = size
    double K = 0;                 // curvature factor
    double grad = 0;              // gradation limit
    double sigma = 0;             // label-indicator smoothing, pixels; <= 0 none
    double graysigma = 0;         // gray smoothing, pixels; <= 0 none
    std::vector<float> lsize;     // size per label; <= 0 unset
    InterfaceSizes isize;         // interface sizes
    std::vector<float> sizing;    // optional size per pixel; empty or nx*ny
    int32_t nseed = 0;            // graded seeding lattices; < 1 counts as 1
    int32_t iters = 0;            // largest number of relaxation iterations
    double fscale = 0;            // rest length over the mean size
    double fsurf = 0;             // the same between interface nodes
    double dt = 0;                // step factor
    double snap = 0;              // capture distance, x the size
    int32_t repair = 0;           // largest number of repair rounds
    int32_t smooth = 0;           // smoothing passes
    bool verbose = false;         // relaxation progress lines
    // Called with the image (labels after the gray path) and the size per
    // pixel (mm, x fastest) once the size field is built, before any node
    // is seeded; it may throw to refuse the work the sizes ask for.
    std::function<void(const Image2D& image, const std::vector<float>& sizes)> on_sizes;
};

struct Mesh2D {
    std::vector<double> xy;        // #N x 2 world coordinates
    std::vector<int32_t> tris;     // #T x 3 node ids, counter-clockwise in the image frame
    std::vector<int32_t> labels;   // #T labels, never 0
    std::vector<int32_t> edges;    // #E x 4: two node ids, larger label, smaller label
};

struct Mesh2DStats {
    size_t nodes = 0, triangles = 0, seeded = 0, junctions = 0;
    int32_t iterations = 0;       // relaxation iterations
    int32_t repair_rounds = 0;    // repair rounds performed
    size_t repairs = 0, bad_edges = 0, spanning = 0;
    double min_angle = 0;         // degrees
    double q_min = 0, q_p5 = 0, q_median = 0;  // triangle quality
    std::vector<double> label_area;        // per label, mm^2
    std::vector<double> label_pixel_area;  // per label, pixel count x sx sy
    double ms_sizing = 0, ms_relax = 0, ms_mesh = 0, ms_total = 0;
};

// Sets one option by key (case and underscores ignored): numeric keys take
// values[0]; "thresholds" replaces `thresholds`; "lsize" takes (label, size)
// pairs; "isize" parses `text` when not empty, else takes (a, b, size)
// triples from values. "gpu", "gpuid", "reratio", "q", "quality" and "opt"
// are accepted and ignored. Returns false for an unknown key (nothing
// changed). Throws std::runtime_error "korvane 2-D: option '<key>' needs a
// numeric value", "korvane 2-D: lsize: bad label" or the isize messages.
// Changes: options, thresholds.
bool set_option2d(Mesh2DOptions& options, std::vector<float>& thresholds, const std::string& key,
                  const std::vector<double>& values, const std::string& text);

// Meshes the slice. Changes: image (gray path). Writes mesh and stats.
void mesh2d(Image2D& image, const Mesh2DOptions& options, Mesh2D& mesh, Mesh2DStats& stats);

}  // namespace tn
