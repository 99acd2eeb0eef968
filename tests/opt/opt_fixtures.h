// Meshes and helpers shared by the optimiser tests: working meshes from the
// kit's Delaunay tets, log capture, tet meshes made by the peers (tetgen,
// CGAL's Mesh_3) and their files, and optimiser runs on a mesh.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "meshio/kor_mesh.h"
#include "opt/detail/coarse_cdt.h"
#include "opt/detail/opt_passes.h"
#include "support/kor_test_support.h"

namespace kor_opt_test {

// Working mesh of the finite Delaunay tets of n random points in [-1, 1]^3
// (kit corner order, so every D is positive after normalize_orientation);
// each tet labelled by the octant of its centroid (1 .. 8). Adjacency and
// markers are not built.
tn::CoarseCDT delaunay_mesh(size_t n, uint64_t seed);

// Builds adjacency and markers as the optimiser driver does.
void connect(tn::CoarseCDT& mesh);

// The adjacency by its rule: equal faces (as sorted point triples) link
// their two lowest slots.
std::vector<int32_t> sorted_triple_adjacency(const tn::CoarseCDT& mesh);

// Everything the optimiser printed (through the progress printer) while fn ran.
std::string capture_log(const std::function<void()>& fn);

// tetgen's mesh of a PLC or surface file run with `switches` (e.g. "-pAQ")
// in dir: nodes (ids from the .node file's first index), tets and, with
// -A, the region attribute as tet label. Empty mesh when tetgen is missing.
tn::Mesh tetgen_mesh(const std::filesystem::path& input, const std::string& switches,
                     const std::filesystem::path& dir);


// CGAL's exact orientation of four points: 1 positive, -1 negative, 0 flat.
int cgal_orientation(const double* a, const double* b, const double* c, const double* d);

// CGAL's (floating-point) signed volume of the tet a b c d.
double cgal_volume(const double* a, const double* b, const double* c, const double* d);

// Smallest dihedral angle of a tet in degrees from CGAL's dihedral angles
// of its six edges.
double cgal_min_dihedral(const double* a, const double* b, const double* c, const double* d);

// The "[quality]" line a tet mesh should print, with every angle taken from
// cgal_min_dihedral and flatness from CGAL's exact orientation.
std::string expected_quality_line(const std::string& tag, const std::vector<double>& xyz,
                                  const std::vector<int32_t>& tets);

// CGAL Mesh_3's mesh of a labelled image (perturb, exude and the smoothers
// off): nodes in voxel-size millimetres, cells with their subdomain labels.
tn::Mesh cgal_image_mesh(const std::filesystem::path& nifti, double size);

// The peer meshes of the pass tests, made in dir: korvane's tessellation of
// oneK, tetgen's -pAQ meshes of the elephant and of tetgen's example PLC,
// CGAL Mesh_3's size-8 mesh of the 2 mm tissue atlas and, with
// `own_atlas`, korvane's size-8 mesh of the 2 mm white-matter atlas. A
// mesh whose input or peer is missing is left out.
std::vector<std::pair<std::string, tn::Mesh>> peer_meshes(const kor_test::ScratchDir& dir, bool own_atlas);

// optimize_mesh_with on the tets of `mesh` as the optimize mode takes them
// (optimizer_input), with `passes`; returns the run's figures.
tn::OptStats optimize_with(const tn::Mesh& mesh, const tn::OptParams& params, const tn::OptPasses& passes);

}  // namespace kor_opt_test
