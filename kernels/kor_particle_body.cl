/* kor_particle_body.cl: the size lookup and the validity tests that the
 * relaxation uses around a node: whether a third label competes at a point,
 * and whether a point is a meaningful point of a node's interface or
 * junction (the zero set of phi_a - phi_b runs on past a junction into a
 * third label's region, where both memberships are near 0; a glide landing
 * there is refused). Both tests read no field where only the node's own
 * labels are near.
 *
 * Expects kor_grid_body.cl, kor_sdf_body.cl and kor_seed_body.cl before it;
 * no include guard.
 */

/* Offset of the voxel nearest to the point, each index clamped to the grid. */
KOR_INLINE unsigned long kor_h_index(KorDims d, float px, float py, float pz)
{
    int i = kor_vox_nearest(px, d.vx), j = kor_vox_nearest(py, d.vy), k = kor_vox_nearest(pz, d.vz);
    i = i < 0 ? 0 : (i > d.nx - 1 ? d.nx - 1 : i);
    j = j < 0 ? 0 : (j > d.ny - 1 ? d.ny - 1 : j);
    k = k < 0 ? 0 : (k > d.nz - 1 ? d.nz - 1 : k);
    return kor_vox_index(d.nx, d.ny, i, j, k);
}

/* Element size (mm) at the voxel nearest to the point, each index clamped to
 * the grid: points outside take the nearest boundary voxel's size. */
KOR_INLINE float kor_h_at(KorDims d, KOR_G const float* hvox, float px, float py, float pz)
{
    return hvox[kor_h_index(d, px, py, pz)];
}

/* Where the memberships at a point come from: the brick list the point
 * reads (that of its nearest voxel's brick, as kor_labels_near; b = -1 and
 * the single label 0 outside the grid), its count n, and the point's cell
 * and fractions. direct is 1 when the cell lies inside that brick and the
 * brick stores slots: entry s of the list then reads slot bl_slot[b] + s,
 * the slot kor_slot_of would find, without searching for it. */
typedef struct KorSite {
    int b, n, direct;
    int i0, j0, k0;
    float fx, fy, fz;
} KorSite;

KOR_INLINE KorSite kor_site_of(KorDims d, KOR_G const int* bl_cnt, KOR_G const int* bl_slot, float qx, float qy,
                               float qz)
{
    KorSite st;
    st.i0 = kor_cell_coord(qx / d.vx, &st.fx);
    st.j0 = kor_cell_coord(qy / d.vy, &st.fy);
    st.k0 = kor_cell_coord(qz / d.vz, &st.fz);
    int i = kor_vox_nearest(qx, d.vx), j = kor_vox_nearest(qy, d.vy), k = kor_vox_nearest(qz, d.vz);
    st.b = -1;
    st.n = 1;
    st.direct = 0;
    if (i < 0 || j < 0 || k < 0 || i >= d.nx || j >= d.ny || k >= d.nz) return st;
    st.b = kor_brick_of(d, i, j, k);
    st.n = bl_cnt[st.b] > KOR_BL ? KOR_BL : bl_cnt[st.b];
    /* a cell inside one brick and the grid has its nearest voxel in that brick */
    st.direct = bl_slot[st.b] >= 0 && st.i0 >= 0 && st.j0 >= 0 && st.k0 >= 0 && st.i0 + 1 < d.nx &&
                st.j0 + 1 < d.ny && st.k0 + 1 < d.nz && (st.i0 >> 3) == ((st.i0 + 1) >> 3) &&
                (st.j0 >> 3) == ((st.j0 + 1) >> 3) && (st.k0 >> 3) == ((st.k0 + 1) >> 3);
    return st;
}

/* Label of entry s of the site's list. */
KOR_INLINE int kor_site_label(KOR_G const unsigned short* bl_lab, KorSite st, int s)
{
    return st.b < 0 ? 0 : (int)bl_lab[st.b * KOR_BL + s];
}

/* The stored corner values of entry s of a direct site's cell, as
 * kor_phi_cell reads them. */
KOR_INLINE void kor_site_cell(KOR_G const int* bl_slot, KOR_G const float* phi, KorSite st, int s, float* c)
{
    kor_slot_cell(phi, bl_slot[st.b] + s, st.i0, st.j0, st.k0, c);
}

/* phi_l at q (the site's point): the value kor_phi_f gives, from the site's
 * cell and fractions for stored fields. */
KOR_INLINE float kor_site_phi_label(KOR_FIELD_ARGS, KorSite st, int l, float qx, float qy, float qz)
{
    if (gm < 0) return kor_phi_f(KOR_FIELD, l, qx, qy, qz);
    float c[8];
    kor_phi_cell(KOR_PHI, l, st.i0, st.j0, st.k0, c);
    return kor_trilinear(c, st.fx, st.fy, st.fz);
}

/* phi of entry s of the site's list at q (the site's point): the value
 * kor_phi_f gives. */
KOR_INLINE float kor_site_phi(KOR_FIELD_ARGS, KorSite st, int s, float qx, float qy, float qz)
{
    if (!st.direct || gm < 0) return kor_site_phi_label(KOR_FIELD, st, kor_site_label(bl_lab, st, s), qx, qy, qz);
    float c[8];
    kor_site_cell(bl_slot, phi, st, s, c);
    return kor_trilinear(c, st.fx, st.fy, st.fz);
}

/* psi_ab and its gradient at q (the site's point), a and b being entries
 * sa and sb of its list (-1 when not listed): the values kor_psi_grad gives. */
