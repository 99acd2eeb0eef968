/* kor_relax_body.cl: the per-node bodies of the truss relaxation: the
 * multi-level spatial hash (level, bin and key of a point), the neighbour
 * search of one node (its 24 nearest bars), the truss force of one node, and
 * the node move (Jacobi or the per-node half of FIRE) with interface
 * trapping on the smooth fields or on the voxel staircase.
 *
 * The hash has up to 8 levels of cubic bins whose sides double from the
 * finest node's search radius; every node is registered at the level whose
 * bins match its own radius, and a search visits its own level and the two
 * next to it. Lists are Verlet lists: built with a skin, kept until nodes
 * drift (the driver decides). The list order is (distance, index), so the
 * result does not depend on the order of the slots inside a bin.
 *
 * Expects kor_grid_body.cl, kor_sdf_body.cl, kor_seed_body.cl and
 * kor_particle_body.cl before it, and KOR_L (address space of the search
 * scratch; empty on the host). No include guard.
 */

#define KOR_K 24
#define KOR_MAXLEV 8
#define KOR_NBR_BLOCK 32 /* slots tested at once by the neighbour search */

/* The hash geometry, passed by value; lengths in grid mm. Level L has bins of
 * side b0 * 2^L; the key of a bin is off[L] plus its index (x fastest). */
typedef struct KorHash {
    float b0;
    int nlev;
    float ox, oy, oz;
    int dim[KOR_MAXLEV][3];
    int off[KOR_MAXLEV];
} KorHash;

/* Bin side of level L: b0 times an exact power of two. */
KOR_INLINE float kor_bin_side(KorHash H, int L)
{
    return H.b0 * (float)(1 << L);
}

/* The smallest level whose bins are at least R, never above nlev - 1. */
KOR_INLINE int kor_level_of(KorHash H, float R)
{
    int L = 0;
    while (L < H.nlev - 1 && kor_bin_side(H, L) < R) ++L;
    return L;
}

/* floor((x - o) / b_L) clamped to the level's bins along axis ax (NaN goes
 * to bin 0). */
KOR_INLINE int kor_bin_coord(KorHash H, int L, float x, float o, int ax)
{
    float t = (x - o) / kor_bin_side(H, L);
    int n = H.dim[L][ax];
    if (!(t >= 0.0f)) return 0;
    if (t >= (float)n) return n - 1;
    int c = (int)kor_floorf(t);
    return c > n - 1 ? n - 1 : c;
}

KOR_INLINE int kor_bin_key(KorHash H, int L, float px, float py, float pz)
{
    int cx = kor_bin_coord(H, L, px, H.ox, 0);
    int cy = kor_bin_coord(H, L, py, H.oy, 1);
    int cz = kor_bin_coord(H, L, pz, H.oz, 2);
    return H.off[L] + cx + H.dim[L][0] * (cy + H.dim[L][1] * cz);
}

/* Histogram bin of a move m (units of h) for the convergence bound: bin b
 * from 1 to 30 holds [2^(b-20), 2^(b-19)), bin 0 every smaller move, 0 and
 * NaN, bin 31 every larger one and infinity. Bin b - 1 is the exponent of
 * s = m 2^19, found by halving s in steps of 16, 8, 4, 2 and 1 octaves:
 * every scaling is by a power of two and exact, so host and device agree
 * without a log2, and no loop runs over the octaves. */
KOR_INLINE int kor_move_bin(float m)
{
    if (!(m >= 1.9073486328125e-06f)) return 0; /* 2^-19; also NaN */
    float s = m * 524288.0f;                     /* 2^19: s >= 1, or infinity */
    int k = 0;
    int up = s >= 65536.0f;
    k += up ? 16 : 0;
    s = up ? s * 1.52587890625e-05f : s;
    up = s >= 256.0f;
    k += up ? 8 : 0;
    s = up ? s * 0.00390625f : s;
    up = s >= 16.0f;
    k += up ? 4 : 0;
    s = up ? s * 0.0625f : s;
    up = s >= 4.0f;
    k += up ? 2 : 0;
    s = up ? s * 0.25f : s;
    k += s >= 2.0f ? 1 : 0;
    return k < 30 ? k + 1 : 31;
}

/* A lower bound (never above the true value) of the distance along one axis
 * from x to the points that bin c of level L holds: 0 inside the bin, and
 * the border bins reach to infinity (kor_bin_coord clamps into them). */
KOR_INLINE float kor_bin_gap(KorHash H, int L, float x, float o, int ax, int c)
{
    float b = kor_bin_side(H, L);
    float lo = o + (float)c * b, hi = lo + b;
    float slack = 1e-3f * b; /* covers the rounding of the binning */
    float g = 0.0f;
    if (c > 0 && x < lo) g = lo - x;
    if (c < H.dim[L][ax] - 1 && x > hi) g = x - hi;
    return g > slack ? g - slack : 0.0f;
}

/* Puts candidate j at distance dd into the list of cnt entries ordered by
 * (distance, index) in ds / ids (stride st), keeping the KOR_K first.
 * Returns the new count. Changes: ds, ids. */
