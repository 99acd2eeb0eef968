/* kor_grid_body.cl: the sparse brick storage of the sizing grid and its
 * voxel and cell lookups, shared by the host and the device.
 *
 * Each label's membership field is stored only in bricks of 8 x 8 x 8 voxels
 * that see two or more labels within the smoothing reach; a brick that sees
 * one label stores nothing and reads as the exact indicator. A cell lookup
 * resolves the brick and the label's slot once when the cell lies inside one
 * brick (7 of every 8 cells per axis), and falls back to per-corner lookups
 * across brick seams and at the grid border.
 *
 * Written in the subset of OpenCL C that also compiles as C++: no std::,
 * references, overloading or exceptions. Expects KOR_G (address space of the
 * field arrays; empty on the host); on the host also kernels/kor_host_prelude.h
 * (KOR_INLINE, KOR_HOST_TYPES, the kor_*f math helpers). This file is
 * included once per host namespace and once into the device program, so it
 * has no include guard; it is the first body of the program and sets the
 * device's floating-point rules for the bodies after it.
 */
#ifdef __OPENCL_VERSION__
#pragma OPENCL FP_CONTRACT OFF
#ifndef KOR_INLINE
#define KOR_INLINE static inline
#endif
#ifndef KOR_INLINE_ALWAYS
#define KOR_INLINE_ALWAYS KOR_INLINE
#endif
#define kor_floorf(x) floor(x)
#define kor_floor_small(x) floor(x)
#define kor_sqrtf(x) sqrt(x)
#define kor_fabsf(x) fabs(x)
#define kor_expf(x) exp(x)
#define kor_logf(x) log(x)
#define kor_powf(x, y) pow(x, y)
#define kor_fminf(x, y) fmin(x, y)
#endif

#define KOR_BS 8
#define KOR_SLOT 512
#define KOR_BL 256
#define KOR_NOSLOT (-1)
#define KOR_NOLAB 0xFFFF

/* Node types, in the order a node may only move forward through. */
#define KOR_INTERIOR 0
#define KOR_INTERFACE 1
#define KOR_JUNCTION 2
#define KOR_CORNER 3

#ifndef KOR_HOST_TYPES
typedef struct KorDims {
    int nx, ny, nz;
    int nbx, nby, nbz;
    float vx, vy, vz;
} KorDims;
#endif

/* The stored fields (KOR_PHI) and the whole field argument set (KOR_FIELD):
 * grid description, label volume, brick tables, slot values, then the gray
 * intensities gI (gray mode only; may be null otherwise), the mode data gTW
 * and the mode gm (0 labels, m > 0 gray with m thresholds, < 0 shapes). */
#define KOR_PHI_ARGS KorDims d, KOR_G const unsigned short* L, KOR_G const int* bl_cnt, \
    KOR_G const unsigned short* bl_lab, KOR_G const int* bl_slot, KOR_G const float* phi
#define KOR_PHI d, L, bl_cnt, bl_lab, bl_slot, phi
#define KOR_FIELD_ARGS KOR_PHI_ARGS, KOR_G const float* gI, KOR_G const float* gTW, int gm
#define KOR_FIELD KOR_PHI, gI, gTW, gm

/* Offset of voxel (i, j, k), x fastest, in 64 bits. */
KOR_INLINE unsigned long kor_vox_index(int nx, int ny, int i, int j, int k)
{
    return (unsigned long)i + (unsigned long)nx * ((unsigned long)j + (unsigned long)ny * (unsigned long)k);
}

/* Integer cell coordinate of t = x / v and its fraction in [0, 1). Values far
 * beyond any grid (and NaN) are pinned to -2^30 first so that the conversion
 * to int stays defined; such points are outside the grid either way. */
KOR_INLINE_ALWAYS int kor_cell_coord(float t, float* frac)
{
    if (!(t >= -1073741824.0f)) t = -1073741824.0f;
    if (t > 1073741824.0f) t = 1073741824.0f;
    float fl = kor_floor_small(t);
    *frac = t - fl;
    return (int)fl;
}

/* Nearest voxel index of coordinate x on an axis of voxel size v. */
KOR_INLINE_ALWAYS int kor_vox_nearest(float x, float v)
{
    float f;
    return kor_cell_coord(x / v + 0.5f, &f);
}

/* The voxel's label; 0 outside the grid. */
KOR_INLINE int kor_label_at(KOR_G const unsigned short* L, int nx, int ny, int nz, int i, int j, int k)
{
    if (i < 0 || j < 0 || k < 0 || i >= nx || j >= ny || k >= nz) return 0;
    return (int)L[kor_vox_index(nx, ny, i, j, k)];
}

