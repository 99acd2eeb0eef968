// Seeding: graded HCP lattices, classification onto interfaces and junction
// curves, junction-line seeds, corner nodes at four-label vertices, feature
// nodes of shape input and the optional Morton reordering.
//
// Every level of the size grading has one global HCP lattice with its origin
// at the centre of voxel (0, 0, 0); each voxel claims the lattice points of
// its level inside its half-open box, so a region of one level is a seamless
// lattice and no point is claimed twice. The lattice points are found once,
// into per-layer lists joined in layer order; the junction candidates and
// corners (rare) are counted per item, then written at the offsets of the
// counts' prefix sums.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <numeric>
#include <string>

#include "kernels/particle_host.h"
#include "pool/fresh_array.h"
#include "particles/detail/seed_stages.h"
#include "pool/parallel_for.h"

namespace tn {

uint64_t compact_nodes(const std::vector<uint8_t>& keep, Nodes& nodes)
{
    const size_t n = nodes.lab.size();
    const bool has3 = nodes.part3.size() == n;
    size_t m = 0;
    for (size_t i = 0; i < n; ++i) {
        if (!keep[i]) continue;
        for (int c = 0; c < 3; ++c) nodes.P[3 * m + c] = nodes.P[3 * i + c];
        nodes.lab[m] = nodes.lab[i];
        nodes.typ[m] = nodes.typ[i];
        nodes.part[2 * m] = nodes.part[2 * i];
        nodes.part[2 * m + 1] = nodes.part[2 * i + 1];
        if (has3) nodes.part3[m] = nodes.part3[i];
        ++m;
    }
    nodes.P.resize(3 * m);
    nodes.lab.resize(m);
    nodes.typ.resize(m);
    nodes.part.resize(2 * m);
    if (has3) nodes.part3.resize(m);
    return n - m;
}

namespace seed_detail {

using namespace tn::particle_host;

namespace {

// Calls fn(k) for every layer k of [k0, k1) on every core; each pass below
// writes from a layer only that layer's counts or its own offsets, so the
// result is that of one thread.
template <class Fn>
void for_each_layer(int k0, int k1, Fn&& fn)
{
    tn::pool::parallel_for((uint64_t)(k1 > k0 ? k1 - k0 : 0), 0, [&](uint64_t t) { fn(k0 + (int)t); });
}

// The counts of a two-pass layer walk: per item of layers [k0, k1) (each
// `per_layer` items, in the walk's order) how many outputs it makes (0 or 1:
// a grid vertex makes at most one junction or corner node, so a byte), and
// per layer the index of its first output (`first[layers]` = the total).
// The count array's pages are brought in by every core before the count
// pass writes each entry once.
struct LayerCounts {
    int k0 = 0;
    size_t per_layer = 0;
    std::vector<uint8_t> count;
    std::vector<uint64_t> first;