KOR_INLINE int kor_nbr_insert(float dd, int j, int cnt, KOR_L float* ds, KOR_L int* ids, int st)
{
    if (cnt == KOR_K) {
        float dl = ds[(KOR_K - 1) * st];
        if (dd > dl || (dd == dl && j > ids[(KOR_K - 1) * st])) return cnt;
    }
    int pos = cnt < KOR_K ? cnt : KOR_K - 1;
    while (pos > 0) {
        float dp = ds[(pos - 1) * st];
        if (dp < dd || (dp == dd && ids[(pos - 1) * st] < j)) break;
        ds[pos * st] = dp;
        ids[pos * st] = ids[(pos - 1) * st];
        --pos;
    }
    ds[pos * st] = dd;
    ids[pos * st] = j;
    return cnt < KOR_K ? cnt + 1 : cnt;
}

/* Node i's list of at most KOR_K neighbours, nearest first (ties by index),
 * against the hash of the last full build: candidate positions and sizes come
 * from Ps (x, y, z, h per slot), node i's own from P and hn. ds and ids are
 * scratch of KOR_K entries at stride st. The list is the KOR_K first
 * candidates in (distance, index) order, whatever order they are met in.
 * Changes: nbr[i * KOR_K ..], nnb[i], the scratch. */
KOR_INLINE void kor_neighbors(KorHash H, KOR_G const float* hn, KOR_G const float* P, KOR_G const unsigned short* lab,
                              KOR_G const unsigned char* typ, KOR_G const int* cstart, KOR_G const int* sorted,
                              KOR_G const float* Ps, float t, float skin, int i, KOR_G int* nbr, KOR_G int* nnb,
                              KOR_L float* ds, KOR_L int* ids, int st)
{
    float px = P[3 * i], py = P[3 * i + 1], pz = P[3 * i + 2];
    float hi = hn[i];
    float reach = t + skin;
    float Ri = reach * hi;
    int Li = kor_level_of(H, Ri);
    int ti = (int)typ[i], li = (int)lab[i];
    int cnt = 0;
    int hit_s[KOR_NBR_BLOCK];
    float hit_d2[KOR_NBR_BLOCK];
    for (int L = Li - 1; L <= Li + 1; ++L) {
        if (L < 0 || L >= H.nlev) continue;
        int kfirst = H.off[L], kend = kfirst + H.dim[L][0] * H.dim[L][1] * H.dim[L][2];
        if (cstart[kfirst] == cstart[kend]) continue; /* no node at this level */
        float r = 0.5f * (Ri + kor_bin_side(H, L));
        int x0 = kor_bin_coord(H, L, px - r, H.ox, 0), x1 = kor_bin_coord(H, L, px + r, H.ox, 0);
        int y0 = kor_bin_coord(H, L, py - r, H.oy, 1), y1 = kor_bin_coord(H, L, py + r, H.oy, 1);
        int z0 = kor_bin_coord(H, L, pz - r, H.oz, 2), z1 = kor_bin_coord(H, L, pz + r, H.oz, 2);
        /* A node registered below the top level has reach * h at most its
         * bin side, so every bar to it is shorter than r: rows of bins whose
         * nearest point lies beyond r (with a margin for rounding) hold no
         * candidate and are skipped, and each row is cut to the part that
         * can. The top level of a full hash may hold larger nodes: its box
         * is searched whole. */
        int cull = L < H.nlev - 1 || H.nlev < KOR_MAXLEV;
        float rc = 1.001f * r;
        for (int cz = z0; cz <= z1; ++cz)
            for (int cy = y0; cy <= y1; ++cy) {
                int xa = x0, xb = x1;
                if (cull) {
                    float gz = kor_bin_gap(H, L, pz, H.oz, 2, cz), gy = kor_bin_gap(H, L, py, H.oy, 1, cy);
                    float rest = rc * rc - gz * gz - gy * gy;
                    if (rest < 0.0f) continue;
                    float rx = kor_sqrtf(rest);
                    int xl = kor_bin_coord(H, L, px - rx, H.ox, 0), xh = kor_bin_coord(H, L, px + rx, H.ox, 0);
                    xa = xl > x0 ? xl : x0;
                    xb = xh < x1 ? xh : x1;
                }
                /* the bins of a row are consecutive keys: their slots are one range */
                int row = H.off[L] + H.dim[L][0] * (cy + H.dim[L][1] * cz);
                int s1 = cstart[row + xb + 1];
                /* Most slots fail the distance test: a block of slots is
                 * tested first, the passing ones noted without a branch,
                 * then only those are looked at. */
                for (int sb = cstart[row + xa]; sb < s1; sb += KOR_NBR_BLOCK) {
                    int se = s1 - sb < KOR_NBR_BLOCK ? s1 : sb + KOR_NBR_BLOCK;
                    int m = 0;
                    for (int s = sb; s < se; ++s) {
                        float dx = Ps[4 * s] - px, dy = Ps[4 * s + 1] - py, dz = Ps[4 * s + 2] - pz;
                        float d2 = dx * dx + dy * dy + dz * dz;
                        float rij = reach * 0.5f * (hi + Ps[4 * s + 3]);
                        hit_s[m] = s;
                        hit_d2[m] = d2;
                        m += d2 < rij * rij ? 1 : 0;
                    }
                    for (int q = 0; q < m; ++q) {
                        int j = sorted[hit_s[q]];
                        if (j == i) continue;
                        if (ti == KOR_INTERIOR && (int)typ[j] == KOR_INTERIOR && (int)lab[j] != li) continue;
                        cnt = kor_nbr_insert(kor_sqrtf(hit_d2[q]), j, cnt, ds, ids, st);
                    }
                }
            }
    }
    nnb[i] = cnt;
    for (int k = 0; k < cnt; ++k) nbr[i * KOR_K + k] = ids[k * st];
}

