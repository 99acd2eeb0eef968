// Tet labelling and peeling. Every finite tet takes the label its four nodes
// agree on (the intersection of their label sets); where they agree on
// several, the field label at the centroid or the strongest field decides,
// and where they agree on none the field label at the centroid is taken and
// the tet is flagged as spanning. The Delaunay tets fill the convex hull, so
// the tets that lie in the exterior across concavities are peeled from the
// hull inwards: round by round, each round testing the labelled neighbours
// of the tets just peeled, with every test of a round made before any tet
// changes, so the result does not depend on the order of the candidates.
//
// The exterior tests look at the voxels: a point whose field label is 0 is
// exterior unless it lies within a radius of a face between an exterior
// voxel and a labelled one (the field may call a point exterior just
// outside a one-voxel-thin region).
#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "kernels/tetra_host.h"
#include "kit/tet_layout.h"
#include "tetra/detail/field_args.h"
#include "tetra/detail/parallel.h"
#include "tetra/detail/tess_stages.h"
#include "tetra/kor_quality.h"

namespace tn {

namespace th = tetra_host;

int node_label_set(const Nodes& nodes, size_t i, int32_t out[4]) {
    int n = 0;
    out[n++] = nodes.lab[i];
    const uint8_t typ = nodes.typ[i];
    if (typ >= KOR_INTERFACE) out[n++] = nodes.part[2 * i];
    if (typ >= KOR_JUNCTION) out[n++] = nodes.part[2 * i + 1];
    if (typ >= KOR_CORNER && i < nodes.part3.size()) out[n++] = nodes.part3[i];
    return n;
}

NodeRole node_role(const Nodes& nodes, size_t i) {
    NodeRole r;
    r.typ = nodes.typ[i];
    r.size = node_label_set(nodes, i, r.set);
    r.outer = std::find(r.set, r.set + r.size, 0) != r.set + r.size;
    return r;
}

namespace tess {

namespace {

bool contains(const int32_t* set, int n, int32_t l) {
    for (int k = 0; k < n; ++k)
        if (set[k] == l) return true;
    return false;
}

// The centroid of tet q in doubles, then as floats for the field queries.
void centroid(const double* xyz, const uint32_t* q, double c[3]) {
    for (int a = 0; a < 3; ++a)
        c[a] = (xyz[3 * size_t(q[0]) + a] + xyz[3 * size_t(q[1]) + a] + xyz[3 * size_t(q[2]) + a] +
                xyz[3 * size_t(q[3]) + a]) *
               0.25;
}

void to_float(const double d[3], float f[3]) {
    for (int a = 0; a < 3; ++a) f[a] = float(d[a]);
}

// The intersection of the four nodes' label sets in the order of the first
// node's set; returns its size.
int common_labels(const Nodes& nodes, const uint32_t* q, int32_t S[4]) {
    int ns = node_label_set(nodes, q[0], S);
    for (int k = 1; k < 4 && ns > 0; ++k) {
        int32_t other[4];
        const int no = node_label_set(nodes, q[k], other);
        int kept = 0;
        for (int s = 0; s < ns; ++s)
            if (contains(other, no, S[s])) S[kept++] = S[s];
        ns = kept;
    }
    return ns;
}

// Of several common labels, the one whose field wins by the largest margin
// over the others at four points inside the tet (grids with sharp features).
int32_t feature_label(const Field& field, const double* xyz, const uint32_t* q, const double c[3],
                      const int32_t* S, int ns) {
    float sample[4][3];
    for (int f = 0; f < 4; ++f) {
        for (int a = 0; a < 3; ++a) {
            double fc = 0;
            for (uint32_t k : kOtherCorners[f]) fc += xyz[3 * size_t(q[k]) + a];
            fc /= 3.0;
            sample[f][a] = float(fc + 0.25 * (c[a] - fc));
        }
    }
    float phis[4][4];
    for (int f = 0; f < 4; ++f)
        for (int s = 0; s < ns; ++s) phis[f][s] = field.phi(S[s], sample[f]);
    int32_t best = S[0];
    float best_m = -1e30f;
    for (int s = 0; s < ns; ++s) {
        float m = -1e30f;
        for (int f = 0; f < 4; ++f) {
            float other = -1e30f;
            for (int o = 0; o < ns; ++o)
                if (o != s) other = std::max(other, phis[f][o]);
            m = std::max(m, phis[f][s] - other);
        }
        if (m > best_m) {
            best_m = m;
            best = S[s];
        }
    }
    return best;
}

// Squared distance from p to the box [lo, hi] (a face when flat on one axis).
float box_distance2(const float p[3], const float lo[3], const float hi[3]) {
    float d2 = 0;
    for (int a = 0; a < 3; ++a) {
        const float q = p[a] < lo[a] ? lo[a] : (p[a] > hi[a] ? hi[a] : p[a]);
        d2 += (p[a] - q) * (p[a] - q);
    }
    return d2;
}

bool any_edge_exterior(const Field& field, const Nodes& nodes, const uint32_t* q, bool voxmode) {
    for (const auto& e : kEdgeCorners)
        if (exterior_edge(field, voxmode, &nodes.P[3 * size_t(q[e[0]])], &nodes.P[3 * size_t(q[e[1]])]))
            return true;
    return false;
}

}  // namespace

Field::Field(const Grid& grid)
    : g_(grid), vmin_(std::min(grid.dims.vx, std::min(grid.dims.vy, grid.dims.vz))) {}

int Field::label_of(const float p[3], bool voxmode, int& second, float& margin) const {
    if (!voxmode) return field_owner(g_, p, second, margin);
    return th::kor_label_of(KOR_TETRA_FIELD(g_), 1, p[0], p[1], p[2], &second, &margin);
}

int Field::label_of(const float p[3], bool voxmode) const {
    int second;
    float margin;
    return label_of(p, voxmode, second, margin);
}

bool Field::label_beats_exterior(const float p[3]) const {
    // label_of (not voxmode) keeps label 0, first in its brick's ascending
    // list, unless a later label's membership exceeds the largest seen: it
    // is not the owner exactly when one exceeds 0's (or the floor -1); a
    // label whose octant bound does not exceed that cannot
    if (g_.gm != 0) return false;
    const th::KorSite st = th::kor_site_of(g_.dims, g_.bl_cnt.data(), g_.bl_slot.data(), p[0], p[1], p[2]);
    if (st.b < 0 || st.n < 2 || g_.bl_lab[size_t(st.b) * KOR_BL] != 0) return false;
    th::KorSiteWalk walk;
    th::kor_site_walk_init(g_.dims, g_.bl_cnt.data(), st, &walk);
    const float* bound = th::kor_site_bounds(g_.bl_slot.data(), grid_slot_bounds(g_), g_.gm, st);
    const float v0 = th::kor_site_phi_walk(KOR_TETRA_FIELD(g_), st, &walk, 0, p[0], p[1], p[2]);
    const float floor = v0 > -1.0f ? v0 : -1.0f;
    for (int s = 1; s < st.n; ++s) {
        if (bound != nullptr && bound[8 * s] <= floor) continue;
        if (th::kor_site_phi_walk(KOR_TETRA_FIELD(g_), st, &walk, s, p[0], p[1], p[2]) > floor) return true;
    }
    return false;
}

float Field::phi(int label, const float p[3]) const {
    return th::kor_phi_f(KOR_TETRA_FIELD(g_), label, p[0], p[1], p[2]);
}

float Field::h_at(const float p[3]) const { return grid_size_at(g_, p[0], p[1], p[2]); }

int Field::voxel_label(int i, int j, int k) const {
    if (g_.vol == nullptr) return 0;
    return th::kor_label_at(g_.vol->labels.data(), g_.dims.nx, g_.dims.ny, g_.dims.nz, i, j, k);
}

bool Field::brick_touches_exterior(const float p[3]) const {
    const KorDims& d = g_.dims;
    if (d.nx < 1 || d.ny < 1 || d.nz < 1) return false;
    const int i = std::clamp(th::kor_vox_nearest(p[0], d.vx), 0, d.nx - 1);
    const int j = std::clamp(th::kor_vox_nearest(p[1], d.vy), 0, d.ny - 1);
    const int k = std::clamp(th::kor_vox_nearest(p[2], d.vz), 0, d.nz - 1);
    const int b = th::kor_brick_of(d, i, j, k);
    const int n = std::min(g_.bl_cnt[b], KOR_BL);
    for (int s = 0; s < n; ++s)
        if (g_.bl_lab[size_t(b) * KOR_BL + s] == 0) return true;
    return false;
}

bool circumcentre(const double* a, const double* b, const double* c, const double* d, double out[3]) {
    double e1[3], e2[3], e3[3];
    for (int k = 0; k < 3; ++k) {
        e1[k] = b[k] - a[k];
        e2[k] = c[k] - a[k];
        e3[k] = d[k] - a[k];
    }
    auto cross = [](const double* u, const double* v, double* w) {
        w[0] = u[1] * v[2] - u[2] * v[1];
        w[1] = u[2] * v[0] - u[0] * v[2];
        w[2] = u[0] * v[1] - u[1] * v[0];
    };
    double c23[3], c31[3], c12[3];
    cross(e2, e3, c23);
    cross(e3, e1, c31);
    cross(e1, e2, c12);
    const double D = 2.0 * (e1[0] * c23[0] + e1[1] * c23[1] + e1[2] * c23[2]);
    if (std::fabs(D) < 1e-300) return false;
    const double l1 = e1[0] * e1[0] + e1[1] * e1[1] + e1[2] * e1[2];
    const double l2 = e2[0] * e2[0] + e2[1] * e2[1] + e2[2] * e2[2];
    const double l3 = e3[0] * e3[0] + e3[1] * e3[1] + e3[2] * e3[2];
    for (int k = 0; k < 3; ++k) out[k] = a[k] + (l1 * c23[k] + l2 * c31[k] + l3 * c12[k]) / D;
    return true;
}

// One scan of the window finds the nearest face between an exterior voxel
// and a voxel of any candidate label: the answer is the same as searching
// the candidate labels one after another, which stops at the first label
// within R.
bool exterior_point(const Field& field, const float p[3], int second, float R) {
    const KorDims& d = field.grid().dims;
    const int i = th::kor_vox_nearest(p[0], d.vx);
    const int j = th::kor_vox_nearest(p[1], d.vy);
    const int k = th::kor_vox_nearest(p[2], d.vz);
    const bool inside = i >= 0 && j >= 0 && k >= 0 && i < d.nx && j < d.ny && k < d.nz;
    if (inside && field.voxel_label(i, j, k) != 0) return false;
    if (second == KOR_NOLAB || second == 0) return true;
    const int nlab = field.grid().nlab;
    if (nlab < 1) return true;
    const float v[3] = {d.vx, d.vy, d.vz};
    const float R2 = R * R;
    // Each axis's term of box_distance2 from p to the window's voxel cubes:
    // a face of a cube lies no nearer than the cube (each term at least the
    // cube's, in floats too, as rounding keeps order), so a cube farther
    // than R holds no face within R and its labels are not read.
    const int centre[3] = {i, j, k};
    float term[3][7];
    for (int a = 0; a < 3; ++a)
        for (int o = 0; o < 7; ++o) {
            const float lo = (float(centre[a] + o - 3) - 0.5f) * v[a], hi = (float(centre[a] + o - 3) + 0.5f) * v[a];
            const float q = p[a] < lo ? lo : (p[a] > hi ? hi : p[a]);
            term[a][o] = (p[a] - q) * (p[a] - q);
        }
    for (int dk = -3; dk <= 3; ++dk)
        for (int dj = -3; dj <= 3; ++dj)
            for (int di = -3; di <= 3; ++di) {
                const float cube = ((0.0f + term[0][di + 3]) + term[1][dj + 3]) + term[2][dk + 3];
                if (cube > R2) continue;
                const int w[3] = {i + di, j + dj, k + dk};
                if (field.voxel_label(w[0], w[1], w[2]) != 0) continue;  // outside reads 0
                for (int axis = 0; axis < 3; ++axis)
                    for (int side = -1; side <= 1; side += 2) {
                        int nb[3] = {w[0], w[1], w[2]};
                        nb[axis] += side;
                        const bool nb_inside = nb[0] >= 0 && nb[1] >= 0 && nb[2] >= 0 && nb[0] < d.nx &&
                                               nb[1] < d.ny && nb[2] < d.nz;
                        if (!nb_inside) continue;
                        const int c = field.voxel_label(nb[0], nb[1], nb[2]);
                        if (c == 0 || (c != second && c >= nlab)) continue;
                        float lo[3], hi[3];
                        for (int a = 0; a < 3; ++a) {
                            lo[a] = (float(w[a]) - 0.5f) * v[a];
                            hi[a] = (float(w[a]) + 0.5f) * v[a];
                        }
                        if (side < 0)
                            hi[axis] = lo[axis];
                        else
                            lo[axis] = hi[axis];
                        if (box_distance2(p, lo, hi) <= R2) return false;
                    }
            }
    return true;
}

int exterior_edge(const Field& field, bool voxmode, const float* pa, const float* pb) {
    const float e[3] = {pb[0] - pa[0], pb[1] - pa[1], pb[2] - pa[2]};
    const float len = std::sqrt(e[0] * e[0] + e[1] * e[1] + e[2] * e[2]);
    // Quarter-voxel samples by the smallest voxel edge. Where voxel edges
    // differ by orders of magnitude (a pixdim of 1e30 beside 1 mm asked for
    // 2e9 samples an edge) a walk that long takes a quarter voxel per axis
    // instead; no sane image comes near the threshold, so its samples stay.
    constexpr float kLongWalk = 1.0e6f;
    float steps = std::ceil(4.0f * len / field.vmin());
    if (steps > kLongWalk) {
        const KorDims& d = field.grid().dims;
        const float per_axis = std::max({std::fabs(e[0]) / d.vx, std::fabs(e[1]) / d.vy, std::fabs(e[2]) / d.vz});
        steps = std::min(steps, std::ceil(4.0f * per_axis) + 2.0f);
    }
    const int k = steps > 2.0f ? int(std::min(steps, 2.0e9f)) : 2;
    const float R = 0.2f * field.h_at(pa) + 0.87f * field.vmin();
    for (int i = 1; i < k; ++i) {
        const float t = float(i) / float(k);
        const float x[3] = {pa[0] + t * e[0], pa[1] + t * e[1], pa[2] + t * e[2]};
        if (!field.brick_touches_exterior(x)) continue;
        if (!voxmode && field.label_beats_exterior(x)) continue;
        int second;
        float margin;
        if (field.label_of(x, voxmode, second, margin) != 0) continue;
        if (exterior_point(field, x, second, R)) return 1;
    }
    return 0;
}

void label_tets(const Field& field, const Nodes& nodes, const TetMesh& mesh, bool voxmode, bool at_circumcentre,
                PassData& data, const KeptLabels* kept) {
    const uint64_t ntet = mesh.numTets();
    data.labels.assign(ntet, -1);
    data.spanning.assign(ntet, 0);
    const double* xyz = data.xyz.data();
    const int mode = (voxmode ? 1 : 0) + (at_circumcentre ? 2 : 0);
    const uint64_t known = kept != nullptr && kept->cache.label_mode == mode
                               ? std::min<uint64_t>(ntet, kept->cache.tet_labels.size())
                               : 0;
    for_ranges(ntet, [&](uint64_t begin, uint64_t end) {
        for (uint64_t t = begin; t < end; ++t) {
            const uint32_t* q = &mesh.tet_node[4 * t];
            if (q[3] == kInfinite || mesh.isDeleted(t)) continue;
            if (t < known && std::equal(q, q + 4, &kept->cache.peel_tets[4 * t]) && kept->same[q[0]] &&
                kept->same[q[1]] && kept->same[q[2]] && kept->same[q[3]]) {
                data.labels[t] = kept->cache.tet_labels[t];
                data.spanning[t] = kept->cache.tet_spanning[t];
                continue;
            }
            double c[3];
            centroid(xyz, q, c);
            float cf[3];
            if (at_circumcentre) {
                double cc[3];
                if (circumcentre(&xyz[3 * size_t(q[0])], &xyz[3 * size_t(q[1])], &xyz[3 * size_t(q[2])],
                                 &xyz[3 * size_t(q[3])], cc))
                    to_float(cc, cf);
                else
                    to_float(c, cf);
                data.labels[t] = field.label_of(cf, voxmode);
                continue;
            }
            to_float(c, cf);
            // The field label decides only where the nodes do not agree on
            // exactly one label; it is asked only there.
            int32_t S[4];
            const int ns = common_labels(nodes, q, S);
            if (ns == 0) {
                data.labels[t] = field.label_of(cf, voxmode);
                data.spanning[t] = 1;
            } else if (ns == 1) {
                data.labels[t] = S[0];
            } else if (!field.has_features()) {
                const int32_t f = field.label_of(cf, voxmode);
                if (contains(S, ns, f)) {
                    data.labels[t] = f;
                } else {
                    int32_t best = S[0];
                    float best_phi = -1.0f;
                    for (int s = 0; s < ns; ++s) {
                        const float v = field.phi(S[s], cf);
                        if (v > best_phi) {
                            best_phi = v;
                            best = S[s];
                        }
                    }
                    data.labels[t] = best;
                }
            } else {
                data.labels[t] = feature_label(field, xyz, q, c, S, ns);
            }
        }
    });
}

bool peel_test(const Field& field, const Nodes& nodes, const TetMesh& mesh, const PassData& data,
               bool voxmode, bool surface_only, uint64_t t) {
    const uint32_t* q = &mesh.tet_node[4 * t];
    const double* xyz = data.xyz.data();
    bool on_exterior = true;  // every node has 0 among its partner labels
    int corners = 0;
    for (int k = 0; k < 4; ++k) {
        int32_t set[4];
        const int n = node_label_set(nodes, q[k], set);
        if (!contains(set + 1, n - 1, 0)) on_exterior = false;
        corners += nodes.typ[q[k]] == KOR_CORNER;
    }
    double c[3];
    centroid(xyz, q, c);
    float cf[3];
    to_float(c, cf);
    if (!on_exterior) {
        int second;
        float margin;
        if (field.label_of(cf, voxmode, second, margin) != 0) return false;
        return exterior_point(field, cf, second, 0.5f * field.h_at(cf) + 0.87f * field.vmin());
    }
    if (surface_only) {
        if (field.label_of(cf, voxmode) == 0) return true;
        return any_edge_exterior(field, nodes, q, voxmode);
    }
    const double* corner[4] = {&xyz[3 * size_t(q[0])], &xyz[3 * size_t(q[1])], &xyz[3 * size_t(q[2])],
                               &xyz[3 * size_t(q[3])]};
    double dihedral, quality, volume;
    tet_quality(corner, dihedral, quality, volume);
    if (field.has_features() && quality > 0.05 && corners >= 2) return false;
    if (quality < 0.2) return true;
    if (any_edge_exterior(field, nodes, q, voxmode)) return true;
    double cc[3];
    if (!circumcentre(corner[0], corner[1], corner[2], corner[3], cc)) return false;
    float ccf[3];
    to_float(cc, ccf);
    return field.label_of(ccf, voxmode) == 0;
}

uint64_t peel_rounds(const TetMesh& mesh, std::vector<int32_t>& labels,
                     const std::function<bool(uint64_t)>& condemns) {
    const uint64_t ntet = labels.size();
    auto neighbour = [&](uint64_t t, uint32_t f) { return corner_tet(mesh.tet_neigh[4 * t + f]); };
    std::vector<uint64_t> candidates =
        gather_ranges<uint64_t>(ntet, [&](uint64_t begin, uint64_t end, std::vector<uint64_t>& out) {
            for (uint64_t t = begin; t < end; ++t) {
                if (labels[t] <= 0) continue;
                for (uint32_t f = 0; f < 4; ++f)
                    if (labels[neighbour(t, f)] <= 0) {
                        out.push_back(t);
                        break;
                    }
            }
        });
    uint64_t peeled = 0;
    std::vector<uint8_t> condemned;
    std::vector<uint64_t> gone;
    for (int round = 0; round < kPeelRounds && !candidates.empty(); ++round) {
        condemned.assign(candidates.size(), 0);
        for_ranges(candidates.size(), [&](uint64_t begin, uint64_t end) {
            for (uint64_t i = begin; i < end; ++i) condemned[i] = condemns(candidates[i]) ? 1 : 0;
        });
        gone.clear();
        for (size_t i = 0; i < candidates.size(); ++i)
            if (condemned[i]) gone.push_back(candidates[i]);
        if (gone.empty()) break;
        for (uint64_t t : gone) labels[t] = 0;
        peeled += gone.size();
        candidates.clear();
        for (uint64_t t : gone)
            for (uint32_t f = 0; f < 4; ++f) {
                const uint64_t u = neighbour(t, f);
                if (labels[u] > 0) candidates.push_back(u);
            }
        std::sort(candidates.begin(), candidates.end());
        candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
    }
    return peeled;
}

NodeRoleKey role_key(const Nodes& nodes, size_t i) {
    NodeRoleKey key{nodes.typ[i], -1, -1, -1, -1};
    node_label_set(nodes, i, &key[1]);
    return key;
}

std::vector<uint8_t> same_nodes(const Nodes& nodes, const EdgeCache& cache, const std::vector<uint8_t>& clean,
                                std::vector<NodeRoleKey>& roles) {
    const size_t n = nodes.lab.size();
    roles.resize(n);
    std::vector<uint8_t> same(n, 0);
    for_ranges(n, [&](uint64_t begin, uint64_t end) {
        for (uint64_t i = begin; i < end; ++i) {
            roles[i] = role_key(nodes, i);
            same[i] = clean[i] && i < cache.roles.size() && cache.roles[i] == roles[i];
        }
    });
    return same;
}

std::vector<int8_t> kept_verdicts(const TetMesh& mesh, const EdgeCache& cache, const std::vector<uint8_t>& same,
                                  int mode) {
    const uint64_t ntet = mesh.numTets();
    std::vector<int8_t> verdict(ntet, -1);
    if (cache.peel_mode != mode) return verdict;
    const uint64_t known = std::min<uint64_t>(ntet, cache.peel_verdict.size());
    for_ranges(known, [&](uint64_t begin, uint64_t end) {
        for (uint64_t t = begin; t < end; ++t) {
            if (cache.peel_verdict[t] < 0) continue;
            const uint32_t* q = &mesh.tet_node[4 * t];
            if (!std::equal(q, q + 4, &cache.peel_tets[4 * t])) continue;
            if (same[q[0]] && same[q[1]] && same[q[2]] && same[q[3]]) verdict[t] = cache.peel_verdict[t];
        }
    });
    return verdict;
}

void majority_relabel(const Nodes& nodes, const TetMesh& mesh, std::vector<int32_t>& labels) {
    const uint64_t ntet = labels.size();
    std::vector<int32_t> next;
    for (int pass = 0; pass < 8; ++pass) {
        next = labels;
        bool changed = false;
        for (uint64_t t = 0; t < ntet; ++t) {
            if (labels[t] < 0) continue;
            int32_t around[4];
            for (uint32_t f = 0; f < 4; ++f)
                around[f] = std::max(0, labels[corner_tet(mesh.tet_neigh[4 * t + f])]);
            int32_t L = -1;
            for (int s = 0; s < 2 && L < 0; ++s)
                if (std::count(around, around + 4, around[s]) >= 3) L = around[s];
            if (L < 0 || L == labels[t]) continue;
            const uint32_t* q = &mesh.tet_node[4 * t];
            bool everywhere = true;
            for (int k = 0; k < 4 && everywhere; ++k) {
                int32_t set[4];
                everywhere = contains(set, node_label_set(nodes, q[k], set), L);
            }
            if (everywhere) {
                next[t] = L;
                changed = true;
            }
        }
        labels.swap(next);
        if (!changed) break;
    }
}

void fill_out(const Nodes& nodes, const TetMesh& mesh, const std::vector<int32_t>& labels, TetOut& out) {
    out.P = nodes.P;
    std::vector<uint8_t> dropped(labels.size());
    for_ranges(labels.size(), [&](uint64_t begin, uint64_t end) {
        for (uint64_t t = begin; t < end; ++t) dropped[t] = labels[t] <= 0;
    });
    size_t kept = 0;
    const std::vector<int32_t> to = kept_indices(dropped, &kept);
    out.tets.resize(4 * kept);
    out.labels.resize(kept);
    for_ranges(labels.size(), [&](uint64_t begin, uint64_t end) {
        for (uint64_t t = begin; t < end; ++t) {
            if (to[t] < 0) continue;
            for (int k = 0; k < 4; ++k) out.tets[4 * size_t(to[t]) + size_t(k)] = int32_t(mesh.tet_node[4 * t + k]);
            out.labels[size_t(to[t])] = labels[t];
        }
    });
}

}  // namespace tess
}  // namespace tn
