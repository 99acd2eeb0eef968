/* kor_kernels.cl: device kernels over the shared bodies. The program is
 * built from the prelude (KOR_G, KOR_L, KOR_NBR_WG, KOR_STATS_WG), then the
 * grid, shape, seed, particle and relaxation bodies, then this file.
 *
 * The relaxation kernels are one work-item per node (or element) calling the
 * bodies the host relaxation runs, so the device computes per node what the
 * host computes; beyond them this file holds only the counting sort of the
 * hash, an exclusive scan (after Blelloch, two elements per work-item) and
 * the per-iteration reductions. k_stats and k_scan_block keep every
 * work-item through every barrier; their local scratch is interleaved by
 * lane (stride KOR_NBR_WG, KOR_STATS_WG, 2 x KOR_SCAN_LS), so their launch
 * group sizes are fixed to those values.
 */

#define KOR_DIMS_ARGS int nx, int ny, int nz, int nbx, int nby, int nbz, float vx, float vy, float vz
#define KOR_MKDIMS(d) \
    KorDims d;        \
    d.nx = nx;        \
    d.ny = ny;        \
    d.nz = nz;        \
    d.nbx = nbx;      \
    d.nby = nby;      \
    d.nbz = nbz;      \
    d.vx = vx;        \
    d.vy = vy;        \
    d.vz = vz
#define KOR_KFIELD_ARGS __global const ushort* L, __global const int* bl_cnt, __global const ushort* bl_lab, \
    __global const int* bl_slot, __global const float* phi, __global const float* gI, __global const float* gTW, int gm

#define KOR_SCAN_LS 256
#define KOR_SCAN_B (2 * KOR_SCAN_LS)

/* g_brick_labels: the label list of every brick (one work-item per brick),
 * the device form of the grid builder's first stage; all 16 entries are
 * written, 0xFFFF past the count. */
__kernel void g_brick_labels(__global const ushort* L, int nx, int ny, int nz, int nbx, int nby, int nbz, int R,
                             __global int* bl_cnt, __global ushort* bl_lab)
{
    int b = (int)get_global_id(0);
    if (b >= nbx * nby * nbz) return;
    int bx = b % nbx, by = (b / nbx) % nby, bz = b / (nbx * nby);
    unsigned short lab[KOR_BL];
    int n = kor_brick_labels(L, nx, ny, nz, bx, by, bz, R, lab);
    int m = n > KOR_BL ? KOR_BL : n;
    bl_cnt[b] = n;
    for (int s = 0; s < KOR_BL; ++s) bl_lab[b * KOR_BL + s] = s < m ? lab[s] : (ushort)0xFFFF;
}

#ifdef KOR_GRID_SIZE_BODIES
/* g_thick: the thin-layer bound of the size field at every voxel,
 * h = min(h, max(t vmin / thick, floor_mm)) where the layer thickness t
 * (kor_thick_voxel over radius 2 of the wide fields, width sigma) is below
 * 1e29. Left out with a grid body that lacks the size-field section. */
__kernel void g_thick(__global const ushort* L, KOR_DIMS_ARGS, __global const int* bl_cnt,
                      __global const ushort* bl_lab, __global const int* bl_slot, __global const float* phi,
                      float sigma, float thick, float floor_mm, float vmin, __global float* h)
{
    long v = (long)get_global_id(0);
    if (v >= (long)nx * ny * nz) return;
    KOR_MKDIMS(d);
    int i = (int)(v % nx), j = (int)((v / nx) % ny), k = (int)(v / ((long)nx * ny));
    float t = kor_thick_voxel(d, L, bl_cnt, bl_lab, bl_slot, phi, sigma, 2, i, j, k);
    if (t < 1e29f) h[v] = kor_thick_bound(h[v], t, vmin, thick, floor_mm);
}
#endif

/* Node i: its size, and its bin key at the level matching its search
 * radius; counts the nodes per key. */
