// Symbolic perturbation of the lifted determinants (see perturbation.h).
//
// In-sphere: with rows r0..r4 = (a, b, c, d, e) of [x y z lift 1], raising
// lift i by eps_i adds eps_i * cof_i with cof_i = (-1)^i orient3d(the other
// four rows in order). In-circle on a plane: rows (a, b, c, p) of
// [u v lift 1] give cof_i = (-1)^i orient2d(the other three), and p is inside
// when that sign times orient2d(a, b, c) is positive. Coplanar points keep
// their orientation under a projection to a coordinate plane up to one
// common sign, which cancels in that product.
#include "kit/detail/perturbation.h"

#include <algorithm>

#include "kit/detail/filters.h"
#include "kit/predicates.h"

namespace tn::detail {
namespace {

// Row indices sorted by decreasing perturbation (lexicographically largest first).
template <int N>
void rank_rows(const double* const (&p)[N], int (&order)[N]) {
    for (int i = 0; i < N; ++i) order[i] = i;
    std::sort(order, order + N, [&](int i, int j) { return lex_less(p[j], p[i]); });
}

// orient2d of points projected along `axis`, keeping the cyclic order of the
// two remaining coordinates (so the sign is that of the normal's component).
int orient2d_projected(const double* a, const double* b, const double* c, int axis) {
    const int u = (axis + 1) % 3, v = (axis + 2) % 3;
    const double pa[2] = {a[u], a[v]}, pb[2] = {b[u], b[v]}, pc[2] = {c[u], c[v]};
    return orient2d(pa, pb, pc);
}

}  // namespace

int perturbed_insphere(const double* a, const double* b, const double* c, const double* d,
                       const double* e) {
    const double* const rows[5] = {a, b, c, d, e};
    int order[5];
    rank_rows(rows, order);
    for (int k = 0; k < 5; ++k) {
        const int i = order[k];
        const double* o[4];
        for (int j = 0, m = 0; j < 5; ++j)
            if (j != i) o[m++] = rows[j];
        const int s = orient3d_fast(o[0], o[1], o[2], o[3]);
        if (s != 0) return (i % 2 == 0) ? s : -s;
    }
    return 0;
}

bool perturbed_incircle_conflict(const double* a, const double* b, const double* c,
                                 const double* p) {
    // A coordinate plane onto which the triangle projects without collapsing.
    int axis = 2;
    int abc = 0;
    for (int k : {2, 0, 1}) {
        abc = orient2d_projected(a, b, c, k);
        if (abc != 0) {
            axis = k;
            break;
        }
    }
    if (abc == 0) return false;  // a degenerate hull face: cannot happen in a valid mesh
    const double* const rows[4] = {a, b, c, p};
    int order[4];
    rank_rows(rows, order);
    for (int k = 0; k < 4; ++k) {
        const int i = order[k];
        const double* o[3];
        for (int j = 0, m = 0; j < 4; ++j)
            if (j != i) o[m++] = rows[j];
        int s = orient2d_projected(o[0], o[1], o[2], axis);
        if (s == 0) continue;
        if (i % 2 == 1) s = -s;
        return s * abc > 0;
    }
    return false;
}

}  // namespace tn::detail