KOR_INLINE float kor_site_psi_grad(KOR_FIELD_ARGS, KorSite st, int sa, int sb, int a, int b, float qx, float qy,
                                   float qz, float* g)
{
    if (!st.direct || gm != 0 || sa < 0 || sb < 0) return kor_psi_grad(KOR_FIELD, a, b, qx, qy, qz, g);
    float ca[8], cb[8];
    kor_site_cell(bl_slot, phi, st, sa, ca);
    kor_site_cell(bl_slot, phi, st, sb, cb);
    for (int m = 0; m < 8; ++m) ca[m] = ca[m] - cb[m];
    return kor_trilinear_grad(ca, st.fx, st.fy, st.fz, d, g);
}

/* phi_l at q, l being entry s of the site's list, or not listed (s < 0). */
KOR_INLINE float kor_site_phi_of(KOR_FIELD_ARGS, KorSite st, int s, int l, float qx, float qy, float qz)
{
    return s >= 0 ? kor_site_phi(KOR_FIELD, st, s, qx, qy, qz) : kor_site_phi_label(KOR_FIELD, st, l, qx, qy, qz);
}

/* The entries of a, b and c in the site's list (-1 when not listed);
 * returns 1 when the list holds a label other than these. */
KOR_INLINE int kor_site_find(KOR_G const unsigned short* bl_lab, KorSite st, int a, int b, int c, int* sa, int* sb,
                             int* sc)
{
    int other = 0;
    *sa = -1; *sb = -1; *sc = -1;
    for (int s = 0; s < st.n; ++s) {
        int l = kor_site_label(bl_lab, st, s);
        if (l == a) *sa = s;
        else if (l == b) *sb = s;
        else if (l == c) *sc = s;
        else other = 1;
    }
    return other;
}

/* kor_third_label(a, b, q) and, in *valid, kor_valid_on(a, b, KOR_NOLAB, q)
 * in one pass: the brick's list read once, each membership computed once. */
KOR_INLINE int kor_third_and_valid(KOR_FIELD_ARGS, int a, int b, float qx, float qy, float qz, int* valid)
{
    KorSite st = kor_site_of(d, bl_cnt, bl_slot, qx, qy, qz);
    int sa, sb, sc;
    *valid = 1;
    if (!kor_site_find(bl_lab, st, a, b, KOR_NOLAB, &sa, &sb, &sc)) return KOR_NOLAB;
    float pa = kor_site_phi_of(KOR_FIELD, st, sa, a, qx, qy, qz), pb = kor_site_phi_of(KOR_FIELD, st, sb, b, qx, qy, qz);
    float mine = pa < pb ? pa : pb;
    int best = KOR_NOLAB;
    float bv = 0.5f * pa;
    for (int s = 0; s < st.n; ++s) {
        if (s == sa || s == sb) continue;
        float ps = kor_site_phi(KOR_FIELD, st, s, qx, qy, qz);
        if (ps > bv) { best = kor_site_label(bl_lab, st, s); bv = ps; }
        if (ps > mine + 0.02f) *valid = 0;
    }
    return best;
}

/* 1 when the node's labels a, b (and c unless KOR_NOLAB) dominate at q: no
 * other label near q has a membership above their smallest plus 0.02. */
KOR_INLINE int kor_valid_on(KOR_FIELD_ARGS, int a, int b, int c, float qx, float qy, float qz)
{
    KorSite st = kor_site_of(d, bl_cnt, bl_slot, qx, qy, qz);
    int sa, sb, sc;
    if (!kor_site_find(bl_lab, st, a, b, c, &sa, &sb, &sc)) return 1;
    float pa = kor_site_phi_of(KOR_FIELD, st, sa, a, qx, qy, qz), pb = kor_site_phi_of(KOR_FIELD, st, sb, b, qx, qy, qz);
    float mine = pa < pb ? pa : pb;
    if (c != KOR_NOLAB) {
        float pc = kor_site_phi_of(KOR_FIELD, st, sc, c, qx, qy, qz);
        mine = pc < mine ? pc : mine;
    }
    for (int s = 0; s < st.n; ++s) {
        if (s == sa || s == sb || s == sc) continue;
        if (kor_site_phi(KOR_FIELD, st, s, qx, qy, qz) > mine + 0.02f) return 0;
    }
    return 1;
}

/* The strongest label other than a and b near q whose membership exceeds
 * half of phi_a (the lower label among equals), or KOR_NOLAB. */
KOR_INLINE int kor_third_label(KOR_FIELD_ARGS, int a, int b, float qx, float qy, float qz)
{
    int valid;
    return kor_third_and_valid(KOR_FIELD, a, b, qx, qy, qz, &valid);
}

/* The owner of q, the site's point, for a move: kor_label_of(voxmode 0)
 * with each listed label's membership read through the site. */
KOR_INLINE int kor_site_owner(KOR_FIELD_ARGS, KorSite st, float qx, float qy, float qz, int* second, float* margin)
{
    if (gm != 0) return kor_label_of(KOR_FIELD, 0, qx, qy, qz, second, margin);
    int first = st.n > 0 ? kor_site_label(bl_lab, st, 0) : 0;
    if (st.n == 1) {
        *second = KOR_NOLAB;
        *margin = 1.0f;
        return first;
    }
    int wl = first, rl = KOR_NOLAB;
    float wv = -1.0f, rv = -1.0f;
    for (int s = 0; s < st.n; ++s) {
        float v = kor_site_phi(KOR_FIELD, st, s, qx, qy, qz);
        if (v > wv) {
            rl = wl; rv = wv;
            wl = kor_site_label(bl_lab, st, s); wv = v;
        } else if (v > rv) {
            rl = kor_site_label(bl_lab, st, s); rv = v;
        }
    }
    *second = rl;
    *margin = wv - rv;
    return wl;
}
