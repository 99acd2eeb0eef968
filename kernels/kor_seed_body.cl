/* kor_seed_body.cl: the point queries of the membership fields (owner label,
 * memberships, interface function psi_ab = phi_a - phi_b and its gradient)
 * and the bracketed projections onto interfaces and junction curves.
 *
 * Three field modes share one set of queries (gm of the field arguments):
 * label volumes read the stored smoothed fields by trilinear interpolation;
 * gray-scale input (gm = m thresholds) takes the owner and the interface of
 * two adjacent classes from the trilinear intensity, so interfaces are the
 * image's exact iso-surfaces; shape input (gm < 0) evaluates the signed-
 * distance program (phi = clamp(0.5 + s / w, 0, 1), psi = (s_a - s_b) / w).
 *
 * The projections never take a Newton step: they walk along a direction
 * until psi changes sign within a radius, then narrow the bracket by
 * Illinois regula falsi, so a thin layer with a tiny gradient cannot throw a
 * point away. Every projection changes the caller's point only on success.
 *
 * All arithmetic is single precision with the operation order written here
 * (no contraction), so host and device give identical results. Expects
 * kor_grid_body.cl and kor_sdf_body.cl before it; no include guard.
 */

/* Labels that can appear at a point: those of the brick of its nearest voxel
 * (ascending), or the single label 0 outside the grid. Returns the count. */
KOR_INLINE int kor_labels_near(KorDims d, KOR_G const unsigned short* L, KOR_G const int* bl_cnt,
                               KOR_G const unsigned short* bl_lab, float px, float py, float pz,
                               unsigned short* lab)
{
    int i = kor_vox_nearest(px, d.vx), j = kor_vox_nearest(py, d.vy), k = kor_vox_nearest(pz, d.vz);
    (void)L;
    if (i < 0 || j < 0 || k < 0 || i >= d.nx || j >= d.ny || k >= d.nz) {
        lab[0] = 0;
        return 1;
    }
    int b = kor_brick_of(d, i, j, k);
    int n = bl_cnt[b];
    if (n > KOR_BL) n = KOR_BL;
    for (int s = 0; s < n; ++s) lab[s] = bl_lab[b * KOR_BL + s];
    return n;
}

/* phi_l at a point from the stored fields, trilinear. */
KOR_INLINE float kor_phi_at(KOR_PHI_ARGS, int l, float px, float py, float pz)
{
    float fx, fy, fz, c[8];
    int i0 = kor_cell_coord(px / d.vx, &fx), j0 = kor_cell_coord(py / d.vy, &fy), k0 = kor_cell_coord(pz / d.vz, &fz);
    kor_phi_cell(KOR_PHI, l, i0, j0, k0, c);
    return kor_trilinear(c, fx, fy, fz);
}

/* phi_l at a point in the current field mode. */
KOR_INLINE float kor_phi_f(KOR_FIELD_ARGS, int l, float px, float py, float pz)
{
    (void)gI;
    if (gm < 0) {
        kor_sdf_v s = kor_sdf_evalv(gTW, l, px, py, pz, 0);
        return kor_sdf_clampf(0.5f + s.v / gTW[1], 0.0f, 1.0f);
    }
    return kor_phi_at(KOR_PHI, l, px, py, pz);
}

/* Gray mode: trilinear intensity at a point (corners outside the grid read
 * t_0 - W_0, so every iso-surface closes at the border), with its gradient
 * in g when g is not null. */
KOR_INLINE float kor_gray_at(KorDims d, KOR_G const float* gI, KOR_G const float* gTW, int gm,
                             float px, float py, float pz, float* g)
{
    float fx, fy, fz, c[8];
    int i0 = kor_cell_coord(px / d.vx, &fx), j0 = kor_cell_coord(py / d.vy, &fy), k0 = kor_cell_coord(pz / d.vz, &fz);
    float outside = gTW[0] - gTW[gm];
    for (int n = 0; n < 8; ++n) {
        int i = i0 + (n & 1), j = j0 + ((n >> 1) & 1), k = k0 + (n >> 2);
        c[n] = (i < 0 || j < 0 || k < 0 || i >= d.nx || j >= d.ny || k >= d.nz)
                   ? outside : gI[kor_vox_index(d.nx, d.ny, i, j, k)];
    }
    if (g != 0) return kor_trilinear_grad(c, fx, fy, fz, d, g);
    return kor_trilinear(c, fx, fy, fz);
}

/* Gray mode, adjacent classes a and b: psi_ab from the intensity (positive
 * on a's side, zero on I = t_min(a,b), 1 per half width) in *val, and its
 * gradient in g when g is not null; returns 1. Otherwise returns 0 and
 * writes nothing. */
KOR_INLINE int kor_gray_psi(KorDims d, KOR_G const float* gI, KOR_G const float* gTW, int gm,
                            int a, int b, float px, float py, float pz, float* val, float* g)
{
    if (gm <= 0 || (a - b != 1 && b - a != 1)) return 0;
    int k = a < b ? a : b;
    if (k < 0 || k >= gm) return 0; /* not a threshold of this image */
    float sg = (a > b ? 2.0f : -2.0f) / gTW[gm + k];
    float I = kor_gray_at(d, gI, gTW, gm, px, py, pz, g);
    *val = sg * (I - gTW[k]);
    if (g != 0) { g[0] = sg * g[0]; g[1] = sg * g[1]; g[2] = sg * g[2]; }
    return 1;
}

