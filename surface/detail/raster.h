// The raster of the surface rasterizer and the two stages that fill it: the
// signed narrow-band distance field of one closed surface, and the cell
// flood for faces that do not close into shells.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "meshio/kor_mesh.h"
#include "surface/detail/regions.h"
#include "surface/kor_remesh.h"
#include "surface/kor_surflabel.h"
#include "volume/kor_tpm.h"

namespace tn {

// nx x ny x nz voxel centres, voxel (i, j, k) at origin + (i, j, k) h, x
// fastest: v = i + nx (j + ny k).
struct RasterGrid {
    int32_t nx = 0, ny = 0, nz = 0;     // voxels per axis, each >= 9
    std::array<double, 3> origin{};     // centre of voxel (0, 0, 0)
    double h = 0;                       // voxel edge, > 0
    size_t voxels() const { return size_t(nx) * size_t(ny) * size_t(nz); }
};

// Signed distance to surf on the grid, positive inside, capped at the band
// 3h: inside by the +x ray parity of each voxel row, distances to the
// exposed parts of the faces only (where the inside test changes across
// the face), partly buried faces split at their midpoints down to a voxel.
// Adds the exposed pieces to stats.exposed. Changes: out (resized to the
// grid's voxels).
void shell_field(const Surf& surf, const RasterGrid& grid, RasterStats& stats, std::vector<float>& out);

// Labels the grid by its cells when the faces do not form closed shells:
// walls where faces pass, flooded cells (0 the outside), the cells beside
// every face, their labels by solve_cell_labels, growth into the walls.
// Fills tpm's channels, probabilities (exactly 0 or 1) and names (its
// dimensions are set); sets stats.regions and stats.cells_flooded. Throws
// "remesh: region label N is above 65534" and what solve_cell_labels throws.
void flood_cells(const Mesh& mesh, const RasterGrid& grid, Tpm& tpm, RasterStats& stats,
                 const SurfLabelOptions& options);

// Throws "remesh: region label N is above 65534" for such a label: the label
// volume holds no more, and every label up to it costs a channel.
void check_region_label(int label);

}  // namespace tn