/* Brick of voxel (i, j, k); the voxel must lie inside the grid. */
KOR_INLINE int kor_brick_of(KorDims d, int i, int j, int k)
{
    return (i >> 3) + d.nbx * ((j >> 3) + d.nby * (k >> 3));
}

/* Slot of label l in brick b, or KOR_NOSLOT; *has = 1 when b lists l. */
KOR_INLINE int kor_slot_of(KOR_G const int* bl_cnt, KOR_G const unsigned short* bl_lab,
                           KOR_G const int* bl_slot, int b, int l, int* has)
{
    int n = bl_cnt[b];
    if (n > KOR_BL) n = KOR_BL;
    for (int s = 0; s < n; ++s) {
        if ((int)bl_lab[b * KOR_BL + s] == l) {
            *has = 1;
            return bl_slot[b] < 0 ? KOR_NOSLOT : bl_slot[b] + s;
        }
    }
    *has = 0;
    return KOR_NOSLOT;
}

/* phi_l at the centre of voxel (i, j, k): outside the grid the exterior
 * (1 for label 0, else 0); in a slot the stored value; else the indicator of
 * a listed label (a label the brick does not list reads 0). */
KOR_INLINE float kor_phi_vox(KOR_PHI_ARGS, int l, int i, int j, int k)
{
    if (i < 0 || j < 0 || k < 0 || i >= d.nx || j >= d.ny || k >= d.nz) return l == 0 ? 1.0f : 0.0f;
    int has;
    int s = kor_slot_of(bl_cnt, bl_lab, bl_slot, kor_brick_of(d, i, j, k), l, &has);
    if (s != KOR_NOSLOT) return phi[(unsigned long)s * KOR_SLOT + (i & 7) + 8 * ((j & 7) + 8 * (k & 7))];
    return (has && (int)L[kor_vox_index(d.nx, d.ny, i, j, k)] == l) ? 1.0f : 0.0f;
}

/* The eight corner values of phi_l of the cell with lowest corner (i0, j0, k0);
 * bit 0 of the corner index adds 1 to i, bit 1 to j, bit 2 to k. */
KOR_INLINE void kor_phi_cell(KOR_PHI_ARGS, int l, int i0, int j0, int k0, float* c)
{
    if (i0 >= 0 && j0 >= 0 && k0 >= 0 && i0 + 1 < d.nx && j0 + 1 < d.ny && k0 + 1 < d.nz &&
        (i0 >> 3) == ((i0 + 1) >> 3) && (j0 >> 3) == ((j0 + 1) >> 3) && (k0 >> 3) == ((k0 + 1) >> 3)) {
        /* the whole cell lies in one brick inside the grid */
        int has;
        int s = kor_slot_of(bl_cnt, bl_lab, bl_slot, kor_brick_of(d, i0, j0, k0), l, &has);
        if (s != KOR_NOSLOT) {
            KOR_G const float* base = phi + (unsigned long)s * KOR_SLOT + (i0 & 7) + 8 * ((j0 & 7) + 8 * (k0 & 7));
            for (int n = 0; n < 8; ++n) c[n] = base[(n & 1) + 8 * ((n >> 1) & 1) + 64 * (n >> 2)];
        } else {
            for (int n = 0; n < 8; ++n)
                c[n] = (has && (int)L[kor_vox_index(d.nx, d.ny, i0 + (n & 1), j0 + ((n >> 1) & 1), k0 + (n >> 2))] == l)
                           ? 1.0f : 0.0f;
        }
        return;
    }
    /* the cell straddles bricks or the grid's border: every corner reads as
     * kor_phi_vox does, and l's slot is looked up once per brick (corners m
     * and n share a brick when their offsets agree along the axes on which
     * the cell straddles) */
    int sx = (i0 >> 3) != ((i0 + 1) >> 3), sy = (j0 >> 3) != ((j0 + 1) >> 3), sz = (k0 >> 3) != ((k0 + 1) >> 3);
    int mask = sx | (sy << 1) | (sz << 2), known = 0;
    int slot[8], has[8];
    for (int n = 0; n < 8; ++n) {
        int i = i0 + (n & 1), j = j0 + ((n >> 1) & 1), k = k0 + (n >> 2);
        if (i < 0 || j < 0 || k < 0 || i >= d.nx || j >= d.ny || k >= d.nz) {
            c[n] = l == 0 ? 1.0f : 0.0f;
            continue;
        }
        int m = n & mask;
        if (!((known >> m) & 1)) {
            slot[m] = kor_slot_of(bl_cnt, bl_lab, bl_slot, kor_brick_of(d, i, j, k), l, &has[m]);
            known |= 1 << m;
        }
        if (slot[m] != KOR_NOSLOT)
            c[n] = phi[(unsigned long)slot[m] * KOR_SLOT + (i & 7) + 8 * ((j & 7) + 8 * (k & 7))];
        else
            c[n] = (has[m] && (int)L[kor_vox_index(d.nx, d.ny, i, j, k)] == l) ? 1.0f : 0.0f;
    }
}

