// The refusal of an output that is one of the run's inputs: writing the mesh
// would replace the file being read (`-i v.nii -o v.nii`).
#pragma once

#include <string>

#include "driver/kor_config.h"

namespace tn {

// True when both paths name one existing file: the same device and inode,
// or the same path once links and dot segments are resolved.
bool same_file(const std::string& a, const std::string& b);

// The message for the first output of cfg (-o, the inflated mesh, the grid
// and node dumps) that is the same file as an input (-i, --image,
// --shape); empty when there is none. Checked before any work.
std::string output_over_input(const Config& cfg);

}  // namespace tn