/* The label owning a point, with the runner-up in *second (KOR_NOLAB when
 * there is none) and the membership margin between them in *margin. With
 * voxmode != 0 the nearest voxel's label is returned while *second and
 * *margin still come from the smooth fields. */
KOR_INLINE int kor_label_of(KOR_FIELD_ARGS, int voxmode, float px, float py, float pz, int* second, float* margin)
{
    if (gm > 0 && voxmode == 0) {
        float I = kor_gray_at(d, gI, gTW, gm, px, py, pz, 0);
        int l = 0;
        while (l < gm && I >= gTW[l]) ++l;
        float dl = l > 0 ? (I - gTW[l - 1]) / gTW[gm + l - 1] : 1e30f;
        float du = l < gm ? (gTW[l] - I) / gTW[gm + l] : 1e30f;
        *second = dl < du ? l - 1 : (l < gm ? l + 1 : KOR_NOLAB);
        *margin = 2.0f * (dl < du ? dl : du);
        return l;
    }
    unsigned short lab[KOR_BL];
    lab[0] = 0;
    int n = kor_labels_near(d, L, bl_cnt, bl_lab, px, py, pz, lab);
    if (n == 1) {
        *second = KOR_NOLAB;
        *margin = 1.0f;
        return (int)lab[0];
    }
    float floorv = gm < 0 ? -1e30f : -1.0f;
    int wl = (int)lab[0], rl = KOR_NOLAB;
    float wv = floorv, rv = floorv;
    for (int s = 0; s < n; ++s) {
        int l = (int)lab[s];
        float v = gm < 0 ? kor_sdf_evalv(gTW, l, px, py, pz, 0).v : kor_phi_f(KOR_FIELD, l, px, py, pz);
        if (v > wv) {
            rl = wl; rv = wv;
            wl = l; wv = v;
        } else if (v > rv) {
            rl = l; rv = v;
        }
    }
    if (gm < 0) {
        wv = kor_sdf_clampf(0.5f + wv / gTW[1], 0.0f, 1.0f);
        rv = rl == KOR_NOLAB ? 0.0f : kor_sdf_clampf(0.5f + rv / gTW[1], 0.0f, 1.0f);
    }
    *second = rl;
    *margin = wv - rv;
    if (voxmode != 0)
        return kor_label_at(L, d.nx, d.ny, d.nz, kor_vox_nearest(px, d.vx), kor_vox_nearest(py, d.vy),
                            kor_vox_nearest(pz, d.vz));
    return wl;
}

/* The corner values of slot s over the cell with lowest corner (i0, j0, k0),
 * a cell inside the slot's brick: what kor_phi_cell reads there. */
KOR_INLINE_ALWAYS void kor_slot_cell(KOR_G const float* phi, int s, int i0, int j0, int k0, float* c)
{
    KOR_G const float* base = phi + (unsigned long)s * KOR_SLOT + (i0 & 7) + 8 * ((j0 & 7) + 8 * (k0 & 7));
    for (int m = 0; m < 8; ++m) c[m] = base[(m & 1) + 8 * ((m >> 1) & 1) + 64 * (m >> 2)];
}

/* The corner values of phi_a in ca and phi_b in cb over the cell with lowest
 * corner (i0, j0, k0): those of two kor_phi_cell calls, with each brick the
 * cell touches searched once for both labels. */
KOR_INLINE void kor_phi2_cell(KOR_PHI_ARGS, int a, int b, int i0, int j0, int k0, float* ca, float* cb)
{
    int sx = (i0 >> 3) != ((i0 + 1) >> 3), sy = (j0 >> 3) != ((j0 + 1) >> 3), sz = (k0 >> 3) != ((k0 + 1) >> 3);
    int mask = sx | (sy << 1) | (sz << 2), known = 0;
    int sa[8], sb[8], ha[8], hb[8];
    for (int n = 0; n < 8; ++n) {
        int i = i0 + (n & 1), j = j0 + ((n >> 1) & 1), k = k0 + (n >> 2);
        if (i < 0 || j < 0 || k < 0 || i >= d.nx || j >= d.ny || k >= d.nz) {
            ca[n] = a == 0 ? 1.0f : 0.0f;
            cb[n] = b == 0 ? 1.0f : 0.0f;
            continue;
        }
        int m = n & mask;
        if (!((known >> m) & 1)) {
            /* the first entry of each label, as kor_slot_of finds it */
            int bk = kor_brick_of(d, i, j, k);
            int cnt = bl_cnt[bk] > KOR_BL ? KOR_BL : bl_cnt[bk], base = bl_slot[bk];
            sa[m] = KOR_NOSLOT; sb[m] = KOR_NOSLOT; ha[m] = 0; hb[m] = 0;
            for (int s = 0; s < cnt && !(ha[m] && hb[m]); ++s) {
                int l = (int)bl_lab[bk * KOR_BL + s];
                if (l == a && !ha[m]) { ha[m] = 1; sa[m] = base >= 0 ? base + s : KOR_NOSLOT; }
                if (l == b && !hb[m]) { hb[m] = 1; sb[m] = base >= 0 ? base + s : KOR_NOSLOT; }
            }
            known |= 1 << m;
        }
        unsigned long off = (unsigned long)((i & 7) + 8 * ((j & 7) + 8 * (k & 7)));
        if (sa[m] != KOR_NOSLOT) ca[n] = phi[(unsigned long)sa[m] * KOR_SLOT + off];
        else ca[n] = (ha[m] && (int)L[kor_vox_index(d.nx, d.ny, i, j, k)] == a) ? 1.0f : 0.0f;
        if (sb[m] != KOR_NOSLOT) cb[n] = phi[(unsigned long)sb[m] * KOR_SLOT + off];
        else cb[n] = (hb[m] && (int)L[kor_vox_index(d.nx, d.ny, i, j, k)] == b) ? 1.0f : 0.0f;
    }
}