/* Node i's truss force: each listed bar shorter than its rest length pushes
 * the node away by the shortfall. F[4i + 3] counts the compressed bars.
 * Changes: F[4i .. 4i + 3]. */
KOR_INLINE void kor_force(KOR_G const float* hn, KOR_G const float* P, KOR_G const unsigned char* typ,
                          KOR_G const int* nbr, KOR_G const int* nnb, float fscale, float fsurf, int i, KOR_G float* F)
{
    float fx = 0.0f, fy = 0.0f, fz = 0.0f, fc = 0.0f;
    float px = P[3 * i], py = P[3 * i + 1], pz = P[3 * i + 2];
    float hi = hn[i];
    int surf_i = (int)typ[i] != KOR_INTERIOR;
    int n = nnb[i];
    for (int k = 0; k < n; ++k) {
        int j = nbr[i * KOR_K + k];
        float ex = px - P[3 * j], ey = py - P[3 * j + 1], ez = pz - P[3 * j + 2];
        float l = kor_sqrtf(ex * ex + ey * ey + ez * ez);
        float s = (surf_i && (int)typ[j] != KOR_INTERIOR) ? fsurf : fscale;
        float l0 = s * 0.5f * (hi + hn[j]);
        if (!(l < l0) || !(l > 0.0f)) continue;
        float f = (l0 - l) / l;
        fx += f * ex;
        fy += f * ey;
        fz += f * ez;
        fc += 1.0f;
    }
    F[4 * i] = fx;
    F[4 * i + 1] = fy;
    F[4 * i + 2] = fz;
    F[4 * i + 3] = fc;
}

/* Integer ceiling of a non-negative t, pinned so the conversion stays
 * defined. */
KOR_INLINE int kor_relax_ceil(float t)
{
    if (!(t >= 0.0f)) return 0;
    if (t > 1048576.0f) t = 1048576.0f;
    return (int)-kor_floorf(-t);
}

/* The crossing of the segment p -> q with the a|b interface, for
 * psi_ab(p) > 0 >= psi_ab(q): six bisections, then one secant step; psi
 * read through the cell record pc. */
KOR_INLINE void kor_crossing(KOR_FIELD_ARGS, KorPsiCell* pc, int a, int b, const float* p, const float* q, float* c)
{
    float tlo = 0.0f, thi = 1.0f;
    float flo = kor_psi_at_cell(KOR_FIELD, pc, a, b, p[0], p[1], p[2], 0);
    float fhi = kor_psi_at_cell(KOR_FIELD, pc, a, b, q[0], q[1], q[2], 0);
    float dx = q[0] - p[0], dy = q[1] - p[1], dz = q[2] - p[2];
    for (int it = 0; it < 6; ++it) {
        float tm = 0.5f * (tlo + thi);
        float v = kor_psi_at_cell(KOR_FIELD, pc, a, b, p[0] + tm * dx, p[1] + tm * dy, p[2] + tm * dz, 0);
        if (v > 0.0f) { tlo = tm; flo = v; }
        else { thi = tm; fhi = v; }
    }
    float tc = flo != fhi ? tlo + (thi - tlo) * flo / (flo - fhi) : 0.5f * (tlo + thi);
    c[0] = p[0] + tc * dx;
    c[1] = p[1] + tc * dy;
    c[2] = p[2] + tc * dz;
}

/* Removes from v its component along the a|b normal at p (nothing where the
 * gradient vanishes); psi read through the cell record pc. Changes: v. */
KOR_INLINE void kor_tangential(KOR_FIELD_ARGS, KorPsiCell* pc, int a, int b, const float* p, float* v)
{
    float g[3];
    kor_psi_at_cell(KOR_FIELD, pc, a, b, p[0], p[1], p[2], g);
    float gg = g[0] * g[0] + g[1] * g[1] + g[2] * g[2];
    if (gg < 1e-12f) return;
    float f = (v[0] * g[0] + v[1] * g[1] + v[2] * g[2]) / gg;
    v[0] = v[0] - f * g[0];
    v[1] = v[1] - f * g[1];
    v[2] = v[2] - f * g[2];
}

/* The first voxel face into a label other than a along p -> p + s: returns
 * the ray fraction in [0, 1) with the point in x and the label in *b, or -1
 * when the step stays in label a (or after 64 walls). */
