// The readers of the inputs that read_mesh hands to libraries above it:
// STEP models, TetGen PLC files and shapes JSON files (as exact CSG
// surfaces). The driver registers them once, before any read, with the
// settings of the command line bound into each registration.
#pragma once

#include <string>

#include "step/kor_step.h"

namespace tn {

// Settings of the registered readers.
struct ReaderOptions {
    StepOptions step;                          // STEP and CSG tessellation; step.size also caps PLC facet edges
    bool shape_clip = true;                    // shapes: clip the objects to the domain box
    std::string shape_overlap = "overwrite";   // shapes: overlap rule
};

// The STEP settings of the command line: tolerance and size (mm) as given,
// an angle (degrees) that is not above 0, NaN included, becomes 15.
// Changes: options.step.
void set_step_options(ReaderOptions& options, double tolerance, double angle, double size);

// The clip flag and overlap rule handed to the shapes loader.
// Changes: options.shape_clip, options.shape_overlap.
void set_shape_options(ReaderOptions& options, bool clip, const std::string& overlap);

// Registers the STEP (".step", ".stp"), PLC (".poly", ".smesh") and shapes
// (".json" that is a shapes file) readers with read_mesh, each printing its
// summary line after a read. A later call replaces the earlier settings.
void register_readers(const ReaderOptions& options);

}  // namespace tn