/* The corner values of phi_a in ca, phi_b in cb and phi_a - phi_b in c over
 * the cell with lowest corner (i0, j0, k0), those of two kor_phi_cell calls;
 * a cell inside one brick that stores both labels finds their slots in one
 * pass over its list. */
KOR_INLINE void kor_psi_cell3(KOR_PHI_ARGS, int a, int b, int i0, int j0, int k0, float* ca, float* cb, float* c)
{
    int sa = -1, sb = -1;
    if (i0 >= 0 && j0 >= 0 && k0 >= 0 && i0 + 1 < d.nx && j0 + 1 < d.ny && k0 + 1 < d.nz &&
        (i0 >> 3) == ((i0 + 1) >> 3) && (j0 >> 3) == ((j0 + 1) >> 3) && (k0 >> 3) == ((k0 + 1) >> 3)) {
        int bk = kor_brick_of(d, i0, j0, k0);
        int n = bl_cnt[bk] > KOR_BL ? KOR_BL : bl_cnt[bk];
        if (bl_slot[bk] >= 0)
            for (int s = 0; s < n && (sa < 0 || sb < 0); ++s) {
                int l = (int)bl_lab[bk * KOR_BL + s];
                if (l == a) sa = bl_slot[bk] + s;
                else if (l == b) sb = bl_slot[bk] + s;
            }
    }
    if (sa >= 0 && sb >= 0) {
        kor_slot_cell(phi, sa, i0, j0, k0, ca);
        kor_slot_cell(phi, sb, i0, j0, k0, cb);
    } else {
        kor_phi2_cell(KOR_PHI, a, b, i0, j0, k0, ca, cb);
    }
    for (int m = 0; m < 8; ++m) c[m] = ca[m] - cb[m];
}

/* The corner values of phi_a - phi_b over the cell with lowest corner
 * (i0, j0, k0), as kor_psi_cell3 gives them. */
KOR_INLINE void kor_psi_cell(KOR_PHI_ARGS, int a, int b, int i0, int j0, int k0, float* c)
{
    float ca[8], cb[8];
    kor_psi_cell3(KOR_PHI, a, b, i0, j0, k0, ca, cb, c);
}

/* psi_ab at a point (value only). */
KOR_INLINE float kor_psi(KOR_FIELD_ARGS, int a, int b, float px, float py, float pz)
{
    if (gm < 0) {
        float sa = kor_sdf_evalv(gTW, a, px, py, pz, 0).v;
        float sb = kor_sdf_evalv(gTW, b, px, py, pz, 0).v;
        return (sa - sb) / gTW[1];
    }
    float v;
    if (kor_gray_psi(d, gI, gTW, gm, a, b, px, py, pz, &v, 0)) return v;
    float fx, fy, fz, ca[8];
    int i0 = kor_cell_coord(px / d.vx, &fx), j0 = kor_cell_coord(py / d.vy, &fy), k0 = kor_cell_coord(pz / d.vz, &fz);
    kor_psi_cell(KOR_PHI, a, b, i0, j0, k0, ca);
    return kor_trilinear(ca, fx, fy, fz);
}

/* psi_ab at a point, with its gradient (per mm) in g. */
KOR_INLINE float kor_psi_grad(KOR_FIELD_ARGS, int a, int b, float px, float py, float pz, float* g)
{
    if (gm < 0) {
        kor_sdf_v sa = kor_sdf_evalv(gTW, a, px, py, pz, 1);
        kor_sdf_v sb = kor_sdf_evalv(gTW, b, px, py, pz, 1);
        float w = gTW[1];
        g[0] = (sa.x - sb.x) / w;
        g[1] = (sa.y - sb.y) / w;
        g[2] = (sa.z - sb.z) / w;
        return (sa.v - sb.v) / w;
    }
    float v;
    if (kor_gray_psi(d, gI, gTW, gm, a, b, px, py, pz, &v, g)) return v;
    float fx, fy, fz, ca[8];
    int i0 = kor_cell_coord(px / d.vx, &fx), j0 = kor_cell_coord(py / d.vy, &fy), k0 = kor_cell_coord(pz / d.vz, &fz);
    kor_psi_cell(KOR_PHI, a, b, i0, j0, k0, ca);
    return kor_trilinear_grad(ca, fx, fy, fz, d, g);
}

/* psi_ab over one cell: the labels, the cell's lowest corner, the
 * differences phi_a - phi_b at its eight corners and the two memberships
 * there. A projection's probes and the gradients taken where they end fall
 * in the same cell again and again, and the validity test at the end reads
 * phi_a and phi_b in it; through this record such a point reads no field.
 * Label fields only (gm 0): the values are kor_psi's, kor_psi_grad's and
 * kor_phi_f's, bit for bit. */
