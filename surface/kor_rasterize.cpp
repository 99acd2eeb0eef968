// The surface rasterizer of modes remesh and repair: closed, labelled
// surfaces to one soft field per region on a regular raster, for the
// volume pipeline's tissue-probability input.
//
// Every shell (or, for inner / outer labelled input, every label's surface)
// gets a signed narrow-band distance field; shells nested in a shell cut
// their cavities out of it, shells of one label unite by the maximum, and
// the --overlap rule settles what two regions both claim: merge them
// (union), make every combination a region (cells), leave them (split), or
// let the regions earlier in a priority order win. The fields then ramp to
// probabilities over 1.5 voxels around their zero level. Faces that do not
// close into shells are labelled by flooding the raster's cells instead.
// A shell's field is made on every core (rows, layers and runs of faces
// each on one thread, the same field on any count); the combinations are
// plain voxel-wise passes.
#include <algorithm>
#include <cctype>
#include <climits>
#include <cmath>
#include <map>
#include <numeric>
#include <stdexcept>
#include <string>

#include "pool/log.h"
#include "pool/stopwatch.h"
#include "surface/detail/raster.h"

namespace tn {

namespace {

using Fields = std::map<int, std::vector<float>>;  // region label -> field, ascending

void check_finite_nodes(const Mesh& mesh) {
    for (double c : mesh.nodes)
        if (!std::isfinite(c)) throw std::runtime_error("remesh: a node coordinate is not a finite number");
}

// The raster around every node with four voxels of margin. Throws when it
// would pass 1.2e9 voxels; the counts are tested in double before any is
// stored as an integer.
RasterGrid lay_out_raster(const Mesh& mesh, double h) {
    std::array<double, 3> lo{1e300, 1e300, 1e300}, hi{-1e300, -1e300, -1e300};
    for (size_t i = 0; 3 * i + 2 < mesh.nodes.size(); ++i)
        for (size_t a = 0; a < 3; ++a) {
            lo[a] = std::min(lo[a], mesh.nodes[3 * i + a]);
            hi[a] = std::max(hi[a], mesh.nodes[3 * i + a]);
        }
    std::array<double, 3> n{};
    for (size_t a = 0; a < 3; ++a) n[a] = std::ceil((hi[a] - lo[a]) / h) + 9;
    if (!(n[0] * n[1] * n[2] <= 1.2e9))
        throw std::runtime_error("remesh: the raster would be too large; use a larger --raster-voxel");
    RasterGrid g;
    g.nx = int32_t(n[0]);
    g.ny = int32_t(n[1]);
    g.nz = int32_t(n[2]);
    g.h = h;
    for (size_t a = 0; a < 3; ++a) g.origin[a] = lo[a] - 4 * h;
    return g;
}

void set_geometry(const RasterGrid& g, Tpm& tpm) {
    tpm.nx = g.nx;
    tpm.ny = g.ny;
    tpm.nz = g.nz;
    tpm.voxel_size = {g.h, g.h, g.h};
    tpm.affine = {g.h, 0, 0, g.origin[0], 0, g.h, 0, g.origin[1], 0, 0, g.h, g.origin[2], 0, 0, 0, 1};
}

void check_labels(const Regions& r) {
    for (const auto& [label, surf] : r.label_surfs) check_region_label(label);
    for (int label : r.shell_label) check_region_label(label);
}

// Region fields of shell input: cavities cut out of their shells, shells of
// one label united, label-0 shells (hollows) kept only as cavities.
Fields shell_regions(const Regions& r, const RasterGrid& g, RasterStats& stats) {
    const size_t n = r.shells.size();
    std::vector<std::vector<float>> shell(n);
    for (size_t s = 0; s < n; ++s) shell_field(r.shells[s], g, stats, shell[s]);
    Fields regions;
    std::vector<float> cut;
    for (size_t s = 0; s < n; ++s) {
        const int label = r.shell_label[s];
        if (label < 1) continue;
        // A shell whose parent has had its turn is needed no more: cut in
        // place.
        if (r.shell_parent[s] < int(s)) cut = std::move(shell[s]);
        else cut = shell[s];
        for (size_t t = 0; t < n; ++t) {
            if (r.shell_parent[t] != int(s)) continue;
            for (size_t v = 0; v < cut.size(); ++v) cut[v] = std::min(cut[v], -shell[t][v]);
        }
        auto [it, fresh] = regions.try_emplace(label);
        if (fresh) {
            it->second = std::move(cut);
            cut = {};
        } else {
            for (size_t v = 0; v < cut.size(); ++v) it->second[v] = std::max(it->second[v], cut[v]);
        }
    }
    return regions;
}

// Disjoint-set root with path compression.
size_t find_root(std::vector<size_t>& parent, size_t i) {
    size_t root = i;
    while (parent[root] != root) root = parent[root];
    while (parent[i] != root) {
        const size_t next = parent[i];
        parent[i] = root;
        i = next;
    }
    return root;
}

// Overlapping regions merge into the smallest label of their group.
void union_rule(Fields& regions, size_t nvox) {
    std::vector<int> labels;
    std::vector<std::vector<float>*> field;
    for (auto& [label, f] : regions) {
        labels.push_back(label);
        field.push_back(&f);
    }
    const size_t n = labels.size();
    std::vector<size_t> parent(n);
    std::iota(parent.begin(), parent.end(), size_t(0));
    for (size_t v = 0; v < nvox; ++v) {
        size_t first = n;
        for (size_t i = 0; i < n; ++i) {
            if (!((*field[i])[v] > 0)) continue;
            if (first == n) {
                first = i;
                continue;
            }
            const size_t a = find_root(parent, first), b = find_root(parent, i);
            if (a != b) parent[std::max(a, b)] = std::min(a, b);
        }
    }
    for (size_t i = n; i-- > 0;) {
        const size_t r = find_root(parent, i);
        if (r == i) continue;
        std::vector<float>& into = *field[r];
        const std::vector<float>& from = *field[i];
        for (size_t v = 0; v < nvox; ++v) into[v] = std::max(into[v], from[v]);
        regions.erase(labels[i]);
    }
}

// Every distinct combination of overlapping regions becomes a region of
// its own (at most 64 regions).
void cells_rule(Fields& regions, size_t nvox) {
    std::vector<const std::vector<float>*> field;
    for (const auto& [label, f] : regions) field.push_back(&f);
    const size_t n = field.size();
    std::vector<uint64_t> mask(nvox, 0);
    for (size_t i = 0; i < n; ++i)
        for (size_t v = 0; v < nvox; ++v)
            if ((*field[i])[v] > 0) mask[v] |= uint64_t(1) << i;
    std::vector<uint64_t> distinct(mask);
    std::sort(distinct.begin(), distinct.end());
    distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
    std::vector<int> labels;
    for (const auto& [label, f] : regions) labels.push_back(label);
    int next = labels.back();
    Fields cells;
    for (uint64_t m : distinct) {
        if (m == 0) continue;
        const bool single = (m & (m - 1)) == 0;
        int label = 0;
        if (single) {
            label = labels[size_t(__builtin_ctzll(m))];
        } else {
            label = ++next;
            check_region_label(label);
        }
        std::vector<float> f(nvox, 1e30f);
        for (size_t i = 0; i < n; ++i) {
            const std::vector<float>& fi = *field[i];
            if (m >> i & 1)
                for (size_t v = 0; v < nvox; ++v) f[v] = std::min(f[v], fi[v]);
            else
                for (size_t v = 0; v < nvox; ++v) f[v] = std::min(f[v], -fi[v]);
        }
        cells.emplace(label, std::move(f));
    }
    regions = std::move(cells);
}

// One piece of an "order:" list as a decimal integer: leading blanks, one
// sign, the digits up to the first other character; 0 without a digit.
// Values past the int range saturate.
int order_item(const std::string& piece) {
    size_t i = 0;
    while (i < piece.size() && std::isspace(static_cast<unsigned char>(piece[i]))) ++i;
    bool negative = false;
    if (i < piece.size() && (piece[i] == '+' || piece[i] == '-')) negative = piece[i++] == '-';
    long long value = 0;
    for (; i < piece.size() && std::isdigit(static_cast<unsigned char>(piece[i])); ++i)
        value = std::min<long long>(value * 10 + (piece[i] - '0'), 1LL << 40);
    value = negative ? -value : value;
    return int(std::clamp<long long>(value, INT_MIN, INT_MAX));
}

std::vector<int> order_list(const std::string& rule) {
    std::vector<int> list;
    if (rule.compare(0, 6, "order:") != 0) return list;
    for (const std::string& piece : split_list(rule.substr(6), ',')) list.push_back(order_item(piece));
    return list;
}

// Regions earlier in the order keep what they claim; the later ones keep
// only what lies outside all of them.
void priority_rule(Fields& regions, const std::string& rule, size_t nvox) {
    std::map<int, uint64_t> volume;
    for (const auto& [label, f] : regions)
        volume[label] = uint64_t(std::count_if(f.begin(), f.end(), [](float x) { return x > 0; }));
    const std::vector<int> list = order_list(rule);
    auto position = [&](int label) {
        return size_t(std::find(list.begin(), list.end(), label) - list.begin());
    };
    std::vector<int> order;
    for (const auto& [label, f] : regions) order.push_back(label);
    std::sort(order.begin(), order.end(), [&](int a, int b) {
        if (rule == "max") return a > b;
        if (rule == "min") return a < b;
        const size_t pa = position(a), pb = position(b);
        if (pa != pb) return pa < pb;
        if (volume[a] != volume[b]) return volume[a] < volume[b];
        return a < b;
    });
    std::vector<float> claimed(nvox, -1e30f);
    for (int label : order) {
        std::vector<float>& f = regions[label];
        for (size_t v = 0; v < nvox; ++v) {
            const float own = f[v];
            f[v] = std::min(own, -claimed[v]);
            claimed[v] = std::max(claimed[v], own);
        }
    }
}

void apply_overlap_rule(Fields& regions, const std::string& rule, size_t nvox) {
    if (regions.size() < 2) return;
    if (rule == "union") return union_rule(regions, nvox);
    if (rule == "split") return;
    if (rule == "cells") {
        if (regions.size() <= 64) return cells_rule(regions, nvox);
        log_fprintf(stderr,
                    "korvane: warning: --overlap cells handles at most 64 regions; %zu regions are ordered as "
                    "with nest\n",
                    regions.size());
    }
    priority_rule(regions, rule, nvox);
}

// Channel L = clamp(0.5 + f_L / 1.5h); the background from the largest
// field, at least -band.
void soft_fields(const Fields& regions, const RasterGrid& g, Tpm& tpm) {
    const size_t nvox = g.voxels();
    const int channels = regions.empty() ? 1 : regions.rbegin()->first + 1;
    tpm.nchan = channels;
    tpm.prob.assign(size_t(channels) * nvox, 0.0f);
    tpm.names.assign(size_t(channels), std::string());
    tpm.names[0] = "background";
    const double ramp = 1.5 * g.h;
    std::vector<float> top(nvox, -float(3 * g.h));
    for (const auto& [label, f] : regions) {
        float* p = &tpm.prob[size_t(label) * nvox];
        for (size_t v = 0; v < nvox; ++v) {
            p[v] = float(std::clamp(0.5 + double(f[v]) / ramp, 0.0, 1.0));
            top[v] = std::max(top[v], f[v]);
        }
    }
    for (size_t v = 0; v < nvox; ++v) tpm.prob[v] = float(std::clamp(0.5 - double(top[v]) / ramp, 0.0, 1.0));
}

}  // namespace

void check_region_label(int label) {
    if (label > 65534) throw std::runtime_error("remesh: region label " + std::to_string(label) + " is above 65534");
}

Tpm rasterize_surfaces(const Mesh& mesh, double voxel, RasterStats& stats, const SurfLabelOptions& options) {
    const timing::Clock::time_point t0 = timing::Clock::now();
    if (mesh.tris.size() < 3) throw std::runtime_error("remesh: the input has no triangles");
    if (!(voxel > 0)) throw std::runtime_error("remesh: the raster voxel must be > 0");
    check_finite_nodes(mesh);
    Regions regions;
    build_regions(mesh, regions, stats, options);
    check_labels(regions);
    const RasterGrid grid = lay_out_raster(mesh, voxel);
    Tpm tpm;
    set_geometry(grid, tpm);
    stats.nx = grid.nx;
    stats.ny = grid.ny;
    stats.nz = grid.nz;
    stats.voxel = voxel;

    Fields fields;
    if (regions.two_sided) {
        for (const auto& [label, surf] : regions.label_surfs) shell_field(surf, grid, stats, fields[label]);
    } else if (regions.non_manifold || regions.open_labels) {
        flood_cells(mesh, grid, tpm, stats, options);
        stats.ms = timing::ms_since(t0);
        return tpm;
    } else {
        fields = shell_regions(regions, grid, stats);
    }
    apply_overlap_rule(fields, options.overlap, grid.voxels());
    soft_fields(fields, grid, tpm);
    stats.regions = int32_t(fields.size());
    stats.ms = timing::ms_since(t0);
    return tpm;
}

}  // namespace tn