    uint64_t total() const { return first.back(); }
    const uint8_t* layer(int k) const { return &count[(size_t)(k - k0) * per_layer]; }
};

// Count pass: fill(k, counts) writes the counts of layer k's items, on
// every core. Then the layers' first outputs by a prefix sum.
template <class Fill>
LayerCounts count_layers(int k0, int k1, size_t per_layer, Fill&& fill)
{
    LayerCounts c;
    c.k0 = k0;
    c.per_layer = per_layer;
    const size_t layers = k1 > k0 ? (size_t)(k1 - k0) : 0;
    reserve_fresh(c.count, layers * per_layer);
    c.count.resize(layers * per_layer);
    c.first.assign(layers + 1, 0);
    for_each_layer(k0, k1, [&](int k) {
        uint8_t* cnt = &c.count[(size_t)(k - k0) * per_layer];
        fill(k, cnt);
        uint64_t sum = 0;
        for (size_t t = 0; t < per_layer; ++t) sum += cnt[t];
        c.first[(size_t)(k - k0) + 1] = sum;
    });
    std::partial_sum(c.first.begin(), c.first.end(), c.first.begin());
    return c;
}

// Write pass: calls write(k, t, at) for every item t of layer k with a
// nonzero count, `at` being its first output index, on every core.
template <class Write>
void write_layers(const LayerCounts& c, int k1, Write&& write)
{
    for_each_layer(c.k0, k1, [&](int k) {
        const uint8_t* cnt = c.layer(k);
        uint64_t at = c.first[(size_t)(k - c.k0)];
        for (size_t t = 0; t < c.per_layer; ++t)
            if (cnt[t] != 0) {
                write(k, t, at);
                at += cnt[t];
            }
    });
}

// Grid vertex (i, j, k) lies inside the grid and its eight voxels hold one
// label: it meets fewer than three labels, so it is neither a junction
// candidate nor a corner (a quick test before the full count).
inline bool one_label_vertex(const Grid& g, int i, int j, int k)
{
    const KorDims& d = g.dims;
    if (i < 0 || j < 0 || k < 0 || i + 1 >= d.nx || j + 1 >= d.ny || k + 1 >= d.nz) return false;
    const size_t sx = (size_t)d.nx, sxy = sx * (size_t)d.ny;
    const uint16_t* v = g.vol->labels.data() + ((size_t)i + sx * (size_t)j + sxy * (size_t)k);
    const uint16_t l = v[0];
    return v[1] == l && v[sx] == l && v[sx + 1] == l && v[sxy] == l && v[sxy + 1] == l && v[sxy + sx] == l &&
           v[sxy + sx + 1] == l;
}

// Calls fn(begin, end) for fixed ranges of [0, n) on every core.
template <class Fn>
void for_each_range(size_t n, Fn&& fn)
{
    tn::pool::parallel_for_ranges(n, 1024, 0, [&](uint64_t begin, uint64_t end) { fn((size_t)begin, (size_t)end); });
}

}  // namespace

size_t keep_nodes(const std::vector<uint8_t>& keep, Nodes& nodes)
{
    const bool has3 = nodes.part3.size() == nodes.lab.size();
    const size_t removed = (size_t)tn::compact_nodes(keep, nodes);
    if (!has3) nodes.part3.assign(nodes.lab.size(), kNoLabel);
    return removed;
}

void push_node(Nodes& nodes, const float p[3], uint16_t lab, uint8_t typ, uint16_t p0, uint16_t p1, uint16_t p2)
{
    nodes.P.insert(nodes.P.end(), p, p + 3);
    nodes.lab.push_back(lab);
    nodes.typ.push_back(typ);
    nodes.part.push_back(p0);
    nodes.part.push_back(p1);
    nodes.part3.push_back(p2);
}

namespace {

// The most lattice points one voxel can claim: the points of the finest
// level (spacing hmin) in its box, with a row to spare on each axis.
size_t most_points_per_voxel(const Grid& g)
{
    const KorDims& d = g.dims;
    const float s = g.hmin;
    auto along = [](float v, float step) { return (size_t)std::min(1.0e6f, std::floor(v / step)) + 2; };
    return along(d.vx, s) * along(d.vy, s * 0.8660254f) * along(d.vz, s * 0.8164966f);
}

// The lattice points one layer's voxels claim, in voxel order.
struct LayerPoints {
    std::vector<float> P;
    std::vector<uint16_t> lab;
};

}  // namespace

void seed_lattice(const Grid& g, const RelaxParams& params, Nodes& nodes)
{
    const KorDims d = g.dims;
    const int vox = params.voxmode ? 1 : 0;
    // Each layer's points once, into the layer's own lists (a voxel's
    // points go through a scratch that holds the most a voxel can claim);
    // then the lists are joined in layer order.
    const size_t most = most_points_per_voxel(g);
    std::vector<LayerPoints> layers((size_t)std::max(0, d.nz));
    for_each_layer(0, d.nz, [&](int k) {
        std::vector<float> P(3 * most);
        std::vector<uint16_t> lab(most);
        LayerPoints& out = layers[(size_t)k];
        for (int j = 0; j < d.ny; ++j)
            for (int i = 0; i < d.nx; ++i) {
                const int c = kor_seed_voxel(KOR_GRID_FIELD(g), g.grade.data(), params.nseed, g.hmin, g.hmax, vox, i,
                                             j, k, 1, P.data(), lab.data(), 0);
                out.P.insert(out.P.end(), P.begin(), P.begin() + 3 * c);
                out.lab.insert(out.lab.end(), lab.begin(), lab.begin() + c);
            }
    });
    std::vector<size_t> first(layers.size() + 1, 0);
    for (size_t k = 0; k < layers.size(); ++k) first[k + 1] = first[k] + layers[k].lab.size();
    const size_t N = first.back();
    nodes.P.assign(3 * N, 0.0f);
    nodes.lab.assign(N, 0);
    nodes.typ.assign(N, kInterior);
    nodes.part.assign(2 * N, kNoLabel);
    for_each_layer(0, d.nz, [&](int k) {
        LayerPoints& in = layers[(size_t)k];
        std::copy(in.P.begin(), in.P.end(), nodes.P.begin() + (std::ptrdiff_t)(3 * first[(size_t)k]));
        std::copy(in.lab.begin(), in.lab.end(), nodes.lab.begin() + (std::ptrdiff_t)first[(size_t)k]);
        in = LayerPoints{};
    });
    for_each_range(N, [&](size_t begin, size_t end) {
        for (size_t n = begin; n < end; ++n)
            kor_seed_classify(KOR_GRID_FIELD(g), g.hvox.data(), n, nodes.P.data(), nodes.lab.data(),
                              nodes.typ.data(), nodes.part.data());
    });
    nodes.part3.assign(N, kNoLabel);
}

namespace {

// A junction-line candidate.
struct Cand {
    std::array<int32_t, 4> key;             // seeding level, cell cx, cy, cz
    std::array<int32_t, 3> sorted_labels;   // the three labels ascending
    int64_t vertex_index;                   // vertex it came from
    std::array<float, 3> x;                 // projected position, grid mm
    std::array<int32_t, 3> lab3;            // own label first, then o0, o1
};

// Uniform cells of side c0 over the grid (offset by one voxel), for the
// drop test around the seeds.
struct SeedCells {
    float c0;
    int64_t X, Y, Z;

