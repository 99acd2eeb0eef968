/*
 * Labels the cells of a Delaunay mesh by plain, slow rules, as a reference for the tessellator's
 * result. Each cell first gets a label from the sets of its corners and the field at its centroid;
 * exterior cells are then peeled from the outside inward, and a surface-only run ends with a
 * majority smoothing. The peeling rests on the point and edge tests, which search voxels directly,
 * while field values come from the host kernels. The scene is only read and must already have its
 * grid and nodes.
 */
#include "tess_reference.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <set>

#include <gtest/gtest.h>

#include "kernels/tetra_host.h"
#include "tetra/kor_quality.h"

namespace tess_test {

namespace th = tn::tetra_host;

namespace {

// The kernel writes both extra outputs, so locals receive them; second is passed on when asked for
// and the margin is dropped.
int field_label(const Scene& s, const float p[3], int* second = nullptr) {
    const tn::Grid& g = s.grid;
    int sec;
    float margin;
    const int l = th::kor_label_of(g.dims, s.vol.labels.data(), g.bl_cnt.data(), g.bl_lab.data(),
                                   g.bl_slot.data(), g.phi.data(), g.gI, g.gTW.data(), g.gm, 0, p[0], p[1],
                                   p[2], &sec, &margin);
    if (second) *second = sec;
    return l;
}

float field_phi(const Scene& s, int l, const float p[3]) {
    const tn::Grid& g = s.grid;
    return th::kor_phi_f(g.dims, s.vol.labels.data(), g.bl_cnt.data(), g.bl_lab.data(), g.bl_slot.data(),
                         g.phi.data(), g.gI, g.gTW.data(), g.gm, l, p[0], p[1], p[2]);
}

// Voxel centres lie at whole multiples of the spacing, so adding 0.5 and flooring finds the
// nearest one: x = 11.4 at spacing 2 gives 6. Points outside the volume take the size of the
// closest border voxel.
float size_at(const Scene& s, const float p[3]) {
    const tn::KorDims& d = s.grid.dims;
    auto idx = [](float x, float v, int n) {
        int i = int(std::floor(x / v + 0.5f));
        return std::min(std::max(i, 0), n - 1);
    };
    const int i = idx(p[0], d.vx, d.nx), j = idx(p[1], d.vy, d.ny), k = idx(p[2], d.vz, d.nz);
    return s.grid.hvox[size_t(i) + size_t(d.nx) * (size_t(j) + size_t(d.ny) * size_t(k))];
}

float vmin(const Scene& s) { return std::min({s.grid.dims.vx, s.grid.dims.vy, s.grid.dims.vz}); }

bool inside(const Scene& s, int i, int j, int k) {
    return i >= 0 && j >= 0 && k >= 0 && i < s.vol.nx && j < s.vol.ny && k < s.vol.nz;
}

// Everything beyond the volume reads as exterior, so neighbour searches can run over the border
// without a check of their own.
int vox(const Scene& s, int i, int j, int k) {
    if (!inside(s, i, j, k)) return 0;
    return s.vol.labels[size_t(i) + size_t(s.vol.nx) * (size_t(j) + size_t(s.vol.ny) * size_t(k))];
}

bool has(const std::vector<int32_t>& v, int32_t l) { return std::find(v.begin(), v.end(), l) != v.end(); }

// Summed in double and rounded once to float, the type the field kernels take.
std::array<float, 3> centroid(const Scene& s, const Quad& q) {
    std::array<float, 3> c;
    for (int a = 0; a < 3; ++a) {
        double sum = 0;
        for (uint32_t v : q) sum += double(s.nodes.P[3 * size_t(v) + a]);
        c[a] = float(sum * 0.25);
    }
    return c;
}

bool brick_lists_exterior(const Scene& s, const float* x) {
    const tn::KorDims& d = s.grid.dims;
    int ijk[3];
    const float v[3] = {d.vx, d.vy, d.vz};
    const int n[3] = {d.nx, d.ny, d.nz};
    for (int a = 0; a < 3; ++a) ijk[a] = std::min(std::max(int(std::floor(x[a] / v[a] + 0.5f)), 0), n[a] - 1);
    // Bricks are 8 voxels wide, so voxel 17 falls in brick 2. The indices were clamped above,
    // which keeps b valid for points outside the volume.
    const int b = ijk[0] / 8 + d.nbx * (ijk[1] / 8 + d.nby * (ijk[2] / 8));
    const int cnt = s.grid.bl_cnt[b];
    // Stops at kBrickLabels even if the count is larger, because the next slot already belongs to
    // the following brick.
    for (int t = 0; t < cnt && t < tn::kBrickLabels; ++t)
        if (s.grid.bl_lab[size_t(tn::kBrickLabels) * size_t(b) + t] == 0) return true;
    return false;
}

bool circumcentre(const Scene& s, const Quad& q, float out[3]) {
    // Solve 2 (p_k - p_0) . x = |p_k|^2 - |p_0|^2 by Cramer's rule.
    double p[4][3];
    for (int k = 0; k < 4; ++k)
        for (int a = 0; a < 3; ++a) p[k][a] = s.nodes.P[3 * size_t(q[k]) + a];
    double A[3][3], b[3];
    for (int r = 0; r < 3; ++r) {
        b[r] = 0;
        for (int a = 0; a < 3; ++a) {
            A[r][a] = 2 * (p[r + 1][a] - p[0][a]);
            b[r] += p[r + 1][a] * p[r + 1][a] - p[0][a] * p[0][a];
        }
    }
    auto det = [](double M[3][3]) {
        return M[0][0] * (M[1][1] * M[2][2] - M[1][2] * M[2][1]) - M[0][1] * (M[1][0] * M[2][2] - M[1][2] * M[2][0]) +
               M[0][2] * (M[1][0] * M[2][1] - M[1][1] * M[2][0]);
    };
    const double D = det(A);
    // Coplanar corners have no circumcentre; out is then left unset and the caller must not read
    // it.
    if (std::fabs(D) < 1e-300) return false;
    for (int a = 0; a < 3; ++a) {
        double M[3][3];
        // Cramer's rule: column a of the matrix is replaced by the right-hand side.
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c) M[r][c] = c == a ? b[r] : A[r][c];
        out[a] = float(det(M) / D);
    }
    return true;
}

}  // namespace

