// The constrained Delaunay mode: the kit's Delaunay tets of the surface
// vertices (and an interior lattice), the constraint triangles recovered as
// unions of tet faces, the tets split into compartments at the recovered
// faces and labelled, then the recovery's nearly coincident vertices welded
// and the labelled compartments written out.
#include "surface/kor_cdt.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cmath>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "kit/plcx.h"
#include "kit/tet_layout.h"
#include "kit/tet_mesh.h"
#include "surface/detail/compartments.h"
#include "surface/detail/fill_lattice.h"
#include "surface/detail/kit_cdt.h"
#include "surface/detail/weld.h"
#include "surface/kor_cells.h"
#include "surface/kor_constraint_input.h"
#include "surface/kor_regions.h"

namespace tn {

namespace {

// Counts the edges of the triangles as given that one triangle uses (open)
// and that more than two use (junctions). Throws when some edge is open.
void check_closed(const Mesh& in, CdtStats& stats) {
    std::unordered_map<uint64_t, uint32_t> uses;
    uses.reserve(in.tris.size());
    for (size_t t = 0; t + 2 < in.tris.size(); t += 3)
        for (size_t k = 0; k < 3; ++k) {
            const uint32_t a = uint32_t(in.tris[t + k]), b = uint32_t(in.tris[t + (k + 1) % 3]);
            ++uses[uint64_t(std::min(a, b)) << 32 | std::max(a, b)];
        }
    for (const auto& [edge, count] : uses) {
        stats.open_edges += count == 1;
        stats.junction_edges += count > 2;
    }
    if (stats.open_edges != 0)
        throw std::runtime_error("cdt: the surface is not closed (" + std::to_string(stats.open_edges) +
                                 " open edges); --mode repair closes it");
}

double triangle_area(const double* a, const double* b, const double* c) {
    const double u[3] = {b[0] - a[0], b[1] - a[1], b[2] - a[2]};
    const double v[3] = {c[0] - a[0], c[1] - a[1], c[2] - a[2]};
    const double n[3] = {u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2], u[0] * v[1] - u[1] * v[0]};
    return 0.5 * std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
}

// Marks the tet faces lying in every constraint face (both sides) and
// returns how many constraint triangles the marked faces leave uncovered:
// per constraint face, the marked faces' area must equal the area of its
// distinct triangles to 1e-9 relative.
uint64_t mark_faces(const PLCx& plc, const TetMesh& mesh, const std::vector<double>& xyz,
                    const std::vector<uint32_t>& triangles, std::vector<bool>& marks) {
    const size_t slots = 4 * size_t(mesh.numTets());
    marks.assign(slots, false);
    std::vector<bool> scratch(slots, false);
    std::vector<uint64_t> tets;
    std::vector<std::array<uint32_t, 3>> corners;
    uint64_t uncovered = 0;
    auto at = [&](uint32_t v) { return &xyz[3 * size_t(v)]; };
    for (uint32_t f = 0; f < plc.faces.size(); ++f) {
        tets.clear();
        plc.getTetsIntersectingFace(f, &tets, scratch);
        double marked = 0;
        for (uint64_t t : tets)
            for (uint32_t k = 0; k < 4; ++k) {
                const size_t s = size_t(4 * t + k);
                if (!scratch[s]) continue;
                scratch[s] = false;
                marks[s] = true;
                if (mesh.isGhost(t)) continue;
                // Each face once: from its finite side with the smaller slot.
                const uint64_t other = mesh.tet_neigh[s];
                if (!mesh.isGhost(other >> 2) && other < s) continue;
                uint32_t v[3], n = 0;
                for (uint32_t c = 0; c < 4; ++c)
                    if (c != k) v[n++] = mesh.tet_node[s - k + c];
                marked += triangle_area(at(v[0]), at(v[1]), at(v[2]));
            }
        corners.clear();
        for (uint32_t t : plc.faces[f].triangles) {
            std::array<uint32_t, 3> c = {triangles[3 * size_t(t)], triangles[3 * size_t(t) + 1],
                                         triangles[3 * size_t(t) + 2]};
            std::sort(c.begin(), c.end());
            corners.push_back(c);
        }
        std::sort(corners.begin(), corners.end());
        corners.erase(std::unique(corners.begin(), corners.end()), corners.end());
        double area = 0;
        for (const auto& c : corners) area += triangle_area(at(c[0]), at(c[1]), at(c[2]));
        if (std::fabs(marked - area) > 1e-9 * area) uncovered += plc.faces[f].triangles.size();
    }
    return uncovered;
}

// Approximate coordinates of every kit vertex.
std::vector<double> approximate_coordinates(const TetMesh& mesh) {
    std::vector<double> xyz(3 * size_t(mesh.numVertices()));
    for (size_t v = 0; v < mesh.vertices.size(); ++v)
        mesh.vertices[v].getApproxXYZCoordinates(xyz[3 * v], xyz[3 * v + 1], xyz[3 * v + 2]);
    return xyz;
}

// The written tets' neighbours (tet across face f at 4 t + f, -1 none) from
// the kit's links; `written[t]` is kit tet t's index in the output or -1.
std::vector<int32_t> written_links(const TetMesh& mesh, const std::vector<int32_t>& written, size_t count) {
    std::vector<int32_t> links(4 * count, -1);
    for (size_t t = 0; t < written.size(); ++t) {
        if (written[t] < 0) continue;
        for (size_t f = 0; f < 4; ++f) {
            const uint64_t across = mesh.tet_neigh[4 * t + f] / 4;
            links[4 * size_t(written[t]) + f] = across < written.size() ? written[size_t(across)] : -1;
        }
    }
    return links;
}

// Writes the finite tets of compartments labelled above 0, corners replaced
// by their weld targets, nodes numbered in order of first use. With `links`,
// also their neighbours when the weld merged nothing (else links is empty).
void write_tets(const TetMesh& mesh, const std::vector<double>& xyz, const std::vector<uint32_t>& into,
                const Compartments& comp, Mesh& out, CdtStats& stats, std::vector<int32_t>* links) {
    out = Mesh{};
    auto written_label = [&](size_t t) {
        return mesh.isGhost(t) || comp.of_tet[t] < 0 ? 0 : comp.label[size_t(comp.of_tet[t])];
    };
    size_t written = 0;
    for (size_t t = 0; t < mesh.numTets(); ++t) written += written_label(t) > 0;
    out.tets.reserve(4 * written);
    out.tet_labels.reserve(written);
    out.nodes.reserve(std::min(xyz.size(), 12 * written));
    std::vector<int32_t> node_of(xyz.size() / 3, -1);
    const bool linked = links != nullptr && stats.welded == 0;
    std::vector<int32_t> written_as(linked ? mesh.numTets() : 0, -1);
    for (size_t t = 0; t < mesh.numTets(); ++t) {
        const int32_t label = written_label(t);
        if (label <= 0) continue;
        uint32_t v[4];
        for (size_t k = 0; k < 4; ++k) v[k] = into[mesh.tet_node[4 * t + k]];
        if (v[0] == v[1] || v[0] == v[2] || v[0] == v[3] || v[1] == v[2] || v[1] == v[3] || v[2] == v[3]) {
            ++stats.degenerate_dropped;
            continue;
        }
        for (uint32_t w : v) {
            if (node_of[w] < 0) {
                node_of[w] = int32_t(out.nodes.size() / 3);
                out.nodes.insert(out.nodes.end(), &xyz[3 * size_t(w)], &xyz[3 * size_t(w)] + 3);
            }
            out.tets.push_back(node_of[w]);
        }
        if (linked) written_as[t] = int32_t(out.tet_labels.size());
        out.tet_labels.push_back(label);
    }
    if (links != nullptr) *links = linked ? written_links(mesh, written_as, out.tet_labels.size()) : std::vector<int32_t>{};
}

}  // namespace