KOR_INLINE float kor_dda_hit(KorDims d, KOR_G const unsigned short* L, int a, const float* p, const float* s,
                             float* x, int* b)
{
    float vs[3], u[3], w[3], fr;
    int idx[3];
    vs[0] = d.vx; vs[1] = d.vy; vs[2] = d.vz;
    for (int k = 0; k < 3; ++k) {
        u[k] = p[k] / vs[k] + 0.5f;
        w[k] = s[k] / vs[k];
        idx[k] = kor_cell_coord(u[k], &fr);
    }
    int l = kor_label_at(L, d.nx, d.ny, d.nz, idx[0], idx[1], idx[2]);
    if (l != a) {
        x[0] = p[0]; x[1] = p[1]; x[2] = p[2];
        *b = l;
        return 0.0f;
    }
    float tot = 0.0f;
    for (int wall = 0; wall < 64; ++wall) {
        int ax = 0;
        float best = 1e30f;
        for (int k = 0; k < 3; ++k) {
            float f = 1e30f;
            if (w[k] != 0.0f) f = kor_fabsf(((float)idx[k] + (w[k] > 0.0f ? 1.0f : 0.0f) - u[k]) / w[k]);
            if (f < best) { best = f; ax = k; }
        }
        if (tot + best >= 1.0f) return -1.0f;
        tot = tot + best;
        for (int k = 0; k < 3; ++k) u[k] = u[k] + best * w[k];
        u[ax] = (float)idx[ax] + (w[ax] > 0.0f ? 1.0f : 0.0f);
        idx[ax] += w[ax] > 0.0f ? 1 : -1;
        l = kor_label_at(L, d.nx, d.ny, d.nz, idx[0], idx[1], idx[2]);
        if (l != a) {
            for (int k = 0; k < 3; ++k) x[k] = (u[k] - 0.5f) * vs[k];
            *b = l;
            return tot;
        }
    }
    return -1.0f;
}

KOR_INLINE float kor_relax_clampf(float x, float lo, float hi)
{
    return x < lo ? lo : (x > hi ? hi : x);
}

/* The point nearest to q on the voxel faces between labels a and b (c =
 * KOR_NOLAB) or on the voxel edges where a, b and c meet, among the voxels
 * within R of q's voxel; written to out (which may be q itself). Returns its
 * squared distance to q in mm^2, or -1 when there is none. */
KOR_INLINE float kor_vox_face_nearest(KorDims d, KOR_G const unsigned short* L, int a, int b, int c, const float* q,
                                      int R, float* out)
{
    float vs[3], u[3], q0[3], bestp[3], fr;
    int cv[3];
    bestp[0] = 0.0f; bestp[1] = 0.0f; bestp[2] = 0.0f;
    vs[0] = d.vx; vs[1] = d.vy; vs[2] = d.vz;
    for (int k = 0; k < 3; ++k) {
        q0[k] = q[k];
        u[k] = q[k] / vs[k] + 0.5f;
        cv[k] = kor_cell_coord(u[k], &fr);
    }
    float best = -1.0f;
    int v[3];
    for (v[2] = cv[2] - R; v[2] <= cv[2] + R; ++v[2])
        for (v[1] = cv[1] - R; v[1] <= cv[1] + R; ++v[1])
            for (v[0] = cv[0] - R; v[0] <= cv[0] + R; ++v[0]) {
                if (kor_label_at(L, d.nx, d.ny, d.nz, v[0], v[1], v[2]) != a) continue;
                for (int ax = 0; ax < 3; ++ax) {
                    int o1 = (ax + 1) % 3, o2 = (ax + 2) % 3;
                    for (int e = 0; e < (c == KOR_NOLAB ? 2 : 4); ++e) {
                        float cu[3];
                        if (c == KOR_NOLAB) {
                            int nb[3];
                            nb[0] = v[0]; nb[1] = v[1]; nb[2] = v[2];
                            nb[ax] += e == 0 ? -1 : 1;
                            if (kor_label_at(L, d.nx, d.ny, d.nz, nb[0], nb[1], nb[2]) != b) continue;
                            cu[ax] = (float)(v[ax] + e);
                            cu[o1] = kor_relax_clampf(u[o1], (float)v[o1], (float)(v[o1] + 1));
                            cu[o2] = kor_relax_clampf(u[o2], (float)v[o2], (float)(v[o2] + 1));
                        } else {
                            int e1 = e & 1, e2 = e >> 1, hb = 0, hc = 0;
                            for (int k1 = 0; k1 < 2; ++k1)
                                for (int k2 = 0; k2 < 2; ++k2) {
                                    int nb[3];
                                    nb[ax] = v[ax];
                                    nb[o1] = v[o1] + e1 - 1 + k1;
                                    nb[o2] = v[o2] + e2 - 1 + k2;
                                    int l = kor_label_at(L, d.nx, d.ny, d.nz, nb[0], nb[1], nb[2]);
                                    hb |= l == b;
                                    hc |= l == c;
                                }
                            if (!hb || !hc) continue;
                            cu[ax] = kor_relax_clampf(u[ax], (float)v[ax], (float)(v[ax] + 1));
                            cu[o1] = (float)(v[o1] + e1);
                            cu[o2] = (float)(v[o2] + e2);
                        }
                        float pm[3], d2 = 0.0f;
                        for (int k = 0; k < 3; ++k) {
                            pm[k] = (cu[k] - 0.5f) * vs[k];
                            float dk = pm[k] - q0[k];
                            d2 += dk * dk;
                        }
                        if (best < 0.0f || d2 < best) {
                            best = d2;
                            bestp[0] = pm[0]; bestp[1] = pm[1]; bestp[2] = pm[2];
                        }
                    }
                }
            }
    if (best >= 0.0f) { out[0] = bestp[0]; out[1] = bestp[1]; out[2] = bestp[2]; }
    return best;
}