// The own label comes first, and the callers rely on that. The type says how many partners follow:
// lab 2, typ 1 and part {5, ...} give {2, 5}.
std::vector<int32_t> ref_label_set(const tn::Nodes& nodes, uint32_t i) {
    std::vector<int32_t> set{nodes.lab[i]};
    if (nodes.typ[i] >= 1) set.push_back(nodes.part[2 * i]);
    if (nodes.typ[i] >= 2) set.push_back(nodes.part[2 * i + 1]);
    if (nodes.typ[i] >= 3 && i < nodes.part3.size()) set.push_back(nodes.part3[i]);
    return set;
}

// True when p lies in an exterior voxel, or beyond the volume, and no voxel face between exterior
// and a label is found within R of it. Without a usable second label the voxel alone decides.
bool ref_exterior_point(const Scene& s, const float p[3], int second, float R) {
    const tn::KorDims& d = s.grid.dims;
    const float vs[3] = {d.vx, d.vy, d.vz};
    int c0[3];
    for (int a = 0; a < 3; ++a) c0[a] = int(std::floor(p[a] / vs[a] + 0.5f));
    if (inside(s, c0[0], c0[1], c0[2]) && vox(s, c0[0], c0[1], c0[2]) != 0) return false;
    if (second == 0xFFFF || second == 0) return true;
    if (s.grid.nlab < 1) return true;
    std::set<int> present;  // labels that can be found at all (a label absent from the window never is)
    // One voxel wider than the face search below, which also looks at the neighbours of its
    // outermost voxels.
    for (int k = c0[2] - 4; k <= c0[2] + 4; ++k)
        for (int j = c0[1] - 4; j <= c0[1] + 4; ++j)
            for (int i = c0[0] - 4; i <= c0[0] + 4; ++i) present.insert(vox(s, i, j, k));
    // One label within R settles the answer, so starting with second can only save time; the order
    // does not change the result.
    std::vector<int> order{second};
    for (int c = 1; c < s.grid.nlab; ++c)
        if (c != second) order.push_back(c);
    const int dirs[6][3] = {{-1, 0, 0}, {1, 0, 0}, {0, -1, 0}, {0, 1, 0}, {0, 0, -1}, {0, 0, 1}};
    for (int c : order) {
        if (!present.count(c)) continue;
        float best = std::numeric_limits<float>::infinity();
        // Faces outside this window are at least three voxel spacings away from p, since p lies
        // within half a voxel of c0; R has to stay below that for the search to be complete.
        for (int k = c0[2] - 3; k <= c0[2] + 3; ++k)
            for (int j = c0[1] - 3; j <= c0[1] + 3; ++j)
                for (int i = c0[0] - 3; i <= c0[0] + 3; ++i) {
                    if (inside(s, i, j, k) && vox(s, i, j, k) != 0) continue;
                    for (const auto& dir : dirs) {
                        const int n[3] = {i + dir[0], j + dir[1], k + dir[2]};
                        if (!inside(s, n[0], n[1], n[2]) || vox(s, n[0], n[1], n[2]) != c) continue;
                        const int w[3] = {i, j, k};
                        float d2 = 0;
                        for (int a = 0; a < 3; ++a) {
                            float q;
                            if (dir[a] != 0) {
                                // Nearest point of the face to p: fixed on the face's plane along
                                // dir, clamped to the voxel's extent on the other two axes. For
                                // voxel 11, dir +1 and spacing 1 the plane is at 11.5.
                                q = (float(w[a]) + 0.5f * float(dir[a])) * vs[a];
                            } else {
                                const float lo = (float(w[a]) - 0.5f) * vs[a], hi = (float(w[a]) + 0.5f) * vs[a];
                                q = std::min(std::max(p[a], lo), hi);
                            }
                            d2 += (p[a] - q) * (p[a] - q);
                        }
                        best = std::min(best, d2);
                    }
                }
        // Without any face for this label best is still infinite, and the next label is tried.
        if (best <= R * R) return false;
    }
    return true;
}