/* Trilinear value of the corner values c at fractions (fx, fy, fz). */
KOR_INLINE_ALWAYS float kor_trilinear(const float* c, float fx, float fy, float fz)
{
    float x00 = c[0] + fx * (c[1] - c[0]), x10 = c[2] + fx * (c[3] - c[2]);
    float x01 = c[4] + fx * (c[5] - c[4]), x11 = c[6] + fx * (c[7] - c[6]);
    float y0 = x00 + fy * (x10 - x00), y1 = x01 + fy * (x11 - x01);
    return y0 + fz * (y1 - y0);
}

/* Trilinear value and its exact gradient inside the cell (per mm). */
KOR_INLINE float kor_trilinear_grad(const float* c, float fx, float fy, float fz, KorDims d, float* g)
{
    float x00 = c[0] + fx * (c[1] - c[0]), x10 = c[2] + fx * (c[3] - c[2]);
    float x01 = c[4] + fx * (c[5] - c[4]), x11 = c[6] + fx * (c[7] - c[6]);
    float y0 = x00 + fy * (x10 - x00), y1 = x01 + fy * (x11 - x01);
    float dx0 = (c[1] - c[0]) + fy * ((c[3] - c[2]) - (c[1] - c[0]));
    float dx1 = (c[5] - c[4]) + fy * ((c[7] - c[6]) - (c[5] - c[4]));
    g[0] = (dx0 + fz * (dx1 - dx0)) / d.vx;
    g[1] = ((x10 - x00) + fz * ((x11 - x01) - (x10 - x00))) / d.vy;
    g[2] = (y1 - y0) / d.vz;
    return y0 + fz * (y1 - y0);
}

/* exp(-0.5 d^2 / sigma^2), unnormalised. */
KOR_INLINE float kor_gauss(int dd, float sigma)
{
    return kor_expf(-0.5f * (float)(dd * dd) / (sigma * sigma));
}

/* The labels within R voxels of brick (bx, by, bz), ascending, in lab[KOR_BL];
 * returns their count, or KOR_BL + 1 when more than KOR_BL were met (the
 * first KOR_BL in scan order z, y, x are kept). Positions outside the grid
 * are label 0. */
KOR_INLINE int kor_brick_labels(KOR_G const unsigned short* L, int nx, int ny, int nz,
                                int bx, int by, int bz, int R, unsigned short* lab)
{
    int n = 0, over = 0, last = -1;
    for (int k = 8 * bz - R; k <= 8 * bz + 8 + R; ++k)
        for (int j = 8 * by - R; j <= 8 * by + 8 + R; ++j)
            for (int i = 8 * bx - R; i <= 8 * bx + 8 + R; ++i) {
                int l = kor_label_at(L, nx, ny, nz, i, j, k);
                /* a run of one label: the first of it was listed (or met a full list) */
                if (l == last) continue;
                last = l;
                int seen = 0;
                for (int s = 0; s < n; ++s) seen |= (int)lab[s] == l;
                if (seen) continue;
                if (n == KOR_BL) { over = 1; continue; }
                int s = n;
                while (s > 0 && (int)lab[s - 1] > l) { lab[s] = lab[s - 1]; --s; }
                lab[s] = (unsigned short)l;
                ++n;
            }
    return over ? KOR_BL + 1 : n;
}

/* Gaussian-smoothed indicator of label l at voxel (i, j, k) by direct
 * summation over the (2R + 1)^3 box (the reference form of the separable
 * slot smoothing); positions outside the grid are label 0. */
KOR_INLINE float kor_smooth_voxel(KOR_G const unsigned short* L, int nx, int ny, int nz,
                                  int i, int j, int k, int l, float sigma, int R)
{
    float num = 0.0f, den = 0.0f;
    for (int dk = -R; dk <= R; ++dk)
        for (int dj = -R; dj <= R; ++dj)
            for (int di = -R; di <= R; ++di) {
                float w = kor_gauss(di, sigma) * kor_gauss(dj, sigma) * kor_gauss(dk, sigma);
                den += w;
                if (kor_label_at(L, nx, ny, nz, i + di, j + dj, k + dk) == l) num += w;
            }
    return num / den;
}

