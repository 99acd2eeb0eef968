/* Test kernels over the grid and seeding bodies: one work-item per voxel,
 * grid vertex or node, writing what the host runs per voxel or node. */

__kernel void t_seed_voxel(KOR_KFIELD_ARGS, KOR_DIMS_ARGS, __global const uchar* grade, int nseed, float hmin,
                           float hmax, int voxmode, __global const int* first, int write, __global int* count,
                           __global float* P, __global ushort* lab)
{
    long v = (long)get_global_id(0);
    if (v >= (long)nx * ny * nz) return;
    KOR_MKDIMS(d);
    int i = (int)(v % nx), j = (int)((v / nx) % ny), k = (int)(v / ((long)nx * ny));
    count[v] = kor_seed_voxel(d, L, bl_cnt, bl_lab, bl_slot, phi, gI, gTW, gm, grade, nseed, hmin, hmax, voxmode, i, j,
                              k, write, P, lab, write ? (ulong)first[v] : 0);
}

__kernel void t_classify(KOR_KFIELD_ARGS, KOR_DIMS_ARGS, __global const float* hvox, int n, __global float* P,
                         __global const ushort* lab, __global uchar* typ, __global ushort* part)
{
    int i = (int)get_global_id(0);
    if (i >= n) return;
    KOR_MKDIMS(d);
    kor_seed_classify(d, L, bl_cnt, bl_lab, bl_slot, phi, gI, gTW, gm, hvox, (ulong)i, P, lab, typ, part);
}

/* Per grid vertex: the corner node (slot v) and the junction candidate
 * (12 values: flag, point, labels, key). */
__kernel void t_vertex(KOR_KFIELD_ARGS, KOR_DIMS_ARGS, __global const uchar* grade, int nseed, float hmin, float hmax,
                       float cellfac, __global int* corner, __global float* P, __global ushort* lab,
                       __global uchar* typ, __global ushort* part, __global ushort* part3, __global float* junction)
{
    long v = (long)get_global_id(0);
    if (v >= (long)nx * ny * nz) return;
    KOR_MKDIMS(d);
    int i = (int)(v % nx), j = (int)((v / nx) % ny), k = (int)(v / ((long)nx * ny));
    corner[v] = kor_corner_vertex(d, L, bl_cnt, bl_lab, bl_slot, phi, gI, gTW, gm, i, j, k, 1, P, lab, typ, part,
                                  part3, (ulong)v);
    float x[3];
    int lab3[3], key[4];
    int ok = kor_junction_vertex(d, L, bl_cnt, bl_lab, bl_slot, phi, gI, gTW, gm, grade, nseed, hmin, hmax, cellfac, i,
                                 j, k, x, lab3, key);
    __global float* o = junction + 12 * v;
    o[0] = (float)ok;
    for (int m = 0; m < 3; ++m) o[1 + m] = ok ? x[m] : 0.0f;
    for (int m = 0; m < 3; ++m) o[4 + m] = ok ? (float)lab3[m] : 0.0f;
    for (int m = 0; m < 4; ++m) o[7 + m] = ok ? (float)key[m] : 0.0f;
    o[11] = 0.0f;
}

__kernel void t_spacing(int nseed, float hmin, float hmax, __global float* out)
{
    int g = (int)get_global_id(0);
    if (g >= 256) return;
    out[2 * g] = kor_seed_spacing(kor_seed_level(g, nseed), nseed, hmin, hmax);
    out[2 * g + 1] = kor_grade_size(g, hmin, hmax);
}

/* kor_erfinv of every x. */
__kernel void t_erfinv(__global const float* x, int n, __global float* y)
{
    int i = (int)get_global_id(0);
    if (i >= n) return;
    y[i] = kor_erfinv(x[i]);
}

/* kor_thick_voxel (radius 2) of every voxel. */
__kernel void t_thick_voxel(__global const ushort* L, KOR_DIMS_ARGS, __global const int* bl_cnt,
                            __global const ushort* bl_lab, __global const int* bl_slot, __global const float* phi,
                            float sigma, __global float* t)
{
    long v = (long)get_global_id(0);
    if (v >= (long)nx * ny * nz) return;
    KOR_MKDIMS(d);
    int i = (int)(v % nx), j = (int)((v / nx) % ny), k = (int)(v / ((long)nx * ny));
    t[v] = kor_thick_voxel(d, L, bl_cnt, bl_lab, bl_slot, phi, sigma, 2, i, j, k);
}
