// Region surfaces of a labelled tet mesh, node compaction, and the two
// coordinate spaces of the volume pipeline (grid millimetres inside it,
// world millimetres in every mesh and file).
//
// Face record: five int32 per face, (a, b, c, inner, outer): three 0-based
// node ids, the label of the tet that the face bounds, the label on the other
// side (0 = exterior). The normal (b - a) x (c - a) points out of the inner
// tet. Interface faces are written once with inner the larger label; faces
// between tets of one label are not written; records come in increasing
// order of the face's smallest node id, then its sorted node triple, then
// its face number 4 t + f.
#pragma once

#include <cstdint>
#include <vector>

#include "meshio/kor_mesh.h"
#include "tetra/kor_tetra.h"
#include "volume/kor_volume.h"

namespace tn {

// Grid millimetres (voxel coordinate times voxel size, floats x y z per
// node) to world millimetres through the volume's affine. world is resized
// to 3 floor(positions / 3) doubles.
void grid_to_world(const LabelVolume& volume, const std::vector<float>& positions,
                   std::vector<double>& world);

// The nodes of a pipeline result in world millimetres (grid_to_world of
// result.P).
void nodes_to_world(const LabelVolume& volume, const TetOut& result, std::vector<double>& world);

// Region surfaces of a pipeline result as face records; world is
// nodes_to_world of the same result. When the result holds the positions
// from before the surface smoothing (P0 as long as P), the faces are
// oriented on those, so smoothing that turns a tet over keeps its faces.
void extract_mesh_faces(const LabelVolume& volume, const TetOut& result,
                        const std::vector<double>& world, std::vector<int32_t>& faces);

// World millimetres to grid millimetres (the inverse of grid_to_world up to
// rounding). nodes is resized to 3 floor(world / 3) floats. Throws
// std::runtime_error "the image affine is singular" when the affine's linear
// part has |det| < 1e-300; nodes is then untouched.
void world_to_nodes(const LabelVolume& volume, const std::vector<double>& world,
                    std::vector<float>& nodes);

// The boundary and interface faces of labelled tets, as face records.
// tets: #E x 4 node ids (a length not a multiple of 4 is read as floor(len/4)
// tets), ids >= 0; labels: at least one per tet; nodes: x y z for every id
// used. orient_nodes, when given, replaces nodes for the orientation test
// only. faces is cleared first.
void extract_faces(const std::vector<int32_t>& tets, const std::vector<int32_t>& labels,
                   const std::vector<double>& nodes, std::vector<int32_t>& faces,
                   const std::vector<double>* orient_nodes = nullptr);

// The region surfaces of the mesh's tets (every tet labelled 1 when
// tet_labels is empty): 3 node ids per triangle in tris, its (inner, outer)
// label pair in labels, in face record order. Both are replaced.
void region_surfaces(const Mesh& mesh, std::vector<int32_t>& tris, std::vector<int32_t>& labels);

// Replaces the triangles and their label pairs by the region surfaces of the
// mesh's tets (every tet labelled 1 when tet_labels is empty).
// Changes: mesh.tris, mesh.tri_labels.
void add_faces(Mesh& mesh);

}  // namespace tn
