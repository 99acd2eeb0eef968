// Grid builder. Only the entry point exists in this build; the stages come
// with the brick fields and the size field.
#include "particles/kor_grid.h"

#include <stdexcept>

namespace tn {

void build_grid_cpu(const LabelVolume&, const GridParams&, Grid&)
{
    throw std::runtime_error("build_grid_cpu: not available in this build");
}

}  // namespace tn
