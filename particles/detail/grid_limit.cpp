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
            ++q;
        }
    }
};

inline bool limit_one(const KorDims& d, const Neighbours& nb, const float* h, float* hn, float g, int i, int j,
                      int k)
{
    const size_t v = (size_t)i + (size_t)d.nx * ((size_t)j + (size_t)d.ny * (size_t)k);
    float m = h[v];
    for (int q = 0; q < 26; ++q) {
        const int a = i + nb.dx[q], b = j + nb.dy[q], c = k + nb.dz[q];
        if (a < 0 || b < 0 || c < 0 || a >= d.nx || b >= d.ny || c >= d.nz) continue;
        const size_t u = (size_t)a + (size_t)d.nx * ((size_t)b + (size_t)d.ny * (size_t)c);
        m = std::fmin(m, h[u] + g * nb.len[q]);
    }
    hn[v] = m;
    return m < h[v];
}

}  // namespace

bool limit_voxel(const KorDims& d, const float* h, float* hn, float g, int i, int j, int k)
{
    return limit_one(d, Neighbours(d), h, hn, g, i, j, k);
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
    const Neighbours nb(d);
    const size_t nx = (size_t)d.nx, nxy = (size_t)d.nx * (size_t)d.ny;
    const size_t nv = h.size();
    std::vector<float> hn(h);
    std::vector<uint8_t> dropped(nv, 0), marked(nv, 0);
    std::vector<uint64_t> list(nv), next;
    for (size_t v = 0; v < nv; ++v) list[v] = v;
    int sweeps = 0;
    for (;;) {
        bool any = false;
        for (uint64_t v : list) {
            const int i = (int)(v % nx), j = (int)((v / nx) % (size_t)d.ny), k = (int)(v / nxy);
            if (limit_one(d, nb, h.data(), hn.data(), g, i, j, k)) {
                dropped[v] = 1;
                any = true;
            }
        }
        ++sweeps;
        if (!any) return sweeps;
        next.clear();
        for (uint64_t v : list) {
            h[v] = hn[v];
            if (!dropped[v]) continue;
            dropped[v] = 0;
            const int i = (int)(v % nx), j = (int)((v / nx) % (size_t)d.ny), k = (int)(v / nxy);
            for (int dk = -1; dk <= 1; ++dk)
                for (int dj = -1; dj <= 1; ++dj)
                    for (int di = -1; di <= 1; ++di) {
                        const int a = i + di, b = j + dj, c = k + dk;
                        if (a < 0 || b < 0 || c < 0 || a >= d.nx || b >= d.ny || c >= d.nz) continue;
                        const size_t u = (size_t)a + nx * (size_t)b + nxy * (size_t)c;
                        if (!marked[u]) {
                            marked[u] = 1;
                            next.push_back(u);
                        }
                    }
        }
        std::sort(next.begin(), next.end());
        for (uint64_t u : next) marked[u] = 0;
        list.swap(next);
    }
}

void limit_sizes(GridBuild& b)
{
    b.g.sweeps = limit_sizes_active(b.g.dims, b.g.hvox, b.p.grad);
}

uint8_t grade_of(float h, float hmin, float hmax)
{
    if (hmax <= 1.0001f * hmin) return 0;
    const float t = std::log(h / hmin) / std::log(hmax / hmin);
    if (t < 0.0f) return 0;
    return (uint8_t)(int)(std::min(1.0f, t) * 255.0f + 0.5f);
}

float grade_size(int k, float hmin, float hmax)
{
    return hmin * std::pow(hmax / hmin, (float)k / 255.0f);
}

void grade_sizes(Grid& g)
{
    g.grade.resize(g.hvox.size());
    for (size_t v = 0; v < g.hvox.size(); ++v) g.grade[v] = grade_of(g.hvox[v], g.hmin, g.hmax);
}

}  // namespace tn::grid_detail