/* Gradient limiting at voxel (i, j, k), one Jacobi update: the smallest of
 * its own size and every in-grid neighbour's size plus g times their
 * distance (the squares summed as (ex^2 + ey^2) + ez^2), written to hn.
 * Returns 1 when the size dropped. Changes: hn at the voxel. */
KOR_INLINE int kor_limit_voxel(KorDims d, KOR_G const float* h, KOR_G float* hn, float g, int i, int j, int k)
{
    unsigned long v = kor_vox_index(d.nx, d.ny, i, j, k);
    float m = h[v];
    for (int n = 0; n < 27; ++n) {
        if (n == 13) continue;
        int dx = n % 3 - 1, dy = (n / 3) % 3 - 1, dz = n / 9 - 1;
        int a = i + dx, b = j + dy, c = k + dz;
        if (a < 0 || b < 0 || c < 0 || a >= d.nx || b >= d.ny || c >= d.nz) continue;
        float ex = (float)dx * d.vx, ey = (float)dy * d.vy, ez = (float)dz * d.vz;
        m = kor_fminf(m, h[kor_vox_index(d.nx, d.ny, a, b, c)] + g * kor_sqrtf((ex * ex + ey * ey) + ez * ez));
    }
    hn[v] = m;
    return m < h[v] ? 1 : 0;
}

/* The size grade 0..255 of h: log(h / hmin) / log(hmax / hmin) rounded
 * to 255ths (halves up), 0 below hmin or for a single size. */
KOR_INLINE unsigned char kor_grade(float h, float hmin, float hmax)
{
    if (hmax <= 1.0001f * hmin) return 0;
    float t = kor_logf(h / hmin) / kor_logf(hmax / hmin);
    if (t < 0.0f) return 0;
    return (unsigned char)(int)((t < 1.0f ? t : 1.0f) * 255.0f + 0.5f);
}

/* The size of grade k: hmin (hmax / hmin)^(k / 255). */
KOR_INLINE float kor_grade_size(int k, float hmin, float hmax)
{
    return hmin * kor_powf(hmax / hmin, (float)k / 255.0f);
}

/* ---- Slot smoothing weights and the size field --------------------------
 * KOR_GRID_SIZE_BODIES marks a body file that holds the section below, so
 * that kernels of later files calling it (g_thick) are left out when
 * KOR_CL_DIR supplies an older copy of this file. */
#define KOR_GRID_SIZE_BODIES 1

/* The 2r + 1 weights of the separable slot smoothing of width s (voxels):
 * exp(-d^2 / (2 s^2)) for d = -r .. r, each divided by their float sum
 * taken in that order. */
KOR_INLINE void kor_smooth_weights(float s, int r, float* w)
{
    float sum = 0.0f;
    for (int dd = -r; dd <= r; ++dd) {
        w[dd + r] = kor_expf((float)(dd * dd) * (-0.5f) / (s * s));
        sum += w[dd + r];
    }
    for (int t = 0; t < 2 * r + 1; ++t) w[t] = w[t] / sum;
}

/* Largest principal curvature magnitude (1/mm) of the level set of
 * psi = phi_a - phi_b through voxel (i, j, k): the tangent Hessian
 * P H P / |g| (P = I - n n^T) by central differences with stride st has
 * eigenvalues k1, k2 and 0; with T = k1 + k2 and F = k1^2 + k2^2 the larger
 * magnitude is (|T| + sqrt(2F - T^2)) / 2. 0 where the gradient vanishes. */
