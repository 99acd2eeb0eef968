// The planar mesher: a single-slice image meshed into labelled triangles
// whose label interfaces are triangle edges.
//
// Stages: smooth per-label fields (or gray ramps), a graded size field,
// junction nodes and graded lattice seeds, a spring relaxation that
// captures interior nodes on the interfaces they reach, an exact Delaunay
// triangulation labelled from the planes its corners carry, conformity
// repair rounds that put nodes where triangles cut an interface, cap flips,
// quality-guarded Laplacian smoothing of interior nodes, output with
// statistics. Labels are dense planes inside (see detail/field2d.h) and
// image labels outside.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <stdexcept>

#include "planar/detail/relax2d.h"
#include "planar/detail/tri2d.h"
#include "planar/kor_2d.h"

namespace tn {
namespace {

using namespace planar_detail;
using Clock = std::chrono::steady_clock;

double ms_between(Clock::time_point a, Clock::time_point b) {
    return double(std::chrono::duration_cast<std::chrono::nanoseconds>(b - a).count()) / 1e6;
}

// The fields of the label or the gray path; the checks of the image.
Field build_field(Image2D& image, const Mesh2DOptions& options) {
    if (image.nx < 2 || image.ny < 2) throw std::runtime_error("korvane 2-D: the image must be at least 2 x 2");
    if (!(image.sx > 0) || !(image.sy > 0) || !std::isfinite(image.sx) || !std::isfinite(image.sy))
        throw std::runtime_error("korvane 2-D: the pixel size must be a positive number");
    const size_t pixels = size_t(image.nx) * size_t(image.ny);
    Field field;
    if (image.thresholds.empty()) {
        if (image.labels.size() != pixels) throw std::runtime_error("korvane 2-D: no label image");
        field = label_field(image, options.sigma);
    } else {
        field = gray_field(image, options.graysigma);
    }
    if (field.nlab < 2) throw std::runtime_error("korvane 2-D: the image has no non-zero label (0 = exterior)");
    return field;
}

// Smallest angle of a triangle, degrees.
double smallest_angle(const double* a, const double* b, const double* c) {
    const double la = std::hypot(b[0] - c[0], b[1] - c[1]), lb = std::hypot(c[0] - a[0], c[1] - a[1]),
                 lc = std::hypot(a[0] - b[0], a[1] - b[1]);
    const auto angle = [](double opposite, double s1, double s2) {
        const double cosine = std::clamp((s1 * s1 + s2 * s2 - opposite * opposite) / (2 * s1 * s2), -1.0, 1.0);
        return std::acos(cosine) * 180 / M_PI;
    };
    return std::min({angle(la, lb, lc), angle(lb, lc, la), angle(lc, la, lb)});
}

// The triangles of a plane other than 0 with world nodes, interface edges
// (from the larger label) and the statistics.
void write_output(const Image2D& image, const Field& f, const Nodes2D& nodes, const Triangles2D& tris, Mesh2D& mesh,
                  Mesh2DStats& stats) {
    const std::vector<int32_t> adj = adjacency(tris.tri);
    const auto& a = image.affine;
    std::vector<int32_t> out_index(nodes.size(), -1);
    std::vector<double> qualities;
    const int32_t largest_label = f.plane_label.back();
    stats.label_area.assign(size_t(largest_label) + 1, 0.0);
    double min_angle = 180;
    for (size_t t = 0; t < tris.label.size(); ++t) {
        const int L = tris.label[t];
        if (L == 0) continue;
        const int32_t* c = &tris.tri[3 * t];
        for (int k = 0; k < 3; ++k) {
            const size_t v = size_t(c[k]);
            if (out_index[v] < 0) {
                out_index[v] = int32_t(mesh.xy.size() / 2);
                const double u = nodes.pos[2 * v] / image.sx, w = nodes.pos[2 * v + 1] / image.sy;
                mesh.xy.push_back(a[0] * u + a[1] * w + a[2]);
                mesh.xy.push_back(a[3] * u + a[4] * w + a[5]);
            }
            mesh.tris.push_back(out_index[v]);
        }
        mesh.labels.push_back(f.plane_label[size_t(L)]);
        const double *p0 = &nodes.pos[2 * size_t(c[0])], *p1 = &nodes.pos[2 * size_t(c[1])], *p2 = &nodes.pos[2 * size_t(c[2])];
        qualities.push_back(quality(p0, p1, p2));
        stats.label_area[size_t(f.plane_label[size_t(L)])] +=
            std::fabs(((p1[0] - p0[0]) * (p2[1] - p0[1]) - (p1[1] - p0[1]) * (p2[0] - p0[0])) / 2);
        min_angle = std::min(min_angle, smallest_angle(p0, p1, p2));
        for (int m = 0; m < 3; ++m) {
            const int32_t u = adj[3 * t + size_t(m)];
            const int Ln = u < 0 ? 0 : tris.label[size_t(u)];
            if (Ln < L)
                mesh.edges.insert(mesh.edges.end(), {c[(m + 1) % 3], c[(m + 2) % 3], f.plane_label[size_t(L)],
                                                     f.plane_label[size_t(Ln)]});
        }
    }
    for (size_t e = 0; e < mesh.edges.size(); e += 4) {
        mesh.edges[e] = out_index[size_t(mesh.edges[e])];
        mesh.edges[e + 1] = out_index[size_t(mesh.edges[e + 1])];
    }
    stats.nodes = mesh.xy.size() / 2;
    stats.triangles = mesh.labels.size();
    stats.min_angle = qualities.empty() ? 0 : min_angle;
    if (!qualities.empty()) {
        std::sort(qualities.begin(), qualities.end());
        stats.q_min = qualities[0];
        stats.q_p5 = qualities[qualities.size() / 20];
        stats.q_median = qualities[qualities.size() / 2];
    }
    stats.label_pixel_area.assign(size_t(largest_label) + 1, 0.0);
    for (uint16_t l : image.labels)
        if (l <= largest_label) stats.label_pixel_area[l] += image.sx * image.sy;
}

}  // namespace

void mesh2d(Image2D& image, const Mesh2DOptions& options, Mesh2D& mesh, Mesh2DStats& stats) {
    const Clock::time_point start = Clock::now();
    stats = Mesh2DStats{};
    mesh = Mesh2D{};
    const Field field = build_field(image, options);
    const SizeField size = size_field(image, field, options);
    const Clock::time_point sized = Clock::now();
    stats.ms_sizing = ms_between(start, sized);

    std::vector<int32_t> pixel_plane(image.labels.size());
    {
        std::vector<int32_t> plane_of(65536, 0);
        for (int m = 0; m < field.nlab; ++m) plane_of[size_t(field.plane_label[size_t(m)])] = m;
        for (size_t p = 0; p < pixel_plane.size(); ++p) pixel_plane[p] = plane_of[image.labels[p]];
    }
    Nodes2D nodes;
    stats.junctions = add_junctions(field, size, pixel_plane, nodes);
    seed_lattices(field, size, options.nseed, nodes);
    stats.seeded = nodes.size();
    nodes.type_next = nodes.type;
    nodes.part1_next = nodes.part1;
    for (size_t i = 0; i < nodes.size(); ++i) {
        if (nodes.type[i] != kInterior) continue;
        const Moved m = capture(field, size, options.snap, i, nodes.pos[2 * i], nodes.pos[2 * i + 1], nodes);
        nodes.pos[2 * i] = m.x;
        nodes.pos[2 * i + 1] = m.y;
    }
    nodes.type = nodes.type_next;
    nodes.part1 = nodes.part1_next;
    RelaxSettings relax_settings;
    relax_settings.iters = options.iters;
    relax_settings.fscale = options.fscale;
    relax_settings.fsurf = options.fsurf;
    relax_settings.dt = options.dt;
    relax_settings.snap = options.snap;
    relax_settings.verbose = options.verbose;
    relax_settings.base = size.h0;
    stats.iterations = relax(field, size, relax_settings, nodes);
    const Clock::time_point relaxed = Clock::now();
    stats.ms_relax = ms_between(sized, relaxed);

    Delaunay delaunay;
    Triangles2D tris;
    triangulate(field, nodes, delaunay, tris);
    const RepairTotals repaired = repair_rounds(field, size, options.repair, nodes, delaunay, tris);
    stats.repairs = repaired.repairs;
    stats.repair_rounds = repaired.rounds;
    for (int call = 0; call < 3 && repair_caps(nodes, tris) != 0; ++call) {
    }
    const Conformity final_count = count_defects(nodes, tris);
    stats.bad_edges = final_count.bad_edges;
    stats.spanning = final_count.spanning;
    smooth_interior(field, options.smooth, tris, nodes);
    write_output(image, field, nodes, tris, mesh, stats);
    const Clock::time_point end = Clock::now();
    stats.ms_mesh = ms_between(relaxed, end);
    stats.ms_total = ms_between(start, end);
}

}  // namespace tn