typedef struct KorPsiCell {
    int a, b, i0, j0, k0;
    float c[8];
    float ca[8], cb[8];
} KorPsiCell;

KOR_INLINE void kor_psi_cell_clear(KorPsiCell* pc)
{
    pc->a = -1;
    pc->b = -1;
    pc->i0 = 0;
    pc->j0 = 0;
    pc->k0 = 0;
}

/* psi_ab at a point through the cell record pc, with its gradient in g
 * unless g is null: the value (and gradient) of kor_psi (kor_psi_grad). */
KOR_INLINE float kor_psi_at_cell(KOR_FIELD_ARGS, KorPsiCell* pc, int a, int b, float px, float py, float pz,
                                 float* g)
{
    if (gm != 0) return g != 0 ? kor_psi_grad(KOR_FIELD, a, b, px, py, pz, g) : kor_psi(KOR_FIELD, a, b, px, py, pz);
    float fx, fy, fz;
    int i0 = kor_cell_coord(px / d.vx, &fx), j0 = kor_cell_coord(py / d.vy, &fy), k0 = kor_cell_coord(pz / d.vz, &fz);
    if (pc->a != a || pc->b != b || pc->i0 != i0 || pc->j0 != j0 || pc->k0 != k0) {
        kor_psi_cell3(KOR_PHI, a, b, i0, j0, k0, pc->ca, pc->cb, pc->c);
        pc->a = a; pc->b = b; pc->i0 = i0; pc->j0 = j0; pc->k0 = k0;
    }
    if (g != 0) return kor_trilinear_grad(pc->c, fx, fy, fz, d, g);
    return kor_trilinear(pc->c, fx, fy, fz);
}

/* Moves p onto psi_ab = 0 along the unit direction u (along which psi_ab
 * increases), within rad of p; psi0 = psi_ab(p), tg a first-step guess.
 * Returns 1 on success (also when psi0 is 0: p stays), 0 when no sign change
 * lies within rad; p is then unchanged. At most 16 psi evaluations.
 * Changes: p on success. */
KOR_INLINE int kor_bisect_cell(KOR_FIELD_ARGS, KorPsiCell* pc, int a, int b, float* p, const float* u, float psi0,
                               float rad, float tg)
{
    if (psi0 == 0.0f) return 1;
    float sg = psi0 > 0.0f ? -1.0f : 1.0f;
    int pos0 = psi0 > 0.0f;
    float t0 = 0.0f, f0 = psi0, t1 = 0.0f, f1 = 0.0f;
    float t = (tg > 0.0f && tg < rad) ? tg : 0.25f * rad;
    int found = 0;
    for (int probe = 0; probe < 8; ++probe) {
        float st = sg * t;
        float v = kor_psi_at_cell(KOR_FIELD, pc, a, b, p[0] + st * u[0], p[1] + st * u[1], p[2] + st * u[2], 0);
        if ((v > 0.0f) != pos0 || v == 0.0f) {
            t1 = t; f1 = v; found = 1;
            break;
        }
        t0 = t; f0 = v;
        if (t >= rad) break;
        t = 2.0f * t < rad ? 2.0f * t : rad;
    }
    if (!found) return 0;
    /* psi(t0) and psi(t1) have opposite signs (or f1 is 0): Illinois steps */
    int side = 0;
    for (int it = 0; it < 8 && f1 != 0.0f && kor_fabsf(t1 - t0) > 1e-4f * rad; ++it) {
        float tm = f0 != f1 ? t1 - f1 * (t1 - t0) / (f1 - f0) : (t0 + t1) / 2.0f;
        float st = sg * tm;
        float v = kor_psi_at_cell(KOR_FIELD, pc, a, b, p[0] + st * u[0], p[1] + st * u[1], p[2] + st * u[2], 0);
        if ((v > 0.0f) == (f1 > 0.0f)) {
            t1 = tm; f1 = v;
            if (side == -1) f0 = f0 * 0.5f;
            side = -1;
        } else {
            t0 = t1; f0 = f1;
            t1 = tm; f1 = v;
            side = 1;
        }
    }
    float st = sg * t1;
    p[0] = p[0] + st * u[0];
    p[1] = p[1] + st * u[1];
    p[2] = p[2] + st * u[2];
    return 1;
}

KOR_INLINE int kor_bisect_dir(KOR_FIELD_ARGS, int a, int b, float* p, const float* u, float psi0, float rad, float tg)
{
    KorPsiCell pc;
    kor_psi_cell_clear(&pc);
    return kor_bisect_cell(KOR_FIELD, &pc, a, b, p, u, psi0, rad, tg);
}

/* Projects p onto the a|b interface within rad along the gradient of psi_ab.
 * Returns 1 on success, 0 (p unchanged) without a usable gradient or a sign
 * change within rad. Changes: p on success. */
