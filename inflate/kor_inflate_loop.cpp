// The inflation step loop. Each step smooths X (one implicit step, or an
// explicit half step towards the neighbour mean), may average the
// displacement, relaxes the nodes tangentially towards their anatomical edge
// lengths without folding a face, unfolds, adds the motion along the step's
// starting normals to the sulcal depth, and rescales every component to its
// starting area (or volume). A moving run then carries the tet mesh along:
// the surface's mesh nodes take their copies' mean, the interior follows,
// nodes around inverted tets are held back, and the domain step halves
// until no tet inverts; when even 1/1024 of it would, the loop stops at the
// last accepted state, depth included.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>

#include "inflate/detail/kor_inflate_vec.h"
#include "inflate/kor_inflate_region.h"
#include "inflate/kor_inflate_stages.h"
#include "inflate/kor_inflate_steps.h"
#include "pool/log.h"

namespace tn::infl {

namespace {

using Clock = std::chrono::steady_clock;

// `passes` Jacobi passes of D_i := (D_i + sum of neighbours) / (degree + 1)
// on D = Y - X, held nodes 0; then Y := X + D.
void average_motion(Run& run, int passes) {
    const size_t n = run.nodes();
    const Csr& g = run.graph;
    std::vector<double> D(3 * n), E(3 * n);
    for (size_t k = 0; k < 3 * n; ++k) D[k] = run.Y[k] - run.X[k];
    for (int p = 0; p < passes; ++p) {
        for (size_t i = 0; i < n; ++i) {
            if (run.node_held(i)) {
                put(E, i, {0, 0, 0});
                continue;
            }
            Vec3 s = at(D, i);
            for (int64_t e = g.row[i]; e < g.row[i + 1]; ++e) s = add(s, at(D, size_t(g.col[size_t(e)])));
            put(E, i, scale(s, 1.0 / double(g.row[i + 1] - g.row[i] + 1)));
        }
        D.swap(E);
    }
    for (size_t k = 0; k < 3 * n; ++k) run.Y[k] = run.X[k] + D[k];
}

// True when every face of node i, with P in place of i, faces along n.
bool keeps_orientation(const Run& run, size_t i, Vec3 P, Vec3 n) {
    for (int64_t e = run.vf_row[i]; e < run.vf_row[i + 1]; ++e) {
        const size_t f = size_t(run.vf_col[size_t(e)]);
        Vec3 p[3];
        for (int j = 0; j < 3; ++j) {
            const size_t v = size_t(run.faces[3 * f + size_t(j)]);
            p[j] = v == i ? P : at(run.X, v);
        }
        if (!(dot(cross(sub(p[1], p[0]), sub(p[2], p[0])), n) > 0)) return false;
    }
    return true;
}

// Tangential relaxation towards the rest lengths (scaled by sqrt(A / A0)
// when the volume is kept), `relax` passes, none that folds a face.
void relax(Run& run, const InflateParams& params, bool keep_area) {
    const size_t n = run.nodes();
    const Csr& g = run.graph;
    std::vector<double> A, s(run.A0.size(), 1.0), N;
    component_measures(run, run.X, A, nullptr);
    if (!keep_area)
        for (size_t c = 0; c < s.size(); ++c) s[c] = run.A0[c] > 0 ? std::sqrt(A[c] / run.A0[c]) : 1;
    run.Y.resize(run.X.size());
    for (int pass = 0; pass < params.relax; ++pass) {
        vertex_normals(run, run.X, N);
        for (size_t i = 0; i < n; ++i) {
            const int64_t deg = g.row[i + 1] - g.row[i];
            const Vec3 x = at(run.X, i);
            if (run.node_held(i) || deg == 0) {
                put(run.Y, i, x);
                continue;
            }
            const double sc = s[size_t(run.comp[i])];
            Vec3 F{0, 0, 0};
            for (int64_t e = g.row[i]; e < g.row[i + 1]; ++e) {
                const Vec3 d = sub(at(run.X, size_t(g.col[size_t(e)])), x);
                const double L = norm(d);
                if (L > 1e-12) F = add(F, scale(d, (L - sc * run.rest[size_t(e)]) / L));
            }
            const Vec3 ni = at(N, i);
            const Vec3 P = add(x, scale(sub(F, scale(ni, dot(F, ni))), params.dist / double(deg)));
            put(run.Y, i, keeps_orientation(run, i, P, ni) ? P : x);
        }
        run.X.swap(run.Y);
    }
}

// X := the mesh node positions, through the node map.
void surface_from_mesh(Run& run, const std::vector<double>& pos) {
    for (size_t i = 0; i < run.nodes(); ++i) put(run.X, i, at(pos, size_t(run.node_map[i])));
}

// Moves the mesh after the surface: its mesh nodes take their copies' mean,
// the interior follows and is repaired, nodes around inverted tets are held
// back, and the domain step halves until no tet inverts. Returns false when
// even 1/1024 of the step inverts a tet (nothing accepted).
bool update_mesh(Run& run, Mesh& mesh, int step, InflateStats& stats) {
    const size_t nn = mesh.nodes.size() / 3;
    std::vector<double>& pos = mesh.nodes;
    std::vector<Vec3> sum(nn, Vec3{0, 0, 0});
    std::vector<int32_t> copies(nn, 0);
    for (size_t i = 0; i < run.nodes(); ++i) {
        const size_t v = size_t(run.node_map[i]);
        sum[v] = add(sum[v], at(run.X, i));
        ++copies[v];
    }
    for (size_t v = 0; v < nn; ++v)
        if (copies[v] && !run.held[v]) put(pos, v, scale(sum[v], 1.0 / copies[v]));
    const auto t0 = Clock::now();
    move_interior(run, pos);
    run.ms_interior += ms_since(t0);
    repair_tets(run, mesh.tets, pos);
    std::vector<uint8_t> mark(nn);
    for (int round = 0; round < 10; ++round) {
        if (smallest_ratio(run, mesh.tets, pos) > 0) break;
        ++run.holdback_rounds;
        std::fill(mark.begin(), mark.end(), 0);
        for (size_t t = 0; t < mesh.tets.size() / 4; ++t) {
            if (run.tet_v0[t] == 0 || tet_volume(pos.data(), &mesh.tets[4 * t]) / run.tet_v0[t] > 0) continue;
            for (int c = 0; c < 4; ++c) {
                const size_t v = size_t(mesh.tets[4 * t + size_t(c)]);
                mark[v] = 1;
            }
        }
        std::vector<uint8_t> core = mark;
        for (size_t v = 0; v < nn; ++v)
            if (core[v])
                for (int64_t e = run.tet_graph.row[v]; e < run.tet_graph.row[v + 1]; ++e)
                    mark[size_t(run.tet_graph.col[size_t(e)])] = 1;
        size_t k = 0;
        for (size_t v = 0; v < nn; ++v)
            if (mark[v]) {
                put(pos, v, at(run.last_pos, v));
                ++k;
            }
        const size_t m = repair_tets(run, mesh.tets, pos);
        if (run.verbose) log_fprintf(stderr, "[infl]  step %4d: %zu nodes held back -> %zu tets inverted\n", step, k, m);
    }
    std::vector<double> P = pos;
    double s = 1;
    for (int failed = 0; !(smallest_ratio(run, mesh.tets, P) > 0);) {
        if (++failed == 11) return false;
        s /= 2;
        for (size_t k = 0; k < P.size(); ++k) P[k] = run.last_pos[k] + s * (pos[k] - run.last_pos[k]);
        repair_tets(run, mesh.tets, P);
    }
    if (s < 1) {
        ++stats.shortened;
        pos = P;
    }
    surface_from_mesh(run, pos);
    run.last_pos = pos;
    if (run.verbose)
        log_fprintf(stderr, "[infl]  step %4d: domain step %.3g, smallest tet volume ratio %.3g\n", step, s,
                     smallest_ratio(run, mesh.tets, pos));
    return true;
}

// The factor that brings a component's area (or volume) `now` back to
// `ref`; 1 when it is not measurable against ref.
double scale_back(double now, double ref, bool volume, bool clamped) {
    if (!measurable(now, ref, volume)) return 1;
    const double f = volume ? std::cbrt(ref / now) : std::sqrt(ref / now);
    return clamped ? std::clamp(f, 0.9, 1.1) : f;
}

}  // namespace

bool measurable(double now, double ref, bool volume) {
    return volume ? now * ref > 0 && std::abs(now) > 0.001 * std::abs(ref) : now > 0.001 * ref;
}

void rescale(Run& run, bool keep_area, const std::vector<double>& A_ref, const std::vector<double>& V_ref,
             bool clamped, const std::vector<uint8_t>* only) {
    const size_t n = run.nodes(), nc = run.comp_closed.size();
    std::vector<double> A, V, f(nc, 1.0);
    component_measures(run, run.X, A, &V);
    std::vector<Vec3> g(nc, Vec3{0, 0, 0});
    std::vector<size_t> count(nc, 0);
    for (size_t i = 0; i < n; ++i) {
        g[size_t(run.comp[i])] = add(g[size_t(run.comp[i])], at(run.X, i));
        ++count[size_t(run.comp[i])];
    }
    for (size_t c = 0; c < nc; ++c) {
        if (count[c]) g[c] = scale(g[c], 1.0 / double(count[c]));
        const bool volume = !keep_area && run.comp_closed[c];
        f[c] = volume ? scale_back(V[c], V_ref[c], true, clamped) : scale_back(A[c], A_ref[c], false, clamped);
    }
    for (size_t i = 0; i < n; ++i) {
        const size_t c = size_t(run.comp[i]);
        if (run.node_held(i) || (only && !(*only)[c])) continue;
        put(run.X, i, add(g[c], scale(sub(at(run.X, i), g[c]), f[c])));
    }
}

void step_loop(Run& run, const InflateParams& params, Mesh* mesh, InflateStats& stats) {
    const size_t n = run.nodes();
    const bool fs = params.sulc_fs == 1;
    const int every = std::max(params.substep, 1);
    run.sulc.assign(n, 0.0);
    run.ref.clear();
    std::vector<double> Xold, normals;
    std::vector<double> accepted_sulc = run.sulc;  // the depth at the last accepted mesh update
    int accepted_step = 0;
    for (int step = 0; step < params.iters;) {
        auto t0 = Clock::now();
        if (fs) {
            Xold = run.X;
            vertex_normals(run, run.X, normals);
        }
        if (params.tau > 0) run.cg_iters += smooth_step(run, params.tau, params.cot);
        else toward_mean(run, 0.5);
        if (params.avg >= 1) average_motion(run, params.avg);
        run.X.swap(run.Y);
        run.ms_smooth += ms_since(t0);

        t0 = Clock::now();
        if (params.dist > 0 && params.relax >= 1) relax(run, params, stats.keep_area);
        run.ms_relax += ms_since(t0);

        t0 = Clock::now();
        stats.folded = unfold(run, run.X);
        run.ms_unfold += ms_since(t0);

        t0 = Clock::now();
        if (fs)
            for (size_t i = 0; i < n; ++i) run.sulc[i] += dot(sub(at(run.X, i), at(Xold, i)), at(normals, i));
        rescale(run, stats.keep_area, run.A0, run.V0, true, nullptr);
        run.ms_rescale += ms_since(t0);

        stats.steps = ++step;
        if (params.tau > 0 && run.ref.empty() && params.tau * step >= params.sulc_tau) run.ref = run.X;

        if (!mesh || (step % every != 0 && step != params.iters)) continue;
        t0 = Clock::now();
        ++run.updates;
        const bool ok = update_mesh(run, *mesh, step, stats);
        run.ms_mesh += ms_since(t0);
        if (ok) {
            accepted_sulc = run.sulc;
            accepted_step = step;
            continue;
        }
        mesh->nodes = run.last_pos;
        surface_from_mesh(run, mesh->nodes);
        run.sulc = accepted_sulc;
        stats.stopped = true;
        stats.steps = accepted_step;
        break;
    }
    if (params.verbose)
        log_fprintf(stderr, "[infl]  steps: smooth %.0f, relax %.0f, unfold %.0f, rescale %.0f, mesh %.0f ms\n",
                     run.ms_smooth, run.ms_relax, run.ms_unfold, run.ms_rescale, run.ms_mesh);
}

}  // namespace tn::infl
