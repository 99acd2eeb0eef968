// The inflation's numerical steps.
//
// smooth_step takes one backward-Euler step of the graph Laplacian,
// (M + tau' L) Y = M X, with uniform weights or cotangent weights and
// lumped (one-third area) masses as in Desbrun, Meyer, Schroeder and Barr,
// "Implicit fairing of irregular meshes" (1999). The matrix is never built:
// Jacobi-preconditioned conjugate gradients apply it row by row from the
// graph and one weight per entry, the three coordinates in one pass with
// their own scalars. Held nodes enter through the right-hand side only.
// move_interior solves the inverse-length weighted Laplace equation of the
// free tet-mesh nodes with the same solver; repair_tets and unfold are
// local, ordered passes whose orders fix the result.
#include "inflate/kor_inflate_steps.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>

#include "inflate/detail/kor_inflate_vec.h"
#include "inflate/kor_inflate_region.h"
#include "kit/tet_layout.h"
#include "pool/log.h"
#include "pool/parallel_for.h"
#include "pool/team.h"

namespace tn::infl {

namespace {

constexpr uint64_t kRowGrain = 2048;    // rows per work range of a parallel pass
constexpr size_t kTeamRows = 16384;     // below this a solve runs on the calling thread alone

// Jacobi-preconditioned conjugate gradients on A y = b for three
// coordinates at once (three doubles per unknown), each with its own
// scalars. Stops before an iteration when rho <= tol * beta0 for all three
// (beta0 = sum b^2 / d, at least 1e-30), or after max_it iterations.
// apply(p, q, begin, end) sets rows [begin, end) of q = A p. The row passes
// run on every core for a large system; the dot products are summed on the
// calling thread in row order, so the result is the same on any number of
// threads. Returns the iterations done. Changes: y.
//
// Memory traffic sets the pace: each pass walks its rows once with the
// three coordinates of a row together, the preconditioned residual is
// never stored (z = r / d is formed where it is used), and on one thread
// the sums are taken block by block right after the block was written,
// while it is still in cache.
template <class Apply>
int pcg3(Apply apply, const std::vector<double>& d, const std::vector<double>& b, std::vector<double>& y,
         double tol, int max_it) {
    const size_t n = d.size();
    std::unique_ptr<pool::Team> team;
    if (n >= kTeamRows && pool::resolve_threads(0) > 1) team = std::make_unique<pool::Team>(0);
    // Runs fn(begin, end) over all rows: on the team in fixed ranges, or on
    // this thread in the same ranges, each followed by sum(begin, end).
    const auto rows = [&](const auto& fn, const auto& sum) {
        if (team) {
            team->run_ranges(n, kRowGrain, [&](uint64_t begin, uint64_t end) { fn(size_t(begin), size_t(end)); });
            sum(size_t(0), n);
            return;
        }
        for (size_t begin = 0; begin < n; begin += kRowGrain) {
            const size_t end = std::min(n, begin + kRowGrain);
            fn(begin, end);
            sum(begin, end);
        }
    };
    const auto no_sum = [](size_t, size_t) {};
    std::vector<double> r(3 * n), p(3 * n), q(3 * n);
    rows(
        [&](size_t begin, size_t end) {
            apply(y, q, begin, end);
            for (size_t i = begin; i < end; ++i)
                for (size_t k = 3 * i; k < 3 * i + 3; ++k) {
                    r[k] = b[k] - q[k];
                    p[k] = r[k] / d[i];
                }
        },
        no_sum);
    double rho[3] = {0, 0, 0}, beta0[3] = {0, 0, 0};
    for (size_t i = 0; i < n; ++i)
        for (size_t c = 0; c < 3; ++c) {
            const size_t k = 3 * i + c;
            rho[c] += r[k] * p[k];
            beta0[c] += b[k] * b[k] / d[i];
        }
    for (double& v : beta0) v = std::max(v, 1e-30);
    int it = 0;
    for (;; ++it) {
        if (rho[0] <= tol * beta0[0] && rho[1] <= tol * beta0[1] && rho[2] <= tol * beta0[2]) break;
        if (it == max_it) break;
        double pq[3] = {0, 0, 0};
        rows([&](size_t begin, size_t end) { apply(p, q, begin, end); },
             [&](size_t begin, size_t end) {
                 for (size_t i = begin; i < end; ++i)
                     for (size_t c = 0; c < 3; ++c) pq[c] += p[3 * i + c] * q[3 * i + c];
             });
        double alpha[3];
        for (int c = 0; c < 3; ++c) alpha[c] = pq[c] > 0 ? rho[c] / pq[c] : 0;
        double next[3] = {0, 0, 0};
        rows(
            [&](size_t begin, size_t end) {
                for (size_t i = begin; i < end; ++i)
                    for (size_t c = 0; c < 3; ++c) {
                        y[3 * i + c] += alpha[c] * p[3 * i + c];
                        r[3 * i + c] -= alpha[c] * q[3 * i + c];
                    }
            },
            [&](size_t begin, size_t end) {
                for (size_t i = begin; i < end; ++i)
                    for (size_t c = 0; c < 3; ++c) next[c] += r[3 * i + c] * (r[3 * i + c] / d[i]);
            });
        double beta[3];
        for (int c = 0; c < 3; ++c) beta[c] = rho[c] > 0 ? next[c] / rho[c] : 0;
        rows(
            [&](size_t begin, size_t end) {
                for (size_t i = begin; i < end; ++i)
                    for (size_t c = 0; c < 3; ++c) p[3 * i + c] = r[3 * i + c] / d[i] + beta[c] * p[3 * i + c];
            },
            no_sum);
        for (int c = 0; c < 3; ++c) rho[c] = next[c];
    }
    return it;
}

// Cotangent weights per graph entry and one-third-area masses on X, with
// their floors; returns tau' = tau times the median rest length squared.
double cotangent_system(const Run& run, double tau, std::vector<double>& w, std::vector<double>& m) {
    const Csr& g = run.graph;
    std::fill(w.begin(), w.end(), 0.0);
    std::fill(m.begin(), m.end(), 0.0);
    const std::vector<double>& X = run.X;
    const auto add = [&](int32_t u, int32_t v, double k) {
        const int64_t e1 = g.find(u, v), e2 = g.find(v, u);
        if (e1 >= 0) w[size_t(e1)] += k;
        if (e2 >= 0) w[size_t(e2)] += k;
    };
    for (size_t f = 0; f < run.faces.size() / 3; ++f) {
        const int32_t v[3] = {run.faces[3 * f], run.faces[3 * f + 1], run.faces[3 * f + 2]};
        const Vec3 p[3] = {at(X, size_t(v[0])), at(X, size_t(v[1])), at(X, size_t(v[2]))};
        const double area = 0.5 * norm(cross(sub(p[1], p[0]), sub(p[2], p[0])));
        for (int j = 0; j < 3; ++j) m[size_t(v[j])] += area / 3;
        for (int j = 0; j < 3; ++j) {  // corner j, opposite edge (j + 1, j + 2)
            const int j1 = (j + 1) % 3, j2 = (j + 2) % 3;
            const Vec3 e1 = sub(p[j1], p[j]), e2 = sub(p[j2], p[j]);
            const double s = norm(cross(e1, e2));
            add(v[j1], v[j2], s > 1e-20 ? 0.5 * dot(e1, e2) / s : 0);
        }
    }
    for (double& x : w) x = std::max(x, 0.001);
    for (double& x : m) x = std::max(x, 1e-12);
    if (run.rest.empty()) return tau;
    std::vector<double> sorted(run.rest);
    const size_t mid = sorted.size() / 2;
    std::nth_element(sorted.begin(), sorted.begin() + std::ptrdiff_t(mid), sorted.end());
    return tau * sorted[mid] * sorted[mid];
}

}  // namespace

int smooth_step(Run& run, double tau, bool cot) {
    const size_t n = run.nodes();
    const Csr& g = run.graph;
    std::vector<double> w(g.col.size(), 1.0), m(n, 1.0);
    const double tp = cot ? cotangent_system(run, tau, w, m) : tau;
    std::vector<uint8_t> held(n);
    for (size_t i = 0; i < n; ++i) held[i] = run.node_held(i);
    const std::vector<double>& X = run.X;
    std::vector<double> d(n), b(3 * n);
    for (size_t i = 0; i < n; ++i) {
        if (held[i]) {
            d[i] = 1;
            for (int c = 0; c < 3; ++c) b[3 * i + size_t(c)] = X[3 * i + size_t(c)];
            continue;
        }
        double sw = 0, hb[3] = {0, 0, 0};
        for (int64_t e = g.row[i]; e < g.row[i + 1]; ++e) {
            const size_t j = size_t(g.col[size_t(e)]);
            sw += w[size_t(e)];
            if (held[j])
                for (int c = 0; c < 3; ++c) hb[c] += w[size_t(e)] * X[3 * j + size_t(c)];
        }
        d[i] = m[i] + tp * sw;
        for (int c = 0; c < 3; ++c) b[3 * i + size_t(c)] = m[i] * X[3 * i + size_t(c)] + tp * hb[c];
    }
    const auto apply = [&](const std::vector<double>& y, std::vector<double>& q, size_t begin, size_t end) {
        for (size_t i = begin; i < end; ++i) {
            if (held[i]) {
                for (int c = 0; c < 3; ++c) q[3 * i + size_t(c)] = y[3 * i + size_t(c)];
                continue;
            }
            double s[3] = {0, 0, 0};
            for (int64_t e = g.row[i]; e < g.row[i + 1]; ++e) {
                const size_t j = size_t(g.col[size_t(e)]);
                if (held[j]) continue;
                for (int c = 0; c < 3; ++c) s[c] += w[size_t(e)] * y[3 * j + size_t(c)];
            }
            for (int c = 0; c < 3; ++c) q[3 * i + size_t(c)] = d[i] * y[3 * i + size_t(c)] - tp * s[c];
        }
    };
    run.Y = X;
    const int it = pcg3(apply, d, b, run.Y, 1e-12, 1000);
    if (run.verbose) log_fprintf(stderr, "[infl]    cg %d iterations (%zu nodes, tau %g)\n", it, n, tp);
    return it;
}

void vertex_normals(const Run& run, const std::vector<double>& P, std::vector<double>& N) {
    const size_t n = run.nodes();
    N.assign(3 * n, 0.0);
    for (size_t f = 0; f < run.faces.size() / 3; ++f) {
        const size_t a = size_t(run.faces[3 * f]), b = size_t(run.faces[3 * f + 1]), c = size_t(run.faces[3 * f + 2]);
        const Vec3 pa = at(P, a);
        const Vec3 x = cross(sub(at(P, b), pa), sub(at(P, c), pa));
        for (size_t v : {a, b, c}) {
            N[3 * v] += x[0];
            N[3 * v + 1] += x[1];
            N[3 * v + 2] += x[2];
        }
    }
    for (size_t i = 0; i < n; ++i) {
        const double len = norm(at(N, i));
        for (int c = 0; c < 3; ++c) N[3 * i + size_t(c)] = len > 0 ? N[3 * i + size_t(c)] / len : 0;
    }
}

InteriorSystem interior_system(const Run& run, const std::vector<double>& P) {
    const size_t nf = run.free_nodes.size();
    const Csr& g = run.tet_graph;
    InteriorSystem s;
    // The free-to-free entries of each row, in graph order: counted, then
    // filled, so the operator reads no node table.
    s.row.assign(nf + 1, 0);
    pool::parallel_for_ranges(nf, kRowGrain, 0, [&](uint64_t begin, uint64_t end) {
        for (size_t i = begin; i < end; ++i) {
            const size_t v = size_t(run.free_nodes[i]);
            int64_t count = 0;
            for (int64_t e = g.row[v]; e < g.row[v + 1]; ++e) count += run.free_index[size_t(g.col[size_t(e)])] >= 0;
            s.row[i + 1] = count;
        }
    });
    for (size_t i = 0; i < nf; ++i) s.row[i + 1] += s.row[i];
    s.col.resize(size_t(s.row[nf]));
    s.weight.resize(size_t(s.row[nf]));
    s.diag.assign(nf, 0.0);
    s.rhs.assign(3 * nf, 0.0);
    s.start.resize(3 * nf);
    pool::parallel_for_ranges(nf, kRowGrain, 0, [&](uint64_t begin, uint64_t end) {
        for (size_t i = begin; i < end; ++i) {
            const size_t v = size_t(run.free_nodes[i]);
            size_t k = size_t(s.row[i]);
            for (int64_t e = g.row[v]; e < g.row[v + 1]; ++e) {
                const size_t u = size_t(g.col[size_t(e)]);
                const double gw = 1 / std::max(1e-6, norm(sub(at(P, u), at(P, v))));
                s.diag[i] += gw;
                const int32_t fu = run.free_index[u];
                if (fu >= 0) {
                    s.col[k] = fu;
                    s.weight[k++] = gw;
                } else {
                    for (int c = 0; c < 3; ++c) s.rhs[3 * i + size_t(c)] += gw * P[3 * u + size_t(c)];
                }
            }
            for (int c = 0; c < 3; ++c) s.start[3 * i + size_t(c)] = P[3 * v + size_t(c)];
        }
    });
    return s;
}

int solve_interior(InteriorSystem& s) {
    const auto apply = [&](const std::vector<double>& x, std::vector<double>& q, size_t begin, size_t end) {
        for (size_t i = begin; i < end; ++i) {
            double s0 = 0, s1 = 0, s2 = 0;
            for (int64_t e = s.row[i]; e < s.row[i + 1]; ++e) {
                const double* xu = &x[3 * size_t(s.col[size_t(e)])];
                const double w = s.weight[size_t(e)];
                s0 += w * xu[0];
                s1 += w * xu[1];
                s2 += w * xu[2];
            }
            const double d = s.diag[i];
            q[3 * i] = d * x[3 * i] - s0;
            q[3 * i + 1] = d * x[3 * i + 1] - s1;
            q[3 * i + 2] = d * x[3 * i + 2] - s2;
        }
    };
    return pcg3(apply, s.diag, s.rhs, s.start, 1.0000000000000002e-10, 2000);
}

void move_interior(const Run& run, std::vector<double>& P) {
    const size_t nf = run.free_nodes.size();
    if (nf == 0) return;
    InteriorSystem s = interior_system(run, P);
    solve_interior(s);
    for (size_t i = 0; i < nf; ++i)
        for (int c = 0; c < 3; ++c) P[3 * size_t(run.free_nodes[i]) + size_t(c)] = s.start[3 * i + size_t(c)];
}

namespace {

// The volume ratios of a moving run's tets on positions P.
struct Ratios {
    const Run& run;
    const std::vector<int32_t>& tets;
    double of(const std::vector<double>& P, size_t t) const {
        const double v0 = run.tet_v0[t];
        return v0 == 0 ? 1 : tet_volume(P.data(), &tets[4 * t]) / v0;
    }
    // Penalty sum (t - r)^2 over the tets of v below the threshold, and the
    // smallest ratio (1e30 without tets).
    void around(const std::vector<double>& P, size_t v, double& E, double& m) const {
        E = 0;
        m = 1e30;
        for (int64_t i = run.nt_row[v]; i < run.nt_row[v + 1]; ++i) {
            const double r = of(P, size_t(run.nt_col[size_t(i)]));
            if (r < run.bad_ratio) E += (run.bad_ratio - r) * (run.bad_ratio - r);
            m = std::min(m, r);
        }
    }
};

// Moves node v along the summed volume gradients of its bad tets, halving
// the step until the penalty drops without worsening an inverted node.
bool push_node(const Ratios& R, const std::vector<int32_t>& tets, size_t v, std::vector<double>& P) {
    const Run& run = R.run;
    const double t = run.bad_ratio;
    Vec3 d{0, 0, 0};
    int j = 0;
    for (int64_t i = run.nt_row[v]; i < run.nt_row[v + 1]; ++i) {
        const size_t T = size_t(run.nt_col[size_t(i)]);
        const double r = R.of(P, T);
        if (r > t) continue;
        const int32_t* tet = &tets[4 * T];
        int k = 0;
        while (size_t(tet[k]) != v) ++k;
        const Vec3 pa = at(P, size_t(tet[kFaceOf[k][0]]));
        const Vec3 c = cross(sub(at(P, size_t(tet[kFaceOf[k][1]])), pa), sub(at(P, size_t(tet[kFaceOf[k][2]])), pa));
        const Vec3 g{-c[0] / 6, -c[1] / 6, -c[2] / 6};
        const double g2 = dot(g, g);
        if (!(g2 > 0)) continue;
        const double f = (2 * t - r) * run.tet_v0[T] / g2;
        d = {d[0] + g[0] * f, d[1] + g[1] * f, d[2] + g[2] * f};
        ++j;
    }
    if (j == 0) return false;
    double E, m;
    R.around(P, v, E, m);
    const Vec3 q = at(P, v);
    for (double s = 1.0 / j; s > 0.001; s /= 2) {
        P[3 * v] = q[0] + s * d[0];
        P[3 * v + 1] = q[1] + s * d[1];
        P[3 * v + 2] = q[2] + s * d[2];
        double E2, m2;
        R.around(P, v, E2, m2);
        if (E > E2 && (m2 > 0 || m2 >= m)) return true;
    }
    P[3 * v] = q[0];
    P[3 * v + 1] = q[1];
    P[3 * v + 2] = q[2];
    return false;
}

}  // namespace

size_t repair_tets(const Run& run, const std::vector<int32_t>& tets, std::vector<double>& P) {
    const Ratios R{run, tets};
    const size_t nt = tets.size() / 4;
    const auto bad = [&](size_t T) { return R.of(P, T) <= run.bad_ratio; };
    std::vector<int32_t> B, next, cand, moved;
    for (size_t T = 0; T < nt; ++T)
        if (bad(T)) B.push_back(int32_t(T));
    std::vector<uint8_t> is_cand(P.size() / 3, 0), listed(nt, 0);
    for (int pass = 0; pass < 200; ++pass) {
        if (B.empty()) return 0;
        cand.clear();
        for (int32_t T : B)
            for (int c = 0; c < 4; ++c) {
                const size_t v = size_t(tets[4 * size_t(T) + size_t(c)]);
                if (is_cand[v] || (!run.held.empty() && run.held[v])) continue;
                is_cand[v] = 1;
                cand.push_back(int32_t(v));
            }
        moved.clear();
        for (int32_t v : cand) {
            is_cand[size_t(v)] = 0;
            if (push_node(R, tets, size_t(v), P)) moved.push_back(v);
        }
        if (moved.empty()) break;
        next.clear();
        for (int32_t T : B)
            if (bad(size_t(T))) {
                next.push_back(T);
                listed[size_t(T)] = 1;
            }
        for (int32_t v : moved)
            for (int64_t i = run.nt_row[size_t(v)]; i < run.nt_row[size_t(v) + 1]; ++i) {
                const int32_t T = run.nt_col[size_t(i)];
                if (listed[size_t(T)] || !bad(size_t(T))) continue;
                listed[size_t(T)] = 1;
                next.push_back(T);
            }
        for (int32_t T : next) listed[size_t(T)] = 0;
        B.swap(next);
        if (pass == 199 && B.empty()) return 0;
    }
    size_t inverted = 0;
    for (int32_t T : B)
        if (run.tet_v0[size_t(T)] != 0 && R.of(P, size_t(T)) <= 0) ++inverted;
    return inverted;
}

namespace {

// Face normals summed per node, then 5 Jacobi passes of neighbour sums
// normalised to unit length.
void smoothed_normals(const Run& run, const std::vector<double>& X, std::vector<double>& N) {
    const size_t n = run.nodes();
    N.assign(3 * n, 0.0);
    for (size_t i = 0; i < n; ++i)
        for (int64_t e = run.vf_row[i]; e < run.vf_row[i + 1]; ++e) {
            const size_t f = size_t(run.vf_col[size_t(e)]);
            const Vec3 pa = at(X, size_t(run.faces[3 * f]));
            const Vec3 x = cross(sub(at(X, size_t(run.faces[3 * f + 1])), pa), sub(at(X, size_t(run.faces[3 * f + 2])), pa));
            N[3 * i] += x[0];
            N[3 * i + 1] += x[1];
            N[3 * i + 2] += x[2];
        }
    std::vector<double> M(3 * n);
    const Csr& g = run.graph;
    for (int pass = 0; pass < 5; ++pass) {
        for (size_t i = 0; i < n; ++i) {
            Vec3 s = at(N, i);
            for (int64_t e = g.row[i]; e < g.row[i + 1]; ++e) {
                const Vec3 o = at(N, size_t(g.col[size_t(e)]));
                s = {s[0] + o[0], s[1] + o[1], s[2] + o[2]};
            }
            const double len = norm(s);
            M[3 * i] = len > 0 ? s[0] / len : 0;
            M[3 * i + 1] = len > 0 ? s[1] / len : 0;
            M[3 * i + 2] = len > 0 ? s[2] / len : 0;
        }
        N.swap(M);
    }
}

}  // namespace

size_t unfold(const Run& run, std::vector<double>& X) {
    const size_t n = run.nodes(), nf = run.faces.size() / 3;
    const Csr& g = run.graph;
    std::vector<double> N, Y(X.size());
    std::vector<uint8_t> folded(nf), touched(n), marked(n);
    size_t best = std::numeric_limits<size_t>::max(), F = 0;
    int stall = 0, passes = 0;
    for (;;) {
        smoothed_normals(run, X, N);
        F = 0;
        for (size_t f = 0; f < nf; ++f) {
            const size_t a = size_t(run.faces[3 * f]), b = size_t(run.faces[3 * f + 1]), c = size_t(run.faces[3 * f + 2]);
            const Vec3 pa = at(X, a);
            const Vec3 x = cross(sub(at(X, b), pa), sub(at(X, c), pa));
            const Vec3 s{N[3 * a] + N[3 * b] + N[3 * c], N[3 * a + 1] + N[3 * b + 1] + N[3 * c + 1],
                       N[3 * a + 2] + N[3 * b + 2] + N[3 * c + 2]};
            folded[f] = dot(x, s) < 0;
            F += folded[f];
        }
        if (F < best - best / 20) {
            best = F;
            stall = 0;
        } else if (++stall == 3) {
            break;
        }
        if (F == 0) break;
        std::fill(touched.begin(), touched.end(), 0);
        for (size_t f = 0; f < nf; ++f)
            if (folded[f])
                for (int j = 0; j < 3; ++j) touched[size_t(run.faces[3 * f + size_t(j)])] = 1;
        for (size_t i = 0; i < n; ++i) {
            marked[i] = touched[i];
            for (int64_t e = g.row[i]; e < g.row[i + 1] && !marked[i]; ++e) marked[i] = touched[size_t(g.col[size_t(e)])];
        }
        for (size_t i = 0; i < n; ++i) {
            const int64_t deg = g.row[i + 1] - g.row[i];
            if (!marked[i] || run.node_held(i) || deg == 0) {
                for (int c = 0; c < 3; ++c) Y[3 * i + size_t(c)] = X[3 * i + size_t(c)];
                continue;
            }
            double s[3] = {0, 0, 0};
            for (int64_t e = g.row[i]; e < g.row[i + 1]; ++e)
                for (int c = 0; c < 3; ++c) s[c] += X[3 * size_t(g.col[size_t(e)]) + size_t(c)];
            for (int c = 0; c < 3; ++c) Y[3 * i + size_t(c)] = s[c] / double(deg);
        }
        X.swap(Y);
        if (++passes == 30) break;
    }
    if (run.verbose) log_fprintf(stderr, "[infl]    unfold %d passes, %zu folded\n", passes, F);
    return F;
}

}  // namespace tn::infl
