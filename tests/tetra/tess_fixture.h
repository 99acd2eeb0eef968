// Scenes for the tessellation tests: relaxed nodes of crops of real label
// volumes (the landed grid, seeding and relaxation), small synthetic grids,
// and CGAL's Delaunay tetrahedralization of the same points as a peer.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "particles/kor_grid.h"
#include "particles/kor_particles.h"
#include "tetra/kor_repair.h"
#include "tetra/kor_tess.h"
#include "tess_pass.h"
#include "volume/kor_volume.h"

namespace tess_test {

using Quad = std::array<uint32_t, 4>;

struct Scene {
    tn::LabelVolume vol;  // the (cropped) volume; grid points into it
    tn::Grid grid;
    tn::Nodes nodes;
};

// Relaxed nodes of the crop [lo, lo + size) of a label volume file; null
// when the file is absent. Scenes are built once per process and shared.
std::shared_ptr<const Scene> relaxed_crop(const std::string& path, std::array<int, 3> lo,
                                          std::array<int, 3> size, int iters);

// The relaxed nodes of the two atlas crops the tests share: aal.nii.gz
// (1 mm, voxels [10, 50) x [80, 116) x [70, 102), the brain's edge) and
// JHU-WhiteMatter-labels-2mm (voxels [10, 50) x [30, 70) x [30, 60));
// null when the atlas is absent.
std::shared_ptr<const Scene> aal_crop();
std::shared_ptr<const Scene> jhu_crop();
// The JHU crop, or under the sanitizers (KOR_CHECKED) its middle 32 x 32 x 24
// voxels (from [14, 34, 33], half the tets): for tests whose whole run costs
// a minute there and whose checks hold on the smaller block as well.
std::shared_ptr<const Scene> jhu_checked_crop();

// Relaxed nodes of a synthetic volume (voxel size 1 mm), built once per
// process for each name.
std::shared_ptr<const Scene> relaxed_synthetic(const std::string& name, int nx, int ny, int nz,
                                               int (*f)(int, int, int), int iters);

// The grid of a synthetic volume whose label at voxel (i, j, k) is f(i, j, k)
// (voxel size 1 mm), without nodes.
std::unique_ptr<Scene> synthetic_scene(int nx, int ny, int nz, int (*f)(int, int, int));

// Labels 1 | 2 | 3 in slabs along x (interfaces at x = 11.5 and 19.5 mm)
// with an exterior rim of two voxels, on a 32 x 16 x 16 grid.
int slabs(int i, int j, int k);

// A hand-made node: its position and label set (own label first; its size
// gives the type).
struct NodeSpec {
    float x, y, z;
    std::vector<int> set;
};

// The node set of the specs, partners past the set "no label"; part3 stays
// empty unless with_part3.
tn::Nodes make_nodes(const std::vector<NodeSpec>& specs, bool with_part3 = true);

// CGAL's Delaunay tetrahedralization of the points: its finite cells as
// node quadruples (cell order of CGAL, corners unsorted) and, per cell and
// face, the cell across (-1: the infinite side).
struct PeerMesh {
    std::vector<Quad> cells;
    std::vector<std::array<int64_t, 4>> across;  // across[c][f]: the cell opposite corner f
};
PeerMesh cgal_delaunay(const std::vector<float>& P);

// CGAL's exact orientation of tet t (corners tets[4t..4t+3] of the points
// P): 1 positive, -1 negative, 0 flat.
int cgal_orientation(const std::vector<float>& P, const std::vector<int32_t>& tets, size_t t);

// Sorted copy of a quadruple, and the sorted finite tet set of a TetMesh.
Quad sorted(Quad q);
std::vector<Quad> finite_tets(const tn::TetMesh& mesh);

// One fresh pass with default arguments.
PassResult fresh_pass(const Scene& s, bool surface_only);

// Empty when the repair's node hash equals one rebuilt from scratch for the
// nodes (valid, every node counted, the same cell side and the same
// non-empty cell lists); else what differs.
std::string hash_differs_from_rebuilt(const tn::Grid& grid, const tn::Nodes& nodes, const tn::NodeGrid& hash);

// The smallest dihedral angle of tet t (corners tets[4t..4t+3] into the
// xyz array P), degrees: at each edge (i, j) the angle between the
// half-planes through the two other corners.
double worst_angle(const std::vector<float>& P, const std::vector<int32_t>& tets, size_t t);

// Pairs of exterior boundary triangles (faces of one tet) without a shared
// corner that meet, by CGAL's exact intersection test: 0 when the outer
// surface crosses itself nowhere.
size_t boundary_crossings(const tn::TetOut& m);

}  // namespace tess_test
