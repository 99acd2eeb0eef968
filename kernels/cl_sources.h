// The OpenCL C sources built into the program: the text of every
// kernels/*.cl file, embedded at build time, looked up by name.
#pragma once

#include <string_view>
#include <vector>

namespace tn {

// Text of the built-in source `name` ("kor_grid_body", "kor_sdf_body",
// "kor_seed_body", "kor_particle_body", "kor_kernels", ...; a trailing ".cl"
// is accepted); empty when there is no such source.
std::string_view builtin_cl_source(std::string_view name);

// Names of all built-in sources, without ".cl", in name order.
std::vector<std::string_view> builtin_cl_names();

}  // namespace tn