void prepare_constraints(const Mesh& mesh, inputPLC& input) {
    std::vector<uint32_t> tris(mesh.tris.begin(), mesh.tris.end() - ptrdiff_t(mesh.tris.size() % 3));
    input.postProcess(mesh.nodes.data(), mesh.nodes.size() / 3, tris.data(), tris.size() / 3, false);
}

void run_kit(KitCdt& kit, const std::vector<double>& extra) {
    std::vector<double> points = kit.input.coordinates;
    points.insert(points.end(), extra.begin(), extra.end());
    if (points.size() / 3 >= kInfinite)
        throw std::runtime_error("cdt: the constraint input and the interior fill hold too many points");
    kit.handed = uint32_t(points.size() / 3);
    kit.mesh.init_vertices(points.data(), kit.handed);
    points = {};
    kit.mesh.tetrahedrize();
    kit.plc = std::make_unique<PLCx>(kit.mesh, kit.mesh.numVertices(), kit.input.triangles.data(),
                                     uint32_t(kit.input.triangles.size() / 3));
    kit.plc->initialize();
    kit.plc->segmentRecovery(true);
    kit.plc->faceRecovery(true);
    kit.xyz = approximate_coordinates(kit.mesh);
    kit.uncovered = mark_faces(*kit.plc, kit.mesh, kit.xyz, kit.input.triangles, kit.marks);
    flood_compartments(TetView{kit.mesh.tet_node, kit.mesh.tet_neigh, kit.marks, kit.xyz}, kit.comp);
}

