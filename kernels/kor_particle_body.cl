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

/* Element size (mm) at the voxel nearest to the point, each index clamped to
 * the grid: points outside take the nearest boundary voxel's size. */
KOR_INLINE float kor_h_at(KorDims d, KOR_G const float* hvox, float px, float py, float pz)
{
    int i = kor_vox_nearest(px, d.vx), j = kor_vox_nearest(py, d.vy), k = kor_vox_nearest(pz, d.vz);
    i = i < 0 ? 0 : (i > d.nx - 1 ? d.nx - 1 : i);
    j = j < 0 ? 0 : (j > d.ny - 1 ? d.ny - 1 : j);
    k = k < 0 ? 0 : (k > d.nz - 1 ? d.nz - 1 : k);
    return hvox[kor_vox_index(d.nx, d.ny, i, j, k)];
}

/* The strongest label other than a and b near q whose membership exceeds
 * half of phi_a (the lower label among equals), or KOR_NOLAB. */
KOR_INLINE int kor_third_label(KOR_FIELD_ARGS, int a, int b, float qx, float qy, float qz)
{
    unsigned short lab[KOR_BL];
    int n = kor_labels_near(d, L, bl_cnt, bl_lab, qx, qy, qz, lab);
    int other = 0;
    for (int s = 0; s < n; ++s) other |= (int)lab[s] != a && (int)lab[s] != b;
    if (!other) return KOR_NOLAB;
    int best = KOR_NOLAB;
    float bv = 0.5f * kor_phi_f(KOR_FIELD, a, qx, qy, qz);
    for (int s = 0; s < n; ++s) {
        int l = (int)lab[s];
        if (l == a || l == b) continue;
        float ps = kor_phi_f(KOR_FIELD, l, qx, qy, qz);
        if (ps > bv) { best = l; bv = ps; }
    }
    return best;
}

/* kor_third_label(a, b, q) and, in *valid, kor_valid_on(a, b, KOR_NOLAB, q)
 * in one pass: the brick's list read once, each membership computed once. */
KOR_INLINE int kor_third_and_valid(KOR_FIELD_ARGS, int a, int b, float qx, float qy, float qz, int* valid)
{
    unsigned short lab[KOR_BL];
    int n = kor_labels_near(d, L, bl_cnt, bl_lab, qx, qy, qz, lab);
    int other = 0;
    for (int s = 0; s < n; ++s) other |= (int)lab[s] != a && (int)lab[s] != b;
    *valid = 1;
    if (!other) return KOR_NOLAB;
    float pa = kor_phi_f(KOR_FIELD, a, qx, qy, qz), pb = kor_phi_f(KOR_FIELD, b, qx, qy, qz);
    float mine = pa < pb ? pa : pb;
    int best = KOR_NOLAB;
    float bv = 0.5f * pa;
    for (int s = 0; s < n; ++s) {
        int l = (int)lab[s];
        if (l == a || l == b) continue;
        float ps = kor_phi_f(KOR_FIELD, l, qx, qy, qz);
        if (ps > bv) { best = l; bv = ps; }
        if (ps > mine + 0.02f) *valid = 0;
    }
    return best;
}

/* 1 when the node's labels a, b (and c unless KOR_NOLAB) dominate at q: no
 * other label near q has a membership above their smallest plus 0.02. */
KOR_INLINE int kor_valid_on(KOR_FIELD_ARGS, int a, int b, int c, float qx, float qy, float qz)
{
    unsigned short lab[KOR_BL];
    int n = kor_labels_near(d, L, bl_cnt, bl_lab, qx, qy, qz, lab);
    int other = 0;
    for (int s = 0; s < n; ++s) {
        int l = (int)lab[s];
        other |= l != a && l != b && l != c;
    }
    if (!other) return 1;
    float pa = kor_phi_f(KOR_FIELD, a, qx, qy, qz), pb = kor_phi_f(KOR_FIELD, b, qx, qy, qz);
    float mine = pa < pb ? pa : pb;
    if (c != KOR_NOLAB) {
        float pc = kor_phi_f(KOR_FIELD, c, qx, qy, qz);
        mine = pc < mine ? pc : mine;
    }
    for (int s = 0; s < n; ++s) {
        int l = (int)lab[s];
        if (l == a || l == b || l == c) continue;
        if (kor_phi_f(KOR_FIELD, l, qx, qy, qz) > mine + 0.02f) return 0;
    }
    return 1;
}
