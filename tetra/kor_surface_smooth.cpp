// Smoothing of the region surfaces of the finished tets. Only surface nodes
// move: a node inside one interface over its neighbours on the surface, a
// node inside a junction curve (exactly two junction edges) along it; the
// corners of the junction network and the nodes on the outer bounding box
// stay. Every step is a Jacobi sweep in doubles; a move that turns a surface
// face (or, with check_tets, a tet) over against its orientation at entry
// is undone, round after round until no moved node is bad (undoing one node
// can spoil a neighbour accepted before). A position that is not a finite
// number counts as turned over, so a step size that is not finite leaves
// every node where it was.
#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include "kit/tet_layout.h"
#include "pool/vec3.h"
#include "tetra/detail/node_pass.h"
#include "tetra/detail/undo_moves.h"
#include "tetra/kor_finishing.h"

namespace tn {

namespace {

// Face f of a tet is opposite corner f (kit/tet_layout.h); a face's corner
// order only has to be the same at entry and later, since every orientation
// test compares a face with itself.

struct Faces {
    std::vector<std::array<uint32_t, 3>> nodes;  // in face-table order of one of its tets
    std::vector<uint64_t> keys;                  // smaller label x 65536 + larger; exterior 0
};

using tess::Csr;

std::array<uint32_t, 3> face_nodes(const TetOut& mesh, size_t t, int f) {
    std::array<uint32_t, 3> tri;
    for (int k = 0; k < 3; ++k) tri[size_t(k)] = uint32_t(mesh.tets[4 * t + size_t(kFaceCorner[f][k])]);
    return tri;
}

Faces surface_faces(const TetOut& mesh) {
    struct Rec {
        std::array<uint32_t, 3> tri;
        int32_t label;
        uint64_t tet;
    };
    const size_t ntet = mesh.labels.size();
    std::vector<Rec> recs(4 * ntet);
    for (size_t t = 0; t < ntet; ++t)
        for (int f = 0; f < 4; ++f) {
            std::array<uint32_t, 3> tri = face_nodes(mesh, t, f);
            std::sort(tri.begin(), tri.end());
            recs[4 * t + size_t(f)] = {tri, mesh.labels[t], t};
        }
    std::stable_sort(recs.begin(), recs.end(), [](const Rec& a, const Rec& b) { return a.tri < b.tri; });
    Faces out;
    for (size_t i = 0; i < recs.size();) {
        size_t j = i + 1;
        while (j < recs.size() && recs[j].tri == recs[i].tri) ++j;
        const int64_t l1 = recs[i].label, l2 = j - i > 1 ? recs[i + 1].label : 0;
        if (l1 != l2) {
            const size_t t = size_t(recs[i].tet);
            for (int f = 0; f < 4; ++f) {
                const std::array<uint32_t, 3> tri = face_nodes(mesh, t, f);
                std::array<uint32_t, 3> sorted = tri;
                std::sort(sorted.begin(), sorted.end());
                if (sorted != recs[i].tri) continue;
                out.nodes.push_back(tri);
                out.keys.push_back(uint64_t(std::min(l1, l2)) * 65536u + uint64_t(std::max(l1, l2)));
                break;
            }
        }
        i = j;
    }
    return out;
}

// Which nodes may move and over which neighbours they are smoothed.
struct Roles {
    std::vector<uint8_t> fixed;
    std::vector<std::vector<uint32_t>> nbrs;
};

Roles node_roles(size_t n, const Faces& faces, const Csr& node_faces) {
    Roles r;
    r.fixed.assign(n, 1);
    r.nbrs.resize(n);
    std::vector<uint64_t> keys;
    std::vector<std::pair<uint32_t, uint64_t>> pairs;
    for (size_t k = 0; k < n; ++k) {
        const uint32_t b = node_faces.start[k], e = node_faces.start[k + 1];
        if (b == e) continue;
        keys.clear();
        pairs.clear();
        for (uint32_t s = b; s < e; ++s) {
            const uint32_t f = node_faces.items[s];
            keys.push_back(faces.keys[f]);
            for (uint32_t v : faces.nodes[f])
                if (v != k) pairs.emplace_back(v, faces.keys[f]);
        }
        std::sort(keys.begin(), keys.end());
        keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
        std::sort(pairs.begin(), pairs.end());
        std::vector<uint32_t> all, junction;
        for (size_t i = 0; i < pairs.size();) {
            size_t j = i + 1;
            bool several = false;
            while (j < pairs.size() && pairs[j].first == pairs[i].first) several |= pairs[j++].second != pairs[i].second;
            all.push_back(pairs[i].first);
            if (several) junction.push_back(pairs[i].first);
            i = j;
        }
        if (keys.size() == 1) {
            r.nbrs[k] = std::move(all);
            r.fixed[k] = 0;
        } else if (junction.size() == 2) {
            r.nbrs[k] = std::move(junction);
            r.fixed[k] = 0;
        }
    }
    return r;
}

// Nodes on the faces of the bounding box of all nodes stay.
void fix_box_nodes(const std::vector<float>& P, size_t n, std::vector<uint8_t>& fixed) {
    if (n == 0) return;
    float lo[3], hi[3];
    for (int a = 0; a < 3; ++a) lo[a] = hi[a] = P[size_t(a)];
    for (size_t i = 0; i < n; ++i)
        for (int a = 0; a < 3; ++a) {
            lo[a] = std::min(lo[a], P[3 * i + size_t(a)]);
            hi[a] = std::max(hi[a], P[3 * i + size_t(a)]);
        }
    for (size_t i = 0; i < n; ++i)
        for (int a = 0; a < 3; ++a) {
            const float m = 1e-4f * (hi[a] - lo[a]);
            const float x = P[3 * i + size_t(a)];
            if (x <= lo[a] + m || x >= hi[a] - m) fixed[i] = 1;
        }
}

Vec3 at(const std::vector<double>& x, uint32_t i) { return {x[3 * i], x[3 * i + 1], x[3 * i + 2]}; }

double smooth_signed_volume(const std::vector<double>& x, const int32_t* t) {
    const Vec3 p0 = at(x, uint32_t(t[0]));
    return dot(sub(at(x, uint32_t(t[1])), p0), cross(sub(at(x, uint32_t(t[2])), p0), sub(at(x, uint32_t(t[3])), p0)));
}

Vec3 face_normal(const std::vector<double>& x, const std::array<uint32_t, 3>& f) {
    const Vec3 a = at(x, f[0]);
    return cross(sub(at(x, f[1]), a), sub(at(x, f[2]), a));
}

class Smoother {
public:
    Smoother(const TetOut& mesh, size_t n, const Faces& faces, const Roles& roles, const Csr& node_faces,
             const Csr& node_tets, bool check_tets, std::vector<double> init)
        : mesh_(mesh), n_(n), faces_(faces), roles_(roles), node_faces_(node_faces), node_tets_(node_tets),
          check_tets_(check_tets), init_(std::move(init)), cur_(init_), b_(3 * n, 0.0) {
        orient_.resize(mesh.labels.size());
        for (size_t t = 0; t < orient_.size(); ++t) orient_[t] = smooth_signed_volume(init_, &mesh.tets[4 * t]) >= 0 ? 1.0 : -1.0;
        ref_normal_.resize(faces.nodes.size());
        for (size_t f = 0; f < ref_normal_.size(); ++f) ref_normal_[f] = face_normal(init_, faces.nodes[f]);
    }