__kernel void k_keys(KorHash H, KOR_DIMS_ARGS, __global const float* hvox, __global const float* P, int n, float t,
                     float skin, __global int* key, __global int* cnt, __global float* hn)
{
    int i = (int)get_global_id(0);
    if (i >= n) return;
    KOR_MKDIMS(d);
    float h = kor_h_at(d, hvox, P[3 * i], P[3 * i + 1], P[3 * i + 2]);
    hn[i] = h;
    int lev = kor_level_of(H, (t + skin) * h);
    int k = kor_bin_key(H, lev, P[3 * i], P[3 * i + 1], P[3 * i + 2]);
    key[i] = k;
    atomic_inc(&cnt[k]);
}

/* Node i into its key's range of sorted (the order inside a key follows the
 * atomics; the lists are ordered by (distance, index), so nothing depends
 * on it). */
__kernel void k_scatter(__global const int* key, int n, __global int* cursor, __global int* sorted)
{
    int i = (int)get_global_id(0);
    if (i >= n) return;
    sorted[atomic_inc(&cursor[key[i]])] = i;
}

/* Slot s: the position and size of its node, so a bin reads contiguously. */
__kernel void k_gather(__global const int* sorted, __global const float* P, __global const float* hn, int n,
                       __global float* Ps)
{
    int s = (int)get_global_id(0);
    if (s >= n) return;
    int j = sorted[s];
    Ps[4 * s] = P[3 * j];
    Ps[4 * s + 1] = P[3 * j + 1];
    Ps[4 * s + 2] = P[3 * j + 2];
    Ps[4 * s + 3] = hn[j];
}

/* Node i's neighbour list; the candidate scratch lives in local memory,
 * lane l at l, l + KOR_NBR_WG, ... */
__kernel void k_neighbors(KorHash H, __global const float* hn, __global const float* P, __global const ushort* lab,
                          __global const uchar* typ, __global const int* cstart, __global const int* sorted,
                          __global const float* Ps, float t, float skin, int n, __global int* nbr, __global int* nnb)
{
    __local float ds[KOR_NBR_WG * KOR_K];
    __local int ids[KOR_NBR_WG * KOR_K];
    int i = (int)get_global_id(0);
    int l = (int)get_local_id(0);
    if (i >= n) return;
    kor_neighbors(H, hn, P, lab, typ, cstart, sorted, Ps, t, skin, i, nbr, nnb, ds + l, ids + l, KOR_NBR_WG);
}

/* Node i's truss force and its count of compressed bars. */
__kernel void k_force(__global const float* hn, __global const float* P, __global const uchar* typ,
                      __global const int* nbr, __global const int* nnb, float fscale, float fsurf, int n,
                      __global float* F)
{
    int i = (int)get_global_id(0);
    if (i >= n) return;
    kor_force(hn, P, typ, nbr, nnb, fscale, fsurf, i, F);
}

/* Work-item g moves node order[g] (the nodes grouped by type, so a group
 * does similar work); the move touches only that node's entries. */
__kernel void k_move(KOR_KFIELD_ARGS, KOR_DIMS_ARGS, __global const float* hvox, __global const float* phib,
                     __global const float* F, float dt,
                     float maxstep, float snap, int voxmode, int n, __global float* P, __global const ushort* lab,
                     __global uchar* typ, __global ushort* part, __global float* mv, __global float* hn,
                     __global const int* order, int fire, __global float* V, float fdt, float falpha,
                     __global float* pw)
{
    int g = (int)get_global_id(0);
    if (g >= n) return;
    KOR_MKDIMS(d);
    int i = order[g];
    mv[i] = kor_move(d, L, bl_cnt, bl_lab, bl_slot, phi, gI, gTW, gm, hvox, phib, F, dt, maxstep, snap, voxmode, i, P,
                     lab,
                     typ, part, hn, fire, V, fdt, falpha, pw);
}

/* The iteration's reductions: the histogram of the moves (entries 0..31),
 * the largest move as float bits (32; NaN never counts), the nodes between
 * half and a full skin from their list position (33). A node past a full
 * skin refreshes its own list against the last build and is not counted.
 * With FIRE also the power sum of each group. Every work-item reaches every
 * barrier. */