/* A label other than a and b among the 2 x 2 x 2 voxels whose centres
 * surround p (x fastest), or KOR_NOLAB. */
KOR_INLINE int kor_vox_third(KorDims d, KOR_G const unsigned short* L, int a, int b, const float* p)
{
    float fr;
    int i0 = kor_cell_coord(p[0] / d.vx, &fr), j0 = kor_cell_coord(p[1] / d.vy, &fr),
        k0 = kor_cell_coord(p[2] / d.vz, &fr);
    for (int dk = 0; dk < 2; ++dk)
        for (int dj = 0; dj < 2; ++dj)
            for (int di = 0; di < 2; ++di) {
                int l = kor_label_at(L, d.nx, d.ny, d.nz, i0 + di, j0 + dj, k0 + dk);
                if (l != a && l != b) return l;
            }
    return KOR_NOLAB;
}

/* Writes the moved node: position q, type ty, partners b and c (as the type
 * allows), its size at q (hn[i], the size at p, stays when p and q share
 * their nearest voxel). Returns the move over h. */
KOR_INLINE float kor_commit(KorDims d, KOR_G const float* hvox, float h, int i, const float* p, const float* q, int ty,
                            int b, int c, KOR_G float* P, KOR_G unsigned char* typ, KOR_G unsigned short* part,
                            KOR_G float* hn)
{
    P[3 * i] = q[0]; P[3 * i + 1] = q[1]; P[3 * i + 2] = q[2];
    typ[i] = (unsigned char)ty;
    part[2 * i] = (unsigned short)(ty == KOR_INTERIOR ? KOR_NOLAB : b);
    part[2 * i + 1] = (unsigned short)(ty == KOR_JUNCTION ? c : KOR_NOLAB);
    unsigned long vq = kor_h_index(d, q[0], q[1], q[2]);
    if (vq != kor_h_index(d, p[0], p[1], p[2])) hn[i] = hvox[vq];
    float dx = q[0] - p[0], dy = q[1] - p[1], dz = q[2] - p[2];
    return kor_sqrtf(dx * dx + dy * dy + dz * dz) / h;
}

/* Voxel-mode move of node i by the step s: trapped on the exact faces and
 * edges of the label staircase. Returns the move over h, 0 when the node
 * stays (then unchanged). Changes: node i's P, typ, part, hn. */
KOR_INLINE float kor_move_voxel(KorDims d, KOR_G const unsigned short* L, KOR_G const float* hvox, float h, float snap,
                                int i, float* s, KOR_G float* P, KOR_G const unsigned short* lab,
                                KOR_G unsigned char* typ, KOR_G unsigned short* part, KOR_G float* hn)
{
    int ty = (int)typ[i];
    if (ty == KOR_CORNER) return 0.0f;
    int a = (int)lab[i], b = (int)part[2 * i], c = (int)part[2 * i + 1];
    float p[3], q[3];
    p[0] = P[3 * i]; p[1] = P[3 * i + 1]; p[2] = P[3 * i + 2];
    float vmin = d.vx < d.vy ? d.vx : d.vy;
    vmin = d.vz < vmin ? d.vz : vmin;
    float sl = kor_sqrtf(s[0] * s[0] + s[1] * s[1] + s[2] * s[2]);
    int R = 1 + kor_relax_ceil(sl / vmin);
    for (int k = 0; k < 3; ++k) q[k] = p[k] + s[k];
    if (ty == KOR_INTERIOR) {
        float x[3];
        int bl = KOR_NOLAB;
        float t = kor_dda_hit(d, L, a, p, s, x, &bl);
        if (t >= 0.0f) {
            b = bl;
            if (kor_vox_face_nearest(d, L, a, b, KOR_NOLAB, q, R, q) < 0.0f) {
                q[0] = x[0]; q[1] = x[1]; q[2] = x[2];
            }
            ty = KOR_INTERFACE;
        } else if (snap > 0.0f) {
            int Rs = 1 + kor_relax_ceil(snap * h / vmin);
            int ci = kor_vox_nearest(q[0], d.vx), cj = kor_vox_nearest(q[1], d.vy), ck = kor_vox_nearest(q[2], d.vz);
            float best = -1.0f, bp[3], y[3];
            bp[0] = q[0]; bp[1] = q[1]; bp[2] = q[2];
            y[0] = q[0]; y[1] = q[1]; y[2] = q[2]; /* written by every non-negative d2 below */
            int bestl = KOR_NOLAB;
            float lim = snap * snap * h * h;
            for (int dz = -1; dz <= 1; ++dz)
                for (int dy = -1; dy <= 1; ++dy)
                    for (int dx = -1; dx <= 1; ++dx) {
                        int l2 = kor_label_at(L, d.nx, d.ny, d.nz, ci + dx * Rs, cj + dy * Rs, ck + dz * Rs);
                        if (l2 == a || l2 == bestl) continue;
                        float d2 = kor_vox_face_nearest(d, L, a, l2, KOR_NOLAB, q, Rs, y);
                        if (d2 >= 0.0f && d2 < lim && (best < 0.0f || d2 < best)) {
                            best = d2;
                            bestl = l2;
                            bp[0] = y[0]; bp[1] = y[1]; bp[2] = y[2];
                        }
                    }
            if (best >= 0.0f) {
                q[0] = bp[0]; q[1] = bp[1]; q[2] = bp[2];
                b = bestl;
                ty = KOR_INTERFACE;
            }
        }
    } else if (ty == KOR_INTERFACE) {
        if (kor_vox_face_nearest(d, L, a, b, KOR_NOLAB, q, R, q) < 0.0f) return 0.0f;
    } else {
        if (kor_vox_face_nearest(d, L, a, b, c, q, R, q) < 0.0f) return 0.0f;
    }
    if (ty == KOR_INTERFACE) {
        int cc = kor_vox_third(d, L, a, b, q);
        if (cc != KOR_NOLAB) {
            float r[3];
            float d2 = kor_vox_face_nearest(d, L, a, b, cc, q, 1, r);
            if (d2 >= 0.0f && d2 < 0.0625f * h * h) {
                q[0] = r[0]; q[1] = r[1]; q[2] = r[2];
                ty = KOR_JUNCTION;
                c = cc;
            }
        }
    }
    return kor_commit(d, hvox, h, i, p, q, ty, b, c, P, typ, part, hn);
}

