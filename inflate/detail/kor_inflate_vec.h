// Three-vectors over the flat position arrays of the inflation (three
// doubles per node); the vector operations are pool/vec3.h's.
#pragma once

#include <cstddef>
#include <vector>

#include "pool/vec3.h"

namespace tn::infl {

inline Vec3 at(const std::vector<double>& P, size_t i) { return {P[3 * i], P[3 * i + 1], P[3 * i + 2]}; }
inline void put(std::vector<double>& P, size_t i, const Vec3& v) {
    P[3 * i] = v[0];
    P[3 * i + 1] = v[1];
    P[3 * i + 2] = v[2];
}

}  // namespace tn::infl
