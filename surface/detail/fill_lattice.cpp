// Interior fill: a body-centred cubic lattice (two interleaved cubic passes)
// over the box of the surface, each point moved by a tiny jitter derived
// from the number of points so far (Fibonacci hashing), kept when the point
// locator puts it in a labelled region and no triangle comes within 0.4 h.
// The clearance test looks up the 27 cells around the point in a hash of
// triangles whose cell edge equals the clearance, so every triangle that
// could be too close is listed there.
#include "surface/detail/fill_lattice.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace tn {

namespace {

const double kMaxPoints = 2147483648.0;  // 2^31

// The loop i = lo .. hi with a wrapping step, safe when hi is the largest value.
template <class F>
void for_range(int64_t lo, int64_t hi, F&& f) {
    for (int64_t i = lo;; ++i) {
        f(i);
        if (i >= hi) break;
    }
}

// Box of all nodes, used or not; false without nodes.
bool node_box(const Mesh& mesh, double lo[3], double hi[3]) {
    for (int a = 0; a < 3; ++a) {
        lo[a] = 1e300;
        hi[a] = -1e300;
    }
    for (size_t i = 0; i + 2 < mesh.nodes.size(); i += 3)
        for (int a = 0; a < 3; ++a) {
            lo[a] = std::min(lo[a], mesh.nodes[i + size_t(a)]);
            hi[a] = std::max(hi[a], mesh.nodes[i + size_t(a)]);
        }
    return mesh.nodes.size() >= 3;
}

// Values start, start + h, ... (by repeated addition) below end; stops when
// an addition no longer moves the value (h below the spacing of doubles there).
template <class F>
void lattice_axis(double start, double end, double h, F&& f) {
    for (double v = start; v < end;) {
        f(v);
        const double next = v + h;
        if (!(next > v)) break;
        v = next;
    }
}

}  // namespace

