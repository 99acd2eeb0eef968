// Cell flooding of the raster, for faces that do not close into shells
// (an edge with three or more faces of one label, or labels that close
// only together).
//
// The voxels the faces pass through become walls; breadth-first floods
// split the rest into cells, the outside (everything reached from the
// raster boundary) first as cell 0; a few steps off every face's centroid
// along and against its normal find the cells on its two sides; the cell
// labelling of the surface arrangement names each cell; the labels then
// grow into the walls for up to four voxel layers. The probabilities are
// hard: one channel at 1 per voxel.
#include <algorithm>
#include <cmath>
#include <optional>

#include "surface/detail/raster.h"

namespace tn {

namespace {

const double* node(const Mesh& mesh, int32_t i) { return &mesh.nodes[3 * size_t(i)]; }

// The voxel nearest p (halves away from zero), or nothing outside the grid.
std::optional<size_t> voxel_at(const RasterGrid& g, const double p[3]) {
    const int32_t n[3] = {g.nx, g.ny, g.nz};
    size_t index[3];
    for (int a = 0; a < 3; ++a) {
        const double q = std::round((p[a] - g.origin[size_t(a)]) / g.h);
        if (!(q >= 0 && q <= double(n[a] - 1))) return std::nullopt;
        index[a] = size_t(q);
    }
    return index[0] + size_t(g.nx) * (index[1] + size_t(g.ny) * index[2]);
}

// Samples every face on a lattice no coarser than 0.3 voxels along its
// edges and marks the voxels hit.
std::vector<uint8_t> walls(const Mesh& mesh, const RasterGrid& g) {
    std::vector<uint8_t> wall(g.voxels(), 0);
    for (size_t t = 0; 3 * t + 2 < mesh.tris.size(); ++t) {
        const double* p0 = node(mesh, mesh.tris[3 * t]);
        const double* p1 = node(mesh, mesh.tris[3 * t + 1]);
        const double* p2 = node(mesh, mesh.tris[3 * t + 2]);
        double extent = 0;
        for (int a = 0; a < 3; ++a)
            extent = std::max(extent, std::max({p0[a], p1[a], p2[a]}) - std::min({p0[a], p1[a], p2[a]}));
        const double steps = std::max(1.0, std::ceil(extent * 1.7320508 / (0.3 * g.h)));
        const int64_t n = int64_t(steps);
        for (int64_t a = 0; a <= n; ++a)
            for (int64_t b = 0; b <= n - a; ++b) {
                double p[3];
                for (int k = 0; k < 3; ++k)
                    p[k] = p0[k] + (p1[k] - p0[k]) * double(a) / double(n) + (p2[k] - p0[k]) * double(b) / double(n);
                if (const auto v = voxel_at(g, p)) wall[*v] = 1;
            }
    }
    return wall;
}

struct Cells {
    std::vector<int32_t> id;     // per voxel, -1 for walls
    std::vector<double> volume;  // per cell: voxels x h^3
    int32_t count = 0;           // cells, the outside cell 0 included
};

// Breadth-first flood from seed over non-wall voxels without an id.
// Changes: cells.id, cells.volume, queue (scratch).
void flood(const RasterGrid& g, const std::vector<uint8_t>& wall, size_t seed, int32_t id, Cells& cells,
           std::vector<size_t>& queue) {
    queue.clear();
    queue.push_back(seed);
    cells.id[seed] = id;
    const size_t sx = 1, sy = size_t(g.nx), sz = size_t(g.nx) * size_t(g.ny);
    for (size_t head = 0; head < queue.size(); ++head) {
        const size_t v = queue[head];
        const size_t i = v % sy, j = v / sy % size_t(g.ny), k = v / sz;
        auto visit = [&](bool inside, size_t w) {
            if (!inside || wall[w] || cells.id[w] >= 0) return;
            cells.id[w] = id;
            queue.push_back(w);
        };
        visit(i > 0, v - sx);
        visit(i + 1 < size_t(g.nx), v + sx);
        visit(j > 0, v - sy);
        visit(j + 1 < size_t(g.ny), v + sy);
        visit(k > 0, v - sz);
        visit(k + 1 < size_t(g.nz), v + sz);
    }
    if (cells.volume.size() <= size_t(id)) cells.volume.resize(size_t(id) + 1, 0.0);
    cells.volume[size_t(id)] += double(queue.size()) * g.h * g.h * g.h;
}

bool on_boundary(const RasterGrid& g, size_t v) {
    const size_t i = v % size_t(g.nx), j = v / size_t(g.nx) % size_t(g.ny), k = v / (size_t(g.nx) * size_t(g.ny));
    return i == 0 || j == 0 || k == 0 || i + 1 == size_t(g.nx) || j + 1 == size_t(g.ny) || k + 1 == size_t(g.nz);
}

Cells flood_all(const RasterGrid& g, const std::vector<uint8_t>& wall) {
    Cells cells;
    const size_t nvox = g.voxels();
    cells.id.assign(nvox, -1);
    cells.volume.assign(1, 0.0);
    std::vector<size_t> queue;
    for (size_t v = 0; v < nvox; ++v)
        if (!wall[v] && cells.id[v] < 0 && on_boundary(g, v)) flood(g, wall, v, 0, cells, queue);
    int32_t next = 1;
    for (size_t v = 0; v < nvox; ++v)
        if (!wall[v] && cells.id[v] < 0) flood(g, wall, v, next++, cells, queue);
    cells.count = next;
    return cells;
}

// The first cell met within eight steps of 0.6 voxels from c along dir.
int32_t cell_along(const RasterGrid& g, const Cells& cells, const double c[3], const double dir[3]) {
    for (int m = 1; m <= 8; ++m) {
        double p[3];
        for (int k = 0; k < 3; ++k) p[k] = c[k] + 0.6 * m * g.h * dir[k];
        if (const auto v = voxel_at(g, p))
            if (cells.id[*v] >= 0) return cells.id[*v];
    }
    return -1;
}

// The cells behind and in front of every face, and its inner label as the
// only hint when the mesh carries label pairs. Changes: sides, hints.
void face_sides(const Mesh& mesh, const RasterGrid& g, const Cells& cells, std::vector<int>& sides,
                std::vector<std::vector<int>>& hints) {
    const size_t nt = mesh.tris.size() / 3;
    const bool pairs = mesh.tri_labels.size() == 2 * nt;
    sides.assign(2 * nt, -1);
    hints.assign(nt, {});
    for (size_t t = 0; t < nt; ++t) {
        const double* p0 = node(mesh, mesh.tris[3 * t]);
        const double* p1 = node(mesh, mesh.tris[3 * t + 1]);
        const double* p2 = node(mesh, mesh.tris[3 * t + 2]);
        const double u[3] = {p1[0] - p0[0], p1[1] - p0[1], p1[2] - p0[2]};
        const double w[3] = {p2[0] - p0[0], p2[1] - p0[1], p2[2] - p0[2]};
        const double n[3] = {u[1] * w[2] - u[2] * w[1], u[2] * w[0] - u[0] * w[2], u[0] * w[1] - u[1] * w[0]};
        const double len = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
        if (!(len > 0)) continue;
        const double c[3] = {(p0[0] + p1[0] + p2[0]) / 3, (p0[1] + p1[1] + p2[1]) / 3, (p0[2] + p1[2] + p2[2]) / 3};
        const double front[3] = {n[0] / len, n[1] / len, n[2] / len};
        const double back[3] = {-front[0], -front[1], -front[2]};
        sides[2 * t] = cell_along(g, cells, c, back);
        sides[2 * t + 1] = cell_along(g, cells, c, front);
        if (pairs && mesh.tri_labels[2 * t] > 0) hints[t] = {mesh.tri_labels[2 * t]};
    }
}

// Cell labels on the voxels, grown into the walls for up to four passes.
std::vector<int32_t> voxel_labels(const RasterGrid& g, const Cells& cells, const std::vector<int>& cell_label) {
    const size_t nvox = g.voxels();
    std::vector<int32_t> label(nvox, -1);
    for (size_t v = 0; v < nvox; ++v)
        if (cells.id[v] >= 0) label[v] = cell_label[size_t(cells.id[v])];
    const size_t sy = size_t(g.nx), sz = size_t(g.nx) * size_t(g.ny);
    std::vector<int32_t> before;
    for (int pass = 0; pass < 4; ++pass) {
        before = label;
        bool open = false;
        for (size_t v = 0; v < nvox; ++v) {
            if (before[v] >= 0) continue;
            const size_t i = v % sy, j = v / sy % size_t(g.ny), k = v / sz;
            int32_t best = -1;
            if (i > 0) best = std::max(best, before[v - 1]);
            if (i + 1 < size_t(g.nx)) best = std::max(best, before[v + 1]);
            if (j > 0) best = std::max(best, before[v - sy]);
            if (j + 1 < size_t(g.ny)) best = std::max(best, before[v + sy]);
            if (k > 0) best = std::max(best, before[v - sz]);
            if (k + 1 < size_t(g.nz)) best = std::max(best, before[v + sz]);
            label[v] = best;
            open = open || best < 0;
        }
        if (!open) break;
    }
    return label;
}

}  // namespace

void flood_cells(const Mesh& mesh, const RasterGrid& grid, Tpm& tpm, RasterStats& stats,
                 const SurfLabelOptions& options) {
    const Cells cells = flood_all(grid, walls(mesh, grid));
    std::vector<int> sides;
    std::vector<std::vector<int>> hints;
    face_sides(mesh, grid, cells, sides, hints);
    SurfLabelStats scratch;
    const std::vector<int> cell_label = solve_cell_labels(cells.count, sides, hints, cells.volume, options, scratch);
    int largest = 0;
    for (int32_t c = 0; c < cells.count; ++c) largest = std::max(largest, cell_label[size_t(c)]);
    check_region_label(largest);
    const std::vector<int32_t> label = voxel_labels(grid, cells, cell_label);

    const size_t nvox = grid.voxels();
    tpm.nchan = largest + 1;
    tpm.prob.assign(size_t(tpm.nchan) * nvox, 0.0f);
    tpm.names.assign(size_t(tpm.nchan), std::string());
    tpm.names[0] = "background";
    std::vector<uint8_t> used(size_t(tpm.nchan), 0);
    for (size_t v = 0; v < nvox; ++v) {
        const size_t channel = label[v] < 1 ? 0 : size_t(label[v]);
        tpm.prob[channel * nvox + v] = 1.0f;
        used[channel] = 1;
    }
    stats.regions = int32_t(std::count(used.begin() + 1, used.end(), uint8_t(1)));
    stats.cells_flooded = true;
}

}  // namespace tn
