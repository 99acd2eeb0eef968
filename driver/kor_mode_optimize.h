// Mode optimize: a labelled tet mesh handed to the tet optimiser and taken
// back in double precision.
#pragma once

#include <vector>

#include "driver/kor_options.h"
#include "meshio/kor_mesh.h"
#include "opt/kor_opt.h"
#include "particles/kor_particles.h"
#include "tetra/kor_tetra.h"

namespace tn {

// The optimiser's records for a mesh: float positions, tets, tet labels (1
// for every tet when tet_labels is empty) and the node set whose labels come
// from the tets around each node, with label 0 added for nodes on exterior
// faces: own label the smallest non-zero one (1 when there is none), the
// rest as up to three partners, type = their number. xyz gets the doubles.
// Labels are taken as 0 .. 65534.
void optimizer_input(const Mesh& mesh, TetOut& out, Nodes& nodes, std::vector<double>& xyz);

// Runs the optimiser on the mesh's tets. Afterwards nodes hold the
// optimiser's double positions (unmoved nodes exactly as before), tets and
// tet_labels its tets; triangles and per-node lists are emptied. Throws
// "optimize: the mesh has no tetrahedra". Non-empty `links` are the tets'
// neighbours as optimize_mesh takes them (left empty).
// Changes: mesh.nodes, tets, tet_labels, tris, tri_labels, node lists.
void optimize_tets(Mesh& mesh, const OptParams& params, OptStats& stats,
                   std::vector<int32_t>* links = nullptr);

// The optimiser settings of modes optimize and cdt: every stage on, kites
// below 10 degrees, -q as guard and refinement bound, --maxvol, 30
// refinement rounds, -v.
OptParams tet_opt_params(const PipelineOptions& options, int rounds);

}  // namespace tn
