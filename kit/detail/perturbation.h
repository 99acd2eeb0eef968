// Symbolic perturbation of the in-sphere and in-circle tests.
//
// Every point's lift |p|^2 is raised by eps^(rank p), with the larger
// perturbation for the lexicographically larger point (x, then y, then z).
// A lifted determinant that is exactly 0 then takes the sign of its leading
// perturbation term: the cofactor of the dominant point, or of the next one
// when that cofactor vanishes. The result depends only on the points, so
// any insertion order yields the same tetrahedralization; the in-circle
// form on a hull plane uses the same ranks and agrees with the in-sphere
// form of the tet behind that hull face.
#pragma once

namespace tn::detail {

// True when a < b in the lexicographic order of (x, y, z).
inline bool lex_less(const double* a, const double* b) {
    if (a[0] != b[0]) return a[0] < b[0];
    if (a[1] != b[1]) return a[1] < b[1];
    return a[2] < b[2];
}

inline bool same_point(const double* a, const double* b) {
    return a[0] == b[0] && a[1] == b[1] && a[2] == b[2];
}

// Sign of the perturbed lifted determinant of (a, b, c, d, e) when its exact
// value is 0; never 0 when a, b, c, d are not coplanar and no two of the five
// points are equal. Positive means e conflicts with a tet (a, b, c, d) in the
// kit's orientation.
int perturbed_insphere(const double* a, const double* b, const double* c, const double* d,
                       const double* e);

// Whether p, coplanar with the hull face (a, b, c) of a ghost tet
// (a, b, c, infinite) and on the circle through a, b, c, counts as inside it
// (conflict) under the perturbation.
bool perturbed_incircle_conflict(const double* a, const double* b, const double* c,
                                 const double* p);

}  // namespace tn::detail
