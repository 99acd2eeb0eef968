// Settings of one volume pipeline run, and the by-name setter over them.
// A default-constructed record is the configuration of a run without
// options; the command line and tn::set_option only overwrite fields.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "particles/kor_params.h"
#include "tetra/kor_tess_settings.h"
#include "volume/kor_tpm.h"

namespace tn {

struct Nodes;

struct PipelineOptions {
    GridParams grid_params;     // grid-builder settings
    RelaxParams relax_params;   // seeding and relaxation settings
    int repair = 6;             // maximum restricted-Delaunay repair rounds
    int smooth = 5;             // quality-guarded ODT passes over interior nodes
    TessSettings tess;          // the repair loop's rules and the finishing stages' rounds and switches
    bool opt = true;            // run the tet optimiser (sliver repair)
    double q = 2.0;             // largest radius-edge ratio; 0 = no bound
    double maxvol = 0;          // largest tet volume, mm^3 (modes cdt, optimize); 0 = none
    // Surface smoothing after the tessellation (one record for the tessellation).
    int surf_smooth = 0;                             // passes; 0 = off
    std::string surf_smooth_method = "laplacianhc";  // "laplacianhc", "lowpass" or "laplacian"
    double surf_smooth_alpha = 0.5;                  // step
    double surf_smooth_beta = 0.5;                   // correction weight of "laplacianhc"
    int gpu = -2;                        // OpenCL device; -1 the default device; -2 host only
    std::vector<float> thresholds;       // gray-scale thresholds, in the order given
    TpmOptions tpm;                      // copied from the command line before a volume loads
    float gray_sigma = 0;                // Gaussian pre-smoothing of gray-scale input, voxels
    bool verbose = false;                // the pipeline prints its stage lines
    std::string dump_grid_path;          // debug dump of the grid; empty = none
    std::string dump_nodes_path;         // debug dumps of the nodes; empty = none
    bool points = false;                 // stop after the relaxation
    const Nodes* given_nodes = nullptr;  // nodes to tessellate instead of seeding (not owned)
    bool surface_only = false;           // tessellate the surface nodes only
    bool keep_labels = true;             // a label the mesh loses is meshed again with finer sizes
    // Surface labelling rules (one record for the surface labelling).
    std::string overlap = "nest";        // overlap rule of crossing surfaces
    std::string auto_labels = "cell";    // unlabelled surfaces: "cell" or "depth"
    bool manifold = false;               // pinched-edge repair
    std::vector<int> nest;               // nest labels, outermost first
    double raster_voxel = 0;             // raster spacing of shapes input, mm; 0 = automatic
    bool shape_clip = true;              // shape objects are cut to the first object
    double shape_gap = 0.5;              // contact gap of shape objects, x the element size
    std::string shape_overlap = "overwrite";  // overlap rule of shape objects
};

// Sets one setting by name. The key is lower-cased and its underscores
// dropped ("Surf_Smooth_Method" == "surfsmoothmethod"). Returns false for
// an unknown key, and for a refused "overlap" or "autolabels" text; then
// options is unchanged. Bad values of other keys throw std::runtime_error.
bool set_option(PipelineOptions& options, const std::string& key,
                const std::vector<double>& values, const std::string& text);

}  // namespace tn
