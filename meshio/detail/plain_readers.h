// Readers of the plain mesh formats: OFF, STL (ASCII and binary) and point
// lists. Each fills a fresh mesh; tn::read_mesh range-checks the result.
#pragma once

#include <string>

#include "meshio/kor_mesh.h"

namespace tn::detail {

Mesh read_off(const std::string& path);
Mesh read_stl(const std::string& path);
Mesh read_points(const std::string& path);

}  // namespace tn::detail