KOR_INLINE int kor_project1_cell(KOR_FIELD_ARGS, KorPsiCell* pc, int a, int b, float* p, float rad)
{
    float g[3];
    float v = kor_psi_at_cell(KOR_FIELD, pc, a, b, p[0], p[1], p[2], g);
    float gn = kor_sqrtf(g[0] * g[0] + g[1] * g[1] + g[2] * g[2]);
    if (gn < 1e-9f) return 0;
    float u[3];
    u[0] = g[0] / gn; u[1] = g[1] / gn; u[2] = g[2] / gn;
    return kor_bisect_cell(KOR_FIELD, pc, a, b, p, u, v, rad, 1.5f * kor_fabsf(v) / gn);
}

KOR_INLINE int kor_project1(KOR_FIELD_ARGS, int a, int b, float* p, float rad)
{
    KorPsiCell pc;
    kor_psi_cell_clear(&pc);
    return kor_project1_cell(KOR_FIELD, &pc, a, b, p, rad);
}

KOR_INLINE float kor_cross_norm2(const float* u, const float* v)
{
    float cx = u[1] * v[2] - u[2] * v[1], cy = u[2] * v[0] - u[0] * v[2], cz = u[0] * v[1] - u[1] * v[0];
    return cx * cx + cy * cy + cz * cz;
}

/* Projects p onto the a|b|c junction curve (psi_ab = psi_ac = 0) within rad:
 * three alternations of a projection onto a|b and a bracketed walk onto a|c
 * along the part of grad psi_ac orthogonal to grad psi_ab, then a last
 * projection onto a|b. Returns 1 on success, 0 on any failed leg, tangent
 * interfaces or an end point farther than rad; p is then unchanged.
 * Changes: p on success. */
KOR_INLINE int kor_project2_cell(KOR_FIELD_ARGS, KorPsiCell* pab, KorPsiCell* pac, int a, int b, int c, float* p,
                                 float rad)
{
    float q[3];
    q[0] = p[0]; q[1] = p[1]; q[2] = p[2];
    if (gm < 0) {
        /* solve the pair of constraints with the most independent gradients,
         * sharing its pivot label (T-junctions of exact CSG) */
        float gab[3], gac[3], gbc[3];
        kor_psi_grad(KOR_FIELD, a, b, q[0], q[1], q[2], gab);
        kor_psi_grad(KOR_FIELD, a, c, q[0], q[1], q[2], gac);
        kor_psi_grad(KOR_FIELD, b, c, q[0], q[1], q[2], gbc);
        float na = kor_cross_norm2(gab, gac), nb = kor_cross_norm2(gab, gbc), nc = kor_cross_norm2(gac, gbc);
        if (nb > na && nb >= nc) {
            int t = a; a = b; b = t;
        } else if (nc > na && nc > nb) {
            int t = c; c = b; b = a; a = t;
        }
    }
    for (int pass = 0; pass < 3; ++pass) {
        if (!kor_project1_cell(KOR_FIELD, pab, a, b, q, rad)) return 0;
        float g1[3], g2[3];
        kor_psi_at_cell(KOR_FIELD, pab, a, b, q[0], q[1], q[2], g1);
        float vac = kor_psi_at_cell(KOR_FIELD, pac, a, c, q[0], q[1], q[2], g2);
        float a11 = g1[0] * g1[0] + g1[1] * g1[1] + g1[2] * g1[2];
        if (a11 < 1e-18f) return 0;
        float f = (g1[0] * g2[0] + g1[1] * g2[1] + g1[2] * g2[2]) / a11;
        float r[3];
        r[0] = g2[0] - f * g1[0]; r[1] = g2[1] - f * g1[1]; r[2] = g2[2] - f * g1[2];
        float un = kor_sqrtf(r[0] * r[0] + r[1] * r[1] + r[2] * r[2]);
        if (un < 1e-9f) return 0;
        float u[3];
        u[0] = r[0] / un; u[1] = r[1] / un; u[2] = r[2] / un;
        if (!kor_bisect_cell(KOR_FIELD, pac, a, c, q, u, vac, rad, 1.5f * kor_fabsf(vac) / un)) return 0;
    }
    if (!kor_project1_cell(KOR_FIELD, pab, a, b, q, rad)) return 0;
    float dx = q[0] - p[0], dy = q[1] - p[1], dz = q[2] - p[2];
    if (dx * dx + dy * dy + dz * dz > rad * rad) return 0;
    p[0] = q[0]; p[1] = q[1]; p[2] = q[2];
    return 1;
}

KOR_INLINE int kor_project2(KOR_FIELD_ARGS, int a, int b, int c, float* p, float rad)
{
    KorPsiCell pab, pac;
    kor_psi_cell_clear(&pab);
    kor_psi_cell_clear(&pac);
    return kor_project2_cell(KOR_FIELD, &pab, &pac, a, b, c, p, rad);
}

/* ---- Seeding: HCP lattice points, seeding levels and spacings, the points
 * one voxel claims, the classification of a lattice node onto its interface
 * or junction curve, the label set of a grid vertex, the corner node of a
 * four-label vertex and the junction-line candidate of a three-label
 * vertex. The size lookup and the validity test they call come later, in
 * kor_particle_body.cl. */
KOR_INLINE float kor_h_at(KorDims d, KOR_G const float* hvox, float px, float py, float pz);
KOR_INLINE int kor_valid_on(KOR_FIELD_ARGS, int a, int b, int c, float qx, float qy, float qz);

/* Lattice point (i, j, k) of the HCP lattice of spacing s, written to p[3].
 * Odd rows shift by s/2 in x; odd layers by (s/2, dy/3). */
