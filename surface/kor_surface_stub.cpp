// Stand-ins for the surface modes' stages until they land.
#include <stdexcept>

#include "surface/kor_plc.h"

namespace tn {

Mesh read_poly(const std::string& path, PlcStats*, double) {
    throw std::runtime_error(path + ": TetGen PLC files are not readable in this build");
}

}  // namespace tn