int64_t hash_cell(double v, double c) {
    const double q = std::floor(v / c);
    if (q != q) return 0;
    if (q >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
    if (q <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
    return int64_t(q);
}

namespace {

// Calls f(i, j, k) for every cell of edge `cell` that triangle t's bounding
// box meets, z outermost.
template <class F>
void for_cells(const Mesh& mesh, size_t t, double cell, F&& f) {
    int64_t lo[3], hi[3];
    for (int a = 0; a < 3; ++a) {
        double mn = 1e300, mx = -1e300;
        for (int k = 0; k < 3; ++k) {
            const double v = mesh.nodes[3 * size_t(mesh.tris[3 * t + size_t(k)]) + size_t(a)];
            mn = std::min(mn, v);
            mx = std::max(mx, v);
        }
        lo[a] = hash_cell(mn, cell);
        hi[a] = hash_cell(mx, cell);
    }
    for_range(lo[2], hi[2], [&](int64_t k) {
        for_range(lo[1], hi[1], [&](int64_t j) { for_range(lo[0], hi[0], [&](int64_t i) { f(cell_key(i, j, k)); }); });
    });
}

// The slot of key, claimed when it was free; the table doubles past half full.
TriangleHash::Slot& claim(TriangleHash& hash, uint64_t key) {
    if (2 * (hash.keys + 1) > hash.slots.size()) {
        std::vector<TriangleHash::Slot> old(std::max<size_t>(16, 2 * hash.slots.size()));
        old.swap(hash.slots);
        const size_t mask = hash.slots.size() - 1;
        for (const TriangleHash::Slot& s : old) {
            if (s.count == 0) continue;
            size_t at = TriangleHash::slot_of(s.key, mask);
            while (hash.slots[at].count != 0) at = (at + 1) & mask;
            hash.slots[at] = s;
        }
    }
    const size_t mask = hash.slots.size() - 1;
    size_t at = TriangleHash::slot_of(key, mask);
    while (hash.slots[at].count != 0 && hash.slots[at].key != key) at = (at + 1) & mask;
    TriangleHash::Slot& slot = hash.slots[at];
    if (slot.count == 0) {
        slot.key = key;
        ++hash.keys;
    }
    return slot;
}

}  // namespace

// Two passes over the triangles' cells: the first counts each key's
// entries, the second files the triangles at their key's offsets, so each
// list comes out in triangle order.
TriangleHash build_triangle_hash(const Mesh& mesh, double cell) {
    TriangleHash hash;
    hash.cell = cell;
    const size_t nt = mesh.tris.size() / 3;
    // Mostly a few triangles to a cell: room for one key per triangle first.
    hash.slots.resize(std::max<size_t>(16, size_t(1) << size_t(std::ceil(std::log2(double(2 * nt + 2))))));
    uint64_t next = 0;
    for (size_t t = 0; t < nt; ++t)
        for_cells(mesh, t, cell, [&](uint64_t key) {
            if (++next > std::numeric_limits<uint32_t>::max())
                throw std::runtime_error("cdt: too many triangle cells to file in the spatial hash");
            ++claim(hash, key).count;
        });
    next = 0;
    for (TriangleHash::Slot& s : hash.slots) {
        s.begin = uint32_t(next);
        next += s.count;
    }
    hash.entries.resize(size_t(next));
    hash.boxes.resize(6 * nt);
    for (size_t t = 0; t < nt; ++t) {
        double* box = &hash.boxes[6 * t];
        for (int a = 0; a < 3; ++a) {
            box[a] = 1e300;
            box[3 + a] = -1e300;
            for (int k = 0; k < 3; ++k) {
                const double v = mesh.nodes[3 * size_t(mesh.tris[3 * t + size_t(k)]) + size_t(a)];
                box[a] = std::min(box[a], v);
                box[3 + a] = std::max(box[3 + a], v);
            }
        }
    }
    std::vector<uint32_t> filled(hash.slots.size(), 0);
    const size_t mask = hash.slots.size() - 1;
    for (size_t t = 0; t < nt; ++t)
        for_cells(mesh, t, cell, [&](uint64_t key) {
            size_t at = TriangleHash::slot_of(key, mask);
            while (hash.slots[at].key != key || hash.slots[at].count == 0) at = (at + 1) & mask;
            hash.entries[size_t(hash.slots[at].begin) + filled[at]++] = uint32_t(t);
        });
    return hash;
}

bool too_close(const double p[3], double r, const TriangleHash& hash, const Mesh& mesh) {
    const double clear2 = r * r * (1 + 1e-6);
    const int64_t ci = hash_cell(p[0], hash.cell), cj = hash_cell(p[1], hash.cell), ck = hash_cell(p[2], hash.cell);
    const double r2 = r * r;
    for (int dk = -1; dk <= 1; ++dk)
        for (int dj = -1; dj <= 1; ++dj)
            for (int di = -1; di <= 1; ++di) {
                // Neighbour cells of a saturated index wrap like the key's products.
                const int64_t i = int64_t(uint64_t(ci) + uint64_t(int64_t(di)));
                const int64_t j = int64_t(uint64_t(cj) + uint64_t(int64_t(dj)));
                const int64_t k = int64_t(uint64_t(ck) + uint64_t(int64_t(dk)));
                const auto [first, last] = hash.find(cell_key(i, j, k));
                for (const uint32_t* at = first; at != last; ++at) {
                    const uint32_t t = *at;
                    if (point_box_distance2(p, &hash.boxes[6 * size_t(t)], &hash.boxes[6 * size_t(t) + 3]) > clear2) continue;
                    const int32_t* v = &mesh.tris[3 * size_t(t)];
                    if (r2 > point_triangle_distance2(p, mesh_node(mesh, v[0]), mesh_node(mesh, v[1]),
                                                      mesh_node(mesh, v[2])))
                        return true;
                }
            }
    return false;
}

double fill_candidates(const Mesh& mesh, double h) {
    double lo[3], hi[3];
    if (!(h > 0) || !node_box(mesh, lo, hi)) return 0;
    double total = 0;
    for (int p = 0; p < 2; ++p) {
        double pass = 1;
        for (int a = 0; a < 3; ++a) {
            const double span = hi[a] - lo[a] - (p * 0.5 + 0.5) * h;
            pass *= span > 0 ? std::ceil(span / h) : 0.0;
        }
        total += pass;
    }
    return total;
}

void fill_interior(const Mesh& mesh, double h, const RegionLocator& locator, std::vector<double>& points,
                   CdtStats& stats) {
    double lo[3], hi[3];
    if (!(h > 0) || !node_box(mesh, lo, hi)) return;
    if (fill_candidates(mesh, h) + double(points.size() / 3) > kMaxPoints)
        throw std::runtime_error("cdt: the interior fill would be too large; use a larger --cdt-fill");
    const TriangleHash hash = build_triangle_hash(mesh, std::max(1e-300, 0.4 * h));
    const double r = 0.4 * h, a = 1e-5 * h;
    // Rejected candidates keep the jitter, so runs of them share a line.
    RayMemo memo;
    for (int p = 0; p < 2; ++p) {
        const double o = p * 0.5 * h;
        lattice_axis(lo[2] + o + 0.5 * h, hi[2], h, [&](double z) {
            lattice_axis(lo[1] + o + 0.5 * h, hi[1], h, [&](double y) {
                lattice_axis(lo[0] + o + 0.5 * h, hi[0], h, [&](double x) {
                    const uint64_t g = uint64_t(points.size()) * 0x9e3779b97f4a7c15ull;
                    const double q[3] = {x + a * double((g >> 11) & 1023) / 1023,
                                         y + a * double((g >> 23) & 1023) / 1023,
                                         z + a * double((g >> 37) & 1023) / 1023};
                    if (locator.label_at(q[0], q[1], q[2], memo) <= 0 || too_close(q, r, hash, mesh)) return;
                    points.insert(points.end(), q, q + 3);
                    ++stats.interior_points;
                });
            });
        });
    }
}

}  // namespace tn
