// Points where four labels meet. Near such a point Delaunay forms faces and
// tets from the junction nodes of the four junction curves that end there;
// their label sets differ, so the faces between them do not conform, and the
// interface or junction points the face and tet fixes compute there fall
// next to those junction nodes and are refused. The corner fix of the repair
// puts a node of all four labels on the point itself, found here by a
// damped Gauss-Newton (Levenberg-Marquardt) iteration on the three interface
// fields psi(own, o) = 0; the damping keeps the steps short where the
// interfaces meet at small angles (near-parallel gradients), which plain
// Newton steps overshoot.
#include <algorithm>
#include <cmath>

#include "kernels/tetra_host.h"
#include "tetra/detail/corner_point.h"
#include "tetra/detail/field_args.h"
#include "tetra/kor_tess.h"

namespace tn {

namespace th = tetra_host;

namespace {

float phi_at(const Grid& g, int l, const float* p) {
    return th::kor_phi_f(KOR_TETRA_FIELD(g), l, p[0], p[1], p[2]);
}

// Solves a x = r (3 x 3) by Cramer's rule; false when a is singular.
bool solve3(const double a[3][3], const double r[3], double x[3]) {
    auto det3 = [](const double m[3][3]) {
        return m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) - m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
               m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
    };
    const double det = det3(a);
    if (!(std::fabs(det) > 0.0) || !std::isfinite(det)) return false;
    for (int c = 0; c < 3; ++c) {
        double m[3][3];
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j) m[i][j] = j == c ? r[i] : a[i][j];
        x[c] = det3(m) / det;
    }
    return true;
}

}  // namespace

bool corner_labels(const Grid& grid, const Nodes& nodes, const int32_t* v, int count, int forced_a, int forced_b,
                   const float* p, CornerLabels& out) {
    int labels[16], n = 0;
    for (int f : {forced_a, forced_b})
        if (f >= 0 && std::find(labels, labels + n, f) == labels + n) labels[n++] = f;
    const int forced = n;
    for (int k = 0; k < count; ++k) {
        int32_t set[4];
        const int ns = node_label_set(nodes, size_t(v[k]), set);
        for (int s = 0; s < ns; ++s)
            if (set[s] != KOR_NOLAB && std::find(labels, labels + n, set[s]) == labels + n) labels[n++] = set[s];
    }
    if (n < 4) return false;
    float value[16];
    for (int i = forced; i < n; ++i) value[i] = phi_at(grid, labels[i], p);
    for (int i = forced; i < n; ++i)  // largest field first, the lower label among equals
        for (int j = i + 1; j < n; ++j)
            if (value[j] > value[i] || (value[j] == value[i] && labels[j] < labels[i])) {
                std::swap(value[i], value[j]);
                std::swap(labels[i], labels[j]);
            }
    const int* own = std::find_if(labels, labels + 4, [](int l) { return l != 0; });
    out.own = *own;
    int m = 0;
    for (int i = 0; i < 4; ++i)
        if (labels + i != own) out.other[m++] = labels[i];
    return true;
}

bool project_corner(const Grid& grid, const CornerLabels& labels, float* p, float rad) {
    // Levenberg-Marquardt on r = (psi(own, o_m)), m = 0..2: steps of at most
    // rad / 4, the damping lowered after a step that lowers |r| and raised
    // after one that does not. The fields are trilinear per voxel cell, so
    // near a cell face the iteration may stall short of r = 0: a point whose
    // four fields agree to within 0.01 is taken.
    double q[3] = {p[0], p[1], p[2]};
    auto eval = [&](const double* x, float J[3][3], float r[3]) {
        const float f[3] = {float(x[0]), float(x[1]), float(x[2])};
        double rr = 0;
        for (int m = 0; m < 3; ++m) {
            r[m] = th::kor_psi_grad(KOR_TETRA_FIELD(grid), labels.own, labels.other[m], f[0], f[1], f[2], J[m]);
            rr += double(r[m]) * double(r[m]);
        }
        return rr;
    };
    auto moved2 = [&](const double* x) {
        const double d[3] = {x[0] - p[0], x[1] - p[1], x[2] - p[2]};
        return d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
    };
    auto largest = [](const float* r) { return std::max(std::fabs(r[0]), std::max(std::fabs(r[1]), std::fabs(r[2]))); };
    float J[3][3], r[3];
    double rr = eval(q, J, r);
    double lambda = 1e-3;
    for (int it = 0; it < 40 && largest(r) > 1e-4f && lambda <= 1e6; ++it) {
        double A[3][3], b[3], tr = 0;
        for (int i = 0; i < 3; ++i) {
            b[i] = 0;
            for (int m = 0; m < 3; ++m) b[i] -= double(J[m][i]) * double(r[m]);
            for (int j = 0; j < 3; ++j) {
                A[i][j] = 0;
                for (int m = 0; m < 3; ++m) A[i][j] += double(J[m][i]) * double(J[m][j]);
            }
            tr += A[i][i];
        }
        if (!(tr > 1e-18)) return false;  // no field changes here
        for (int i = 0; i < 3; ++i) A[i][i] += lambda * tr / 3.0;
        double step[3];
        if (!solve3(A, b, step)) return false;
        const double len = std::sqrt(step[0] * step[0] + step[1] * step[1] + step[2] * step[2]);
        const double cap = 0.25 * double(rad);
        if (len > cap)
            for (double& s : step) s *= cap / len;
        const double x[3] = {q[0] + step[0], q[1] + step[1], q[2] + step[2]};
        float J2[3][3], r2[3];
        const double rr2 = eval(x, J2, r2);
        if (rr2 < rr) {
            std::copy(x, x + 3, q);
            std::copy(&J2[0][0], &J2[0][0] + 9, &J[0][0]);
            std::copy(r2, r2 + 3, r);
            rr = rr2;
            lambda = std::max(lambda / 4.0, 1e-9);
            if (!(moved2(q) <= 4.0 * double(rad) * double(rad))) return false;
        } else {
            lambda *= 8.0;
        }
    }
    if (!(largest(r) <= 1e-2f) || !(moved2(q) <= double(rad) * double(rad))) return false;
    for (int a = 0; a < 3; ++a) p[a] = float(q[a]);
    return true;
}

bool valid_on_corner(const Grid& grid, const CornerLabels& labels, const float* p) {
    const int four[4] = {labels.own, labels.other[0], labels.other[1], labels.other[2]};
    unsigned short near[KOR_BL];
    const int n = th::kor_labels_near(grid.dims, grid.vol != nullptr ? grid.vol->labels.data() : nullptr,
                                      grid.bl_cnt.data(), grid.bl_lab.data(), p[0], p[1], p[2], near);
    float weakest = 2.0f;
    for (int l : four) weakest = std::min(weakest, phi_at(grid, l, p));
    for (int s = 0; s < n; ++s) {
        const int l = int(near[s]);
        if (std::find(four, four + 4, l) == four + 4 && phi_at(grid, l, p) > weakest + 0.02f) return false;
    }
    return true;
}

bool labels_within_corner(const Nodes& nodes, size_t i, const CornerLabels& labels) {
    const int four[4] = {labels.own, labels.other[0], labels.other[1], labels.other[2]};
    int32_t set[4];
    const int ns = node_label_set(nodes, i, set);
    for (int s = 0; s < ns; ++s)
        if (std::find(four, four + 4, int(set[s])) == four + 4) return false;
    return true;
}

}  // namespace tn
