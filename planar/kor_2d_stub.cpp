// Stand-in for the planar mesher until it lands.
#include <stdexcept>

#include "planar/kor_2d.h"

namespace tn {

void mesh2d(Image2D&, const Mesh2DOptions&, Mesh2D&, Mesh2DStats&) {
    throw std::runtime_error("korvane 2-D: the planar mesher is not available in this build");
}

}  // namespace tn
