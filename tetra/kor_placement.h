// Where a labelled tet mesh puts its label interfaces against the label
// image: the volume-weighted agreement of random points in the tets with
// their nearest voxel, and the distance between the mesh's label interfaces
// and the voxels' label boundary. One code for every mesher's mesh: the run's
// own line and the benchmark beside CGAL's Mesh_3 both call it.
//
// Coordinates are mm on the image grid: voxel (i, j, k) is the cube of edges
// (vx, vy, vz) centred at (i vx, j vy, k vz). Outside the union of the
// voxel cubes the label is 0; a tet labelled 0 counts as exterior.
#pragma once

#include <cstdint>
#include <vector>

#include "volume/kor_volume.h"

namespace tn {

// A labelled tet mesh on the image grid.
struct PlacedMesh {
    const std::vector<double>& nodes;   // 3 per node, mm on the grid
    const std::vector<int32_t>& tets;   // 4 node indices per tet
    const std::vector<int32_t>& labels; // one per tet
};

struct Agreement {
    double overall = 0;              // volume-weighted share of points whose voxel has their tet's label
    std::vector<double> per_label;   // by label; -1 where neither voxels nor tets carry it; 0 for a lost label
    double label_mean = 0;           // mean of per_label over the labels with voxels
    double worst = 0;                // smallest per_label over the labels with voxels
    int32_t worst_label = 0;         // its label
    int32_t labels = 0;              // labels with voxels
};

// Agreement of `points_per_tet` uniform random points in every tet with a
// label above 0 (the same points for any thread count: each tet draws from
// its own index).
Agreement measure_agreement(const LabelVolume& vol, const PlacedMesh& mesh, int points_per_tet = 8);

struct InterfaceDistance {
    double mesh_mean = 0, mesh_p95 = 0;      // mesh interfaces -> voxel boundary, voxels
    double voxel_mean = 0, voxel_p95 = 0;    // voxel boundary -> mesh interfaces, voxels
    double mean = 0;                         // (mesh_mean + voxel_mean) / 2
    double p95 = 0;                          // the larger p95
};

// The area-weighted distances between the mesh's label interfaces (faces
// whose two sides carry different labels, the hull against 0) and the voxel
// faces whose two voxels differ (the image box against 0), each surface
// sampled at most half a voxel apart; in units of the smallest voxel edge.
InterfaceDistance measure_interface_distance(const LabelVolume& vol, const PlacedMesh& mesh);

}  // namespace tn