namespace {

// Closure check, constraint input, interior fill (points in a region of
// `fill_regions`) and the kit's run.
void start_cdt(const Mesh& in, const Mesh& fill_regions, double spacing, KitCdt& kit, CdtStats& stats) {
    if (in.tris.size() < 3) throw std::runtime_error("cdt: the input has no triangles");
    check_closed(in, stats);
    prepare_constraints(in, kit.input);
    stats.vertices = kit.input.coordinates.size() / 3;
    stats.triangles = kit.input.triangles.size() / 3;
    std::vector<double> points = kit.input.coordinates;
    if (spacing > 0) {  // no fill, no locator to build
        const RegionLocator locator(fill_regions, SurfLabelOptions{"nest", "cell"});
        fill_interior(fill_regions, spacing, locator, points, stats);
    }
    points.erase(points.begin(), points.begin() + ptrdiff_t(kit.input.coordinates.size()));
    run_kit(kit, points);
    stats.steiner_points = kit.mesh.numVertices() > kit.handed ? kit.mesh.numVertices() - kit.handed : 0;
}

// Labels the compartments in the regions of `in`, welds and writes.
void finish_cdt(const Mesh& in, KitCdt& kit, Mesh& out, CdtStats& stats, std::vector<int32_t>* links) {
    if (kit.uncovered != 0)
        throw std::runtime_error("cdt: the recovery left " + std::to_string(kit.uncovered) +
                                 " constraint triangles uncovered");
    const RegionLocator locator(in, SurfLabelOptions{"nest", "cell"});
    const TetView view{kit.mesh.tet_node, kit.mesh.tet_neigh, kit.marks, kit.xyz};
    label_compartments(
        view, [&locator](double x, double y, double z) { return locator.label_at(x, y, z); }, in, kit.comp,
        stats);
    const std::vector<uint32_t> into = weld_points(kit.xyz, 1e-9, stats.welded);
    write_tets(kit.mesh, kit.xyz, into, kit.comp, out, stats, links);
}

double elapsed_ms(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

void cdt_mesh(const Mesh& in, Mesh& out, CdtStats& stats, double spacing, std::vector<int32_t>* links) {
    const auto start = std::chrono::steady_clock::now();
    KitCdt kit;
    start_cdt(in, in, spacing, kit, stats);
    finish_cdt(in, kit, out, stats, links);
    stats.ms = elapsed_ms(start);
}

SharedCdt::SharedCdt() = default;
SharedCdt::~SharedCdt() = default;

void SharedCdt::cells(const Mesh& distinct, double spacing, SurfCells& cells, CdtStats& stats) {
    const auto start = std::chrono::steady_clock::now();
    kit_.reset();
    cells = SurfCells{};
    cells.sides.assign(distinct.tris.size() / 3 * 2, -1);
    if (distinct.tris.size() < 3 || !distinct.holes.empty() || !distinct.regions.empty()) {
        cdt_cells(distinct, cells);
        return;
    }
    auto kit = std::make_unique<KitCdt>();
    CdtStats run{};
    start_cdt(distinct, distinct, spacing, *kit, run);
    cells_from_kit(*kit, distinct, cells);
    stats = run;
    stats.ms = elapsed_ms(start);
    surface_ = distinct;
    spacing_ = spacing;
    kit_ = std::move(kit);
}

bool SharedCdt::finish(const Mesh& in, double spacing, Mesh& out, CdtStats& stats, std::vector<int32_t>* links) {
    if (!kit_ || spacing != spacing_ || in.nodes != surface_.nodes || in.tris != surface_.tris) return false;
    const auto start = std::chrono::steady_clock::now();
    finish_cdt(in, *kit_, out, stats, links);
    kit_.reset();
    stats.ms += elapsed_ms(start);
    return true;
}

}  // namespace tn
