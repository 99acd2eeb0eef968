// Validity oracle and point sets shared by the kit and tetra tests.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "kit/tet_mesh.h"
#include "support/kor_test_support.h"

namespace kor_test {

// Checks every structural and geometric invariant of a tetrahedralization
// without deleted tets and returns the first violation ("" when valid):
// symmetric links across equal faces, ghost tets with the infinite vertex
// fourth, every finite tet in the kit's orientation (exact), no vertex beyond
// a hull face, the exact empty-sphere property (global for small meshes,
// across every face otherwise), incident tets that hold their vertex, every
// point in some tet unless an equal point with a smaller index is, and the
// tets' volumes summing exactly to the volume the hull faces enclose.
std::string check_delaunay(const tn::TetMesh& mesh);

// The same checks without the empty-sphere property: any valid
// tetrahedralization of the points (as the constrained recovery leaves).
std::string check_tetrahedralization(const tn::TetMesh& mesh);

// The Delaunay tetrahedralization of the first n points of xyz (all when n
// is left out), built by tetrahedrize.
tn::TetMesh delaunay(const std::vector<double>& xyz, uint32_t n = ~0u);

// The finite tets as sorted vertex quadruples, sorted.
std::vector<std::array<uint32_t, 4>> finite_tet_set(const tn::TetMesh& mesh);

// The finite tets of CGAL's Delaunay_triangulation_3 of the points, in the
// form of finite_tet_set.
std::vector<std::array<uint32_t, 4>> cgal_delaunay_tets(const std::vector<double>& xyz);

// The Delaunay tets of the tetgen program (`tetgen -Q` on the points
// written as a .node file in dir), in the form of finite_tet_set (0-based),
// with tetgen's run and the node count per tet its .ele file gives; the
// tets are only read when the run succeeded.
struct TetgenTets {
    RunResult run;
    size_t corners = 0;
    std::vector<std::array<uint32_t, 4>> tets;
};
TetgenTets tetgen_delaunay_tets(const std::filesystem::path& tetgen, const std::vector<double>& xyz,
                                const std::filesystem::path& dir);

// Builds the mesh the way the device path seeds it: the five-tet table of the
// device Delaunay host around vertices 0, 1, j, i (1 replaced by the first
// vertex apart from 0 when they are equal), then every other vertex by
// insertExistingVertex in a random order, then removeDelTets.
void build_by_random_insertion(tn::TetMesh& mesh, const std::vector<double>& xyz,
                               std::mt19937_64& rng);

// Point sets (x y z per point).
std::vector<double> random_points(size_t n, std::mt19937_64& rng);
std::vector<double> lattice_points(int nx, int ny, int nz, double step = 1.0);

}  // namespace kor_test
