// Gradient limiting and size grades.
//
// Limiting enforces h(v) <= h(n) + grad |x_v - x_n| over the 26 neighbours
// by Jacobi sweeps (every update of a sweep reads the previous sweep's
// sizes). After the first full sweep only the voxels next to one that
// dropped are visited: any other voxel would recompute its old value, so
// the result equals full sweeps until nothing changes (the active-list form
// of Persson's discrete gradient limiting, "Mesh size functions for implicit
// geometries and PDE-based gradient limiting", 2006).
//
// Grades quantise log(h / hmin) / log(hmax / hmin) to 0..255.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>

#include "kernels/grid_host.h"
#include "particles/detail/grid_stages.h"

namespace tn::grid_detail {

namespace {

// The 26 neighbour offsets (n = 0..26 without 13) and their lengths, mm.
struct Neighbours {
    int dx[26], dy[26], dz[26];
    float len[26];

    explicit Neighbours(const KorDims& d)
    {
        int q = 0;
        for (int n = 0; n < 27; ++n) {
            if (n == 13) continue;
            dx[q] = n % 3 - 1;
            dy[q] = (n / 3) % 3 - 1;
            dz[q] = n / 9 - 1;
            const float ex = (float)dx[q] * d.vx, ey = (float)dy[q] * d.vy, ez = (float)dz[q] * d.vz;
            len[q] = std::sqrt((ex * ex + ey * ey) + ez * ez);
            off[q] = (ptrdiff_t)dx[q] + (ptrdiff_t)d.nx * ((ptrdiff_t)dy[q] + (ptrdiff_t)d.ny * (ptrdiff_t)dz[q]);
            ++q;
        }
    }
    ptrdiff_t off[26];  // index offset of each neighbour
};

// fminf without the library call: the smaller, and the other when one is NaN.
inline float min_of(float m, float x) { return (x < m || m != m) ? x : m; }

// The shared body's update (kor_limit_voxel), with the neighbour lengths and
// offsets hoisted out for voxels whose neighbours all lie in the grid; the
// tests hold this path to the body and to the device bit for bit.
inline bool limit_one(const KorDims& d, const Neighbours& nb, const float* h, float* hn, float g, int i, int j,
                      int k)
{
    const size_t v = (size_t)i + (size_t)d.nx * ((size_t)j + (size_t)d.ny * (size_t)k);
    float m = h[v];
    if (i > 0 && j > 0 && k > 0 && i + 1 < d.nx && j + 1 < d.ny && k + 1 < d.nz) {
        // Every neighbour lies inside the grid. The minimum ignores NaN on
        // either side, so it is the same in any order: four chains in turn.
        const float* hv = h + v;
        float m1 = hv[nb.off[0]] + g * nb.len[0], m2 = hv[nb.off[1]] + g * nb.len[1];
        float m3 = hv[nb.off[2]] + g * nb.len[2];
        for (int q = 3; q < 26; q += 4) {
            m = min_of(m, hv[nb.off[q]] + g * nb.len[q]);
            m1 = min_of(m1, hv[nb.off[q + 1]] + g * nb.len[q + 1]);
            if (q + 2 < 26) m2 = min_of(m2, hv[nb.off[q + 2]] + g * nb.len[q + 2]);
            if (q + 3 < 26) m3 = min_of(m3, hv[nb.off[q + 3]] + g * nb.len[q + 3]);
        }
        m = min_of(min_of(m, m1), min_of(m2, m3));
        hn[v] = m;
        return m < h[v];
    }
    // at the border: the shared body, as the device runs it
    return grid_host::kor_limit_voxel(d, h, hn, g, i, j, k) != 0;
}

// Voxels [lo, hi) of a row.
struct RowSpan {
    int lo, hi;
};

// Per row (j, k): the voxels whose 26 neighbours (those inside the grid) do
// not all hold the voxel's own size. A row is its edge size c outside
// [first, last] of the voxels that differ from c; where the rows j +- 1,
// k +- 1 share c, a voxel outside their joint [first - 1, last + 1] sees
// only c. A size that is not a number differs from every size.
std::vector<RowSpan> varied_spans(const KorDims& d, const std::vector<float>& h)
{
    const size_t nx = (size_t)d.nx, ny = (size_t)d.ny, rows = ny * (size_t)d.nz;
    struct Edge {
        float c;
        int first, last;  // first > last: the whole row holds c
    };
    std::vector<Edge> edge(rows);
    for_layers(d, [&](int k) {
        for (size_t row = ny * (size_t)k, e = row + ny; row < e; ++row) {
            const float* x = &h[nx * row];
            const float c = x[0];
            int first = 0, last = d.nx - 1;
            while (first < d.nx && x[first] == c) ++first;
            while (last > first && x[last] == c) --last;
            edge[row] = {c, first, first < d.nx ? last : -1};
        }
    });
    std::vector<RowSpan> spans(rows);
    for_layers(d, [&](int k) {
        for (int j = 0; j < d.ny; ++j) {
            const Edge& own = edge[(size_t)j + ny * (size_t)k];
            int first = d.nx, last = -1;
            bool shared = own.c == own.c;
            for (int dk = -1; dk <= 1 && shared; ++dk)
                for (int dj = -1; dj <= 1; ++dj) {
                    const int b = j + dj, c = k + dk;
                    if (b < 0 || c < 0 || b >= d.ny || c >= d.nz) continue;
                    const Edge& e = edge[(size_t)b + ny * (size_t)c];
                    if (!(e.c == own.c)) {
                        shared = false;
                        break;
                    }
                    first = std::min(first, e.first);
                    last = std::max(last, e.last);
                }
            RowSpan& s = spans[(size_t)j + ny * (size_t)k];
            if (!shared)
                s = {0, d.nx};
            else if (first > last)
                s = {0, 0};
            else
                s = {std::max(0, first - 1), std::min(d.nx, last + 2)};
        }
    });
    return spans;
}

}  // namespace

bool limit_voxel(const KorDims& d, const float* h, float* hn, float g, int i, int j, int k)
{
    return grid_host::kor_limit_voxel(d, h, hn, g, i, j, k) != 0;
}

int limit_sizes_full(const KorDims& d, std::vector<float>& h, float g)
{
    const Neighbours nb(d);
    std::vector<float> hn(h);
    int sweeps = 0;
    for (;;) {
        bool any = false;
        for (int k = 0; k < d.nz; ++k)
            for (int j = 0; j < d.ny; ++j)
                for (int i = 0; i < d.nx; ++i) any |= limit_one(d, nb, h.data(), hn.data(), g, i, j, k);
        ++sweeps;
        if (!any) return sweeps;
        h = hn;
    }
}

// Voxels below which a limiting sweep stays on the calling thread.
constexpr uint64_t kSerialSweep = uint64_t{1} << 16;

int limit_sizes_active(const KorDims& d, std::vector<float>& h, float g)
{
    // State: `cur` marks the voxels of this sweep (1, or kDropped once the
    // sweep lowered the voxel's size) and `row_cur` the rows (j, k) holding
    // a mark, so a sweep with few marks skips whole rows; `nxt` and
    // `row_nxt` collect the next sweep's. Both phases run per layer on every
    // core: a sweep writes only its own voxels' hn and marks and reads h, which only the commit
    // writes; the commit marks neighbours in other layers too, by relaxed
    // atomic stores of 1, so the marked set (and so every later sweep) does
    // not depend on the thread count.
    const Neighbours nb(d);
    const size_t nx = (size_t)d.nx, ny = (size_t)d.ny;
    const size_t nv = h.size();
    const size_t rows = ny * (size_t)d.nz;
    WorkArray<float> hn;
    constexpr uint8_t kDropped = 2;
    WorkArray<uint8_t> cur, nxt;
    std::vector<uint8_t> row_cur(rows, 0), row_nxt(rows, 0);
    copy_work(hn, h);
    for (WorkArray<uint8_t>* flags : {&cur, &nxt}) fill_work(*flags, nv, uint8_t{0});
    std::vector<uint64_t> layer_drops((size_t)d.nz, 0);
    bool all = true;
    // A sweep over few voxels runs on the calling thread: starting threads
    // for it costs more than the sweep (and the marks are the same).
    int threads = 0;
    auto mark = [](uint8_t& flag) {
        std::atomic_ref<uint8_t> a(flag);
        if (a.load(std::memory_order_relaxed) == 0) a.store(1, std::memory_order_relaxed);
    };

    // The first sweep passes over the voxels whose whole neighbourhood holds
    // one size: with g >= 0 such a voxel keeps its size (hn holds it already)
    // and does not drop.
    const std::vector<RowSpan> spans = g >= 0.0f ? varied_spans(d, h) : std::vector<RowSpan>();

    // f(v, i, j, k) over the voxels of this sweep in layer k.
    auto visit_layer = [&](int k, auto&& f) {
        for (int j = 0; j < d.ny; ++j) {
            const size_t row = (size_t)j + ny * (size_t)k;
            if (all) {
                const RowSpan s = spans.empty() ? RowSpan{0, d.nx} : spans[row];
                size_t v = nx * row + (size_t)s.lo;
                for (int i = s.lo; i < s.hi; ++i, ++v) f(v, i, j, k);
                continue;
            }
            if (!row_cur[row]) continue;
            size_t v = nx * row;
            for (int i = 0; i < d.nx; ++i, ++v)
                if (cur[v]) f(v, i, j, k);
        }
    };

    int sweeps = 0;
    for (;;) {
        for_layers(d, [&](int k) {
            uint64_t drops = 0;
            visit_layer(k, [&](size_t v, int i, int j, int kk) {
                if (limit_one(d, nb, h.data(), hn.data(), g, i, j, kk)) {
                    cur[v] = kDropped;
                    ++drops;
                }
            });
            layer_drops[(size_t)k] = drops;
        }, threads);
        ++sweeps;
        uint64_t drops = 0;
        for (uint64_t n : layer_drops) drops += n;
        if (drops == 0) return sweeps;
        // New values in; every dropped voxel marks itself and its neighbours.
        for_layers(d, [&](int k) {
            visit_layer(k, [&](size_t v, int i, int j, int kk) {
                h[v] = hn[v];
                const bool dropped = cur[v] == kDropped;
                cur[v] = 0;
                if (!dropped) return;
                for (int dk = -1; dk <= 1; ++dk)
                    for (int dj = -1; dj <= 1; ++dj) {
                        const int b = j + dj, c = kk + dk;
                        if (b < 0 || c < 0 || b >= d.ny || c >= d.nz) continue;
                        const size_t row = (size_t)b + ny * (size_t)c;
                        mark(row_nxt[row]);
                        for (int di = -1; di <= 1; ++di) {
                            const int a = i + di;
                            if (a >= 0 && a < d.nx) mark(nxt[(size_t)a + nx * row]);
                        }
                    }
            });
            if (!all)
                for (int j = 0; j < d.ny; ++j) row_cur[(size_t)j + ny * (size_t)k] = 0;
        }, threads);
        cur.swap(nxt);  // nxt is all zeros again: every visited mark was cleared
        row_cur.swap(row_nxt);
        all = false;
        threads = drops * 27 < kSerialSweep ? 1 : 0;
    }
}

void limit_sizes(GridBuild& b)
{
    b.g.sweeps = limit_sizes_active(b.g.dims, b.g.hvox, b.p.grad);
}

uint8_t grade_of(float h, float hmin, float hmax) { return grid_host::kor_grade(h, hmin, hmax); }

float grade_size(int k, float hmin, float hmax) { return grid_host::kor_grade_size(k, hmin, hmax); }

void grade_sizes(Grid& g)
{
    reserve_fresh(g.grade, g.hvox.size());
    g.grade.resize(g.hvox.size());
    const KorDims& d = g.dims;
    const size_t layer = (size_t)d.nx * (size_t)d.ny;
    for_layers(d, [&](int k) {
        // runs of one size (most of the grid) take the grade of the run's first
        float last = NAN;
        uint8_t q = 0;
        for (size_t v = layer * (size_t)k, e = v + layer; v < e; ++v) {
            const float h = g.hvox[v];
            if (!(h == last)) {
                q = grade_of(h, g.hmin, g.hmax);
                last = h;
            }
            g.grade[v] = q;
        }
    });
}

}  // namespace tn::grid_detail
