// The initial nodes and the neighbour lists of the planar mesher (see
// nodes2d.h). Junction nodes solve phi_a = phi_b = phi_c by Newton steps
// from the pixel corner; the lattices are row-shifted triangular grids, one
// per size grade; the neighbour lists come from a hash of square bins.
#include "planar/detail/nodes2d.h"

#include <algorithm>
#include <limits>
#include <atomic>
#include <cmath>
#include <unordered_map>

#include "pool/cpu_features.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif


namespace tn::planar_detail {
namespace {

using Bins = std::unordered_map<uint64_t, std::vector<int32_t>>;

// The plane of pixel (i, j), the exterior outside the image.
int plane_at(const Field& f, const std::vector<int32_t>& pixel_plane, int i, int j) {
    if (i < 0 || j < 0 || i >= f.nx || j >= f.ny) return 0;
    return pixel_plane[std::size_t(j) * std::size_t(f.nx) + std::size_t(i)];
}

// Newton steps on (phi_a - phi_b, phi_a - phi_c) from p; false when the
// Jacobian vanishes or 15 steps do not converge.
bool solve_junction(const Field& f, int a, int b, int c, double& x, double& y) {
    for (int step = 0; step < 15; ++step) {
        double ax, ay, bx, by, cx, cy;
        const double va = f.val(a, x, y, &ax, &ay);
        const double F0 = va - f.val(b, x, y, &bx, &by), F1 = va - f.val(c, x, y, &cx, &cy);
        const double j00 = ax - bx, j01 = ay - by, j10 = ax - cx, j11 = ay - cy;
        const double det = j00 * j11 - j01 * j10;
        if (std::fabs(det) < 1e-20) return false;
        x -= (j11 * F0 - j01 * F1) / det;
        y -= (-j10 * F0 + j00 * F1) / det;
        if (std::fabs(F0) < 1e-6 && std::fabs(F1) < 1e-6) return true;
    }
    return false;
}

}  // namespace

uint64_t cell_key(double x, double y, double c) {
    const int64_t X = int64_t(std::floor(x / c)), Y = int64_t(std::floor(y / c));
    return (uint64_t(X) << 32) ^ uint64_t(Y + 1000000);
}

void Nodes2D::compact(const std::vector<uint8_t>& drop) {
    std::size_t kept = 0;
    for (std::size_t i = 0; i < size(); ++i) {
        if (drop[i]) continue;
        pos[2 * kept] = pos[2 * i];
        pos[2 * kept + 1] = pos[2 * i + 1];
        lab[kept] = lab[i];
        type[kept] = type[i];
        part1[kept] = part1[i];
        part2[kept] = part2[i];
        ++kept;
    }
    pos.resize(2 * kept);
    lab.resize(kept);
    type.resize(kept);
    part1.resize(kept);
    part2.resize(kept);
}

std::size_t add_junctions(const Field& f, const SizeField& size, const std::vector<int32_t>& pixel_plane,
                          Nodes2D& nodes) {
    const double W = (f.nx - 1) * f.sx, H = (f.ny - 1) * f.sy, reach = 1.5 * std::min(f.sx, f.sy);
    const std::size_t first = nodes.size();
    for (int j = -1; j < f.ny; ++j)
        for (int i = -1; i < f.nx; ++i) {
            int labels[4];
            int count = 0;
            for (int l : {plane_at(f, pixel_plane, i, j), plane_at(f, pixel_plane, i + 1, j),
                          plane_at(f, pixel_plane, i, j + 1), plane_at(f, pixel_plane, i + 1, j + 1)})
                if (std::find(labels, labels + count, l) == labels + count) labels[count++] = l;
            if (count < 3) continue;
            const double qx = (i + 0.5) * f.sx, qy = (j + 0.5) * f.sy;
            std::pair<double, int> ranked[4];
            for (int k = 0; k < count; ++k) ranked[k] = {-f.val(labels[k], qx, qy, nullptr, nullptr), labels[k]};
            std::sort(ranked, ranked + count);  // largest value first, then the smaller plane
            const int a = ranked[0].second, b = ranked[1].second, c = ranked[2].second;
            double x = qx, y = qy;
            if (!solve_junction(f, a, b, c, x, y)) continue;
            if (std::hypot(x - qx, y - qy) > reach || x < -0.5 * f.sx || x > W + 0.5 * f.sx || y < -0.5 * f.sy ||
                y > H + 0.5 * f.sy)
                continue;
            const double apart = 0.5 * size_at(size, f, x, y);
            bool crowded = false;
            for (std::size_t n = first; n < nodes.size() && !crowded; ++n)
                crowded = std::hypot(nodes.pos[2 * n] - x, nodes.pos[2 * n + 1] - y) < apart;
            if (crowded) continue;
            if (a == 0) nodes.add(x, y, b, kJunction, 0, c);  // the exterior is never a node's own label
            else nodes.add(x, y, a, kJunction, b, c);
        }
    return nodes.size() - first;
}

namespace {

// Consecutive pixels i0..i1 of one row that share a lattice grade.
struct Run {
    int i0 = 0, i1 = 0, grade = 0;
};

struct GradeRuns {
    std::vector<std::vector<Run>> rows;  // per pixel row, left to right
    std::vector<uint64_t> grades_in;     // per pixel row, a bit per grade (grades above 63 share bit 63)
    bool has(int j, int g) const { return (grades_in[size_t(j)] >> std::min(g, 63)) & 1u; }
};

template <class GradeOf>
GradeRuns grade_runs(const SizeField& size, int nx, int ny, GradeOf&& grade_of) {
    GradeRuns out;
    out.rows.resize(size_t(ny));
    out.grades_in.assign(size_t(ny), 0);
    for (int j = 0; j < ny; ++j)
        for (int i = 0; i < nx; ++i) {
            const int g = grade_of(double(size.h[size_t(j) * size_t(nx) + size_t(i)]));
            std::vector<Run>& row = out.rows[size_t(j)];
            if (!row.empty() && row.back().grade == g && row.back().i1 == i - 1) row.back().i1 = i;
            else row.push_back(Run{i, i, g});
            out.grades_in[size_t(j)] |= uint64_t{1} << std::min(g, 63);
        }
    return out;
}

// floor(v) one step further toward `side` (-1 down, 1 up), at least 0 and
// within the range of long: a lattice index range that surely holds every
// point whose nearest pixel is the one bounded by v.
long lattice_index(double v, int side) {
    if (!(v < 9e18)) return std::numeric_limits<long>::max() / 2;
    if (!(v > 0)) return 0;
    return std::max(0L, long(std::floor(v)) + side);
}

}  // namespace

void seed_lattices(const Field& f, const SizeField& size, int nseed, Nodes2D& nodes) {
    const double cell = std::max(1e-9, 0.5 * size.upper);
    Bins junctions;
    for (std::size_t n = 0; n < nodes.size(); ++n)
        if (nodes.type[n] == kJunction)
            junctions[cell_key(nodes.pos[2 * n], nodes.pos[2 * n + 1], cell)].push_back(int32_t(n));
    const auto near_junction = [&](double x, double y, double h) {
        for (int dy = -1; dy <= 1; ++dy)
            for (int dx = -1; dx <= 1; ++dx) {
                const auto it = junctions.find(cell_key(x + dx * cell, y + dy * cell, cell));
                if (it == junctions.end()) continue;
                for (int32_t n : it->second)
                    if (std::hypot(nodes.pos[2 * std::size_t(n)] - x, nodes.pos[2 * std::size_t(n) + 1] - y) < 0.5 * h)
                        return true;
            }
        return false;
    };
    const int grades = std::max(1, nseed);
    const double m = size.upper > size.lower ? std::log(size.upper / size.lower) / std::max(1, grades - 1) : 0.0;
    const double W = (f.nx - 1) * f.sx, H = (f.ny - 1) * f.sy;
    const auto grade_of = [&](double h) {
        return m > 0 ? int(std::clamp(std::lround(std::log(h / size.lower) / m), 0L, long(grades - 1))) : 0;
    };
    const GradeRuns runs = grade_runs(size, f.nx, f.ny, grade_of);
    for (int g = 0; g < (m > 0 ? grades : 1); ++g) {
        const double s = size.lower * std::exp(g * m), r = s * std::sqrt(3.0) / 2;
        if (!(s > 0) || !std::isfinite(s)) break;  // no spacing to advance by
        // A lattice point takes the grade of its nearest pixel: only the
        // rows and columns over pixels of this grade are walked (a lattice
        // as fine as --hmin over the whole image would take hours), in the
        // order of the whole walk.
        const auto row = [&](long k, const std::vector<Run>& row_runs) {
            const double y = double(k) * r, shift = 0.5 * double(k % 2);
            const auto inside = [&](long n) { return (double(n) + shift) * s <= W + 0.5 * f.sx; };
            long done = -1;
            for (const Run& run : row_runs) {
                if (run.grade != g) continue;
                const long first = std::max(done + 1, lattice_index((double(run.i0) - 0.5) * f.sx / s - shift, -1));
                const long last = run.i1 == f.nx - 1 ? std::numeric_limits<long>::max()
                                                     : lattice_index((double(run.i1) + 0.5) * f.sx / s - shift, 1);
                for (long n = first; n <= last && inside(n); ++n) {
                    done = n;
                    const double x = (double(n) + shift) * s;
                    const double h = size_at(size, f, x, y);
                    if (grade_of(h) != g) continue;
                    const int l = f.dominant(x, y);
                    if (l == 0 || near_junction(x, y, h)) continue;
                    nodes.add(x, y, l, kInterior, -1, -1);
                }
            }
        };
        for (int j = 0; j < f.ny; ++j) {
            if (!runs.has(j, g)) continue;
            const long first = j == 0 ? 0 : lattice_index((double(j) - 0.5) * f.sy / r, -1);
            const long last = j == f.ny - 1 ? std::numeric_limits<long>::max()
                                            : lattice_index((double(j) + 0.5) * f.sy / r, 1);
            for (long k = first; k <= last && double(k) * r <= H + 0.5 * f.sy; ++k)
                if (nearest_index(double(k) * r / f.sy, f.ny) == j) row(k, runs.rows[size_t(j)]);
        }
    }
}

namespace {

// The nodes by square cell of width c over the box of cells the nodes
// occupy, each cell's nodes in ascending order, with what a search reads
// of them copied in cell order.
struct NodeGrid {
    int64_t X0 = 0, Y0 = 0, NX = 0, NY = 0;
    double c = 1;
    std::vector<uint32_t> start;  // #NX*NY + 1
    // Per item, in cell order, each followed by kPad spare entries (so that
    // a batch may read past the last item):
    std::vector<int32_t> items;   // the node
    std::vector<double> xs, ys;   // its position
    std::vector<int32_t> group;   // the plane of an interior node, else -1
    static constexpr std::size_t kPad = 4;

