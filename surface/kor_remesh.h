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
    uint64_t crossing = 0;           // pairs of input faces that cross (the labelling's count)
    double ms = 0;                   // elapsed time
};

// Per-region soft fields, channel 0 "background". Throws "remesh: ...".
Tpm rasterize_surfaces(const Mesh& mesh, double voxel, RasterStats& stats,
                       const SurfLabelOptions& options);

// What fit_to_surfaces did. Created with every field 0.
struct SurfaceFitStats {
    uint64_t surface_nodes = 0;       // nodes on region surfaces that may move (no junctions)
    uint64_t corners = 0;             // sharp input vertices that took a node
    uint64_t moved = 0;               // moves kept at full length
    uint64_t shortened = 0;           // moves kept at half or a quarter of their length
    uint64_t refused = 0;             // moves the quality guard refused at every length
    uint64_t undone = 0;              // nodes put back where their surface faces crossed others
    uint64_t balanced = 0;            // least-squares moves kept (every sweep counted)
    double min_dihedral_before = 0;   // the mesh's smallest dihedral angle before, degrees
    double min_dihedral_after = 0;    // and after, degrees
    double joe_liu_min_after = 0;     // the smallest Joe-Liu quality after
    double ms = 0;                    // elapsed time
};

// Moves the nodes of the region surfaces of mesh (world coordinates, tets
// and their labels) onto the input surfaces: sharp input corners first, then
// every other surface node to its closest input point within 2 h (h: the
// raster voxel), then least-squares steps that bring the faces' insides
// near the input too. A move is kept only where every tet of the node keeps its
// orientation and its smallest dihedral angle stays at least min(before,
// max(15 degrees, the mesh's smallest angle)). Changes: mesh.nodes.
void fit_to_surfaces(const Mesh& surfaces, double h, Mesh& mesh, SurfaceFitStats& stats);

}  // namespace tn
