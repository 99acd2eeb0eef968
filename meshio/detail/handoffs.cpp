// Hand-offs of STEP, TetGen PLC and shapes inputs.
#include "meshio/detail/handoffs.h"

#include <stdexcept>

namespace tn::detail {

bool is_shapes_file(const std::string&) { return false; }
Mesh read_shapes_surface(const std::string& path) {
    throw std::runtime_error(path + ": shapes input is not available in this build");
}
Mesh read_step_model(const std::string& path) {
    throw std::runtime_error(path + ": STEP input is not available in this build");
}
Mesh read_plc(const std::string& path) {
    throw std::runtime_error(path + ": TetGen PLC input is not available in this build");
}

}  // namespace tn::detail
