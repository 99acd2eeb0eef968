// Fidelity of the labelled mesh to the label image: per-label volumes
// against the voxel counts and the share of tet centroids whose voxel
// carries the tet's label, and a stage-by-stage trace of them
// (KOR_FIDELITY_TRACE).
#pragma once

#include <cstdint>
#include <vector>

#include "particles/kor_grid.h"
#include "particles/kor_particles.h"
#include "tetra/kor_tetra.h"

namespace tn {

struct Fidelity {
    std::vector<double> volume;     // tet volume per label, mm^3
    std::vector<double> reference;  // voxel volume per label, mm^3
    double total = 0;               // tets with a label above 0, mm^3
    double agreement = 0;           // share of those tets whose centroid voxel has their label
    double field_agreement = 0;     // share whose centroid voxel has the fields' label at the centroid
    double mesh_field = 0;          // share whose label is the fields' label at their centroid
    double max_error = 0;           // largest |volume error| over labels with voxels, %
    int32_t worst_label = 0;        // its label
    double max_error_kept = 0;      // the same over labels that some tet carries
    double mean_error = 0;          // mean |volume error|, %
    double mean_signed = 0;         // mean signed volume error, %
};

// The label of the voxel nearest to point c (mm), 0 outside the image.
int voxel_label_at(const Grid& grid, const double c[3]);

// The volume of the tet of corners p (mm^3).
double tet_volume(const double p[4][3]);

// The volume of tet t (mm^3) and its centroid.
double tet_volume(const TetOut& mesh, size_t t, double centroid[3]);

// The figures of mesh (tets with a label above 0) against grid.vol; the
// fields' shares only with_fields.
Fidelity measure_fidelity(const Grid& grid, const TetOut& mesh, bool with_fields = false);

// Whether the diagnostics ask for the "[fid]" lines.
bool fidelity_trace_enabled();

// With KOR_FIDELITY_TRACE, one "[fid]" line of the figures after `stage`.
void trace_fidelity(const Grid& grid, const TetOut& mesh, const char* stage);

}  // namespace tn
