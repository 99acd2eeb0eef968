// Stand-in for the tessellation until the subsystem lands; the device
// switch is real.
#include <stdexcept>

#include "tetra/kor_tetra.h"

namespace tn {

namespace {
int g_del_device = -2;
}  // namespace

void tessellate(const Grid&, Nodes&, bool, int, TetOut&, TetStats&, int, bool, double, bool,
                const SurfSmoothParams*) {
    throw std::runtime_error("tessellate: not available in this build");
}

void set_gpu_delaunay(int device) { g_del_device = device; }

int gpu_delaunay() { return g_del_device; }

}  // namespace tn