KOR_INLINE void kor_hcp_point(float s, int i, int j, int k, float* p)
{
    float dy = s * 0.8660254f, dz = s * 0.8164966f;
    float x = (float)i * s;
    if (j & 1) x += s * 0.5f;
    if (k & 1) x += s * 0.5f;
    float y = (float)j * dy;
    if (k & 1) y += dy / 3.0f;
    p[0] = x;
    p[1] = y;
    p[2] = (float)k * dz;
}

/* Coarse seeding level of a size grade (0..255). */
KOR_INLINE int kor_seed_level(int grade, int nseed)
{
    if (nseed <= 1) return 0;
    return (int)kor_floorf((float)grade * (float)(nseed - 1) / 255.0f + 0.5f);
}

/* Lattice spacing (mm) of a level: hmin at level 0, hmax at level nseed - 1,
 * geometric in between. */
KOR_INLINE float kor_seed_spacing(int level, int nseed, float hmin, float hmax)
{
    if (nseed <= 1) return hmin;
    return hmin * kor_powf(hmax / hmin, (float)level / (float)(nseed - 1));
}

/* Integer ceiling of t, pinned so the conversion stays defined. */
KOR_INLINE long kor_seed_ceil(float t)
{
    if (!(t >= -4.0e18f)) t = -4.0e18f;
    if (t > 4.0e18f) t = 4.0e18f;
    return (long)-kor_floorf(-t);
}

/* The lattice points voxel (i, j, k) claims: those of its level's lattice
 * inside its half-open box whose owning label is neither 0 nor KOR_NOLAB.
 * write == 0 only counts; otherwise stores them at out, out + 1, ... in
 * layer, row, point order. Returns the count.
 * Changes: P, lab at out .. out + count - 1 when write != 0. */
KOR_INLINE int kor_seed_voxel(KOR_FIELD_ARGS, KOR_G const unsigned char* grade, int nseed, float hmin, float hmax,
                              int voxmode, int i, int j, int k, int write, KOR_G float* P, KOR_G unsigned short* lab,
                              unsigned long out)
{
    unsigned long v = kor_vox_index(d.nx, d.ny, i, j, k);
    if (L[v] == 0) return 0;
    float s = kor_seed_spacing(kor_seed_level((int)grade[v], nseed), nseed, hmin, hmax);
    float dy = s * 0.8660254f, dz = s * 0.8164966f;
    float x0 = ((float)i - 0.5f) * d.vx, x1 = ((float)i + 0.5f) * d.vx;
    float y0 = ((float)j - 0.5f) * d.vy, y1 = ((float)j + 0.5f) * d.vy;
    float z0 = ((float)k - 0.5f) * d.vz, z1 = ((float)k + 0.5f) * d.vz;
    int count = 0;
    long kk1 = kor_seed_ceil(z1 / dz);
    for (long kk = kor_seed_ceil(z0 / dz); kk < kk1; ++kk) {
        float oy = (kk & 1) ? dy / 3.0f : 0.0f;
        long jj1 = kor_seed_ceil((y1 - oy) / dy);
        for (long jj = kor_seed_ceil((y0 - oy) / dy); jj < jj1; ++jj) {
            float ox = 0.0f;
            if (jj & 1) ox += s * 0.5f;
            if (kk & 1) ox += s * 0.5f;
            long ii1 = kor_seed_ceil((x1 - ox) / s);
            for (long ii = kor_seed_ceil((x0 - ox) / s); ii < ii1; ++ii) {
                float p[3];
                kor_hcp_point(s, (int)ii, (int)jj, (int)kk, p);
                int second;
                float margin;
                int l = kor_label_of(KOR_FIELD, voxmode, p[0], p[1], p[2], &second, &margin);
                if (l == 0 || l == KOR_NOLAB) continue;
                if (write) {
                    unsigned long n = out + (unsigned long)count;
                    P[3 * n] = p[0];
                    P[3 * n + 1] = p[1];
                    P[3 * n + 2] = p[2];
                    lab[n] = (unsigned short)l;
                }
                ++count;
            }
        }
    }
    return count;
}

/* The label among lab[0..n) other than x and y with the largest phi at p
 * (strictly larger wins, so ties go to the earlier one; the running maximum
 * starts at -1), or -1 when there is none; its value in *best. */
KOR_INLINE int kor_seed_strongest(KOR_FIELD_ARGS, const unsigned short* labs, int n, int x, int y, float px,
                                  float py, float pz, float* best)
{
    int w = -1;
    float wv = -1.0f;
    for (int s = 0; s < n; ++s) {
        int l = (int)labs[s];
        if (l == x || l == y) continue;
        float v = kor_phi_f(KOR_FIELD, l, px, py, pz);
        if (v > wv) {
            wv = v;
            w = l;
        }
    }
    *best = wv;
    return w;
}

/* Classifies node i in place: interior, interface of (lab, b) when the node
 * is the lower label's (or any label's against the exterior) and projects
 * onto the interface within 0.6 h, junction when a third label competes and
 * the junction projection succeeds within 0.5 h.
 * Changes: P, typ, part of node i. */