    // One pass of the method; adds to moves and undone.
    void pass(const SurfSmoothParams& p, uint64_t& moves, uint64_t& undone) {
        if (p.method == "laplacianhc") {
            step_hc(p.alpha, p.beta, moves, undone);
        } else if (p.method == "lowpass") {
            step_plain(p.alpha, moves, undone);
            step_plain(-1.02 * p.alpha, moves, undone);
        } else {
            step_plain(p.alpha, moves, undone);
        }
    }

    const std::vector<double>& positions() const { return cur_; }

private:
    Vec3 avg(const std::vector<double>& x, size_t i) const {
        Vec3 s{0, 0, 0};
        for (uint32_t v : roles_.nbrs[i])
            for (int a = 0; a < 3; ++a) s[size_t(a)] += x[3 * v + size_t(a)];
        const double m = double(roles_.nbrs[i].size());
        return {s[0] / m, s[1] / m, s[2] / m};
    }

    void step_plain(double f, uint64_t& moves, uint64_t& undone) {
        const std::vector<double>& old = cur_;
        std::vector<double> next = old;
        for (size_t i = 0; i < n_; ++i) {
            if (roles_.fixed[i]) continue;
            const Vec3 q = avg(old, i);
            for (int a = 0; a < 3; ++a) next[3 * i + size_t(a)] = f * q[size_t(a)] + (1.0 - f) * old[3 * i + size_t(a)];
        }
        finish_step(next, moves, undone);
    }

