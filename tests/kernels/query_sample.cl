/* A sample of every point query and projection at one point, written once
 * for the host and the device comparison of the shared bodies. Expects the
 * grid, shape, seed and particle bodies before it; KOR_G as they do. Writes
 * KOR_SAMPLE_OUT floats to o. */
#define KOR_SAMPLE_OUT 24

KOR_INLINE void kor_sample_queries(KOR_FIELD_ARGS, KOR_G const float* hvox, float px, float py, float pz,
                                   int a, int b, int c, float rad, KOR_G float* o)
{
    int second;
    float margin, g[3];
    o[0] = (float)kor_label_of(KOR_FIELD, 0, px, py, pz, &second, &margin);
    o[1] = (float)second;
    o[2] = margin;
    o[3] = (float)kor_label_of(KOR_FIELD, 1, px, py, pz, &second, &margin);
    o[4] = (float)second;
    o[5] = margin;
    o[6] = kor_psi_grad(KOR_FIELD, a, b, px, py, pz, g);
    o[7] = g[0];
    o[8] = g[1];
    o[9] = g[2];
    o[10] = kor_psi(KOR_FIELD, a, c, px, py, pz);
    o[11] = kor_phi_f(KOR_FIELD, a, px, py, pz);
    o[12] = kor_h_at(d, hvox, px, py, pz);
    float p[3];
    p[0] = px; p[1] = py; p[2] = pz;
    o[13] = (float)kor_project1(KOR_FIELD, a, b, p, rad);
    o[14] = p[0];
    o[15] = p[1];
    o[16] = p[2];
    p[0] = px; p[1] = py; p[2] = pz;
    o[17] = (float)kor_project2(KOR_FIELD, a, b, c, p, rad);
    o[18] = p[0];
    o[19] = p[1];
    o[20] = p[2];
    o[21] = (float)kor_third_label(KOR_FIELD, a, b, px, py, pz);
    o[22] = (float)kor_valid_on(KOR_FIELD, a, b, c, px, py, pz);
    o[23] = (float)kor_valid_on(KOR_FIELD, a, b, KOR_NOLAB, px, py, pz);
}

#ifdef __OPENCL_VERSION__
/* Every test kernel takes the grid description as scalars, the field
 * arguments, the size field, points (3 floats each), label triples, a radius,
 * the point count and its output; one work-item per point. */
#define KOR_T_ARGS int nx, int ny, int nz, int nbx, int nby, int nbz, float vx, float vy, float vz, \
    __global const ushort* L, __global const int* bl_cnt, __global const ushort* bl_lab, \
    __global const int* bl_slot, __global const float* phi, __global const float* gI, \
    __global const float* gTW, int gm, __global const float* hvox, __global const float* pts, \
    __global const int* labs, float rad, int npts, __global float* out
#define KOR_T_SETUP                                   \
    int i = (int)get_global_id(0);                    \
    if (i >= npts) return;                            \
    KorDims d;                                        \
    d.nx = nx; d.ny = ny; d.nz = nz;                  \
    d.nbx = nbx; d.nby = nby; d.nbz = nbz;            \
    d.vx = vx; d.vy = vy; d.vz = vz;                  \
    float px = pts[3 * i], py = pts[3 * i + 1], pz = pts[3 * i + 2]; \
    int a = labs[3 * i], b = labs[3 * i + 1], c = labs[3 * i + 2];   \
    (void)hvox; (void)rad; (void)a; (void)b; (void)c

__kernel void t_sample(KOR_T_ARGS)
{
    KOR_T_SETUP;
    kor_sample_queries(KOR_FIELD, hvox, px, py, pz, a, b, c, rad, out + (unsigned long)i * KOR_SAMPLE_OUT);
}

/* Throughput kernels of the benchmarks: one query per work-item. */
__kernel void t_label_of(KOR_T_ARGS)
{
    KOR_T_SETUP;
    int second;
    float margin;
    out[i] = (float)kor_label_of(KOR_FIELD, 0, px, py, pz, &second, &margin);
}

__kernel void t_psi_grad(KOR_T_ARGS)
{
    KOR_T_SETUP;
    float g[3];
    out[i] = kor_psi_grad(KOR_FIELD, a, b, px, py, pz, g) + g[0];
}

__kernel void t_project1(KOR_T_ARGS)
{
    KOR_T_SETUP;
    float p[3];
    p[0] = px; p[1] = py; p[2] = pz;
    out[i] = (float)kor_project1(KOR_FIELD, a, b, p, rad) + p[0];
}

__kernel void t_project2(KOR_T_ARGS)
{
    KOR_T_SETUP;
    float p[3];
    p[0] = px; p[1] = py; p[2] = pz;
    out[i] = (float)kor_project2(KOR_FIELD, a, b, c, p, rad) + p[0];
}
#endif
