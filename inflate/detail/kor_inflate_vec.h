// Three-vectors over the flat position arrays of the inflation (three
// doubles per node).
#pragma once

#include <cmath>
#include <cstddef>
#include <vector>

namespace tn::infl {

struct V3 {
    double x, y, z;
};
inline V3 at(const std::vector<double>& P, size_t i) { return {P[3 * i], P[3 * i + 1], P[3 * i + 2]}; }
inline void put(std::vector<double>& P, size_t i, V3 v) {
    P[3 * i] = v.x;
    P[3 * i + 1] = v.y;
    P[3 * i + 2] = v.z;
}
inline V3 add(V3 a, V3 b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
inline V3 sub(V3 a, V3 b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
inline V3 scale(V3 a, double s) { return {a.x * s, a.y * s, a.z * s}; }
inline V3 cross(V3 a, V3 b) { return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x}; }
inline double dot(V3 a, V3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
inline double norm(V3 a) { return std::sqrt(dot(a, a)); }

}  // namespace tn::infl