__kernel void k_stats(KorHash H, __global const float* hn, __global const float* P, __global float* P0,
                      __global const float* mv, __global const ushort* lab, __global const uchar* typ,
                      __global const int* cstart, __global const int* sorted, __global const float* Ps, float t,
                      float skin, int n, __global int* nbr, __global int* nnb, __global int* stats, int fire,
                      __global const float* pw, __global float* psum)
{
    __local int bins[32];
    __local int lmax, lhalf;
    __local float ds[KOR_STATS_WG * KOR_K];
    __local int ids[KOR_STATS_WG * KOR_K];
    __local float lp[KOR_STATS_WG];
    int i = (int)get_global_id(0);
    int l = (int)get_local_id(0);
    if (l < 32) bins[l] = 0;
    if (l == 0) {
        lmax = 0;
        lhalf = 0;
    }
    barrier(CLK_LOCAL_MEM_FENCE);
    if (i < n) {
        float m = mv[i];
        atomic_inc(&bins[kor_move_bin(m)]);
        if (m == m) atomic_max(&lmax, as_int(m));
        float ex = P[3 * i] - P0[3 * i], ey = P[3 * i + 1] - P0[3 * i + 1], ez = P[3 * i + 2] - P0[3 * i + 2];
        float d2 = ex * ex + ey * ey + ez * ez;
        float h = hn[i];
        if (d2 > skin * skin * h * h) {
            kor_neighbors(H, hn, P, lab, typ, cstart, sorted, Ps, t, skin, i, nbr, nnb, ds + l, ids + l,
                          KOR_STATS_WG);
            P0[3 * i] = P[3 * i];
            P0[3 * i + 1] = P[3 * i + 1];
            P0[3 * i + 2] = P[3 * i + 2];
        } else if (d2 > 0.25f * skin * skin * h * h) {
            atomic_inc(&lhalf);
        }
    }
    barrier(CLK_LOCAL_MEM_FENCE);
    if (l < 32 && bins[l] != 0) atomic_add(&stats[l], bins[l]);
    if (l == 0) {
        atomic_max(&stats[32], lmax);
        atomic_add(&stats[33], lhalf);
    }
    if (fire) {
        lp[l] = i < n ? pw[i] : 0.0f;
        barrier(CLK_LOCAL_MEM_FENCE);
        for (int s = KOR_STATS_WG / 2; s > 0; s >>= 1) {
            if (l < s) lp[l] = lp[l] + lp[l + s];
            barrier(CLK_LOCAL_MEM_FENCE);
        }
        if (l == 0) psum[get_group_id(0)] = lp[0];
    }
}

/* Exclusive scan of one block of KOR_SCAN_B elements per group (zeros past
 * n); the block total goes to sums[group]. in and out may be one buffer:
 * a group reads and writes only its own block. */
__kernel void k_scan_block(__global const int* in, __global int* out, int n, __global int* sums)
{
    __local int s[KOR_SCAN_B];
    int l = (int)get_local_id(0);
    int base = (int)get_group_id(0) * KOR_SCAN_B;
    int a0 = base + 2 * l, a1 = a0 + 1;
    s[2 * l] = a0 < n ? in[a0] : 0;
    s[2 * l + 1] = a1 < n ? in[a1] : 0;
    int off = 1;
    for (int d = KOR_SCAN_LS; d > 0; d >>= 1) {
        barrier(CLK_LOCAL_MEM_FENCE);
        if (l < d) {
            int ai = off * (2 * l + 1) - 1, bi = off * (2 * l + 2) - 1;
            s[bi] += s[ai];
        }
        off *= 2;
    }
    if (l == 0) {
        sums[get_group_id(0)] = s[KOR_SCAN_B - 1];
        s[KOR_SCAN_B - 1] = 0;
    }
    for (int d = 1; d <= KOR_SCAN_LS; d *= 2) {
        off >>= 1;
        barrier(CLK_LOCAL_MEM_FENCE);
        if (l < d) {
            int ai = off * (2 * l + 1) - 1, bi = off * (2 * l + 2) - 1;
            int t = s[ai];
            s[ai] = s[bi];
            s[bi] += t;
        }
    }
    barrier(CLK_LOCAL_MEM_FENCE);
    if (a0 < n) out[a0] = s[2 * l];
    if (a1 < n) out[a1] = s[2 * l + 1];
}

/* Element i gets the scanned total of the blocks before its own. */
__kernel void k_scan_add(__global int* out, int n, __global const int* sums)
{
    int i = (int)get_global_id(0);
    if (i >= n) return;
    out[i] += sums[i / KOR_SCAN_B];
}