    NodeGrid(const Nodes2D& nodes, double width) : c(width) {
        const std::vector<double>& pos = nodes.pos;
        const std::size_t n = pos.size() / 2;
        if (n == 0) return;
        int64_t X1 = 0, Y1 = 0;
        for (std::size_t i = 0; i < n; ++i) {
            const int64_t X = int64_t(std::floor(pos[2 * i] / c)), Y = int64_t(std::floor(pos[2 * i + 1] / c));
            if (i == 0) X0 = X1 = X, Y0 = Y1 = Y;
            X0 = std::min(X0, X), X1 = std::max(X1, X), Y0 = std::min(Y0, Y), Y1 = std::max(Y1, Y);
        }
        NX = X1 - X0 + 1;
        NY = Y1 - Y0 + 1;
        std::vector<uint32_t> cell(n);
        start.assign(std::size_t(NX * NY) + 1, 0);
        for (std::size_t i = 0; i < n; ++i) {
            cell[i] = uint32_t(find(pos[2 * i], pos[2 * i + 1]));
            ++start[cell[i] + 1];
        }
        for (std::size_t k = 0; k + 1 < start.size(); ++k) start[k + 1] += start[k];
        items.assign(n + kPad, -1);
        xs.assign(n + kPad, 0.0);
        ys.assign(n + kPad, 0.0);
        group.assign(n + kPad, -1);
        std::vector<uint32_t> fill(start.begin(), start.end() - 1);
        for (std::size_t i = 0; i < n; ++i) {
            const uint32_t k = fill[cell[i]]++;
            items[k] = int32_t(i);
            xs[k] = pos[2 * i];
            ys[k] = pos[2 * i + 1];
            group[k] = nodes.type[i] == kInterior ? nodes.lab[i] : -1;
        }
    }