int ref_exterior_edge(const Scene& s, const float* pa, const float* pb) {
    float dx = pb[0] - pa[0], dy = pb[1] - pa[1], dz = pb[2] - pa[2];
    const float len = std::sqrt(dx * dx + dy * dy + dz * dz);
    // Steps of at most a quarter of the smallest voxel spacing, and at least two so that the
    // midpoint is always sampled. A length of 3 at spacing 1 gives k = 12 and 11 samples; the
    // ends, being nodes, are left out.
    const int k = std::max(2, int(std::ceil(4.0f * len / vmin(s))));
    // The size is read at pa only, so the order of the ends matters. A size of 2 at spacing 1
    // gives R = 0.4 + 0.87 = 1.27.
    const float R = 0.2f * size_at(s, pa) + 0.87f * vmin(s);
    for (int i = 1; i <= k - 1; ++i) {
        const float t = float(i) / float(k);
        const float x[3] = {pa[0] + t * dx, pa[1] + t * dy, pa[2] + t * dz};
        // Comes before the costlier field lookup, and it also decides: a sample in a brick that
        // does not list label 0 never counts as exterior.
        if (!brick_lists_exterior(s, x)) continue;
        int second;
        if (field_label(s, x, &second) != 0) continue;
        if (ref_exterior_point(s, x, second, R)) return 1;
    }
    return 0;
}

