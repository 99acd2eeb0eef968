/* Device side of the evaluator comparison: one work-item per point, label
 * labs[i] at pts[3i..3i+2], value and gradient to out[4i..4i+3]. Expects the
 * grid and shape bodies before it. */
__kernel void t_sdf_eval(__global const float* prog, __global const float* pts, __global const int* labs, int n,
                         int wantg, __global float* out)
{
    int i = get_global_id(0);
    if (i >= n) return;
    kor_sdf_v r = kor_sdf_evalv(prog, labs[i], pts[3 * i], pts[3 * i + 1], pts[3 * i + 2], wantg);
    out[4 * i] = r.v;
    out[4 * i + 1] = r.x;
    out[4 * i + 2] = r.y;
    out[4 * i + 3] = r.z;
}
