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
KOR_INLINE_ALWAYS unsigned long kor_h_index(KorDims d, float px, float py, float pz)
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
 * the slot kor_slot_of would find, without searching for it. oct is the
 * octant of brick b that holds the cell's lowest corner (bit 0: x, 1: y,
 * 2: z; an axis' bit is 1 from the brick's fifth voxel on, and 0 for a
 * corner in the brick before); 0 outside the grid. */
typedef struct KorSite {
    int b, n, direct, oct;
    int i0, j0, k0;
    float fx, fy, fz;
} KorSite;

KOR_INLINE_ALWAYS KorSite kor_site_of(KorDims d, KOR_G const int* bl_cnt, KOR_G const int* bl_slot, float qx, float qy,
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
    st.oct = 0;
    if (i < 0 || j < 0 || k < 0 || i >= d.nx || j >= d.ny || k >= d.nz) return st;
    st.b = kor_brick_of(d, i, j, k);
    st.oct = (st.i0 - (i & ~7) >= 4) | ((st.j0 - (j & ~7) >= 4) << 1) | ((st.k0 - (k & ~7) >= 4) << 2);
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

/* The bricks of a site's cell, for a cell that kor_site_phi cannot read
 * directly (it straddles bricks or the grid's border): each brick's list is
 * walked once for all the labels a pass asks for in ascending order (every
 * list is ascending), instead of one search per label and brick. Corner n
 * reads brick entry n & mask (mask: the axes on which the cell straddles)
 * at offset off[n] of a slot; bit n of out marks a corner outside the grid. */
typedef struct KorSiteWalk {
    int mask, out, last, nm;
    int bk[8], pos[8], cnt[8], off[8];
    int ms[8]; /* the nm entries m whose brick bk[m] is set */
} KorSiteWalk;

KOR_INLINE void kor_site_walk_init(KorDims d, KOR_G const int* bl_cnt, KorSite st, KorSiteWalk* w)
{
    w->mask = 0;
    w->out = 0;
    w->last = -1;
    w->nm = 0;
    if (st.direct) return; /* read directly: no walk, and no entry of it is read */
    for (int m = 0; m < 8; ++m) { w->bk[m] = -1; w->pos[m] = 0; w->cnt[m] = 0; w->off[m] = 0; }
    int sx = (st.i0 >> 3) != ((st.i0 + 1) >> 3), sy = (st.j0 >> 3) != ((st.j0 + 1) >> 3),
        sz = (st.k0 >> 3) != ((st.k0 + 1) >> 3);
    w->mask = sx | (sy << 1) | (sz << 2);
    for (int n = 0; n < 8; ++n) {
        int i = st.i0 + (n & 1), j = st.j0 + ((n >> 1) & 1), k = st.k0 + (n >> 2);
        if (i < 0 || j < 0 || k < 0 || i >= d.nx || j >= d.ny || k >= d.nz) {
            w->out |= 1 << n;
            continue;
        }
        w->off[n] = (i & 7) + 8 * ((j & 7) + 8 * (k & 7));
        int m = n & w->mask;
        if (w->bk[m] < 0) {
            w->bk[m] = kor_brick_of(d, i, j, k);
            w->cnt[m] = bl_cnt[w->bk[m]] > KOR_BL ? KOR_BL : bl_cnt[w->bk[m]];
            w->ms[w->nm++] = m;
        }
    }
}

/* phi_l at the site's point through the walk: the value kor_site_phi_label
 * gives (kor_phi_cell's corners, kor_slot_of's slots). Labels asked in
 * descending order restart the walk. Changes: *w. */
KOR_INLINE float kor_site_walk_phi(KorDims d, KOR_G const unsigned short* L, KOR_G const unsigned short* bl_lab,
                                   KOR_G const int* bl_slot, KOR_G const float* phi, KorSite st, KorSiteWalk* w, int l)
{
    if (l < w->last)
        for (int m = 0; m < 8; ++m) w->pos[m] = 0;
    w->last = l;
    int slot[8], has[8];
    for (int e = 0; e < w->nm; ++e) {
        int m = w->ms[e];
        slot[m] = KOR_NOSLOT;
        has[m] = 0;
        int b = w->bk[m];
        int p = w->pos[m], n = w->cnt[m];
        while (p < n && (int)bl_lab[b * KOR_BL + p] < l) ++p;
        w->pos[m] = p;
        if (p < n && (int)bl_lab[b * KOR_BL + p] == l) {
            has[m] = 1;
            if (bl_slot[b] >= 0) slot[m] = bl_slot[b] + p;
        }
    }
    float c[8];
    for (int n = 0; n < 8; ++n) {
        if ((w->out >> n) & 1) {
            c[n] = l == 0 ? 1.0f : 0.0f;
            continue;
        }
        int m = n & w->mask;
        if (slot[m] != KOR_NOSLOT) {
            c[n] = phi[(unsigned long)slot[m] * KOR_SLOT + (unsigned long)w->off[n]];
        } else {
            int i = st.i0 + (n & 1), j = st.j0 + ((n >> 1) & 1), k = st.k0 + (n >> 2);
            c[n] = (has[m] && (int)L[kor_vox_index(d.nx, d.ny, i, j, k)] == l) ? 1.0f : 0.0f;
        }
    }
    return kor_trilinear(c, st.fx, st.fy, st.fz);
}

/* phi of entry s of the site's list at q, the site's point (the value of
 * kor_site_phi): a cell it cannot read directly goes through the walk w,
 * which kor_site_walk_init set up for the site. Changes: *w. */
KOR_INLINE_ALWAYS float kor_site_phi_walk(KOR_FIELD_ARGS, KorSite st, KorSiteWalk* w, int s, float qx, float qy, float qz)
{
    if (st.direct || gm < 0) return kor_site_phi(KOR_FIELD, st, s, qx, qy, qz);
    return kor_site_walk_phi(d, L, bl_lab, bl_slot, phi, st, w, kor_site_label(bl_lab, st, s));
}

/* The octant bounds phib (8 per slot, 0 when the caller has none) that a
 * site's reads may use: those of its brick's slots at the site's octant, for
 * a stored field in a brick that has slots; 0 otherwise. Entry s of the list
 * then reads at most b[8 * s] at the site, rounding included (the bound
 * covers the octant and the voxels next to it across the brick's faces, so
 * also cells that straddle a seam), and a search for the largest membership
 * may pass over an entry whose bound does not exceed the best found so far:
 * it can neither win nor tie ahead of it. */
KOR_INLINE KOR_G const float* kor_site_bounds(KOR_G const int* bl_slot, KOR_G const float* phib, int gm, KorSite st)
{
    if (phib == 0 || st.b < 0 || gm < 0 || bl_slot[st.b] < 0) return 0;
    return phib + (unsigned long)bl_slot[st.b] * 8 + (unsigned long)st.oct;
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

/* 1 when the record r (0: none) holds psi_la,lb over the cell of the
 * site: its corner memberships then give phi_la and phi_lb at the site's
 * point without a field read. */
KOR_INLINE int kor_site_rec(const KorPsiCell* r, int gm, KorSite st, int la, int lb)
{
    return r != 0 && gm == 0 && r->a == la && r->b == lb && r->i0 == st.i0 && r->j0 == st.j0 && r->k0 == st.k0;
}

/* One pass over the site's list at q (the site's point): the memberships of
 * entries sa, sb and sc in *pa, *pb, *pc (-1: not listed; then read by label
 * la, lb, lc, and 0 for lc = KOR_NOLAB), and in *mx and *best the largest
 * membership of every other entry and its label (the first, i.e. lowest,
 * among equals). Returns 0 when no other entry has a membership (NaN is
 * none).
 * phib: the grid's octant bounds, or 0 (every entry read). With bounds, an
 * entry is passed over when it cannot beat the best so far, or cannot lift
 * the largest above the levels the callers test it against: the smallest of
 * *pa, *pb (and *pc unless lc = KOR_NOLAB) plus 0.02, and, when third is 1,
 * 0.5 *pa as well (a NaN level is never exceeded). Then *mx and *best are
 * as above whenever the largest exceeds every such level, and otherwise
 * exceed none of them either (or 0 is returned). rab and rac: psi records
 * of (la, lb) and (la, lc), or 0; one that holds the site's cell gives
 * those memberships from its corners instead of a read. */
KOR_INLINE int kor_site_others_max_rec(KOR_FIELD_ARGS, KOR_G const float* phib, const KorPsiCell* rab,
                                       const KorPsiCell* rac, int third, KorSite st, int sa, int sb, int sc, int la,
                                       int lb, int lc, float qx, float qy, float qz, float* pa, float* pb, float* pc,
                                       float* mx, int* best)
{
    KOR_G const float* bnd = kor_site_bounds(bl_slot, phib, gm, st);
    KorSiteWalk w;
    kor_site_walk_init(d, bl_cnt, st, &w);
    int have = 0;
    *pa = 0.0f;
    *pb = 0.0f;
    *mx = 0.0f;
    *best = KOR_NOLAB;
    *pc = 0.0f;
    float lv = 0.0f, lt = 0.0f; /* the levels; bounds need the node's own memberships first */
    if (bnd != 0) {
        /* listed labels through the walk (a cell across seams), the others as
         * the unbounded pass reads them after its loop */
        if (kor_site_rec(rab, gm, st, la, lb)) {
            *pa = kor_trilinear(rab->ca, st.fx, st.fy, st.fz);
            *pb = kor_trilinear(rab->cb, st.fx, st.fy, st.fz);
        } else {
            *pa = sa >= 0 ? kor_site_phi_walk(KOR_FIELD, st, &w, sa, qx, qy, qz)
                          : kor_site_phi_label(KOR_FIELD, st, la, qx, qy, qz);
            *pb = sb >= 0 ? kor_site_phi_walk(KOR_FIELD, st, &w, sb, qx, qy, qz)
                          : kor_site_phi_label(KOR_FIELD, st, lb, qx, qy, qz);
        }
        if (lc != KOR_NOLAB && kor_site_rec(rac, gm, st, la, lc)) *pc = kor_trilinear(rac->cb, st.fx, st.fy, st.fz);
        else if (sc >= 0) *pc = kor_site_phi_walk(KOR_FIELD, st, &w, sc, qx, qy, qz);
        else if (lc != KOR_NOLAB) *pc = kor_site_phi_label(KOR_FIELD, st, lc, qx, qy, qz);
        float mine = *pa < *pb ? *pa : *pb;
        if (lc != KOR_NOLAB) mine = *pc < mine ? *pc : mine;
        lv = mine + 0.02f;
        lt = third ? 0.5f * *pa : lv;
    }
    for (int s = 0; s < st.n; ++s) {
        if (bnd != 0) {
            if (s == sa || s == sb || s == sc) continue;
            float u = bnd[8 * s];
            if ((have && u <= *mx) || (!(u > lv) && !(u > lt))) continue;
        }
        float ps = kor_site_phi_walk(KOR_FIELD, st, &w, s, qx, qy, qz);
        if (s == sa) *pa = ps;
        else if (s == sb) *pb = ps;
        else if (s == sc) *pc = ps;
        else if (ps > *mx || (!have && ps == ps)) {
            *mx = ps;
            have = 1;
            *best = kor_site_label(bl_lab, st, s);
        }
    }
    if (bnd != 0) return have;
    if (sa < 0) *pa = kor_site_phi_label(KOR_FIELD, st, la, qx, qy, qz);
    if (sb < 0) *pb = kor_site_phi_label(KOR_FIELD, st, lb, qx, qy, qz);
    if (sc < 0 && lc != KOR_NOLAB) *pc = kor_site_phi_label(KOR_FIELD, st, lc, qx, qy, qz);
    return have;
}

KOR_INLINE int kor_site_others_max(KOR_FIELD_ARGS, KOR_G const float* phib, int third, KorSite st, int sa, int sb,
                                   int sc, int la, int lb, int lc, float qx, float qy, float qz, float* pa, float* pb,
                                   float* pc, float* mx, int* best)
{
    return kor_site_others_max_rec(KOR_FIELD, phib, 0, 0, third, st, sa, sb, sc, la, lb, lc, qx, qy, qz, pa, pb, pc,
                                   mx, best);
}

/* kor_third_label(a, b, q) and, in *valid, kor_valid_on(a, b, KOR_NOLAB, q)
 * in one pass: the brick's list read once, each membership computed once;
 * phib as kor_site_others_max takes it. */
KOR_INLINE int kor_third_and_valid_rec(KOR_FIELD_ARGS, KOR_G const float* phib, const KorPsiCell* rab, int a, int b,
                                       float qx, float qy, float qz, int* valid)
{
    KorSite st = kor_site_of(d, bl_cnt, bl_slot, qx, qy, qz);
    int sa, sb, sc;
    *valid = 1;
    if (!kor_site_find(bl_lab, st, a, b, KOR_NOLAB, &sa, &sb, &sc)) return KOR_NOLAB;
    float pa, pb, pc, mx;
    int best;
    if (!kor_site_others_max_rec(KOR_FIELD, phib, rab, 0, 1, st, sa, sb, -1, a, b, KOR_NOLAB, qx, qy, qz, &pa, &pb,
                                 &pc, &mx, &best))
        return KOR_NOLAB;
    float mine = pa < pb ? pa : pb;
    if (mx > mine + 0.02f) *valid = 0;
    return mx > 0.5f * pa ? best : KOR_NOLAB;
}

KOR_INLINE int kor_third_and_valid_b(KOR_FIELD_ARGS, KOR_G const float* phib, int a, int b, float qx, float qy,
                                     float qz, int* valid)
{
    return kor_third_and_valid_rec(KOR_FIELD, phib, 0, a, b, qx, qy, qz, valid);
}

KOR_INLINE int kor_third_and_valid(KOR_FIELD_ARGS, int a, int b, float qx, float qy, float qz, int* valid)
{
    return kor_third_and_valid_b(KOR_FIELD, 0, a, b, qx, qy, qz, valid);
}

/* 1 when the node's labels a, b (and c unless KOR_NOLAB) dominate at q: no
 * other label near q has a membership above their smallest plus 0.02. phib
 * as kor_site_others_max takes it. */
KOR_INLINE int kor_valid_on_rec(KOR_FIELD_ARGS, KOR_G const float* phib, const KorPsiCell* rab,
                                const KorPsiCell* rac, int a, int b, int c, float qx, float qy, float qz)
{
    KorSite st = kor_site_of(d, bl_cnt, bl_slot, qx, qy, qz);
    int sa, sb, sc;
    if (!kor_site_find(bl_lab, st, a, b, c, &sa, &sb, &sc)) return 1;
    float pa, pb, pc, mx;
    int best;
    if (!kor_site_others_max_rec(KOR_FIELD, phib, rab, rac, 0, st, sa, sb, sc, a, b, c, qx, qy, qz, &pa, &pb, &pc, &mx,
                                 &best))
        return 1;
    float mine = pa < pb ? pa : pb;
    if (c != KOR_NOLAB) mine = pc < mine ? pc : mine;
    return mx > mine + 0.02f ? 0 : 1;
}

KOR_INLINE int kor_valid_on_b(KOR_FIELD_ARGS, KOR_G const float* phib, int a, int b, int c, float qx, float qy,
                              float qz)
{
    return kor_valid_on_rec(KOR_FIELD, phib, 0, 0, a, b, c, qx, qy, qz);
}

KOR_INLINE int kor_valid_on(KOR_FIELD_ARGS, int a, int b, int c, float qx, float qy, float qz)
{
    return kor_valid_on_b(KOR_FIELD, 0, a, b, c, qx, qy, qz);
}

/* The strongest label other than a and b near q whose membership exceeds
 * half of phi_a (the lower label among equals), or KOR_NOLAB; phib as
 * kor_site_others_max takes it. */
KOR_INLINE int kor_third_label_b(KOR_FIELD_ARGS, KOR_G const float* phib, int a, int b, float qx, float qy, float qz)
{
    int valid;
    return kor_third_and_valid_b(KOR_FIELD, phib, a, b, qx, qy, qz, &valid);
}

KOR_INLINE int kor_third_label(KOR_FIELD_ARGS, int a, int b, float qx, float qy, float qz)
{
    return kor_third_label_b(KOR_FIELD, 0, a, b, qx, qy, qz);
}

/* The owner of q, the site's point, for a move: kor_label_of(voxmode 0)
 * with each listed label's membership read through the site; phib as
 * kor_site_others_max takes it (an entry whose bound does not exceed the
 * runner-up's membership changes neither the owner nor the runner-up). */
KOR_INLINE int kor_site_owner_b(KOR_FIELD_ARGS, KOR_G const float* phib, KorSite st, float qx, float qy, float qz,
                                int* second, float* margin)
{
    if (gm != 0) return kor_label_of(KOR_FIELD, 0, qx, qy, qz, second, margin);
    int first = st.n > 0 ? kor_site_label(bl_lab, st, 0) : 0;
    if (st.n == 1) {
        *second = KOR_NOLAB;
        *margin = 1.0f;
        return first;
    }
    KorSiteWalk w;
    kor_site_walk_init(d, bl_cnt, st, &w);
    KOR_G const float* bnd = kor_site_bounds(bl_slot, phib, gm, st);
    int wl = first, rl = KOR_NOLAB;
    float wv = -1.0f, rv = -1.0f;
    for (int s = 0; s < st.n; ++s) {
        if (bnd != 0 && bnd[8 * s] <= rv) continue;
        float v = kor_site_phi_walk(KOR_FIELD, st, &w, s, qx, qy, qz);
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

KOR_INLINE int kor_site_owner(KOR_FIELD_ARGS, KorSite st, float qx, float qy, float qz, int* second, float* margin)
{
    return kor_site_owner_b(KOR_FIELD, 0, st, qx, qy, qz, second, margin);
}
