// Volume input of the pipeline: picks the reader for a volume mode's input
// (inline or file shape constructs, a 4-D tissue-probability map, a label or
// gray-scale image) and turns shapes and closed surfaces into a label volume
// through their soft per-label fields.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "driver/kor_options.h"
#include "meshio/kor_mesh.h"
#include "shapes/kor_shapes.h"
#include "surface/kor_remesh.h"
#include "volume/kor_volume.h"

namespace tn {

// True for shapes JSON text ("{" or "[" after blanks) and for a file that
// reads as a shapes document.
bool is_shapes_input(const std::string& input);

// The label volume of input (a path, or shapes JSON text beginning with
// "{" or "[" after blanks). filled receives the enclosed exterior voxels
// filled by a map conversion, channel_labels its channel-to-label list
// (map input only; either may be null). options is not changed.
LabelVolume load_volume_file(const std::string& input, const PipelineOptions& options,
                             unsigned long long* filled = nullptr,
                             std::vector<int>* channel_labels = nullptr);

// Compiles and rasterizes shape constructs (path or JSON text) into volume.
// voxel <= 0 chooses the raster spacing from the element size or the scene.
// Changes: options (tpm settings for soft fields, thresholds emptied),
// scene (replaced by the compiled scene). Writes volume.
void shapes_volume(const std::string& input, double voxel, bool clip, PipelineOptions& options,
                   LabelVolume& volume, ShapeScene& scene);

// Closed surfaces to a label volume (modes remesh and repair); the mesh is
// copied. Changes: options as shapes_volume does (sigma raised to 1 when
// the raster was flooded). Writes volume and stats. A raster voxel outside
// kMinVoxelEdge..kMaxVoxelEdge is refused as an image's is, naming path.
void remesh_volume(const Mesh& mesh, const std::string& path, double voxel, PipelineOptions& options,
                   LabelVolume& volume, RasterStats& stats);

// The raster spacing of a surface when none is given (size <= 0: none):
// max(E / 600, min(mean edge / 2, size / 3 or E / 160)), E the largest
// side of the nodes' bounding box.
double default_raster_voxel(const Mesh& mesh, double size);

// Mean triangle edge length; 0 without triangles.
double mean_edge(const Mesh& mesh);

}  // namespace tn