KOR_INLINE void kor_seed_classify(KOR_FIELD_ARGS, KOR_G const float* hvox, unsigned long i, KOR_G float* P,
                                  KOR_G const unsigned short* lab, KOR_G unsigned char* typ,
                                  KOR_G unsigned short* part)
{
    int a = (int)lab[i];
    float p[3];
    p[0] = P[3 * i];
    p[1] = P[3 * i + 1];
    p[2] = P[3 * i + 2];
    typ[i] = KOR_INTERIOR;
    part[2 * i] = KOR_NOLAB;
    part[2 * i + 1] = KOR_NOLAB;
    unsigned short nl[KOR_BL];
    int n = kor_labels_near(d, L, bl_cnt, bl_lab, p[0], p[1], p[2], nl);
    if (n < 2) return;
    float bv;
    int b = kor_seed_strongest(KOR_FIELD, nl, n, a, a, p[0], p[1], p[2], &bv);
    if (b < 0 || (b != 0 && b < a)) return;
    float hs = kor_h_at(d, hvox, p[0], p[1], p[2]);
    float g[3];
    float v = kor_psi_grad(KOR_FIELD, a, b, p[0], p[1], p[2], g);
    float gn = kor_sqrtf(g[0] * g[0] + g[1] * g[1] + g[2] * g[2]);
    if (gn < 1e-9f || kor_fabsf(v) / gn > 0.5f * hs) return;
    float q[3];
    q[0] = p[0];
    q[1] = p[1];
    q[2] = p[2];
    if (!kor_project1(KOR_FIELD, a, b, q, 0.6f * hs)) return;
    typ[i] = KOR_INTERFACE;
    part[2 * i] = (unsigned short)b;
    float pa = kor_phi_f(KOR_FIELD, a, q[0], q[1], q[2]);
    float cv;
    int c = kor_seed_strongest(KOR_FIELD, nl, n, a, b, q[0], q[1], q[2], &cv);
    if (c >= 0 && cv > 0.5f * pa) {
        float r[3];
        r[0] = q[0];
        r[1] = q[1];
        r[2] = q[2];
        if (kor_project2(KOR_FIELD, a, b, c, r, 0.5f * hs)) {
            q[0] = r[0];
            q[1] = r[1];
            q[2] = r[2];
            typ[i] = KOR_JUNCTION;
            part[2 * i + 1] = (unsigned short)c;
        }
    }
    P[3 * i] = q[0];
    P[3 * i + 1] = q[1];
    P[3 * i + 2] = q[2];
}

/* The distinct labels of the eight voxels around grid vertex (i, j, k)
 * (voxels i..i+1, j..j+1, k..k+1; outside the volume = 0) in order of first
 * appearance, written to labs[8]. Returns their number. */
KOR_INLINE int kor_vertex_nlab(KOR_G const unsigned short* L, int nx, int ny, int nz, int i, int j, int k,
                               int* labs)
{
    int n = 0;
    for (int m = 0; m < 8; ++m) {
        int l = kor_label_at(L, nx, ny, nz, i + (m & 1), j + ((m >> 1) & 1), k + (m >> 2));
        int seen = 0;
        for (int s = 0; s < n; ++s) seen |= labs[s] == l;
        if (!seen) labs[n++] = l;
    }
    return n;
}

/* 1 when grid vertex (i, j, k) gets a corner node: four or more labels
 * meet there and at none of its 13 adjacent vertices of smaller index. With
 * write != 0 the node is stored at index out: own label first, the other
 * three by decreasing membership, placed by Newton's method on the three
 * interfaces when that converges within half a voxel, else on the vertex.
 * Changes: P, lab, typ, part, part3 at out when write != 0. */
