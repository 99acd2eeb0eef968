// What a run checks and says for its user: before the long work, an output
// name in a format korvane does not write (refused, exit 2), a volume run
// that will write nothing (a warning) and a label image that looks like
// intensities (a warning suggesting --thresholds); at the end, the element
// counts of the written mesh and the quality of a written surface.
#pragma once

#include <cstddef>
#include <string>

#include "driver/kor_config.h"
#include "meshio/kor_mesh.h"
#include "volume/kor_volume.h"

namespace tn {

// The line that refuses an output path whose extension korvane does not
// write (anything but ".jmsh", ".json", ".bmsh" or none), naming the option
// and the formats it writes; empty when the path is fine.
std::string unwritten_format_error(const std::string& option, const std::string& path);

// The same test for every output path of the configuration (-o and
// --inflate-out): prints the first refusal and returns true when there is one.
bool refuse_unwritten_formats(const Config& cfg);

// A volume mode without -o (and without a dump or inflation output) computes
// a mesh it will not write: one warning line at the start of the run.
void warn_if_nothing_written(const Config& cfg);

// How a label image's values look: the share of face-neighbour voxel pairs
// inside the object (both labels non-zero) whose labels differ, and the
// number of distinct labels. A labelled atlas changes label only at region
// borders (under a fifth of its pairs); a scan changes value almost
// everywhere.
struct LabelLook {
    size_t pairs = 0;        // face-neighbour pairs with both labels non-zero
    double differ = 0;       // share of those pairs whose labels differ
    size_t distinct = 0;     // distinct label values, 0 included
    bool intensities = false;
};
LabelLook look_at_labels(const LabelVolume& volume);

// Prints "korvane: warning: PATH looks like an intensity image ..." when
// look_at_labels says so.
void warn_if_intensities(const std::string& path, const LabelVolume& volume);

// "N tets, " and "M triangles, " for the elements the mesh holds (for the
// "[output]" line).
std::string element_counts(const Mesh& mesh);

// "[qual]  surface: N triangles, smallest angle A deg, K (P%) with an angle
// under 10 deg" of the mesh's triangles.
std::string surface_quality_line(const Mesh& mesh);

}  // namespace tn
