// The surface rasterizer of modes remesh and repair: closed surfaces to
// per-region soft fields.
#pragma once

#include <cstdint>
#include <string>

#include "meshio/kor_mesh.h"
#include "surface/kor_surflabel.h"
#include "volume/kor_tpm.h"

namespace tn {

// Created with every field 0 and the text empty.
struct RasterStats {
    int32_t nx = 0, ny = 0, nz = 0;  // raster voxels
    double voxel = 0;                // raster voxel edge, mm
    int32_t regions = 0;             // region channels (background not counted)
    int32_t shells = 0;              // shells found
    uint64_t faces = 0;              // input triangles
    uint64_t exposed = 0;            // exposed face pieces used for distances
    uint64_t reoriented = 0;         // faces turned to face outward
    std::string summary;             // the labelling summary (written by the run driver)
    bool cells_flooded = false;      // labelled by flooding the cells
    double ms = 0;                   // elapsed time
};

// Per-region soft fields, channel 0 "background". Throws "remesh: ...".
Tpm rasterize_surfaces(const Mesh& mesh, double voxel, RasterStats& stats,
                       const SurfLabelOptions& options);

}  // namespace tn