/* The smooth-field move of node i by the step s (already capped; may be
 * changed), keeping it on its interface or junction curve; h is its size
 * before the move, phib the grid's octant bounds (kor_site_bounds) or 0.
 * psi_ab and psi_ac are read through the cell records pab and pac (any
 * state: they only spare field reads). Returns the move over h; a refused
 * move returns 0 and leaves the node as it was. Changes: node i's P, typ,
 * part, hn; s; the records. */
KOR_INLINE float kor_move_smooth(KOR_FIELD_ARGS, KOR_G const float* hvox, KOR_G const float* phib, float h, float* s,
                                 float maxstep, float snap, int i, KOR_G float* P, KOR_G const unsigned short* lab,
                                 KOR_G unsigned char* typ, KOR_G unsigned short* part, KOR_G float* hn,
                                 KorPsiCell* pab, KorPsiCell* pac)
{
    int ty0 = (int)typ[i], ty = ty0;
    int a = (int)lab[i], b = (int)part[2 * i], c = (int)part[2 * i + 1];
    float p[3], q[3];
    p[0] = P[3 * i]; p[1] = P[3 * i + 1]; p[2] = P[3 * i + 2];
    if (ty == KOR_INTERIOR) {
        for (int k = 0; k < 3; ++k) q[k] = p[k] + s[k];
        int second = KOR_NOLAB;
        float margin;
        KorSite st = kor_site_of(d, bl_cnt, bl_slot, q[0], q[1], q[2]);
        int l = kor_site_owner_b(KOR_FIELD, phib, st, q[0], q[1], q[2], &second, &margin);
        if (l != a) {
            /* the step crossed into label l: trap at the crossing, glide on */
            b = l;
            float x[3], r[3];
            kor_crossing(KOR_FIELD, pab, a, b, p, q, x);
            for (int k = 0; k < 3; ++k) r[k] = q[k] - x[k];
            kor_tangential(KOR_FIELD, pab, a, b, x, r);
            for (int k = 0; k < 3; ++k) q[k] = x[k] + r[k];
            if (!kor_project1_cell(KOR_FIELD, pab, a, b, q, 0.5f * h)) { q[0] = x[0]; q[1] = x[1]; q[2] = x[2]; }
            ty = KOR_INTERFACE;
        } else if (second != KOR_NOLAB && snap > 0.0f) {
            float g[3];
            int sa, sb, sc;
            kor_site_find(bl_lab, st, a, second, KOR_NOLAB, &sa, &sb, &sc);
            float psi = kor_site_psi_grad(KOR_FIELD, st, sa, sb, a, second, q[0], q[1], q[2], g);
            float gn = kor_sqrtf(g[0] * g[0] + g[1] * g[1] + g[2] * g[2]);
            if (gn > 1e-9f && psi / gn < snap * h) {
                /* the projection onto a|second from q, as kor_project1 does it,
                 * with the value and gradient at q just computed */
                float u[3];
                u[0] = g[0] / gn; u[1] = g[1] / gn; u[2] = g[2] / gn;
                float tg = 1.5f * kor_fabsf(psi) / gn;
                if (kor_bisect_cell(KOR_FIELD, pab, a, second, q, u, psi, 1.2f * snap * h, tg)) {
                    b = second;
                    ty = KOR_INTERFACE;
                }
            }
        }
    } else if (ty == KOR_INTERFACE) {
        kor_tangential(KOR_FIELD, pab, a, b, p, s);
        for (int k = 0; k < 3; ++k) q[k] = p[k] + s[k];
        if (!kor_project1_cell(KOR_FIELD, pab, a, b, q, 0.5f * h)) return 0.0f;
    } else {
        float g1[3], g2[3], t[3];
        kor_psi_at_cell(KOR_FIELD, pab, a, b, p[0], p[1], p[2], g1);
        kor_psi_at_cell(KOR_FIELD, pac, a, c, p[0], p[1], p[2], g2);
        t[0] = g1[1] * g2[2] - g1[2] * g2[1];
        t[1] = g1[2] * g2[0] - g1[0] * g2[2];
        t[2] = g1[0] * g2[1] - g1[1] * g2[0];
        float tt = t[0] * t[0] + t[1] * t[1] + t[2] * t[2];
        q[0] = p[0]; q[1] = p[1]; q[2] = p[2];
        if (tt > 1e-20f) {
            float f = (s[0] * t[0] + s[1] * t[1] + s[2] * t[2]) / tt;
            for (int k = 0; k < 3; ++k) q[k] = p[k] + f * t[k];
        }
        if (!kor_project2_cell(KOR_FIELD, pab, pac, a, b, c, q, 0.5f * h)) return 0.0f;
    }
    int known = 0, valid = 1; /* whether q's validity is already known, and it */
    if (ty == KOR_INTERFACE) {
        int cc = kor_third_and_valid_rec(KOR_FIELD, phib, pab, a, b, q[0], q[1], q[2], &valid);
        known = 1;
        if (cc != KOR_NOLAB && kor_project2_cell(KOR_FIELD, pab, pac, a, b, cc, q, 0.5f * h)) {
            ty = KOR_JUNCTION;
            c = cc;
            known = 0;
        }
    }
    /* safety net: every step is capped and every projection bracketed, so a
     * longer displacement (or NaN) means a failed query */
    float lim = (maxstep + (snap > 0.5f ? snap : 0.5f)) * h;
    float ddx = q[0] - p[0], ddy = q[1] - p[1], ddz = q[2] - p[2];
    float dd = kor_sqrtf(ddx * ddx + ddy * ddy + ddz * ddz);
    if (!(dd <= lim)) return 0.0f;
    if (ty != KOR_INTERIOR &&
        !(known ? valid
                : kor_valid_on_rec(KOR_FIELD, phib, pab, pac, a, b, ty == KOR_JUNCTION ? c : KOR_NOLAB, q[0], q[1],
                                   q[2]))) {
        /* an interface node here failed the junction step at this very q: the
         * same third label and projection cannot succeed again */
        if (ty == KOR_INTERFACE || ty0 != KOR_INTERIOR) return 0.0f;
        int cc = kor_third_label_b(KOR_FIELD, phib, a, b, q[0], q[1], q[2]);
        if (cc == KOR_NOLAB) return 0.0f;
        float r[3];
        r[0] = q[0]; r[1] = q[1]; r[2] = q[2];
        if (!kor_project2_cell(KOR_FIELD, pab, pac, a, b, cc, r, 0.5f * h) ||
            !kor_valid_on_b(KOR_FIELD, phib, a, b, cc, r[0], r[1], r[2]))
            return 0.0f;
        q[0] = r[0]; q[1] = r[1]; q[2] = r[2];
        ty = KOR_JUNCTION;
        c = cc;
    }
    return kor_commit(d, hvox, h, i, p, q, ty, b, c, P, typ, part, hn);
}