KOR_INLINE float kor_kappa_max(KOR_PHI_ARGS, int a, int b, int i, int j, int k, int st)
{
    /* the 27 values of psi, as kor_phi_vox reads them, with both labels'
     * slots looked up once per brick rather than once per voxel */
    float f[27];
    int brick = -1, sa = KOR_NOSLOT, sb = KOR_NOSLOT, ha = 0, hb = 0;
    for (int n = 0; n < 27; ++n) {
        int x = i + (n % 3 - 1) * st, y = j + ((n / 3) % 3 - 1) * st, z = k + (n / 9 - 1) * st;
        if (x < 0 || y < 0 || z < 0 || x >= d.nx || y >= d.ny || z >= d.nz) {
            f[n] = (a == 0 ? 1.0f : 0.0f) - (b == 0 ? 1.0f : 0.0f);
            continue;
        }
        int bz = kor_brick_of(d, x, y, z);
        if (bz != brick) {
            brick = bz;
            sa = kor_slot_of(bl_cnt, bl_lab, bl_slot, bz, a, &ha);
            sb = kor_slot_of(bl_cnt, bl_lab, bl_slot, bz, b, &hb);
        }
        int in = (x & 7) + 8 * ((y & 7) + 8 * (z & 7));
        int lv = (sa == KOR_NOSLOT || sb == KOR_NOSLOT) ? (int)L[kor_vox_index(d.nx, d.ny, x, y, z)] : -1;
        float va = sa != KOR_NOSLOT ? phi[(unsigned long)sa * KOR_SLOT + in] : ((ha && lv == a) ? 1.0f : 0.0f);
        float vb = sb != KOR_NOSLOT ? phi[(unsigned long)sb * KOR_SLOT + in] : ((hb && lv == b) ? 1.0f : 0.0f);
        f[n] = va - vb;
    }
#define KOR_F(x, y, z) f[((x) + 1) + 3 * ((y) + 1) + 9 * ((z) + 1)]
    float hx = d.vx * (float)st, hy = d.vy * (float)st, hz = d.vz * (float)st;
    float g[3];
    g[0] = (KOR_F(1, 0, 0) - KOR_F(-1, 0, 0)) / (2.0f * hx);
    g[1] = (KOR_F(0, 1, 0) - KOR_F(0, -1, 0)) / (2.0f * hy);
    g[2] = (KOR_F(0, 0, 1) - KOR_F(0, 0, -1)) / (2.0f * hz);
    float H[3][3];
    H[0][0] = (KOR_F(1, 0, 0) - 2.0f * KOR_F(0, 0, 0) + KOR_F(-1, 0, 0)) / (hx * hx);
    H[1][1] = (KOR_F(0, 1, 0) - 2.0f * KOR_F(0, 0, 0) + KOR_F(0, -1, 0)) / (hy * hy);
    H[2][2] = (KOR_F(0, 0, 1) - 2.0f * KOR_F(0, 0, 0) + KOR_F(0, 0, -1)) / (hz * hz);
    H[0][1] = H[1][0] = (KOR_F(1, 1, 0) - KOR_F(1, -1, 0) - KOR_F(-1, 1, 0) + KOR_F(-1, -1, 0)) / (4.0f * hx * hy);
    H[0][2] = H[2][0] = (KOR_F(1, 0, 1) - KOR_F(1, 0, -1) - KOR_F(-1, 0, 1) + KOR_F(-1, 0, -1)) / (4.0f * hx * hz);
    H[1][2] = H[2][1] = (KOR_F(0, 1, 1) - KOR_F(0, 1, -1) - KOR_F(0, -1, 1) + KOR_F(0, -1, -1)) / (4.0f * hy * hz);
#undef KOR_F
    float gn = kor_sqrtf(g[0] * g[0] + g[1] * g[1] + g[2] * g[2]);
    if (gn < 1e-6f) return 0.0f;
    float nv[3];
    for (int r = 0; r < 3; ++r) nv[r] = g[r] / gn;
    float P[3][3], HP[3][3], PHP[3][3];
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) P[r][c] = (r == c ? 1.0f : 0.0f) - nv[r] * nv[c];
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) HP[r][c] = H[r][0] * P[0][c] + H[r][1] * P[1][c] + H[r][2] * P[2][c];
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) PHP[r][c] = P[r][0] * HP[0][c] + P[r][1] * HP[1][c] + P[r][2] * HP[2][c];
    float F = 0.0f;
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) F += PHP[r][c] * PHP[r][c];
    float T = (PHP[0][0] + PHP[1][1] + PHP[2][2]) / gn;
    F = F / (gn * gn);
    float disc = 2.0f * F - T * T;
    return 0.5f * (kor_fabsf(T) + kor_sqrtf(0.0f < disc ? disc : 0.0f));
}

/* Interface size of a|b (mm; 0 = none): the first pair triple (lo, hi, h)
 * naming both labels, else the smaller of the two labels' sizes that are
 * set, else the global size. Pair labels are stored as floats. */
KOR_INLINE float kor_isize_of(int a, int b, float iglob, KOR_G const float* ilab, int nilab, KOR_G const float* ipair,
                              int npair)
{
    float lo = (float)(b < a ? b : a), hi = (float)(a < b ? b : a);
    for (int p = 0; p < npair; ++p)
        if (ipair[3 * p] == lo && ipair[3 * p + 1] == hi) return ipair[3 * p + 2];
    float ha = a < nilab ? ilab[a] : 0.0f;
    float hb = b < nilab ? ilab[b] : 0.0f;
    if (ha > 0.0f && hb > 0.0f) return hb < ha ? hb : ha;
    if (ha > 0.0f) return ha;
    if (hb > 0.0f) return hb;
    return iglob;
}

