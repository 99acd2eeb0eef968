// The seeding bodies: HCP lattice points, seeding levels and spacings, the
// points one voxel claims, the classification of a lattice node onto its
// interface or junction curve, the label set of a grid vertex, the corner
// node of a four-label vertex and the junction-line candidate of a
// three-label vertex.
//
// They are written in the subset of OpenCL C that the shared bodies in
// kernels/ use (no allocation, fixed local arrays, flat grid arrays plus
// KorDims by value, single precision in the order written, KOR_G on every
// pointer into grid data), so they can join kor_seed_body.cl unchanged; the
// host runs them from tn::particle_host. Expects kernels/particle_host.h.
#pragma once

#include "kernels/particle_host.h"

namespace tn::particle_host {

/* pow on float (the device's pow). */
KOR_INLINE float kor_seed_powf(float x, float y) { return std::pow(x, y); }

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
    return hmin * kor_seed_powf(hmax / hmin, (float)level / (float)(nseed - 1));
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

}  // namespace tn::particle_host