/* A node's psi_ab cell record, kept from one move to its next: a move
 * mostly starts in the cell where the node's last projection ended. Two
 * cache lines per node. */
typedef struct __attribute__((aligned(64))) KorPsiKeep {
    KorPsiCell pc;
    int spare[3];
} KorPsiKeep;

/* Moves node i by the step s (already capped; may be changed), keeping it
 * on its interface or junction curve; h is its size before the move. phib:
 * the grid's octant bounds (kor_site_bounds), or 0. keep: the nodes' kept
 * psi_ab records (cleared by kor_psi_cell_clear before the first move, and
 * read only with the grid they were filled from), or 0.
 * Returns the move over h; a refused move returns 0 and leaves the node as
 * it was. Changes: node i's P, typ, part, hn, keep[i]; s. */
KOR_INLINE float kor_move_step(KOR_FIELD_ARGS, KOR_G const float* hvox, KOR_G const float* phib, float h, float* s,
                               float maxstep, float snap,
                               int voxmode, int i, KOR_G float* P, KOR_G const unsigned short* lab,
                               KOR_G unsigned char* typ, KOR_G unsigned short* part, KOR_G float* hn,
                               KOR_G KorPsiKeep* keep)
{
    if (voxmode) return kor_move_voxel(d, L, hvox, h, snap, i, s, P, lab, typ, part, hn);
    int ty = (int)typ[i];
    if (ty == KOR_CORNER) return 0.0f;
    /* psi_ab and psi_ac over the cells last read (a move stays in a few);
     * an interior node mostly reads no psi: its record is only written */
    KorPsiCell pab, pac;
    int kept = keep != 0 && ty != KOR_INTERIOR;
    if (kept) pab = keep[i].pc;
    else kor_psi_cell_clear(&pab);
    kor_psi_cell_clear(&pac);
    float m = kor_move_smooth(KOR_FIELD, hvox, phib, h, s, maxstep, snap, i, P, lab, typ, part, hn, &pab, &pac);
    /* stored when it changed (an interior node's only when it was filled) */
    if (keep != 0 && (kept || pab.a >= 0) &&
        (pab.a != keep[i].pc.a || pab.b != keep[i].pc.b || pab.i0 != keep[i].pc.i0 || pab.j0 != keep[i].pc.j0 ||
         pab.k0 != keep[i].pc.k0))
        keep[i].pc = pab;
    return m;
}