/* Initial element size (mm) at voxel (i, j, k) from the wide fields: the
 * label's size (hlab, nlab entries; 0 = unset) or hbase; near an interface
 * (own field within 0.45 of a competitor's) bounded by every such
 * competitor's interface size, the strongest competitor's label size and
 * max(1 / (K kappa), hcurv), kappa from kvox when given (shape input) else
 * kor_kappa_max; clamped to [hmin, hmax]. The exterior gets hmax. Equal
 * competitors: the first listed (lowest label) is the strongest. */
KOR_INLINE_ALWAYS float kor_size_voxel(KOR_PHI_ARGS, KOR_G const float* hlab, int nlab, float hbase, float hmin, float hmax,
                                float K, float hcurv, float iglob, KOR_G const float* ilab, int nilab,
                                KOR_G const float* ipair, int npair, int i, int j, int k, KOR_G const float* kvox)
{
    unsigned long v = kor_vox_index(d.nx, d.ny, i, j, k);
    int a = (int)L[v];
    if (a == 0) return hmax; /* never meshed; only feeds the limiting */
    float h = (a < nlab && hlab[a] > 0.0f) ? hlab[a] : hbase;
    int br = kor_brick_of(d, i, j, k);
    int first = bl_slot[br];
    if (first >= 0) {
        int isz = iglob > 0.0f || nilab > 0 || npair > 0;
        float pa = kor_phi_vox(KOR_PHI, a, i, j, k);
        int best = -1;
        float pb = -1.0f;
        int n = bl_cnt[br] < KOR_BL ? bl_cnt[br] : KOR_BL;
        /* list entry s (labels ascending, each once) is slot first + s */
        KOR_G const float* at = phi + (unsigned long)first * KOR_SLOT + ((i & 7) + 8 * ((j & 7) + 8 * (k & 7)));
        for (int s = 0; s < n; ++s) {
            int l = (int)bl_lab[br * KOR_BL + s];
            if (l == a) continue;
            float pl = at[(unsigned long)s * KOR_SLOT];
            if (pl > pb) {
                pb = pl;
                best = l;
            }
            if (isz && pa - pl < 0.45f) {
                float hi = kor_isize_of(a, l, iglob, ilab, nilab, ipair, npair);
                if (hi > 0.0f) h = hi < h ? hi : h;
            }
        }
        if (best >= 0 && pa - pb < 0.45f) {
            if (best < nlab && hlab[best] > 0.0f) h = hlab[best] < h ? hlab[best] : h;
            float kap = kvox ? kvox[v] : kor_kappa_max(KOR_PHI, a, best, i, j, k, 1);
            if (kap > 0.0f) {
                float hk = 1.0f / (K * kap);
                hk = hk < hcurv ? hcurv : hk;
                h = hk < h ? hk : h;
            }
        }
    }
    return h < hmin ? hmin : (h > hmax ? hmax : h);
}

/* Inverse error function for x in [0, 1), single precision (Giles,
 * "Approximating the erfinv function", 2010). */
KOR_INLINE float kor_erfinv(float x)
{
    float w = -kor_logf((1.0f + x) * (1.0f - x));
    float p;
    if (w < 5.0f) {
        float u = w - 2.5f;
        p = 2.81022636e-08f;
        p = p * u + 3.43273939e-07f;
        p = p * u + -3.5233877e-06f;
        p = p * u + -4.39150654e-06f;
        p = p * u + 0.00021858087f;
        p = p * u + -0.00125372503f;
        p = p * u + -0.00417768164f;
        p = p * u + 0.246640727f;
        p = p * u + 1.50140941f;
    } else {
        float u = kor_sqrtf(w) - 3.0f;
        p = -0.000200214257f;
        p = p * u + 0.000100950558f;
        p = p * u + 0.00134934322f;
        p = p * u + -0.00367342844f;
        p = p * u + 0.00573950773f;
        p = p * u + -0.0076224613f;
        p = p * u + 0.00943887047f;
        p = p * u + 1.00167406f;
        p = p * u + 2.83297682f;
    }
    return p * x;
}

/* Thickness (voxels) of a layer whose field, smoothed with width sigma,
 * peaks at m: a slab of thickness t peaks at erf(t / (2 sqrt(2) sigma)) on
 * its mid-plane. 1e30 (none) from 0.9999 on. */
KOR_INLINE_ALWAYS float kor_thick_of_peak(float m, float sigma)
{
    return m >= 0.9999f ? 1e30f : kor_erfinv(m) * (2.8284271f * sigma);
}

/* Thickness in voxels of the layer through voxel (i, j, k): from the
 * largest field value of the voxel's own label over the voxels of that
 * label in the (2r + 1)^3 box around it (positions outside the grid are
 * label 0 with field 1). 1e30 in a uniform brick or where none is known. */
