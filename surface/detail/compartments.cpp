// Compartments: a depth-first flood over the tet adjacency that stops at
// faces marked as constraint faces; each compartment then takes the label
// that weighs most (by tet volume) among about 64 sample tets located in
// the regions of the input surface, PLC seeds override it, and compartments
// below 1e-9 of the total volume take a neighbour's label or 0.
#include "surface/detail/compartments.h"

#include <cmath>
#include <map>

#include "kit/tet_layout.h"

namespace tn {

namespace {

// Only the last corner needs testing, since ghosts hold kInfinite there. Test this before calling
// corner or weight: kInfinite is no index into coords.
bool ghost(const TetView& v, size_t t) { return v.tet_node[4 * t + 3] == kInfinite; }

void corner(const TetView& v, size_t t, int k, double out[3]) {
    const size_t id = v.tet_node[4 * t + size_t(k)];
    for (int a = 0; a < 3; ++a) out[a] = v.coords[3 * id + size_t(a)];
}

// The sign tells the orientation of the four points, and locate_compartment relies on it; weight
// takes the absolute value.
double det3(const double a[3], const double b[3], const double c[3], const double d[3]) {
    const double u[3] = {b[0] - a[0], b[1] - a[1], b[2] - a[2]};
    const double w[3] = {c[0] - a[0], c[1] - a[1], c[2] - a[2]};
    const double x[3] = {d[0] - a[0], d[1] - a[1], d[2] - a[2]};
    return u[0] * (w[1] * x[2] - w[2] * x[1]) - u[1] * (w[0] * x[2] - w[2] * x[0]) + u[2] * (w[0] * x[1] - w[1] * x[0]);
}

// |det(c1 - c0, c2 - c0, c3 - c0)|: six times the tet's volume.
double weight(const TetView& v, size_t t) {
    double c[4][3];
    for (int k = 0; k < 4; ++k) corner(v, t, k, c[k]);
    return std::fabs(det3(c[0], c[1], c[2], c[3]));
}

// Seeds are collected first and applied at the end, so each lookup tests the sampled labels.
// Regions hold x, y, z and a label per seed, holes x, y, z. When several seeds fall into one
// compartment the last wins, and holes come after regions, so a hole beats a region.
void apply_seeds(const TetView& v, const Mesh& seeds, Compartments& c, CdtStats& stats) {
    const size_t n = c.label.size();
    std::vector<int32_t> seed(n, -1);
    long rmax = 0;
    for (size_t s = 0; s + 3 < seeds.regions.size(); s += 4) {
        const long r = std::lround(seeds.regions[s + 3]);
        rmax = std::max(rmax, r);
        const int32_t k = locate_compartment(v, c, &seeds.regions[s]);
        // A region seed outside the tets or in a compartment labelled 0 is ignored and not
        // counted, though its label has already entered rmax.
        if (k >= 0 && c.label[size_t(k)] > 0) {
            // Raised to at least 1, so a region seed cannot turn its compartment into a hole.
            seed[size_t(k)] = int32_t(std::max(1L, r));
            ++stats.seeded_regions;
        }
    }
    for (size_t s = 0; s + 2 < seeds.holes.size(); s += 3) {
        const int32_t k = locate_compartment(v, c, &seeds.holes[s]);
        if (k >= 0) {
            seed[size_t(k)] = 0;
            ++stats.seeded_holes;
        }
    }
    const bool any_region = seeds.regions.size() >= 4;
    for (size_t k = 0; k < n; ++k) {
        // Sampled labels without a seed move above all region labels so that they cannot collide:
        // with region seeds 3 and 5, an unseeded label 2 becomes 7.
        if (seed[k] >= 0) c.label[k] = seed[k];
        else if (c.label[k] > 0 && any_region) c.label[k] = int32_t(c.label[k] + rmax);
    }
}

void label_tiny(const TetView& v, Compartments& c) {
    const size_t n = c.label.size(), nt = v.tet_node.size() / 4;
    std::vector<double> volume(n, 0.0);
    double total = 0;
    for (size_t t = 0; t < nt; ++t) {
        if (ghost(v, t)) continue;
        const double w = weight(v, t) / 6;
        if (c.of_tet[t] >= 0) volume[size_t(c.of_tet[t])] += w;
        total += w;
    }
    std::vector<char> tiny(n);
    for (size_t k = 0; k < n; ++k) tiny[k] = volume[k] < 1e-9 * total;
    // For each tiny compartment, the number of faces it shares with each neighbour; key -1 stands
    // for the ghost tets outside.
    std::vector<std::map<int32_t, uint64_t>> shared(n);
    for (size_t t = 0; t < nt; ++t) {
        const int32_t k = c.of_tet[t];
        if (k < 0 || !tiny[size_t(k)]) continue;
        for (int f = 0; f < 4; ++f) {
            const size_t u = size_t(v.tet_neigh[4 * t + size_t(f)] >> 2);
            const int32_t other = ghost(v, u) ? -1 : c.of_tet[u];
            if (other != k) ++shared[size_t(k)][other];
        }
    }
    // Neighbour labels are read from this copy, so the outcome does not depend on the order in
    // which tiny compartments are relabelled.
    const std::vector<int32_t> before = c.label;
    for (size_t k = 0; k < n; ++k) {
        if (!tiny[k]) continue;
        int32_t best = -2;
        uint64_t most = 0;
        bool to_zero = false;
        for (const auto& [other, count] : shared[k]) {
            // Contact with the outside or with a full-sized compartment labelled below 1 decides
            // for 0 at once, however few faces are shared.
            if (other < 0 || (!tiny[size_t(other)] && before[size_t(other)] < 1)) {
                to_zero = true;
                break;
            }
            // The neighbour with the most shared faces wins, and on a tie the lowest compartment
            // number. Tiny neighbours give no label, so a compartment that touches only tiny ones
            // keeps its own.
            if (!tiny[size_t(other)] && count > most) {
                best = other;
                most = count;
            }
        }
        if (to_zero) c.label[k] = 0;
        else if (best >= 0) c.label[k] = before[size_t(best)];
    }
}

}  // namespace

void flood_compartments(const TetView& v, Compartments& c) {
    const size_t nt = v.tet_node.size() / 4;
    c.of_tet.assign(nt, -1);
    c.unbounded.clear();
    std::vector<size_t> stack;
    int32_t next = 0;
    for (size_t s = 0; s < nt; ++s) {
        if (ghost(v, s) || c.of_tet[s] >= 0) continue;
        // Numbered when pushed, not when popped, so no tet enters the stack twice. The explicit
        // stack keeps large compartments from exhausting the call stack.
        c.of_tet[s] = next;
        c.unbounded.push_back(0);
        stack.push_back(s);
        while (!stack.empty()) {
            const size_t t = stack.back();
            stack.pop_back();
            for (int f = 0; f < 4; ++f) {
                const uint64_t link = v.tet_neigh[4 * t + size_t(f)];
                const size_t u = size_t(link >> 2);
                // A link is 4 x tet + face, so it serves directly as the index of the same face
                // seen from the other side: link 70 is face 2 of tet 17. A mark on either side is
                // enough to stop the flood.
                const bool marked = v.face_marks[4 * t + size_t(f)] || v.face_marks[size_t(link)];
                if (marked) continue;
                if (ghost(v, u)) {
                    c.unbounded[size_t(next)] = 1;
                    continue;
                }
                if (c.of_tet[u] >= 0) continue;
                c.of_tet[u] = next;
                stack.push_back(u);
            }
        }
        ++next;
    }
    c.label.assign(size_t(next), 0);
}

// Scans the tets one by one, so each call costs up to a full pass over them. It needs of_tet from
// flood_compartments.
int32_t locate_compartment(const TetView& v, const Compartments& c, const double p[3]) {
    const size_t nt = v.tet_node.size() / 4;
    for (size_t t = 0; t < nt; ++t) {
        if (ghost(v, t) || c.of_tet[t] < 0) continue;
        double q[4][3];
        for (int k = 0; k < 4; ++k) corner(v, t, k, q[k]);
        const double d = det3(q[0], q[1], q[2], q[3]);
        // A flat tet has no orientation to compare with, so it cannot hold the point.
        if (d == 0) continue;
        bool inside = true;
        for (int k = 0; k < 4 && inside; ++k) {
            const double* r[4] = {q[0], q[1], q[2], q[3]};
            // Putting p in place of corner k gives the signed volume on p's side of the opposite
            // face. A sign against that of d means p lies beyond that face.
            r[k] = p;
            const double dk = det3(r[0], r[1], r[2], r[3]);
            inside = !(d > 0 ? dk < 0 : dk > 0);
        }
        if (inside) return c.of_tet[t];
    }
    return -1;
}

// Run flood_compartments first: it fills of_tet and gives label its size, which is the number of
// compartments here.
void label_compartments(const TetView& v, const std::function<int(double, double, double)>& label_at,
                        const Mesh& seeds, Compartments& c, CdtStats& stats) {
    const size_t n = c.label.size(), nt = v.tet_node.size() / 4;
    stats.compartments = n;
    std::vector<uint64_t> count(n, 0), running(n, 0);
    for (size_t t = 0; t < nt; ++t)
        if (c.of_tet[t] >= 0) ++count[size_t(c.of_tet[t])];
    std::vector<std::map<int, double>> weights(n);
    for (size_t t = 0; t < nt; ++t) {
        const int32_t k = c.of_tet[t];
        if (k < 0) continue;
        // Rounded up, so at most 64 tets are sampled: 64 tets give stride 1 and 64 samples, 65
        // give stride 2 and 33 samples. The count is at least 1 here, because this tet was counted
        // above.
        const uint64_t stride = (count[size_t(k)] + 63) / 64;
        if (running[size_t(k)]++ % stride != 0) continue;
        double q[4][3];
        for (int j = 0; j < 4; ++j) corner(v, t, j, q[j]);
        double m[3];
        for (int a = 0; a < 3; ++a) m[a] = 0.25 * q[0][a] + 0.25 * q[1][a] + 0.25 * q[2][a] + 0.25 * q[3][a];
        weights[size_t(k)][label_at(m[0], m[1], m[2])] += weight(v, t);
    }
    for (size_t k = 0; k < n; ++k) {
        double best = -1;
        // Labels come in ascending order and only a greater weight replaces the best, so a tie
        // goes to the smaller label. Starting from -1 lets a sample of zero volume still give a
        // label.
        for (const auto& [label, w] : weights[k])
            if (w > best) {
                best = w;
                c.label[k] = label;
            }
    }
    // Seeds follow the sampling because region seeds apply only to compartments with a positive
    // label. Tiny compartments come last, so they take over labels already settled by the seeds.
    if (!seeds.holes.empty() || !seeds.regions.empty()) apply_seeds(v, seeds, c, stats);
    label_tiny(v, c);
    for (size_t k = 0; k < n; ++k) stats.labelled_compartments += c.label[k] > 0;
}

}  // namespace tn