    // The cell that holds (x, y), which is one of the occupied cells.
    int64_t find(double x, double y) const {
        return (int64_t(std::floor(y / c)) - Y0) * NX + int64_t(std::floor(x / c)) - X0;
    }
};

// A found neighbour: its distance, then its index (the list's order).
struct Near {
    double d;
    int32_t j;
    bool operator<(const Near& o) const { return d < o.d || (d == o.d && j < o.j); }
};

// The nearest found so far, in list order (at most 16).
struct NearList {
    Near best[16];
    int count = 0;
    // Takes node j at squared distance d2 when it is within r and among the
    // 16 nearest so far.
    void offer(double d2, int32_t j, double r) {
        const double d = std::sqrt(d2);
        if (d < r) insert({d, j});
    }
    // Takes a node within r when it is among the 16 nearest so far.
    void insert(const Near& near) {
        if (count == 16 && !(near < best[15])) return;
        int at = count < 16 ? count++ : 15;
        for (; at > 0 && near < best[at - 1]; --at) best[at] = best[at - 1];
        best[at] = near;
    }
};

// The cells that meet the square of half-width r around (x, y): columns
// X0 .. X1 of rows Y0 .. Y1 (none when X0 > X1 or Y0 > Y1).
struct CellSpan {
    int64_t X0, X1, Y0, Y1;
};

CellSpan cells_near(const NodeGrid& grid, double x, double y, double r) {
    const double c = grid.c;
    return {std::max<int64_t>(0, int64_t(std::floor((x - r) / c)) - grid.X0),
            std::min<int64_t>(grid.NX - 1, int64_t(std::floor((x + r) / c)) - grid.X0),
            std::max<int64_t>(0, int64_t(std::floor((y - r) / c)) - grid.Y0),
            std::min<int64_t>(grid.NY - 1, int64_t(std::floor((y + r) / c)) - grid.Y0)};
}

// Writes the list to out (the rest -1) and returns its length.
int write_list(const NearList& list, int32_t* out) {
    for (int k = 0; k < list.count; ++k) out[k] = list.best[k].j;
    std::fill(out + list.count, out + 16, -1);
    return list.count;
}

// The up to 16 nearest nodes to node i within r of (x, y) (ties by index),
// written to out (the rest -1); returns their count. Interior nodes of
// another plane are skipped when `group` (the plane of an interior node i)
// is not -1.
int nearest_in_grid(const NodeGrid& grid, std::size_t i, double x, double y, double r, int32_t group, int32_t* out) {
    const double far = r * r * (1 + 1e-9);
    const CellSpan span = cells_near(grid, x, y, r);
    const uint32_t* start = grid.start.data();
    const double* xs = grid.xs.data();
    const double* ys = grid.ys.data();
    const int32_t* groups = grid.group.data();
    const int32_t* items = grid.items.data();
    NearList list;
    for (int64_t Y = span.Y0; Y <= span.Y1; ++Y) {
        const std::size_t row = std::size_t(Y * grid.NX);
        // the cells of one row are consecutive, and so are their nodes
        const uint32_t k0 = start[row + std::size_t(span.X0)], k1 = start[row + std::size_t(span.X1) + 1];
        for (uint32_t k = k0; k < k1; ++k) {
            const double dx = xs[k] - x, dy = ys[k] - y;
            const double d2 = dx * dx + dy * dy;
            const int32_t j = items[k];
            // Surely beyond r (the root decides near it), an interior node
            // of another plane, or i itself: one branch for all three.
            const bool other_plane = (group >= 0) & (groups[k] >= 0) & (groups[k] != group);
            if ((d2 > far) | other_plane | (std::size_t(j) == i)) continue;
            list.offer(d2, j, r);
        }
    }
    return write_list(list, out);
}

#if defined(__x86_64__)
// The same, four candidates of a row at a time: their distances (the same
// operations as one at a time) and the tests give a mask, and only the
// candidates it keeps are inserted, in their order.
[[gnu::target("avx")]] int nearest_in_grid_avx(const NodeGrid& grid, std::size_t i, double x, double y, double r,
                                               int32_t group, int32_t* out) {
    const double far = r * r * (1 + 1e-9);
    const CellSpan span = cells_near(grid, x, y, r);
    const uint32_t* start = grid.start.data();
    const double* xs = grid.xs.data();
    const double* ys = grid.ys.data();
    const int32_t* groups = grid.group.data();
    const int32_t* items = grid.items.data();
    const __m256d vx = _mm256_set1_pd(x), vy = _mm256_set1_pd(y), vfar = _mm256_set1_pd(far), vr = _mm256_set1_pd(r);
    // group < 0 keeps every plane: compare with a plane no node has
    const __m128i own = _mm_set1_epi32(group >= 0 ? group : -1), self = _mm_set1_epi32(int32_t(i));
    const __m128i lane = _mm_setr_epi32(0, 1, 2, 3), none = _mm_set1_epi32(-1);
    alignas(32) double ds[4];
    NearList list;
    for (int64_t Y = span.Y0; Y <= span.Y1; ++Y) {
        const std::size_t row = std::size_t(Y * grid.NX);
        const uint32_t k0 = start[row + std::size_t(span.X0)], k1 = start[row + std::size_t(span.X1) + 1];
        for (uint32_t k = k0; k < k1; k += 4) {
            const __m256d dx = _mm256_sub_pd(_mm256_loadu_pd(xs + k), vx);
            const __m256d dy = _mm256_sub_pd(_mm256_loadu_pd(ys + k), vy);
            const __m256d d2 = _mm256_add_pd(_mm256_mul_pd(dx, dx), _mm256_mul_pd(dy, dy));
            const __m256d d = _mm256_sqrt_pd(d2);
            // not d2 > far (surely beyond r) and d < r
            const int near = _mm256_movemask_pd(
                _mm256_and_pd(_mm256_cmp_pd(d2, vfar, _CMP_NGT_UQ), _mm256_cmp_pd(d, vr, _CMP_LT_OQ)));
            const __m128i g = _mm_loadu_si128(reinterpret_cast<const __m128i*>(groups + k));
            const __m128i j = _mm_loadu_si128(reinterpret_cast<const __m128i*>(items + k));
            // another plane: both interior (>= 0), planes differ
            const __m128i other = _mm_andnot_si128(
                _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi32(g, own), _mm_cmpgt_epi32(_mm_setzero_si128(), g)),
                             _mm_cmpeq_epi32(own, none)),
                none);
            const __m128i skip = _mm_or_si128(
                _mm_or_si128(other, _mm_cmpeq_epi32(j, self)),
                _mm_cmpgt_epi32(lane, _mm_set1_epi32(int32_t(k1 - k) - 1)));  // past the row
            int keep = near & ~_mm_movemask_ps(_mm_castsi128_ps(skip));
            if (keep == 0) continue;
            _mm256_store_pd(ds, d);
            for (; keep != 0; keep &= keep - 1) {
                const int at = __builtin_ctz(unsigned(keep));
                list.insert({ds[at], items[k + uint32_t(at)]});
            }
        }
    }
    return write_list(list, out);
}
#endif

