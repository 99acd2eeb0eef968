// Temporary: the mesh reader's entry points until the readers land.
#include "meshio/kor_meshio.h"

#include <stdexcept>

namespace tn {

bool g_shape_clip = true;
std::string g_shape_overlap = "overwrite";

Mesh read_mesh(const std::string& path) { throw std::runtime_error("cannot open " + path); }
void set_step_options(double, double, double) {}
void set_shape_options(bool clip, const std::string& overlap) {
    g_shape_clip = clip;
    g_shape_overlap = overlap;
}

}  // namespace tn
