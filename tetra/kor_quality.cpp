// Tet shape figures. The dihedral angle at an edge is taken from the outward
// unit normals of the two faces that meet there: angle = acos(-n1 . n2).
#include "tetra/kor_quality.h"

#include <cmath>

namespace tn {
namespace {

struct V3 {
    double x, y, z;
};

V3 sub(const double* a, const double* b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
V3 cross(V3 a, V3 b) { return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x}; }
double dot(V3 a, V3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }

}  // namespace

void tet_quality(const double* const corners[4], double& min_dihedral, double& joe_liu,
                 double& volume) {
    const double* p0 = corners[0];
    const double* p1 = corners[1];
    const double* p2 = corners[2];
    const double* p3 = corners[3];
    const V3 e1 = sub(p1, p0), e2 = sub(p2, p0), e3 = sub(p3, p0);
    const double det = dot(cross(e1, e2), e3);
    const double vol = std::fabs(det) / 6.0;
    volume = vol;

    // Sum of the six squared edge lengths.
    const V3 e12 = sub(p2, p1), e13 = sub(p3, p1), e23 = sub(p3, p2);
    const double s = dot(e1, e1) + dot(e2, e2) + dot(e3, e3) + dot(e12, e12) + dot(e13, e13) +
                     dot(e23, e23);
    joe_liu = s > 0.0 ? 12.0 * std::pow(3.0 * vol, 2.0 / 3.0) / s : 0.0;

    // Outward unit normal of the face opposite each corner.
    V3 n[4];
    for (int f = 0; f < 4; ++f) {
        const double* a = corners[f == 0 ? 1 : 0];
        const double* b = corners[f <= 1 ? 2 : 1];
        const double* c = corners[f <= 2 ? 3 : 2];
        const double* opp = corners[f];
        V3 nn = cross(sub(b, a), sub(c, a));
        if (dot(nn, sub(opp, a)) > 0.0) nn = {-nn.x, -nn.y, -nn.z};
        const double len = std::sqrt(dot(nn, nn)) + 1e-300;
        n[f] = {nn.x / len, nn.y / len, nn.z / len};
    }
    double best = 180.0;
    for (int i = 0; i < 4; ++i) {
        for (int j = i + 1; j < 4; ++j) {
            const double d = dot(n[i], n[j]);
            double ang;
            if (d > 1.0)
                ang = 180.0;
            else if (d < -1.0)
                ang = 0.0;
            else
                ang = std::acos(-d) * 57.29577951308232;
            if (ang < best) best = ang;
        }
    }
    min_dihedral = best;
}

}  // namespace tn