RefLabels reference_labels(const Scene& s, const PeerMesh& m, bool surface_only) {
    const size_t nc = m.cells.size();
    RefLabels r;
    r.label.assign(nc, 0);
    // Records cells whose corners share no label; peeling and smoothing may change the label later
    // but leave this mark.
    r.spanning.assign(nc, 0);
    const bool features = !s.grid.features.empty();
    for (size_t c = 0; c < nc; ++c) {
        const Quad& q = m.cells[c];
        const auto cen = centroid(s, q);
        const int f = field_label(s, cen.data());
        std::vector<int32_t> S = ref_label_set(s.nodes, q[0]);
        // Narrows S to the labels all four corners share: {1, 2}, {2}, {2, 3} and {1, 2} leave
        // {2}.
        for (int k = 1; k < 4; ++k) {
            const auto other = ref_label_set(s.nodes, q[k]);
            std::vector<int32_t> keep;
            for (int32_t l : S)
                if (has(other, l)) keep.push_back(l);
            S = keep;
        }
        if (S.empty()) {
            r.label[c] = f;
            r.spanning[c] = 1;
        } else if (S.size() == 1) {
            r.label[c] = S[0];
        } else if (!features) {
            if (has(S, f)) {
                r.label[c] = f;
            } else {
                // The field's label is not among the shared ones, so the shared label with the
                // highest field value wins; on a tie the one earlier in the first corner's set
                // stays.
                float best = -1;
                for (int32_t l : S) {
                    const float v = field_phi(s, l, cen.data());
                    if (v > best) {
                        best = v;
                        r.label[c] = l;
                    }
                }
            }
        } else {
            // A grid with features fails the test here as soon as a cell shares several labels,
            // and that cell keeps label 0.
            ADD_FAILURE() << "the reference has no feature rule";
        }
    }

    auto read = [&](int64_t u) { return u < 0 ? 0 : r.label[size_t(u)]; };
    auto on_exterior = [&](uint32_t v) {
        const auto set = ref_label_set(s.nodes, v);
        // Skips the node's own label, so only exterior as a partner counts.
        return std::find(set.begin() + 1, set.end(), 0) != set.end();
    };
    auto any_edge_out = [&](const Quad& q) {
        const int pairs[6][2] = {{0, 1}, {0, 2}, {0, 3}, {1, 2}, {1, 3}, {2, 3}};
        for (const auto& e : pairs)
            if (ref_exterior_edge(s, &s.nodes.P[3 * size_t(q[e[0]])], &s.nodes.P[3 * size_t(q[e[1]])])) return true;
        return false;
    };
    // Looks at geometry and field only, never at the current labels, so the verdict on a cell is
    // the same in whatever round it is reached.
    auto condemned = [&](size_t c) {
        const Quad& q = m.cells[c];
        const auto cen = centroid(s, q);
        const bool case_b = on_exterior(q[0]) && on_exterior(q[1]) && on_exterior(q[2]) && on_exterior(q[3]);
        // With a corner off the exterior surface, the centroid alone decides, and it has to be
        // clear of every label by half the local size plus 0.87 voxel.
        if (!case_b) {
            int second;
            if (field_label(s, cen.data(), &second) != 0) return false;
            return ref_exterior_point(s, cen.data(), second, 0.5f * size_at(s, cen.data()) + 0.87f * vmin(s));
        }
        if (surface_only) return field_label(s, cen.data()) == 0 || any_edge_out(q);
        double p[4][3];
        for (int k = 0; k < 4; ++k)
            for (int a = 0; a < 3; ++a) p[k][a] = s.nodes.P[3 * size_t(q[k]) + a];
        const double* corners[4] = {p[0], p[1], p[2], p[3]};
        double dih, jl, vol;
        tn::tet_quality(corners, dih, jl, vol);
        // All four corners are on the exterior surface here. A poor shape is enough to condemn the
        // cell; the edge samples and the circumcentre are tried after it.
        if (jl < 0.2) return true;
        if (any_edge_out(q)) return true;
        float cc[3];
        if (!circumcentre(s, q, cc)) return false;
        return field_label(s, cc) == 0;
    };
    // Only cells with a face towards label 0 or the infinite side can start the peeling, so an
    // enclosed cell stays until a neighbour goes. The set keeps a cell with several such faces
    // from being tested twice.
    std::set<size_t> cand;
    for (size_t c = 0; c < nc; ++c)
        if (r.label[c] > 0)
            for (int f = 0; f < 4; ++f)
                if (read(m.across[c][f]) <= 0) cand.insert(c);
    for (int round = 1; round <= 64 && !cand.empty(); ++round) {
        std::vector<size_t> gone;
        for (size_t c : cand)
            if (condemned(c)) gone.push_back(c);
        if (gone.empty()) break;
        // All condemned cells are cleared before new candidates are gathered, so none of them
        // comes back as a neighbour of another.
        for (size_t c : gone) r.label[c] = 0;
        r.peeled += gone.size();
        cand.clear();
        for (size_t c : gone)
            for (int f = 0; f < 4; ++f)
                if (m.across[c][f] >= 0 && r.label[size_t(m.across[c][f])] > 0) cand.insert(size_t(m.across[c][f]));
    }

    if (surface_only) {
        for (int pass = 0; pass < 8; ++pass) {
            // Every cell is judged by the labels from before the pass, so the cell order has no
            // influence. The limit of eight passes also ends a run in which neighbours keep
            // swapping labels.
            std::vector<int32_t> next = r.label;
            for (size_t c = 0; c < nc; ++c) {
                std::map<int32_t, int> count;
                for (int f = 0; f < 4; ++f) ++count[read(m.across[c][f])];
                for (const auto& [L, n] : count) {
                    // Three of four faces are needed, so at most one label qualifies. A cell of
                    // label 1 with neighbours 2, 2, 2, 1 becomes 2, provided all its corners carry
                    // 2; label 0 can win in the same way.
                    if (n < 3 || L == r.label[c]) continue;
                    bool all = true;
                    for (uint32_t v : m.cells[c]) all = all && has(ref_label_set(s.nodes, v), L);
                    if (all) next[c] = L;
                }
            }
            const bool changed = next != r.label;
            r.label = next;
            if (!changed) break;
        }
    }
    return r;
}

}  // namespace tess_test
