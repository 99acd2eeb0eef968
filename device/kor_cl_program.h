// The device relaxation program: its OpenCL C text (the prelude, then the
// grid, shape, seed, particle and relaxation bodies, then the kernels) and
// its build options.
#pragma once

#include <string>

namespace tn {

// The text of one source ("kor_kernels.cl", ...): the file of that name in
// the folder KOR_CL_DIR names when it is set (read at every call; throws
// "cannot read OpenCL source PATH" when it cannot be read), else the
// built-in text.
std::string cl_file(const char* name);

// The whole program text, the six sources in program order after the prelude.
std::string cl_program_text();

// "-cl-fp32-correctly-rounded-divide-sqrt -cl-std=CL1.2", then a space and
// KOR_CL_OPTS when that is set.
std::string cl_build_options();

}  // namespace tn
