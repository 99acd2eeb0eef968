// Mode cdt: constrained Delaunay tets that keep closed labelled surfaces,
// then the optimiser and the manifold repair.
#pragma once

#include "driver/kor_options.h"
#include "meshio/kor_mesh.h"
#include "opt/kor_opt.h"
#include "surface/kor_cdt.h"

namespace tn {

// Labels a copy of surface, refuses crossing triangles ("cdt: N pairs of
// triangles cross; ..."), picks the interior spacing (fill >= 0 as given;
// else --size when above 0, else 1.5 x the mean edge), builds the tets into
// out and runs the optimiser (--opt) and the manifold repair (--manifold).
// Returns the spacing used. Writes out, cdt_stats (summary included) and
// opt_stats; `crossing_free`, when given, receives the triangles (and
// nodes) found free of crossings on the way, for the check of out.
double run_cdt(const Mesh& surface, const PipelineOptions& options, double fill, int opt_rounds, Mesh& out,
               CdtStats& cdt_stats, OptStats& opt_stats, Mesh* crossing_free = nullptr);

// fill when above 0, else 1.5 x the mean edge of mesh.
double default_cdt_fill(const Mesh& mesh, double fill);

}  // namespace tn