KOR_INLINE int kor_corner_vertex(KOR_FIELD_ARGS, int i, int j, int k, int write, KOR_G float* P,
                                 KOR_G unsigned short* lab, KOR_G unsigned char* typ, KOR_G unsigned short* part,
                                 KOR_G unsigned short* part3, unsigned long out)
{
    int labs[8];
    int n = kor_vertex_nlab(L, d.nx, d.ny, d.nz, i, j, k, labs);
    if (n < 4) return 0;
    for (int dz = -1; dz <= 0; ++dz)
        for (int dy = -1; dy <= 1; ++dy)
            for (int dx = -1; dx <= 1; ++dx) {
                if (dz == 0 && (dy > 0 || (dy == 0 && dx >= 0))) continue;
                int other[8];
                if (kor_vertex_nlab(L, d.nx, d.ny, d.nz, i + dx, j + dy, k + dz, other) >= 4) return 0;
            }
    if (!write) return 1;
    float x[3];
    x[0] = ((float)i + 0.5f) * d.vx;
    x[1] = ((float)j + 0.5f) * d.vy;
    x[2] = ((float)k + 0.5f) * d.vz;
    float val[8];
    for (int s = 0; s < n; ++s) val[s] = kor_phi_f(KOR_FIELD, labs[s], x[0], x[1], x[2]);
    for (int s = 0; s < n; ++s)
        for (int t = s + 1; t < n; ++t)
            if (val[t] > val[s]) {
                float tv = val[s]; val[s] = val[t]; val[t] = tv;
                int tl = labs[s]; labs[s] = labs[t]; labs[t] = tl;
            }
    int a = -1, o[3], no = 0;
    for (int s = 0; s < 4; ++s) {
        if (a < 0 && labs[s] != 0) a = labs[s];
        else o[no++] = labs[s];
    }
    /* Newton on psi(a, o_m) = 0, m = 0..2, from the vertex */
    float q[3];
    q[0] = x[0]; q[1] = x[1]; q[2] = x[2];
    int ok = 1;
    for (int it = 0; it < 5 && ok; ++it) {
        float J[3][3], v[3];
        for (int m = 0; m < 3; ++m) v[m] = kor_psi_grad(KOR_FIELD, a, o[m], q[0], q[1], q[2], J[m]);
        float det = J[0][0] * (J[1][1] * J[2][2] - J[1][2] * J[2][1]) -
                    J[0][1] * (J[1][0] * J[2][2] - J[1][2] * J[2][0]) +
                    J[0][2] * (J[1][0] * J[2][1] - J[1][1] * J[2][0]);
        if (kor_fabsf(det) < 1e-12f) {
            ok = 0;
            break;
        }
        float r0 = -v[0], r1 = -v[1], r2 = -v[2];
        float d0 = r0 * (J[1][1] * J[2][2] - J[1][2] * J[2][1]) - J[0][1] * (r1 * J[2][2] - J[1][2] * r2) +
                   J[0][2] * (r1 * J[2][1] - J[1][1] * r2);
        float d1 = J[0][0] * (r1 * J[2][2] - J[1][2] * r2) - r0 * (J[1][0] * J[2][2] - J[1][2] * J[2][0]) +
                   J[0][2] * (J[1][0] * r2 - r1 * J[2][0]);
        float d2 = J[0][0] * (J[1][1] * r2 - r1 * J[2][1]) - J[0][1] * (J[1][0] * r2 - r1 * J[2][0]) +
                   r0 * (J[1][0] * J[2][1] - J[1][1] * J[2][0]);
        q[0] += d0 / det;
        q[1] += d1 / det;
        q[2] += d2 / det;
    }
    if (ok) {
        float ex = (q[0] - x[0]) / d.vx, ey = (q[1] - x[1]) / d.vy, ez = (q[2] - x[2]) / d.vz;
        if (!(ex * ex + ey * ey + ez * ez <= 0.25f)) ok = 0;
    }
    if (!ok) {
        q[0] = x[0]; q[1] = x[1]; q[2] = x[2];
    }
    P[3 * out] = q[0];
    P[3 * out + 1] = q[1];
    P[3 * out + 2] = q[2];
    lab[out] = (unsigned short)a;
    typ[out] = KOR_CORNER;
    part[2 * out] = (unsigned short)o[0];
    part[2 * out + 1] = (unsigned short)o[1];
    part3[out] = (unsigned short)o[2];
    return 1;
}

/* 1 when grid vertex (i, j, k) is a junction-line candidate: exactly three
 * labels around it, the junction projection within the smallest voxel edge
 * succeeds, the three labels dominate the projected point and its nearest
 * voxel lies inside the volume. Writes the point to x[3], the labels (own
 * first) to lab3[3] and (level, cell x, y, z) to key[4]; outputs are
 * meaningless on 0. */
KOR_INLINE int kor_junction_vertex(KOR_FIELD_ARGS, KOR_G const unsigned char* grade, int nseed, float hmin,
                                   float hmax, float cellfac, int i, int j, int k, float* x, int* lab3, int* key)
{
    int labs[8];
    if (kor_vertex_nlab(L, d.nx, d.ny, d.nz, i, j, k, labs) != 3) return 0;
    x[0] = ((float)i + 0.5f) * d.vx;
    x[1] = ((float)j + 0.5f) * d.vy;
    x[2] = ((float)k + 0.5f) * d.vz;
    int a = -1;
    float av = -1.0f;
    for (int s = 0; s < 3; ++s) {
        if (labs[s] == 0) continue;
        float v = kor_phi_f(KOR_FIELD, labs[s], x[0], x[1], x[2]);
        if (v > av) {
            av = v;
            a = labs[s];
        }
    }
    if (a < 0) return 0;
    int o[2], no = 0;
    for (int s = 0; s < 3; ++s)
        if (labs[s] != a) o[no++] = labs[s];
    float vmin = d.vx < d.vy ? d.vx : d.vy;
    vmin = d.vz < vmin ? d.vz : vmin;
    if (!kor_project2(KOR_FIELD, a, o[0], o[1], x, vmin)) return 0;
    if (!kor_valid_on(KOR_FIELD, a, o[0], o[1], x[0], x[1], x[2])) return 0;
    int vi = kor_vox_nearest(x[0], d.vx), vj = kor_vox_nearest(x[1], d.vy), vk = kor_vox_nearest(x[2], d.vz);
    if (vi < 0 || vj < 0 || vk < 0 || vi >= d.nx || vj >= d.ny || vk >= d.nz) return 0;
    int lev = kor_seed_level((int)grade[kor_vox_index(d.nx, d.ny, vi, vj, vk)], nseed);
    float c = cellfac * kor_seed_spacing(lev, nseed, hmin, hmax);
    float f;
    lab3[0] = a;
    lab3[1] = o[0];
    lab3[2] = o[1];
    key[0] = lev;
    key[1] = kor_cell_coord(x[0] / c, &f);
    key[2] = kor_cell_coord(x[1] / c, &f);
    key[3] = kor_cell_coord(x[2] / c, &f);
    return 1;
}