    void step_hc(double alpha, double beta, uint64_t& moves, uint64_t& undone) {
        const std::vector<double>& old = cur_;
        std::vector<double> next = old;
        for (size_t i = 0; i < n_; ++i) {
            if (roles_.fixed[i]) continue;
            const Vec3 q = avg(old, i);
            for (int a = 0; a < 3; ++a) {
                const size_t k = 3 * i + size_t(a);
                next[k] = q[size_t(a)];
                b_[k] = q[size_t(a)] - (alpha * init_[k] + (1.0 - alpha) * old[k]);
            }
        }
        for (size_t i = 0; i < n_; ++i) {
            if (roles_.fixed[i]) continue;
            const Vec3 ab = avg(b_, i);
            for (int a = 0; a < 3; ++a) {
                const size_t k = 3 * i + size_t(a);
                next[k] = next[k] - (beta * b_[k] + (1.0 - beta) * ab[size_t(a)]);
            }
        }
        finish_step(next, moves, undone);
    }

    void finish_step(std::vector<double>& next, uint64_t& moves, uint64_t& undone) {
        undone += tess::undo_bad_moves(roles_.fixed, next, cur_,
                                       [&](const std::vector<double>& x, size_t i) { return bad(x, i); });
        for (size_t i = 0; i < n_; ++i) moves += !roles_.fixed[i] && tess::moved_between(next, cur_, i);
        cur_.swap(next);
    }

    // Whether free node i, moved to `next`, turns one of its tets (with
    // check_tets) or surface faces over.
    bool bad(const std::vector<double>& next, size_t i) const {
        for (int a = 0; a < 3; ++a)
            if (!std::isfinite(next[3 * i + size_t(a)])) return true;
        if (check_tets_)
            for (uint32_t s = node_tets_.start[i]; s < node_tets_.start[i + 1]; ++s) {
                const uint32_t t = node_tets_.items[s];
                if (!(smooth_signed_volume(next, &mesh_.tets[4 * size_t(t)]) * orient_[t] > 0)) return true;
            }
        for (uint32_t s = node_faces_.start[i]; s < node_faces_.start[i + 1]; ++s) {
            const uint32_t f = node_faces_.items[s];
            if (!(dot(face_normal(next, faces_.nodes[f]), ref_normal_[f]) > 0)) return true;
        }
        return false;
    }

    const TetOut& mesh_;
    size_t n_;
    const Faces& faces_;
    const Roles& roles_;
    const Csr& node_faces_;
    const Csr& node_tets_;
    bool check_tets_;
    std::vector<double> init_, cur_, b_;
    std::vector<double> orient_;
    std::vector<Vec3> ref_normal_;
};

}  // namespace

uint64_t smooth_surfaces(Nodes& nodes, TetOut& mesh, const SurfSmoothParams& params, bool check_tets,
                         uint64_t& surface_nodes, uint64_t& undone) {
    surface_nodes = 0;
    undone = 0;
    if (params.passes < 1 || mesh.labels.empty()) return 0;
    const size_t n = nodes.lab.size();
    const Faces faces = surface_faces(mesh);
    Csr node_faces;
    node_faces.build(n, faces.nodes.size(), [&](size_t f, auto add) {
        for (uint32_t v : faces.nodes[f]) add(v);
    });
    const tess::NodeTets node_tets(n, mesh);
    Roles roles = node_roles(n, faces, node_faces);
    fix_box_nodes(nodes.P, n, roles.fixed);
    for (size_t i = 0; i < n; ++i) surface_nodes += !roles.fixed[i];

    std::vector<double> init(nodes.P.begin(), nodes.P.begin() + long(3 * n));
    Smoother smoother(mesh, n, faces, roles, node_faces, node_tets, check_tets, std::move(init));
    uint64_t moves = 0;
    for (int p = 0; p < params.passes; ++p) smoother.pass(params, moves, undone);

    const std::vector<double>& x = smoother.positions();
    for (size_t k = 0; k < 3 * n; ++k) nodes.P[k] = float(x[k]);
    mesh.P = nodes.P;
    return moves;
}

}  // namespace tn
