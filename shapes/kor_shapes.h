// Shape constructs: the compiled shape scene and the entry points that load,
// compile and rasterize it, plus the built-in test shapes.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "volume/kor_tpm.h"
#include "volume/kor_volume.h"

namespace tn {

// One labelled region made by the overlap rule.
struct ShapeRegion {
    std::vector<int32_t> intersect;  // objects whose intersection the region is; the first bounds it
    std::vector<int32_t> subtract;   // objects subtracted from it
    std::vector<int32_t> split;      // objects against which the region is cut halfway
    int32_t label = 0;               // the region's label
};

// The compiled form of a shapes document.
struct ShapeScene {
    std::vector<float> program;              // signed-distance program: header, one code per label, brick programs
    int32_t nlab = 0;                        // number of labels, 1 + the largest tag
    std::array<double, 3> lo{}, hi{};        // domain box, document length unit
    std::vector<std::string> notes;          // overlap-rule notes, then one per object
    std::vector<float> features;             // feature list
    std::vector<std::vector<float>> obj_code;   // per object, postfix code of its CSG tree
    std::vector<std::array<double, 6>> obj_box; // per object: lo x, y, z, hi x, y, z (may be infinite)
    std::vector<int32_t> obj_label;          // per object, its tag
    std::vector<std::vector<float>> prim_code;  // per distinct primitive, its code
    std::vector<std::array<double, 6>> prim_box; // per distinct primitive, its box
    std::vector<ShapeRegion> regions;        // regions of the overlap rule
    std::string overlap = "overwrite";       // overlap rule in force
    bool clip = true;                        // the first object clips all others
    uint64_t bricks = 0;                     // brick programs; 0 until the brick step
};

// True when the first 4096 bytes of the file hold "\"Shapes\"", "\"Shape"
// or "\"CSG". False when it cannot be opened. Never throws.
bool is_shape_json_file(const std::string& path);

// Compiles a shapes document (the JSON text itself or a path) under the
// overlap rule ("" = "overwrite"). Throws std::runtime_error beginning
// "shapes: ", or the JSON library's own type errors.
ShapeScene load_shapes(const std::string& source, bool clip, const std::string& overlap);

// Adds per-brick label programs (bricks of 8 x 8 x 8 raster voxels) and the
// brick table; returns the number of distinct brick programs, 0 (program
// unchanged) when the program would reach 2^24 floats.
uint64_t build_brick_programs(ShapeScene& scene, double raster_voxel);

// Voxels along each axis of the raster rasterize_scene makes at this voxel
// size: the domain and four voxels of margin on each side, plus one.
std::array<double, 3> raster_dims(const ShapeScene& scene, double raster_voxel);

// Soft per-label fields of the scene over its domain, channel 0 named
// "background". Writes the field header entries of the scene's program.
Tpm rasterize_scene(ShapeScene& scene, double raster_voxel);

// The label volume of a built-in test shape at resolution dim (dim^3 voxels,
// dim^2 for the planar "disk2d" and "gray2d"). Throws "unknown shape '<name>'"
// for a name it does not know (matched exactly), and refuses a voxel count
// outside 1 .. 2^31 - 1 before allocating anything.
LabelVolume make_shape(const std::string& name, int dim);

// The built-in test shape names, in their fixed order.
std::vector<std::string> shape_names();

}  // namespace tn