// Below this many nodes a pass runs on the calling thread: starting the
// threads would cost more than they save.
constexpr std::size_t kThreadedNodes = 32768;

}  // namespace

namespace {

std::atomic<bool> g_wide_allowed{true};

}  // namespace

bool wide_lanes() { return g_wide_allowed.load(std::memory_order_relaxed) && cpu_has_avx(); }

void set_wide_lanes(bool allowed) { g_wide_allowed.store(allowed, std::memory_order_relaxed); }

int node_threads(std::size_t n) { return n >= kThreadedNodes ? 0 : 1; }

void build_neighbours(const Field& f, const SizeField& size, double base, Nodes2D& nodes, pool::Team* team) {
    const std::size_t n = nodes.size();
    // Cells as wide as the smallest search radius, widened while there
    // would be many more cells than nodes.
    double c = std::max(1.8 * (size.lower > 0 ? std::min(base, size.lower) : base), 1e-9);
    double lo_x = 0, hi_x = 0, lo_y = 0, hi_y = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const double x = nodes.pos[2 * i], y = nodes.pos[2 * i + 1];
        lo_x = i ? std::min(lo_x, x) : x, hi_x = i ? std::max(hi_x, x) : x;
        lo_y = i ? std::min(lo_y, y) : y, hi_y = i ? std::max(hi_y, y) : y;
    }
    while ((hi_x - lo_x) / c * ((hi_y - lo_y) / c) > 4.0 * double(n) + 1024) c *= 2;
    const NodeGrid grid(nodes, c);
    nodes.nbr.resize(16 * n);
    nodes.nbr_count.resize(n);
    const bool avx = wide_lanes();
    for_node_ranges(team, n, [&](uint64_t begin, uint64_t end) {
        for (std::size_t i = begin; i < end; ++i) {
            const double x = nodes.pos[2 * i], y = nodes.pos[2 * i + 1];
            const int32_t group = nodes.type[i] == kInterior ? nodes.lab[i] : -1;
            const double r = 1.8 * size_at(size, f, x, y);
#if defined(__x86_64__)
            if (avx) {
                nodes.nbr_count[i] = nearest_in_grid_avx(grid, i, x, y, r, group, &nodes.nbr[16 * i]);
                continue;
            }
#endif
            nodes.nbr_count[i] = nearest_in_grid(grid, i, x, y, r, group, &nodes.nbr[16 * i]);
        }
    });
}

