/* kor_kernels.cl: device kernels over the shared bodies. The program is
 * built from the prelude (KOR_G, KOR_L, work-group sizes), then the grid,
 * shape, seed and particle bodies, then this file.
 *
 * g_brick_labels: the label list of every brick (one work-item per brick),
 * the device form of the grid builder's first stage; all 16 entries are
 * written, 0xFFFF past the count.
 */
__kernel void g_brick_labels(__global const ushort* L, int nx, int ny, int nz, int nbx, int nby, int nbz, int R,
                             __global int* bl_cnt, __global ushort* bl_lab)
{
    int b = (int)get_global_id(0);
    if (b >= nbx * nby * nbz) return;
    int bx = b % nbx, by = (b / nbx) % nby, bz = b / (nbx * nby);
    unsigned short lab[KOR_BL];
    int n = kor_brick_labels(L, nx, ny, nz, bx, by, bz, R, lab);
    int m = n > KOR_BL ? KOR_BL : n;
    bl_cnt[b] = n;
    for (int s = 0; s < KOR_BL; ++s) bl_lab[b * KOR_BL + s] = s < m ? lab[s] : (ushort)0xFFFF;
}
