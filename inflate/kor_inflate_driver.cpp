// The inflation driver: the kind of input, one run per label set (unless
// the tet mesh moves with all of them), and for each run the surfaces, the
// surface graph with its measures, the tet-mesh set-up, the step loop, the
// finishing passes and the output stage.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>

#include "inflate/detail/kor_inflate_vec.h"
#include "inflate/kor_inflate.h"
#include "inflate/kor_inflate_region.h"
#include "inflate/kor_inflate_stages.h"
#include "inflate/kor_inflate_steps.h"
#include "pool/log.h"

namespace tn::infl {

namespace {

using Clock = std::chrono::steady_clock;

// Prints one "[infl]" timing line when verbose and restarts the clock.
void timing(bool verbose, const char* what, Clock::time_point& t0) {
    if (verbose) log_fprintf(stderr, "[infl]  %-22s %8.0f ms\n", what, ms_since(t0));
    // The restart happens even when nothing is printed, so each line covers only the stage since
    // the previous call.
    t0 = Clock::now();
}

// Components numbered by their smallest node (depth-first walks started in
// ascending order); a component with an edge used an odd number of times is
// open.
void components(Run& run) {
    const size_t n = run.nodes();
    const Csr& g = run.graph;
    run.comp.assign(n, -1);
    int32_t count = 0;
    std::vector<int32_t> stack;
    for (size_t s = 0; s < n; ++s) {
        if (run.comp[s] >= 0) continue;
        run.comp[s] = count;
        stack.assign(1, int32_t(s));
        while (!stack.empty()) {
            const size_t i = size_t(stack.back());
            stack.pop_back();
            for (int64_t e = g.row[i]; e < g.row[i + 1]; ++e) {
                const int32_t j = g.col[size_t(e)];
                if (run.comp[size_t(j)] >= 0) continue;
                // Nodes are marked when pushed, not when popped, so each node enters the stack
                // once and closed loops in the graph cannot repeat work.
                run.comp[size_t(j)] = count;
                stack.push_back(j);
            }
        }
        ++count;
    }
    // Components count as closed until an edge with an odd number of uses is found.
    run.comp_closed.assign(size_t(count), 1);
    std::vector<uint64_t> keys;
    keys.reserve(run.faces.size());
    for (size_t f = 0; f < run.faces.size() / 3; ++f)
        for (int j = 0; j < 3; ++j) {
            const uint64_t a = uint64_t(run.faces[3 * f + size_t(j)]), b = uint64_t(run.faces[3 * f + size_t(j + 1) % 3]);
            // Both directions of an edge give the same key, and since max(a, b) < n no two edges
            // share one. With n = 100, the edge 7-3 gives 100 * 3 + 7 = 307, and 307 / 100
            // recovers node 3.
            keys.push_back(uint64_t(n) * std::min(a, b) + std::max(a, b));
        }
    std::sort(keys.begin(), keys.end());
    for (size_t a = 0; a < keys.size();) {
        size_t b = a;
        while (b < keys.size() && keys[b] == keys[a]) ++b;
        // The smaller end is enough to find the component, because the graph was built from these
        // same faces and both ends lie in one. An edge shared by four faces is even and leaves its
        // component closed.
        if ((b - a) % 2 == 1) run.comp_closed[size_t(run.comp[size_t(keys[a] / n)])] = 0;
        a = b;
    }
}

// Per node its elements of k ids, ascending, by counting over the list.
void incidence(size_t node_count, const std::vector<int32_t>& elems, int k, std::vector<int64_t>& row,
               std::vector<int32_t>& col) {
    row.assign(node_count + 1, 0);
    // Counts go one slot to the right so that the running sum turns row[v] into the start of v's
    // list and row[node_count] into the total.
    for (int32_t v : elems) ++row[size_t(v) + 1];
    for (size_t i = 0; i < node_count; ++i) row[i + 1] += row[i];
    col.resize(elems.size());
    // A second copy of the offsets serves as write cursors, so row stays intact. Walking the
    // elements in order is what makes every list ascending.
    std::vector<int64_t> fill(row.begin(), row.end() - 1);
    for (size_t e = 0; e < elems.size() / size_t(k); ++e)
        for (int j = 0; j < k; ++j) col[size_t(fill[size_t(elems[e * size_t(k) + size_t(j)])]++)] = int32_t(e);
}

}  // namespace

void toward_mean(Run& run, double f) {
    const Csr& g = run.graph;
    run.Y.resize(run.X.size());
    for (size_t i = 0; i < run.nodes(); ++i) {
        const int64_t deg = g.row[i + 1] - g.row[i];
        const Vec3 x = at(run.X, i);
        // Held and isolated nodes must still be copied, or the swap would bring stale positions
        // into run.X; the degree test also avoids dividing by zero.
        if (run.node_held(i) || deg == 0) {
            put(run.Y, i, x);
            continue;
        }
        Vec3 m{0, 0, 0};
        for (int64_t e = g.row[i]; e < g.row[i + 1]; ++e) m = add(m, at(run.X, size_t(g.col[size_t(e)])));
        put(run.Y, i, add(x, scale(sub(scale(m, 1.0 / double(deg)), x), f)));
    }
}

// Each pair is a shrinking pass (0.5) followed by a slightly stronger push outwards (-0.53), which
// smooths while countering the shrinkage of plain averaging. The result is always in run.X, and
// run.Y is overwritten; zero pairs change nothing.
void taubin(Run& run, int pairs) {
    for (int p = 0; p < 2 * pairs; ++p) {
        toward_mean(run, p % 2 == 0 ? 0.5 : -0.53);
        run.X.swap(run.Y);
    }
}

// Measures the positions P per component, using the component of each face's first corner. V may
// be null when only areas are wanted.
void component_measures(const Run& run, const std::vector<double>& P, std::vector<double>& A, std::vector<double>* V) {
    const size_t nc = run.comp_closed.size();
    A.assign(nc, 0.0);
    if (V) V->assign(nc, 0.0);
    for (size_t f = 0; f < run.faces.size() / 3; ++f) {
        const size_t a = size_t(run.faces[3 * f]);
        const Vec3 pa = at(P, a), pb = at(P, size_t(run.faces[3 * f + 1])), pc = at(P, size_t(run.faces[3 * f + 2]));
        const size_t c = size_t(run.comp[a]);
        A[c] += 0.5 * norm(cross(sub(pb, pa), sub(pc, pa)));
        // Signed volume of the tet from the origin to the face. Over a closed component the sum is
        // the enclosed volume, positive when faces run counter-clockwise from outside; for an open
        // one it depends on where the origin lies.
        if (V) (*V)[c] += dot(pa, cross(pb, pc)) / 6;
    }
}

// Smallest current-to-starting volume ratio over the tets; a negative result means some tet has
// flipped. Tets that started with zero volume count as 1, and an empty list returns 1e30. Needs
// tet_v0 from setup_tet_mesh.
double smallest_ratio(const Run& run, const std::vector<int32_t>& tets, const std::vector<double>& P) {
    double r = 1e30;
    for (size_t t = 0; t < tets.size() / 4; ++t) {
        const double v0 = run.tet_v0[t];
        r = std::min(r, v0 == 0 ? 1.0 : tet_volume(P.data(), &tets[4 * t]) / v0);
    }
    return r;
}

// Fills the surface part of the run from the extracted faces and node map. When moving, nbr must
// not be null. The totals in stats are added to, so they must start at zero.
void measure_surfaces(const Mesh& mesh, bool moving, const std::vector<int32_t>* nbr, int presmooth, Run& run,
                      InflateStats& stats) {
    const size_t n = run.nodes(), nn = mesh.nodes.size() / 3;
    stats.nodes = n;
    stats.faces = run.faces.size() / 3;
    run.graph = build_csr(n, run.faces, 3);
    run.X.resize(3 * n);
    for (size_t i = 0; i < n; ++i) put(run.X, i, at(mesh.nodes, size_t(run.node_map[i])));
    run.on_surface.assign(nn, 0);
    for (int32_t v : run.node_map) run.on_surface[size_t(v)] = 1;
    run.held.clear();
    if (moving) {
        run.held.assign(nn, 0);
        // Selecting every tet makes the faces found the outer boundary of the whole mesh, not of
        // one label set.
        const std::vector<uint8_t> all(mesh.tets.size() / 4, 1);
        for (const Face& f : tet_boundary(mesh, all, *nbr))
            for (int32_t v : f.node) run.held[size_t(v)] = 1;
    }
    // The held flags must be set by now, since the smoothing leaves held nodes in place. X0, and
    // with it the areas, volumes and rest lengths below, is taken after this smoothing.
    taubin(run, presmooth);
    run.X0 = run.X;
    components(run);
    stats.surfaces = run.comp_closed.size();
    incidence(n, run.faces, 3, run.vf_row, run.vf_col);
    component_measures(run, run.X0, run.A0, &run.V0);
    for (size_t c = 0; c < run.A0.size(); ++c) {
        stats.area += run.A0[c];
        if (!run.comp_closed[c]) continue;
        ++stats.closed;
        // The absolute value is taken per component, so an inward-oriented one adds to the total
        // rather than cancelling another.
        stats.volume += std::abs(run.V0[c]);
    }
    run.rest.resize(run.graph.col.size());
    for (size_t i = 0; i < n; ++i)
        for (int64_t e = run.graph.row[i]; e < run.graph.row[i + 1]; ++e)
            run.rest[size_t(e)] = norm(sub(at(run.X0, size_t(run.graph.col[size_t(e)])), at(run.X0, i)));
}

// Needs the held and on_surface flags from measure_surfaces. Starting volumes come from the mesh's
// own nodes, which the pre-smoothing of run.X has not touched.
void setup_tet_mesh(const Mesh& mesh, Run& run, InflateStats& stats) {
    const size_t nn = mesh.nodes.size() / 3, nt = mesh.tets.size() / 4;
    run.tet_graph = build_csr(nn, mesh.tets, 4);
    run.tet_v0.resize(nt);
    for (size_t t = 0; t < nt; ++t) run.tet_v0[t] = tet_volume(mesh.nodes.data(), &mesh.tets[4 * t]);
    run.free_nodes.clear();
    run.free_index.assign(nn, -1);
    for (size_t v = 0; v < nn; ++v) {
        // Held is tested first, so a node that is both held and on a surface counts as held;
        // neither kind gets a place among the free nodes.
        if (run.held[v]) {
            ++stats.held;
        } else if (!run.on_surface[v]) {
            run.free_index[v] = int32_t(run.free_nodes.size());
            run.free_nodes.push_back(int32_t(v));
        }
    }
    stats.moved = run.free_nodes.size();
    incidence(nn, mesh.tets, 4, run.nt_row, run.nt_col);
    run.last_pos = mesh.nodes;
}

void finish(Run& run, const InflateParams& params, bool keep_area) {
    if (params.cot_finish <= 0 && params.finish <= 0) return;
    // The targets are measured before the finishing passes, so that the rescaling at the end works
    // from the size the step loop left.
    std::vector<double> A, V;
    component_measures(run, run.X, A, &V);
    std::vector<uint8_t> kept(A.size());
    for (size_t c = 0; c < A.size(); ++c) {
        // An open component has no well-defined volume, so it is judged by its area even when
        // volume is to be kept.
        const bool volume = !keep_area && run.comp_closed[c];
        kept[c] = volume ? measurable(V[c], run.V0[c], true) : measurable(A[c], run.A0[c], false);
    }
    for (int k = 0; k < params.cot_finish; ++k) {
        smooth_step(run, params.cot_tau, true);
        run.X.swap(run.Y);
    }
    taubin(run, params.finish);
    rescale(run, keep_area, A, V, false, &kept);
}

void single_run(Mesh& mesh, const InflateParams& params, bool moving, const std::vector<int32_t>* nbr, Run& run,
                InflateStats& stats) {
    // Automatic mode (keep 0) keeps the area when only surfaces are inflated and the volume when
    // the tet mesh moves along.
    stats.keep_area = params.keep == 1 || (params.keep == 0 && !moving);
    run.verbose = params.verbose;
    extract_surfaces(mesh, params, nbr, run, stats);
    auto t0 = Clock::now();
    measure_surfaces(mesh, moving, nbr, params.presmooth, run, stats);
    timing(params.verbose, "surface graph, areas", t0);
    if (moving) setup_tet_mesh(mesh, run, stats);
    timing(params.verbose, "mesh setup", t0);

    step_loop(run, params, moving ? &mesh : nullptr, stats);
    // The finishing passes work on the run's surfaces without the tet mesh, so a moving run skips
    // them.
    if (!moving) finish(run, params, stats.keep_area);
    output_surfaces(run, params, mesh, stats);
    if (moving) stats.min_ratio = smallest_ratio(run, mesh.tets, mesh.nodes);
}

}  // namespace tn::infl