std::size_t thin_interface(const Field& f, const SizeField& size, double base, Nodes2D& nodes, pool::Team* team) {
    const std::size_t n = nodes.size();
    std::vector<uint8_t> removed(n, 0);
    std::size_t count = 0;
    const auto h = [&](std::size_t i) { return size_at(size, f, nodes.pos[2 * i], nodes.pos[2 * i + 1]); };
    for (std::size_t j = 0; j < n; ++j) {
        if (nodes.type[j] != kInterface) continue;
        const double hj = h(j);
        for (int k = 0; k < nodes.nbr_count[j]; ++k) {
            const std::size_t p = std::size_t(nodes.nbr[16 * j + std::size_t(k)]);
            if (removed[p]) continue;
            const bool same_interface =
                std::min(nodes.lab[p], nodes.part1[p]) == std::min(nodes.lab[j], nodes.part1[j]) &&
                std::max(nodes.lab[p], nodes.part1[p]) == std::max(nodes.lab[j], nodes.part1[j]);
            const bool counts = nodes.type[p] == kJunction || (nodes.type[p] == kInterface && same_interface && p < j);
            if (!counts) continue;
            if (hypot_below(nodes.pos[2 * p] - nodes.pos[2 * j], nodes.pos[2 * p + 1] - nodes.pos[2 * j + 1],
                            0.3 * (h(p) + hj))) {
                removed[j] = 1;
                ++count;
                break;
            }
        }
    }
    if (count == 0) return 0;
    nodes.compact(removed);
    nodes.type_next = nodes.type;
    nodes.part1_next = nodes.part1;
    build_neighbours(f, size, base, nodes, team);
    return count;
}

}  // namespace tn::planar_detail
