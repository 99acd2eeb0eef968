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

int limit_sizes_active(const KorDims& d, std::vector<float>& h, float g)
{
    // State: `cur` marks the voxels of this sweep; a sweep with few of them
    // also lists them (ascending) in `list`, a sweep with many walks the
    // marks instead, so the list never grows past nv / 32 entries. `nxt`
    // collects the marks of the next sweep; `dropped` flags this sweep's drops.
    const Neighbours nb(d);
    const size_t nx = (size_t)d.nx, nxy = (size_t)d.nx * (size_t)d.ny;
    const size_t nv = h.size();
    const size_t dense_at = nv / 32;
    std::vector<float> hn(h);
    std::vector<uint8_t> dropped(nv, 0), cur(nv, 0), nxt(nv, 0);
    std::vector<uint64_t> list, next;
    enum class Visit { all, marked, listed } mode = Visit::all;

    auto visit = [&](auto&& f) {
        if (mode == Visit::listed) {
            for (uint64_t v : list) {
                const int k = (int)(v / nxy);
                const uint64_t rem = v - (uint64_t)k * nxy;
                const int j = (int)(rem / nx);
                f((size_t)v, (int)(rem - (uint64_t)j * nx), j, k);
            }
            return;
        }
        size_t v = 0;
        for (int k = 0; k < d.nz; ++k)
            for (int j = 0; j < d.ny; ++j)
                for (int i = 0; i < d.nx; ++i, ++v)
                    if (mode == Visit::all || cur[v]) f(v, i, j, k);
    };

    int sweeps = 0;
    for (;;) {
        bool any = false;
        visit([&](size_t v, int i, int j, int k) {
            if (limit_one(d, nb, h.data(), hn.data(), g, i, j, k)) {
                dropped[v] = 1;
                any = true;
            }
        });
        ++sweeps;
        if (!any) return sweeps;
        // New values in; every dropped voxel marks itself and its neighbours.
        size_t count = 0;
        bool many = false;
        next.clear();
        visit([&](size_t v, int i, int j, int k) {
            h[v] = hn[v];
            cur[v] = 0;
            if (!dropped[v]) return;
            dropped[v] = 0;
            for (int dk = -1; dk <= 1; ++dk)
                for (int dj = -1; dj <= 1; ++dj)
                    for (int di = -1; di <= 1; ++di) {
                        const int a = i + di, b = j + dj, c = k + dk;
                        if (a < 0 || b < 0 || c < 0 || a >= d.nx || b >= d.ny || c >= d.nz) continue;
                        const size_t u = (size_t)a + nx * (size_t)b + nxy * (size_t)c;
                        if (nxt[u]) continue;
                        nxt[u] = 1;
                        if (++count > dense_at) many = true;
                        if (!many) next.push_back(u);
                    }
        });
        cur.swap(nxt);  // nxt is all zeros again: every visited mark was cleared
        if (many) {
            mode = Visit::marked;
        } else {
            std::sort(next.begin(), next.end());
            list.swap(next);
            mode = Visit::listed;
        }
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
    g.grade.resize(g.hvox.size());
    for (size_t v = 0; v < g.hvox.size(); ++v) g.grade[v] = grade_of(g.hvox[v], g.hmin, g.hmax);
}

}  // namespace tn::grid_detail