namespace tn {

namespace {

void preset(InflateStats& stats) { stats = InflateStats{}; }

// One run per set; the runs' surfaces are collected in set order and the
// stats merged (sums; steps and keep_area of the last run; the union of
// the depth ranges).
void per_set_runs(Mesh& mesh, const InflateParams& params, InflateStats& stats, const std::vector<int32_t>* nbr) {
    // Reversed extremes let the first set's range replace them; the caller guarantees at least two
    // sets.
    stats.sulc_min = 1e30;
    stats.sulc_max = -1e30;
    std::vector<Mesh::NamedSurface> collected;
    for (const InflateSet& set : params.sets) {
        InflateParams one = params;
        // With a single set left, the nested inflate_impl call takes the single-run path and does
        // not come back here.
        one.sets.assign(1, set);
        InflateStats own;
        inflate_impl(mesh, one, own, nbr);
        // Each run replaces the mesh's named surfaces, so they are moved out before the next set
        // is inflated.
        for (Mesh::NamedSurface& s : mesh.surfaces) collected.push_back(std::move(s));
        mesh.surfaces.clear();
        // A mesh node used by two sets is counted in both. The moving-mesh fields are not merged
        // because this path is taken only without move_mesh.
        stats.nodes += own.nodes;
        stats.faces += own.faces;
        stats.surfaces += own.surfaces;
        stats.pinch_copies += own.pinch_copies;
        stats.excluded += own.excluded;
        stats.cleaned += own.cleaned;
        stats.folded += own.folded;
        stats.closed += own.closed;
        stats.area += own.area;
        stats.volume += own.volume;
        stats.steps = own.steps;
        stats.keep_area = own.keep_area;
        stats.sulc_min = std::min(stats.sulc_min, own.sulc_min);
        stats.sulc_max = std::max(stats.sulc_max, own.sulc_max);
    }
    mesh.surfaces = std::move(collected);
}

}  // namespace

std::string inflate_summary(const std::string& sets, const InflateStats& s) {
    const std::string shortened = s.shortened ? ", " + std::to_string(s.shortened) + " shortened" : "";
    const char* format =
        "[infl]  %s: %zu surface nodes (%zu pinch copies), %zu faces, %zu tets excluded, %zu cleaned (%zu surfaces, "
        "%zu closed, keeping their %s: %.0f cm2, %.0f mL); %d steps%s%s; tets: %zu moved, %zu held on the boundary, "
        "smallest volume ratio %.3g; %zu faces folded; sulc %.2f .. %.2f mm  (%.0f ms)\n";
    const auto print = [&](char* out, size_t size) {
        return std::snprintf(out, size, format, sets.c_str(), s.nodes, s.pinch_copies, s.faces, s.excluded, s.cleaned,
                             s.surfaces, s.closed, s.keep_area ? "area" : "volume", s.area / 100, s.volume / 1000,
                             s.steps, shortened.c_str(), s.stopped ? ", stopped (a further step would invert a tet)" : "",
                             s.moved, s.held, s.min_ratio, s.folded, s.sulc_min, s.sulc_max, s.ms);
    };
    // The first call only measures the length; the second writes the text, its terminator landing
    // in the slot std::string keeps after its last character. Areas are divided by 100 for cm2 and
    // volumes by 1000 for mL, so 250000 mm2 prints as 2500 cm2.
    std::string line(size_t(print(nullptr, 0)), '\0');
    print(line.data(), line.size() + 1);
    return line;
}

void inflate_mesh(Mesh& mesh, const InflateParams& params, InflateStats& stats) {
    inflate_impl(mesh, params, stats, nullptr);
}

void inflate_impl(Mesh& mesh, const InflateParams& params, InflateStats& stats, const std::vector<int32_t>* nbr) {
    using infl::Clock;
    const auto start = Clock::now();
    preset(stats);
    const bool tets = infl::tet_input(mesh);
    std::vector<int32_t> own_nbr;
    if (!tets) {
        nbr = nullptr;
    } else if (!nbr) {
        // own_nbr lives until this function returns, so the pointer stays valid for all the runs,
        // and the nested per-set calls reuse the table instead of rebuilding it.
        own_nbr = infl::tet_adjacency(mesh);
        nbr = &own_nbr;
    }
    const bool moving = tets && params.move_mesh;
    // With move_mesh all sets share one run, since they would move the same mesh nodes.
    if (!params.move_mesh && params.sets.size() >= 2) {
        per_set_runs(mesh, params, stats, nbr);
        stats.ms = infl::ms_since(start);
        return;
    }
    infl::Run run;
    infl::single_run(mesh, params, moving, nbr, run, stats);
    stats.ms = infl::ms_since(start);
}

}  // namespace tn
