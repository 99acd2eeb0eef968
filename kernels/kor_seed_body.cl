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
    float fx, fy, fz, ca[8], cb[8];
    int i0 = kor_cell_coord(px / d.vx, &fx), j0 = kor_cell_coord(py / d.vy, &fy), k0 = kor_cell_coord(pz / d.vz, &fz);
    kor_phi_cell(KOR_PHI, a, i0, j0, k0, ca);
    kor_phi_cell(KOR_PHI, b, i0, j0, k0, cb);
    for (int n = 0; n < 8; ++n) ca[n] = ca[n] - cb[n];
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
    float fx, fy, fz, ca[8], cb[8];
    int i0 = kor_cell_coord(px / d.vx, &fx), j0 = kor_cell_coord(py / d.vy, &fy), k0 = kor_cell_coord(pz / d.vz, &fz);
    kor_phi_cell(KOR_PHI, a, i0, j0, k0, ca);
    kor_phi_cell(KOR_PHI, b, i0, j0, k0, cb);
    for (int n = 0; n < 8; ++n) ca[n] = ca[n] - cb[n];
    return kor_trilinear_grad(ca, fx, fy, fz, d, g);
}

/* Moves p onto psi_ab = 0 along the unit direction u (along which psi_ab
 * increases), within rad of p; psi0 = psi_ab(p), tg a first-step guess.
 * Returns 1 on success (also when psi0 is 0: p stays), 0 when no sign change
 * lies within rad; p is then unchanged. At most 16 psi evaluations.
 * Changes: p on success. */
KOR_INLINE int kor_bisect_dir(KOR_FIELD_ARGS, int a, int b, float* p, const float* u, float psi0, float rad, float tg)
{
    if (psi0 == 0.0f) return 1;
    float sg = psi0 > 0.0f ? -1.0f : 1.0f;
    int pos0 = psi0 > 0.0f;
    float t0 = 0.0f, f0 = psi0, t1 = 0.0f, f1 = 0.0f;
    float t = (tg > 0.0f && tg < rad) ? tg : 0.25f * rad;
    int found = 0;
    for (int probe = 0; probe < 8; ++probe) {
        float st = sg * t;
        float v = kor_psi(KOR_FIELD, a, b, p[0] + st * u[0], p[1] + st * u[1], p[2] + st * u[2]);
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
        float v = kor_psi(KOR_FIELD, a, b, p[0] + st * u[0], p[1] + st * u[1], p[2] + st * u[2]);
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

/* Projects p onto the a|b interface within rad along the gradient of psi_ab.
 * Returns 1 on success, 0 (p unchanged) without a usable gradient or a sign
 * change within rad. Changes: p on success. */
KOR_INLINE int kor_project1(KOR_FIELD_ARGS, int a, int b, float* p, float rad)
{
    float g[3];
    float v = kor_psi_grad(KOR_FIELD, a, b, p[0], p[1], p[2], g);
    float gn = kor_sqrtf(g[0] * g[0] + g[1] * g[1] + g[2] * g[2]);
    if (gn < 1e-9f) return 0;
    float u[3];
    u[0] = g[0] / gn; u[1] = g[1] / gn; u[2] = g[2] / gn;
    return kor_bisect_dir(KOR_FIELD, a, b, p, u, v, rad, 1.5f * kor_fabsf(v) / gn);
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
KOR_INLINE int kor_project2(KOR_FIELD_ARGS, int a, int b, int c, float* p, float rad)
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
        if (!kor_project1(KOR_FIELD, a, b, q, rad)) return 0;
        float g1[3], g2[3];
        kor_psi_grad(KOR_FIELD, a, b, q[0], q[1], q[2], g1);
        float vac = kor_psi_grad(KOR_FIELD, a, c, q[0], q[1], q[2], g2);
        float a11 = g1[0] * g1[0] + g1[1] * g1[1] + g1[2] * g1[2];
        if (a11 < 1e-18f) return 0;
        float f = (g1[0] * g2[0] + g1[1] * g2[1] + g1[2] * g2[2]) / a11;
        float r[3];
        r[0] = g2[0] - f * g1[0]; r[1] = g2[1] - f * g1[1]; r[2] = g2[2] - f * g1[2];
        float un = kor_sqrtf(r[0] * r[0] + r[1] * r[1] + r[2] * r[2]);
        if (un < 1e-9f) return 0;
        float u[3];
        u[0] = r[0] / un; u[1] = r[1] / un; u[2] = r[2] / un;
        if (!kor_bisect_dir(KOR_FIELD, a, c, q, u, vac, rad, 1.5f * kor_fabsf(vac) / un)) return 0;
    }
    if (!kor_project1(KOR_FIELD, a, b, q, rad)) return 0;
    float dx = q[0] - p[0], dy = q[1] - p[1], dz = q[2] - p[2];
    if (dx * dx + dy * dy + dz * dz > rad * rad) return 0;
    p[0] = q[0]; p[1] = q[1]; p[2] = q[2];
    return 1;
}