/* One step of node i from its force record F[4i..]: Jacobi (fire == 0) or
 * the per-node half of FIRE with the velocity V[3i..], time step fdt and
 * mixing falpha (the power a . v goes to pw[i]). hn[i] is node i's size at
 * its position (kor_h_at; every committed move keeps it so). Returns the
 * move over h; phib and keep as kor_move_step takes them. Changes: node i's
 * P, typ, part, hn, keep[i] and, with FIRE, V and pw. */
KOR_INLINE float kor_move_rec(KOR_FIELD_ARGS, KOR_G const float* hvox, KOR_G const float* phib, KOR_G const float* F,
                              float dt, float maxstep,
                              float snap, int voxmode, int i, KOR_G float* P, KOR_G const unsigned short* lab,
                              KOR_G unsigned char* typ, KOR_G unsigned short* part, KOR_G float* hn, int fire,
                              KOR_G float* V, float fdt, float falpha, KOR_G float* pw, KOR_G KorPsiKeep* keep)
{
    float h = hn[i];
    if (fire) pw[i] = 0.0f;
    if ((int)typ[i] == KOR_CORNER) {
        if (fire) { V[3 * i] = 0.0f; V[3 * i + 1] = 0.0f; V[3 * i + 2] = 0.0f; }
        return 0.0f;
    }
    float k = F[4 * i + 3] > 1.0f ? F[4 * i + 3] : 1.0f;
    float ac[3], s[3];
    ac[0] = F[4 * i] / k; ac[1] = F[4 * i + 1] / k; ac[2] = F[4 * i + 2] / k;
    if (!fire) {
        s[0] = dt * ac[0]; s[1] = dt * ac[1]; s[2] = dt * ac[2];
    } else {
        float v[3];
        v[0] = V[3 * i]; v[1] = V[3 * i + 1]; v[2] = V[3 * i + 2];
        float pwr = ac[0] * v[0] + ac[1] * v[1] + ac[2] * v[2];
        pw[i] = pwr;
        if (pwr < 0.0f) {
            v[0] = 0.0f; v[1] = 0.0f; v[2] = 0.0f;
        } else {
            float an = kor_sqrtf(ac[0] * ac[0] + ac[1] * ac[1] + ac[2] * ac[2]);
            if (an > 0.0f) {
                float vn = kor_sqrtf(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
                for (int m = 0; m < 3; ++m) v[m] = (1.0f - falpha) * v[m] + falpha * vn * ac[m] / an;
            }
        }
        for (int m = 0; m < 3; ++m) {
            v[m] = v[m] + fdt * ac[m];
            s[m] = fdt * v[m];
        }
    }
    float sl = kor_sqrtf(s[0] * s[0] + s[1] * s[1] + s[2] * s[2]);
    if (sl < 5e-4f * h) {
        if (fire) { V[3 * i] = 0.0f; V[3 * i + 1] = 0.0f; V[3 * i + 2] = 0.0f; }
        return 0.0f;
    }
    if (sl > maxstep * h) {
        float f = maxstep * h / sl;
        s[0] = s[0] * f; s[1] = s[1] * f; s[2] = s[2] * f;
    }
    float p0[3];
    p0[0] = P[3 * i]; p0[1] = P[3 * i + 1]; p0[2] = P[3 * i + 2];
    int ty0 = (int)typ[i];
    float m = kor_move_step(KOR_FIELD, hvox, phib, h, s, maxstep, snap, voxmode, i, P, lab, typ, part, hn, keep);
    if (fire) {
        int carry = m > 0.0f && (int)typ[i] == ty0; /* the velocity goes on */
        for (int c = 0; c < 3; ++c) V[3 * i + c] = carry ? (P[3 * i + c] - p0[c]) / fdt : 0.0f;
    }
    return m;
}

/* kor_move_rec without kept records: every move reads its first cells. */
KOR_INLINE float kor_move(KOR_FIELD_ARGS, KOR_G const float* hvox, KOR_G const float* phib, KOR_G const float* F,
                          float dt, float maxstep,
                          float snap, int voxmode, int i, KOR_G float* P, KOR_G const unsigned short* lab,
                          KOR_G unsigned char* typ, KOR_G unsigned short* part, KOR_G float* hn, int fire,
                          KOR_G float* V, float fdt, float falpha, KOR_G float* pw)
{
    return kor_move_rec(KOR_FIELD, hvox, phib, F, dt, maxstep, snap, voxmode, i, P, lab, typ, part, hn, fire, V, fdt,
                        falpha, pw, 0);
}
