// Tet shape figures. The dihedral angle at an edge is taken from the outward
// unit normals of the two faces that meet there: angle = acos(-n1 . n2).
#include "tetra/kor_quality.h"

#include <algorithm>
#include <cmath>

#include "kit/tet_layout.h"
#include "pool/vec3.h"

namespace tn {

namespace {

// Outward unit normals of the faces opposite each corner.
void face_normals(const double* const corners[4], Vec3 n[4]) {
    for (int f = 0; f < 4; ++f) {
        const double* a = corners[f == 0 ? 1 : 0];
        const double* b = corners[f <= 1 ? 2 : 1];
        const double* c = corners[f <= 2 ? 3 : 2];
        const double* opp = corners[f];
        Vec3 nn = cross(sub(b, a), sub(c, a));
        if (dot(nn, sub(opp, a)) > 0.0) nn = {-nn[0], -nn[1], -nn[2]};
        const double len = std::sqrt(dot(nn, nn)) + 1e-300;
        n[f] = {nn[0] / len, nn[1] / len, nn[2] / len};
    }
}

// The dihedral angle in degrees where two faces with outward unit normals
// of dot product d meet. It grows with d, so the smallest angle of a tet is
// the one at its smallest d.
double dihedral_of_dot(double d) {
    if (d > 1.0) return 180.0;
    if (d < -1.0) return 0.0;
    return std::acos(-d) * 57.29577951308232;
}

}  // namespace

void dihedral_angles(const double* const corners[4], double angle[6]) {
    Vec3 n[4];
    face_normals(corners, n);
    // Edge e joins corners kEdgeCorners[e][0..1]; the faces that meet there
    // are those opposite the other two corners.
    for (int e = 0; e < 6; ++e) angle[e] = dihedral_of_dot(dot(n[kEdgeCorners[e][2]], n[kEdgeCorners[e][3]]));
}

double tet_min_dihedral(const double* const corners[4]) {
    // One arc cosine, at the smallest dot product (a NaN one is passed
    // over, as its angle would be by the comparison).
    Vec3 n[4];
    face_normals(corners, n);
    bool any = false;
    double least = 0.0;
    for (int e = 0; e < 6; ++e) {
        const double d = dot(n[kEdgeCorners[e][2]], n[kEdgeCorners[e][3]]);
        if (d != d) continue;
        if (!any || d < least) least = d;
        any = true;
    }
    return any ? std::min(180.0, dihedral_of_dot(least)) : 180.0;
}

double tet_unsigned_volume(const double* const corners[4]) {
    const Vec3 e1 = sub(corners[1], corners[0]), e2 = sub(corners[2], corners[0]), e3 = sub(corners[3], corners[0]);
    return std::fabs(dot(cross(e1, e2), e3)) / 6.0;
}

void tet_quality(const double* const corners[4], double& min_dihedral, double& joe_liu,
                 double& volume) {
    const double* p0 = corners[0];
    const double* p1 = corners[1];
    const double* p2 = corners[2];
    const double* p3 = corners[3];
    const Vec3 e1 = sub(p1, p0), e2 = sub(p2, p0), e3 = sub(p3, p0);
    const double vol = tet_unsigned_volume(corners);
    volume = vol;

    // Sum of the six squared edge lengths.
    const Vec3 e12 = sub(p2, p1), e13 = sub(p3, p1), e23 = sub(p3, p2);
    const double s = dot(e1, e1) + dot(e2, e2) + dot(e3, e3) + dot(e12, e12) + dot(e13, e13) +
                     dot(e23, e23);
    joe_liu = s > 0.0 ? 12.0 * std::pow(3.0 * vol, 2.0 / 3.0) / s : 0.0;
    min_dihedral = tet_min_dihedral(corners);
}

}  // namespace tn
