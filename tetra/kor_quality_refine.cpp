// Radius-edge refinement of the node set. Candidates are the circumcentres
// of the tets above the bound, taken worst first (equal ratios by x, y, z);
// a candidate keeps 0.3 h from every node, the ones added in this call
// included, through a hash of all nodes local to the call (the driver's node
// hash is not touched: it picks the appended nodes up at its next refresh).
#include <algorithm>
#include <cmath>
#include <unordered_map>
#include <vector>

#include "kernels/tetra_host.h"
#include "tetra/detail/field_args.h"
#include "tetra/detail/node_cleanup.h"
#include "tetra/detail/tess_stages.h"
#include "tetra/kor_finishing.h"
#include "tetra/kor_tess.h"

namespace tn {

namespace {

namespace th = tetra_host;

struct Cand {
    float p[3];
    int32_t label;
    double ratio;
    int32_t other;  // the label of the tet's nodes that differs from its own, or -1
};

// A hash of node positions with the node hash's cell key.
class LocalIndex {
public:
    explicit LocalIndex(float cell) : cell_(cell) {}
    void add(uint32_t i, const float* p) {
        cells_[int64_t(cell_key(node_cell(p[0], cell_), node_cell(p[1], cell_), node_cell(p[2], cell_)))]
            .push_back(i);
    }
    // Whether a node lies at squared distance below r^2 from p.
    bool any_within(const std::vector<float>& P, const float* p, float r) const {
        uint32_t found;
        return find_near_node(cells_, p, r, cell_, [&](uint32_t m) {
            const float d[3] = {P[3 * m] - p[0], P[3 * m + 1] - p[1], P[3 * m + 2] - p[2]};
            return d[0] * d[0] + d[1] * d[1] + d[2] * d[2] < r * r;
        }, found);
    }

private:
    float cell_;
    std::unordered_map<int64_t, std::vector<uint32_t>> cells_;
};

bool in_grid_box(const KorDims& d, const float* c) {
    const float hi[3] = {float(d.nx - 1) * d.vx, float(d.ny - 1) * d.vy, float(d.nz - 1) * d.vz};
    for (int a = 0; a < 3; ++a)
        if (c[a] < 0.0f || c[a] > hi[a]) return false;
    return true;
}

// The candidate of tet t, if it has one.
bool make_candidate(const Grid& grid, const TetOut& mesh, const Nodes& nodes, double q, size_t t, Cand& cand) {
    double p[4][3];
    for (int k = 0; k < 4; ++k)
        for (int a = 0; a < 3; ++a) p[k][a] = double(nodes.P[3 * size_t(mesh.tets[4 * t + k]) + a]);
    double c[3];
    if (!tess::circumcentre(p[0], p[1], p[2], p[3], c)) return false;
    double e2 = 1e300;
    for (int i = 0; i < 4; ++i)
        for (int j = i + 1; j < 4; ++j) {
            const double d[3] = {p[i][0] - p[j][0], p[i][1] - p[j][1], p[i][2] - p[j][2]};
            e2 = std::min(e2, d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
        }
    const double e = std::sqrt(e2);
    const double d0[3] = {c[0] - p[0][0], c[1] - p[0][1], c[2] - p[0][2]};
    const double R = std::sqrt(d0[0] * d0[0] + d0[1] * d0[1] + d0[2] * d0[2]);
    if (!(R > q * e)) return false;
    const float cf[3] = {float(c[0]), float(c[1]), float(c[2])};
    if (!in_grid_box(grid.dims, cf)) return false;
    const float h = grid_size_at(grid, cf[0], cf[1], cf[2]);
    if (R < 0.3 * double(h)) return false;
    int32_t merged[8];
    int n = 0;
    for (int k = 0; k < 4; ++k) {
        const size_t v = size_t(mesh.tets[4 * t + k]);
        if (nodes.typ[v] == KOR_JUNCTION || nodes.typ[v] == KOR_CORNER) return false;
        int32_t set[4];
        const int m = node_label_set(nodes, v, set);
        for (int s = 0; s < m; ++s)
            if (std::find(merged, merged + n, set[s]) == merged + n) {
                if (n == 2) return false;
                merged[n++] = set[s];
            }
    }
    const int32_t l = mesh.labels[t];
    std::copy_n(cf, 3, cand.p);
    cand.label = l;
    cand.ratio = R / e;
    cand.other = n > 1 && merged[1] != l ? merged[1] : (n > 0 && merged[0] != l ? merged[0] : -1);
    return true;
}

// Where the node of a candidate goes and what it is; false when refused.
bool place(const Grid& grid, const Cand& c, float h, float pos[3], uint8_t& type, int& partner) {
    std::copy_n(c.p, 3, pos);
    int second = KOR_NOLAB;
    float margin = 0;
    const int m = field_owner(grid, pos, second, margin);
    if (m == c.label) {
        if (second != KOR_NOLAB && margin < 0.1f) return false;
        type = KOR_INTERIOR;
        partner = KOR_NOLAB;
        return true;
    }
    if (c.other < 0 || m != c.other) return false;
    if (!th::kor_project1(KOR_TETRA_FIELD(grid), c.label, m, pos, 0.5f * h)) return false;
    if (!th::kor_valid_on(KOR_TETRA_FIELD(grid), c.label, m, KOR_NOLAB, pos[0], pos[1], pos[2])) return false;
    type = KOR_INTERFACE;
    partner = m;
    return true;
}

}  // namespace

uint64_t quality_refine(const Grid& grid, const TetOut& mesh, Nodes& nodes, double q) {
    std::vector<Cand> cands;
    for (size_t t = 0; t < mesh.labels.size(); ++t) {
        Cand c;
        if (make_candidate(grid, mesh, nodes, q, t, c)) cands.push_back(c);
    }
    if (cands.empty()) return 0;
    std::sort(cands.begin(), cands.end(), [](const Cand& a, const Cand& b) {
        if (a.ratio != b.ratio) return a.ratio > b.ratio;
        return std::lexicographical_compare(a.p, a.p + 3, b.p, b.p + 3);
    });
    LocalIndex index(0.3f * grid.hmin);
    for (size_t i = 0; i < nodes.lab.size(); ++i) index.add(uint32_t(i), &nodes.P[3 * i]);
    uint64_t added = 0;
    for (const Cand& c : cands) {
        const float h = grid_size_at(grid, c.p[0], c.p[1], c.p[2]);
        float pos[3];
        uint8_t type = KOR_INTERIOR;
        int partner = KOR_NOLAB;
        if (!place(grid, c, h, pos, type, partner)) continue;
        if (index.any_within(nodes.P, pos, 0.3f * h)) continue;
        const size_t i = nodes.lab.size();
        index.add(uint32_t(i), pos);
        nodes.P.insert(nodes.P.end(), pos, pos + 3);
        nodes.lab.push_back(uint16_t(c.label));
        nodes.typ.push_back(type);
        nodes.part.push_back(uint16_t(partner));
        nodes.part.push_back(KOR_NOLAB);
        // A part3 shorter than the node set belongs to the nodes it reaches.
        if (nodes.part3.size() == i) nodes.part3.push_back(KOR_NOLAB);
        ++added;
    }
    return added;
}

}  // namespace tn