KOR_INLINE float kor_thick_voxel(KOR_PHI_ARGS, float sigma, int r, int i, int j, int k)
{
    if (bl_slot[kor_brick_of(d, i, j, k)] < 0) return 1e30f;
    int a = (int)L[kor_vox_index(d.nx, d.ny, i, j, k)];
    float m = 0.0f;
    for (int dk = -r; dk <= r; ++dk)
        for (int dj = -r; dj <= r; ++dj)
            for (int di = -r; di <= r; ++di) {
                if (kor_label_at(L, d.nx, d.ny, d.nz, i + di, j + dj, k + dk) != a) continue;
                float v = kor_phi_vox(KOR_PHI, a, i + di, j + dj, k + dk);
                if (m < v) m = v;
            }
    return kor_thick_of_peak(m, sigma);
}

/* The thin-layer bound of a size h (mm) for a layer t voxels thick:
 * min(h, max(t vmin / B, floor_mm)). */
KOR_INLINE_ALWAYS float kor_thick_bound(float h, float t, float vmin, float B, float floor_mm)
{
    float b = (t * vmin) / B;
    b = b < floor_mm ? floor_mm : b;
    return b < h ? b : h;
}

/* Label-preserving margin at voxel (i, j, k) of a brick with slots: the
 * voxel's own label's value is raised to at least the largest other listed
 * label's value (from 0) plus M. Touches only the voxel's own values.
 * Changes: phi at the voxel. */
KOR_INLINE_ALWAYS void kor_preserve_voxel(KorDims d, KOR_G const unsigned short* L, KOR_G const int* bl_cnt,
                                   KOR_G const unsigned short* bl_lab, KOR_G const int* bl_slot, KOR_G float* phi,
                                   float M, int i, int j, int k)
{
    int br = kor_brick_of(d, i, j, k);
    int first = bl_slot[br];
    if (first < 0) return;
    int a = (int)L[kor_vox_index(d.nx, d.ny, i, j, k)];
    int n = bl_cnt[br] < KOR_BL ? bl_cnt[br] : KOR_BL;
    unsigned long off = (unsigned long)((i & 7) + 8 * ((j & 7) + 8 * (k & 7)));
    int sa = -1;
    float mo = 0.0f;
    for (int s = 0; s < n; ++s) {
        float val = phi[(unsigned long)(first + s) * KOR_SLOT + off];
        if ((int)bl_lab[br * KOR_BL + s] == a)
            sa = first + s;
        else
            mo = mo < val ? val : mo;
    }
    if (sa >= 0 && phi[(unsigned long)sa * KOR_SLOT + off] < mo + M) phi[(unsigned long)sa * KOR_SLOT + off] = mo + M;
}

#ifdef __OPENCL_VERSION__
/* One Jacobi sweep of the gradient limiting over every voxel; sets
 * *changed when a size dropped. The host runs the same update over an
 * active list instead. */
__kernel void g_limit(int nx, int ny, int nz, float vx, float vy, float vz, __global const float* h,
                      __global float* hn, float g, __global int* changed)
{
    long v = (long)get_global_id(0);
    if (v >= (long)nx * ny * nz) return;
    KorDims d;
    d.nx = nx; d.ny = ny; d.nz = nz;
    d.nbx = (nx + 7) / 8; d.nby = (ny + 7) / 8; d.nbz = (nz + 7) / 8;
    d.vx = vx; d.vy = vy; d.vz = vz;
    int i = (int)(v % nx), j = (int)((v / nx) % ny), k = (int)(v / ((long)nx * ny));
    if (kor_limit_voxel(d, h, hn, g, i, j, k)) *changed = 1;
}

/* The grid description of a kernel's nine scalar arguments. */
KOR_INLINE KorDims kor_dims9(int nx, int ny, int nz, int nbx, int nby, int nbz, float vx, float vy, float vz)
{
    KorDims d;
    d.nx = nx; d.ny = ny; d.nz = nz;
    d.nbx = nbx; d.nby = nby; d.nbz = nbz;
    d.vx = vx; d.vy = vy; d.vz = vz;
    return d;
}

/* Slot smoothing, one work-group per slot (any group size): the label's
 * indicator over the (8 + 2R)^3 tile around the slot's brick into the local
 * tile A, the x pass over the whole tile into B and the y pass back into A
 * (tap positions clamped to the tile; the clamped values never reach the
 * centre), the z pass over the 512 centre voxels into the slot. Every sum
 * adds its terms in increasing offset, as smooth_slots does. A and B hold
 * (8 + 2R)^3 floats each (64,000 bytes together at R = 6): the caller checks
 * CL_DEVICE_LOCAL_MEM_SIZE. R outside 1..6 does nothing. */