    SeedCells(const KorDims& d, float hmax)
        : c0(0.4f * hmax),
          X(axis(d.nx, d.vx, c0)),
          Y(axis(d.ny, d.vy, c0)),
          Z(axis(d.nz, d.vz, c0))
    {
    }

    static int64_t axis(int n, float v, float c0)
    {
        double t = std::trunc((double)(((float)n + 1.0f) * v / c0));
        return (int64_t)std::min(t, 1.0e6) + 2;
    }

    int64_t coord(float p, float v, int64_t n) const
    {
        double t = std::floor((double)((p + v) / c0));
        if (!(t >= 0.0)) t = 0.0;
        return std::min<int64_t>(n - 1, (int64_t)std::min(t, (double)(n - 1)));
    }
};

}  // namespace

void seed_junctions(const Grid& g, const RelaxParams& params, Nodes& nodes)
{
    const KorDims d = g.dims;
    const int64_t VX = d.nx + 1, VY = d.ny + 1;
    const size_t layer = (size_t)(VX * VY);
    auto test = [&](int i, int j, int k, Cand& c) {
        return kor_junction_vertex(KOR_GRID_FIELD(g), g.grade.data(), params.nseed, g.hmin, g.hmax, params.jseed, i,
                                   j, k, c.x.data(), c.lab3.data(), c.key.data());
    };
    const LayerCounts counts = count_layers(-1, d.nz, layer, [&](int k, uint8_t* cnt) {
        Cand c{};
        size_t t = 0;
        for (int j = -1; j < d.ny; ++j)
            for (int i = -1; i < d.nx; ++i, ++t) cnt[t] = one_label_vertex(g, i, j, k) ? 0 : (uint8_t)test(i, j, k, c);
    });
    const size_t C = counts.total();
    std::vector<Cand> cands(C);
    write_layers(counts, d.nz, [&](int k, size_t t, uint64_t at) {
        Cand& r = cands[at];
        test((int)(t % (size_t)VX) - 1, (int)(t / (size_t)VX) - 1, k, r);
        r.sorted_labels = r.lab3;
        std::sort(r.sorted_labels.begin(), r.sorted_labels.end());
        r.vertex_index = (int64_t)((size_t)(k + 1) * layer + t);
    });
    std::sort(cands.begin(), cands.end(), [](const Cand& a, const Cand& b) {
        if (a.key != b.key) return a.key < b.key;
        if (a.sorted_labels != b.sorted_labels) return a.sorted_labels < b.sorted_labels;
        return a.vertex_index < b.vertex_index;
    });
    std::vector<Cand> seeds;
    for (size_t n = 0; n < C; ++n)
        if (n == 0 || cands[n].key != cands[n - 1].key || cands[n].sorted_labels != cands[n - 1].sorted_labels)
            seeds.push_back(cands[n]);
    const size_t S = seeds.size();
    const size_t before = nodes.lab.size();
    if (S > 0) {
        // seeds sorted by cell index, searched by lower bound per cell
        const SeedCells cells(d, g.hmax);
        auto cell_of = [&](const float* p, int64_t& cx, int64_t& cy, int64_t& cz) {
            cx = cells.coord(p[0], d.vx, cells.X);
            cy = cells.coord(p[1], d.vy, cells.Y);
            cz = cells.coord(p[2], d.vz, cells.Z);
        };
        std::vector<std::pair<int64_t, uint32_t>> hash(S);
        for (size_t s = 0; s < S; ++s) {
            int64_t cx, cy, cz;
            cell_of(seeds[s].x.data(), cx, cy, cz);
            hash[s] = {cx + cells.X * (cy + cells.Y * cz), (uint32_t)s};
        }
        std::sort(hash.begin(), hash.end());
        std::vector<uint8_t> keep(before, 1);
        for_each_range(before, [&](size_t begin, size_t end) {
            for (size_t m = begin; m < end; ++m) {
                if (nodes.typ[m] == kCorner) continue;
                const float* p = &nodes.P[3 * m];
                const float h = kor_h_at(d, g.hvox.data(), p[0], p[1], p[2]);
                const float r2 = 0.16f * h * h;
                int64_t cx, cy, cz;
                cell_of(p, cx, cy, cz);
                bool drop = false;
                // the three cells along x of a row of cells are consecutive keys
                const int64_t x0 = std::max<int64_t>(cx - 1, 0), x1 = std::min<int64_t>(cx + 1, cells.X - 1);
                for (int64_t z = cz - 1; z <= cz + 1 && !drop; ++z)
                    for (int64_t y = cy - 1; y <= cy + 1 && !drop; ++y) {
                        if (y < 0 || z < 0 || y >= cells.Y || z >= cells.Z) continue;
                        const int64_t row = cells.X * (y + cells.Y * z);
                        auto it = std::lower_bound(hash.begin(), hash.end(), std::make_pair(row + x0, (uint32_t)0));
                        for (; it != hash.end() && it->first <= row + x1 && !drop; ++it) {
                            const float* q = seeds[it->second].x.data();
                            const float dx = p[0] - q[0], dy = p[1] - q[1], dz = p[2] - q[2];
                            drop = dx * dx + dy * dy + dz * dz < r2;
                        }
                    }
                keep[m] = drop ? 0 : 1;
            }
        });
        keep_nodes(keep, nodes);
        for (const Cand& s : seeds)
            push_node(nodes, s.x.data(), (uint16_t)s.lab3[0], kJunction, (uint16_t)s.lab3[1], (uint16_t)s.lab3[2],
                      kNoLabel);
    }
    if (params.verbose)
        log_fprintf(stderr, "[seed]  junction lines: %zu candidates -> %zu seeds, %d lattice nodes dropped\n", C, S,
                  (int)(before + S - nodes.lab.size()));
}

void seed_corners(const Grid& g, Nodes& nodes)
{
    const KorDims d = g.dims;
    const size_t VX = (size_t)d.nx + 1;
    const size_t layer = VX * ((size_t)d.ny + 1);
    const LayerCounts counts = count_layers(-1, d.nz, layer, [&](int k, uint8_t* cnt) {
        size_t t = 0;
        for (int j = -1; j < d.ny; ++j)
            for (int i = -1; i < d.nx; ++i, ++t)
                cnt[t] = one_label_vertex(g, i, j, k) ? 0
                                                      : (uint8_t)kor_corner_vertex(KOR_GRID_FIELD(g), i, j, k, 0, nullptr,
                                                                                    nullptr, nullptr, nullptr, nullptr, 0);
    });
    const size_t M = nodes.lab.size(), C = counts.total();
    if (C == 0) return;
    nodes.P.resize(3 * (M + C), 0.0f);
    nodes.lab.resize(M + C, 0);
    nodes.typ.resize(M + C, kCorner);
    nodes.part.resize(2 * (M + C), kNoLabel);
    nodes.part3.resize(M + C, kNoLabel);
    write_layers(counts, d.nz, [&](int k, size_t t, uint64_t at) {
        kor_corner_vertex(KOR_GRID_FIELD(g), (int)(t % VX) - 1, (int)(t / VX) - 1, k, 1, nodes.P.data(),
                          nodes.lab.data(), nodes.typ.data(), nodes.part.data(), nodes.part3.data(), M + at);
    });
}

void seed_box_corners(const Grid& g, Nodes& nodes)
{
    const KorDims d = g.dims;
    if (g.vol == nullptr) return;
    const int n[3] = {d.nx, d.ny, d.nz};
    const float v[3] = {d.vx, d.vy, d.vz};
    for (int c = 0; c < 8; ++c) {
        int at[3];
        float p[3];
        for (int a = 0; a < 3; ++a) {
            at[a] = (c >> a & 1) ? n[a] - 1 : 0;
            p[a] = ((c >> a & 1) ? (float)n[a] - 0.5f : -0.5f) * v[a];
        }
        const uint16_t l = g.vol->labels[((size_t)at[2] * (size_t)d.ny + (size_t)at[1]) * (size_t)d.nx + (size_t)at[0]];
        if (l == 0) continue;
        // the nodes crowding the corner make way (other corners stay)
        const float h = kor_h_at(d, g.hvox.data(), p[0], p[1], p[2]);
        std::vector<uint8_t> keep(nodes.lab.size(), 1);
        for (size_t m = 0; m < nodes.lab.size(); ++m) {
            if (nodes.typ[m] == kCorner) continue;
            const float dx = nodes.P[3 * m] - p[0], dy = nodes.P[3 * m + 1] - p[1], dz = nodes.P[3 * m + 2] - p[2];
            keep[m] = dx * dx + dy * dy + dz * dz >= 0.16f * h * h;
        }
        keep_nodes(keep, nodes);
        push_node(nodes, p, l, kCorner, 0, kNoLabel, kNoLabel);
    }
}

void morton_reorder(const Grid& g, Nodes& nodes)
{
    const size_t n = nodes.lab.size();
    auto quant = [](float x, float v) {
        const float t = std::max(0.0f, 2.0f * x / v + 2.0f);
        const uint64_t q = t < 1.8e19f ? (uint64_t)t : ~(uint64_t)0;
        return q & 0x1FFFFF;
    };
    std::vector<std::pair<uint64_t, uint32_t>> keys(n);
    for (size_t i = 0; i < n; ++i) {
        const uint64_t q[3] = {quant(nodes.P[3 * i], g.dims.vx), quant(nodes.P[3 * i + 1], g.dims.vy),
                               quant(nodes.P[3 * i + 2], g.dims.vz)};
        uint64_t key = 0;
        for (int b = 0; b < 21; ++b)
            for (int a = 0; a < 3; ++a) key |= ((q[a] >> b) & 1u) << (3 * b + a);
        keys[i] = {key, (uint32_t)i};
    }
    std::sort(keys.begin(), keys.end());
    Nodes out;
    out.P.resize(3 * n);
    out.lab.resize(n);
    out.typ.resize(n);
    out.part.resize(2 * n);
    out.part3.resize(n);
    for (size_t m = 0; m < n; ++m) {
        const size_t i = keys[m].second;
        for (int c = 0; c < 3; ++c) out.P[3 * m + c] = nodes.P[3 * i + c];
        out.lab[m] = nodes.lab[i];
        out.typ[m] = nodes.typ[i];
        out.part[2 * m] = nodes.part[2 * i];
        out.part[2 * m + 1] = nodes.part[2 * i + 1];
        out.part3[m] = nodes.part3[i];
    }
    nodes = std::move(out);
}

}  // namespace seed_detail

namespace {

// Lattice, classification, junction-line seeds and corners.
void seed_cpu_body(const Grid& grid, const RelaxParams& params, Nodes& nodes)
{
    seed_detail::seed_lattice(grid, params, nodes);
    if (params.jseed > 0.0f) seed_detail::seed_junctions(grid, params, nodes);
    if (params.corners) seed_detail::seed_corners(grid, nodes);
    if (params.box_corners) seed_detail::seed_box_corners(grid, nodes);
}

}  // namespace

void seed_cpu(const Grid& grid, const RelaxParams& params, Nodes& nodes)
{
    seed_cpu_body(grid, params, nodes);
    if (!grid.features.empty()) seed_detail::add_feature_nodes(grid, nodes);
    if (params.morton) seed_detail::morton_reorder(grid, nodes);
}

}  // namespace tn