__kernel void g_smooth(__global const ushort* L, int nx, int ny, int nz, int nbx, int nby,
                       __global const int* slot_brick, __global const ushort* slot_label, float sigma, int R,
                       __global float* phi, __local float* A, __local float* B)
{
    if (R < 1 || R > 6) return;
    long slot = (long)get_group_id(0);
    int lid = (int)get_local_id(0), ls = (int)get_local_size(0);
    int b = slot_brick[slot], l = (int)slot_label[slot];
    int x0 = 8 * (b % nbx) - R, y0 = 8 * ((b / nbx) % nby) - R, z0 = 8 * (b / (nbx * nby)) - R;
    int T = 8 + 2 * R, T3 = T * T * T, taps = 2 * R + 1;
    float w[13];
    kor_smooth_weights(sigma, R, w);
    for (int q = lid; q < T3; q += ls) {
        int x = q % T, y = (q / T) % T, z = q / (T * T);
        A[q] = kor_label_at(L, nx, ny, nz, x0 + x, y0 + y, z0 + z) == l ? 1.0f : 0.0f;
    }
    barrier(CLK_LOCAL_MEM_FENCE);
    for (int q = lid; q < T3; q += ls) {
        int x = q % T, row = q - x;
        float acc = 0.0f;
        for (int t = 0; t < taps; ++t) acc += w[t] * A[row + clamp(x - R + t, 0, T - 1)];
        B[q] = acc;
    }
    barrier(CLK_LOCAL_MEM_FENCE);
    for (int q = lid; q < T3; q += ls) {
        int x = q % T, y = (q / T) % T, z = q / (T * T);
        float acc = 0.0f;
        for (int t = 0; t < taps; ++t) acc += w[t] * B[x + T * (clamp(y - R + t, 0, T - 1) + T * z)];
        A[q] = acc;
    }
    barrier(CLK_LOCAL_MEM_FENCE);
    for (int q = lid; q < KOR_SLOT; q += ls) {
        int x = q & 7, y = (q >> 3) & 7, z = q >> 6;
        float acc = 0.0f;
        for (int t = 0; t < taps; ++t) acc += w[t] * A[(x + R) + T * ((y + R) + T * (z + t))];
        phi[slot * KOR_SLOT + q] = acc;
    }
}

/* The initial size of every voxel (kor_size_voxel without shape curvature);
 * the host stage also applies a user sizing field. */
__kernel void g_size(__global const ushort* L, int nx, int ny, int nz, int nbx, int nby, int nbz, float vx, float vy,
                     float vz, __global const int* bl_cnt, __global const ushort* bl_lab, __global const int* bl_slot,
                     __global const float* phi, __global const float* hlab, int nlab, float hbase, float hmin,
                     float hmax, float K, float hcurv, float iglob, __global const float* ilab, int nilab,
                     __global const float* ipair, int npair, __global float* h)
{
    long v = (long)get_global_id(0);
    if (v >= (long)nx * ny * nz) return;
    KorDims d = kor_dims9(nx, ny, nz, nbx, nby, nbz, vx, vy, vz);
    int i = (int)(v % nx), j = (int)((v / nx) % ny), k = (int)(v / ((long)nx * ny));
    h[v] = kor_size_voxel(d, L, bl_cnt, bl_lab, bl_slot, phi, hlab, nlab, hbase, hmin, hmax, K, hcurv, iglob, ilab,
                          nilab, ipair, npair, i, j, k, (__global const float*)0);
}

/* The label-preserving margin m at every voxel (voxels of uniform bricks
 * do nothing). */
__kernel void g_preserve(__global const ushort* L, int nx, int ny, int nz, int nbx, int nby, int nbz, float vx,
                         float vy, float vz, __global const int* bl_cnt, __global const ushort* bl_lab,
                         __global const int* bl_slot, __global float* phi, float m)
{
    long v = (long)get_global_id(0);
    if (v >= (long)nx * ny * nz) return;
    KorDims d = kor_dims9(nx, ny, nz, nbx, nby, nbz, vx, vy, vz);
    int i = (int)(v % nx), j = (int)((v / nx) % ny), k = (int)(v / ((long)nx * ny));
    kor_preserve_voxel(d, L, bl_cnt, bl_lab, bl_slot, phi, m, i, j, k);
}

/* The size grade of every voxel. */
__kernel void g_quantize(__global const float* h, int n, float hmin, float hmax, __global uchar* grade)
{
    int v = (int)get_global_id(0);
    if (v >= n) return;
    grade[v] = kor_grade(h[v], hmin, hmax);
}
#endif
