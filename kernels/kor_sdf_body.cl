/* kor_sdf_body.cl: evaluator of the compiled signed-distance program of a
 * shape scene (value and gradient of one label at a grid point).
 *
 * This is the evaluator the field queries call in shape mode, written against
 * the program layout: header (label count N, field width w, origin, N code
 * offsets, blend radius k, gap radius kgap, cull margin m, brick-table
 * offset), postfix label codes, optional brick programs. Primitive gradients
 * are central differences of the primitive alone, carried through min / max
 * by the winning branch or the blend weights. The shape compiler guarantees a
 * stack depth of at most KOR_SDF_STACK; the evaluator keeps the top four
 * entries in named variables and folds "x MIN" / "x NEG MIN" without a push,
 * so typical label codes never touch memory on the device.
 *
 * The same text is the device evaluator and every host copy (tn::sdf_host,
 * tn::particle_host, tn::tetra_host, tn::csg_host): host -ffp-contract=off and the device's
 * FP_CONTRACT OFF make them agree bit for bit.
 *
 * Expects KOR_G, KOR_INLINE and the kor_*f helpers (kor_grid_body.cl comes
 * first); on the host also KOR_HOST_TYPES and kor_env_present. Included once
 * per host namespace and once into the device program: no include guard.
 */
#define KOR_SDF_END 0
#define KOR_SDF_PRIM 1
#define KOR_SDF_MAX 2
#define KOR_SDF_MIN 3
#define KOR_SDF_NEG 4
#define KOR_SDF_CONST 5
#define KOR_SDF_BBOX 6
#define KOR_SDF_MCONST 7
#define KOR_SDF_ADD 8
#define KOR_SDF_SCALE 9
#define KOR_SDF_CMAX 10
#define KOR_SDF_CMIN 11

#define KOR_SDF_SPHERE 1
#define KOR_SDF_BOX 2
#define KOR_SDF_CYL 3
#define KOR_SDF_PLANE 4
#define KOR_SDF_SLAB 5
#define KOR_SDF_TORUS 6
#define KOR_SDF_ELLIPSOID 7
#define KOR_SDF_CONE 8
#define KOR_SDF_INFCYL 9

#define KOR_SDF_STACK 12
#define KOR_SDF_MAXOPS 100000

/* The device keeps the evaluator out of line: a dozen field queries call
 * it. On the host it stays inline and takes the primitives into its own body
 * (flatten), so that the named stack entries stay in registers instead of
 * being saved around a call per primitive. */
#ifdef __OPENCL_VERSION__
#define KOR_SDF_NOINLINE __attribute__((noinline))
#else
#define KOR_SDF_NOINLINE __attribute__((flatten))
#endif

#ifndef KOR_HOST_TYPES
typedef struct kor_sdf_v {
    float v, x, y, z;
} kor_sdf_v;
#endif

#ifndef __OPENCL_VERSION__
/* Host only: the two call counters of this host copy (all evaluations,
 * evaluations with a gradient) and whether KOR_SDF_COUNT asks for them. Any
 * number of threads may evaluate at once, so the counters are atomics, bumped
 * with relaxed order and only while counting is on. */
KOR_INLINE std::atomic<unsigned long long>* kor_sdf_calls(void)
{
    static std::atomic<unsigned long long> counters[2] = {{0}, {0}};
    return counters;
}
/* Read once when the program starts, so that the check in the evaluator is a
 * plain load rather than a guarded static; one variable per host copy. */
inline const int kor_sdf_count_on = kor_env_present("KOR_SDF_COUNT");
KOR_INLINE int kor_sdf_counting(void) { return kor_sdf_count_on; }
KOR_INLINE void kor_sdf_count(int wantg)
{
    kor_sdf_calls()[0].fetch_add(1, std::memory_order_relaxed);
    if (wantg) kor_sdf_calls()[1].fetch_add(1, std::memory_order_relaxed);
}
#endif

KOR_INLINE int kor_sdf_nparam(int type)
{
    switch (type) {
    case KOR_SDF_SPHERE: return 4;
    case KOR_SDF_BOX: return 6;
    case KOR_SDF_CYL: return 7;
    case KOR_SDF_PLANE: return 6;
    case KOR_SDF_SLAB: return 8;
    case KOR_SDF_TORUS: return 8;
    case KOR_SDF_ELLIPSOID: return 15;
    case KOR_SDF_CONE: return 8;
    case KOR_SDF_INFCYL: return 7;
    default: return 0;
    }
}

KOR_INLINE float kor_sdf_len3(float x, float y, float z) { return kor_sqrtf(x * x + y * y + z * z); }
KOR_INLINE float kor_sdf_maxf(float a, float b) { return a > b ? a : b; }
KOR_INLINE float kor_sdf_minf(float a, float b) { return a < b ? a : b; }
KOR_INLINE float kor_sdf_clampf(float a, float lo, float hi) { return a < lo ? lo : (a > hi ? hi : a); }

/* One primitive's value at world point (x, y, z), positive inside; q points
 * at its first parameter. -1e30 for an unknown type. */
KOR_INLINE float kor_sdf_prim(int type, KOR_G const float* q, float x, float y, float z)
{
    if (type == KOR_SDF_SPHERE) return q[3] - kor_sdf_len3(x - q[0], y - q[1], z - q[2]);
    if (type == KOR_SDF_BOX) {
        float ux = kor_fabsf(x - (q[0] + q[3]) / 2.0f) - kor_fabsf(q[3] - q[0]) / 2.0f;
        float uy = kor_fabsf(y - (q[1] + q[4]) / 2.0f) - kor_fabsf(q[4] - q[1]) / 2.0f;
        float uz = kor_fabsf(z - (q[2] + q[5]) / 2.0f) - kor_fabsf(q[5] - q[2]) / 2.0f;
        float out = kor_sdf_len3(kor_sdf_maxf(ux, 0.0f), kor_sdf_maxf(uy, 0.0f), kor_sdf_maxf(uz, 0.0f));
        return -(out + kor_sdf_minf(kor_sdf_maxf(ux, kor_sdf_maxf(uy, uz)), 0.0f));
    }
    if (type == KOR_SDF_CYL) {
        float bax = q[3] - q[0], bay = q[4] - q[1], baz = q[5] - q[2];
        float pax = x - q[0], pay = y - q[1], paz = z - q[2];
        float baba = bax * bax + bay * bay + baz * baz;
        float paba = pax * bax + pay * bay + paz * baz;
        float cx = kor_sdf_len3(pax * baba - bax * paba, pay * baba - bay * paba, paz * baba - baz * paba) - q[6] * baba;
        float cy = kor_fabsf(paba - baba / 2.0f) - baba / 2.0f;
        float x2 = cx * cx, y2 = cy * cy * baba;
        float dd = kor_sdf_maxf(cx, cy) < 0.0f ? -kor_sdf_minf(x2, y2)
                                               : (cx > 0.0f ? x2 : 0.0f) + (cy > 0.0f ? y2 : 0.0f);
        float sgn = dd < 0.0f ? -1.0f : 1.0f;
        return -sgn * kor_sqrtf(kor_fabsf(dd)) / baba;
    }
    if (type == KOR_SDF_PLANE) return -((x - q[0]) * q[3] + (y - q[1]) * q[4] + (z - q[2]) * q[5]);
    if (type == KOR_SDF_SLAB) {
        float t = (x - q[0]) * q[3] + (y - q[1]) * q[4] + (z - q[2]) * q[5];
        return kor_sdf_minf(t - q[6], q[7] - t);
    }
    if (type == KOR_SDF_TORUS) {
        float dx = x - q[0], dy = y - q[1], dz = z - q[2];
        float h = dx * q[3] + dy * q[4] + dz * q[5];
        float qq = kor_sdf_len3(dx - h * q[3], dy - h * q[4], dz - h * q[5]) - q[6];
        return q[7] - kor_sqrtf(qq * qq + h * h);
    }
    if (type == KOR_SDF_ELLIPSOID) {
        float dx = x - q[0], dy = y - q[1], dz = z - q[2];
        float lx = q[6] * dx + q[7] * dy + q[8] * dz;
        float ly = q[9] * dx + q[10] * dy + q[11] * dz;
        float lz = q[12] * dx + q[13] * dy + q[14] * dz;
        float ax = lx / q[3], ay = ly / q[4], az = lz / q[5];
        float k0 = kor_sdf_len3(ax, ay, az), k1 = kor_sdf_len3(ax / q[3], ay / q[4], az / q[5]);
        if (k1 < 1e-20f) return kor_sdf_minf(q[3], kor_sdf_minf(q[4], q[5]));
        return -k0 * (k0 - 1.0f) / k1;
    }
    if (type == KOR_SDF_CONE) {
        float bax = q[3] - q[0], bay = q[4] - q[1], baz = q[5] - q[2];
        float pax = x - q[0], pay = y - q[1], paz = z - q[2];
        float ra = q[6], rb = q[7], rba = rb - ra;
        float baba = bax * bax + bay * bay + baz * baz;
        float papa = pax * pax + pay * pay + paz * paz;
        float paba = (pax * bax + pay * bay + paz * baz) / baba;
        float xr = kor_sqrtf(kor_sdf_maxf(papa - paba * paba * baba, 0.0f));
        float cax = kor_sdf_maxf(0.0f, xr - (paba < 0.5f ? ra : rb));
        float cay = kor_fabsf(paba - 0.5f) - 0.5f;
        float k = rba * rba + baba;
        float f = kor_sdf_clampf((rba * (xr - ra) + paba * baba) / k, 0.0f, 1.0f);
        float cbx = xr - ra - f * rba, cby = paba - f;
        float sg = (cbx < 0.0f && cay < 0.0f) ? -1.0f : 1.0f;
        return -sg * kor_sqrtf(kor_sdf_minf(cax * cax + cay * cay * baba, cbx * cbx + cby * cby * baba));
    }
    if (type == KOR_SDF_INFCYL) {
        float dx = x - q[0], dy = y - q[1], dz = z - q[2];
        float t = dx * q[3] + dy * q[4] + dz * q[5];
        return q[6] - kor_sdf_len3(dx - t * q[3], dy - t * q[4], dz - t * q[5]);
    }
    return -1e30f;
}

/* Blended minimum (sgn = 1) or maximum (sgn = -1) of a and b with blend
 * radius k and gap radius kgap. grad = 0 marks a values-only pass; *near is
 * set to 1 when that pass meets a case whose result needs the gradients. */
KOR_INLINE kor_sdf_v kor_sdf_minmax(kor_sdf_v a, kor_sdf_v b, float sgn, float k, float kgap, int grad, int* near)
{
    float va = sgn * a.v, vb = sgn * b.v;
    int sliver = kgap > 0.0f && va > -kgap && vb > -kgap && va + vb < kgap;
    float pen = 0.0f, dpen = 0.0f;
    float la = kor_sdf_len3(a.x, a.y, a.z), lb = kor_sdf_len3(b.x, b.y, b.z);
    float cosab = (la > 0.0f && lb > 0.0f) ? (a.x * b.x + a.y * b.y + a.z * b.z) / (la * lb) : 0.0f;
    if (!grad) {
        if (sliver) *near = 1;
    } else if (sliver && la > 0.0f && lb > 0.0f) {
        float wg = kor_sdf_clampf((-cosab - 0.7f) / 0.25f, 0.0f, 1.0f);
        float u = kor_sdf_maxf(0.0f, 1.0f - (va + vb) / kgap);
        pen = kgap * wg * u * u;
        dpen = 2.0f * wg * u;
    }
    kor_sdf_v r = a;
    if (k > 0.0f && kor_fabsf(va - vb) < k) {
        if (!grad) *near = 1;
        else k = k * kor_sdf_clampf((0.995f - cosab) / 0.095f, 0.0f, 1.0f);
    }
    if (k > 0.0f && kor_fabsf(va - vb) < k) {
        float h = 0.5f + 0.5f * (vb - va) / k;
        r.v = sgn * (vb * (1.0f - h) + va * h - k * h * (1.0f - h));
        r.x = h * a.x + (1.0f - h) * b.x;
        r.y = h * a.y + (1.0f - h) * b.y;
        r.z = h * a.z + (1.0f - h) * b.z;
    } else if (vb < va) {
        r = b;
    }
    r.v = r.v - sgn * pen;
    if (dpen > 0.0f) {
        r.x = r.x + dpen * (a.x + b.x);
        r.y = r.y + dpen * (a.y + b.y);
        r.z = r.z + dpen * (a.z + b.z);
    }
    return r;
}

KOR_INLINE int kor_sdf_is_minmax(int op)
{
    return op == KOR_SDF_MAX || op == KOR_SDF_MIN || op == KOR_SDF_CMAX || op == KOR_SDF_CMIN;
}

/* The evaluator's stack of at most KOR_SDF_STACK entries lives in the
 * evaluator's locals: the top four in named variables (t0 the top, then t1,
 * t2, t3), shifted on every push and pop so that the device keeps the usual
 * shallow stacks in registers, and the deeper ones in spill[] (spill[0] the
 * bottom); n counts the entries. With n == 0, t0 is an uncounted zero entry
 * that NEG and SCALE may act on without effect. A push onto a full stack is
 * dropped. */
#define KOR_SDF_PUSH(o)                                          \
    do {                                                         \
        if (n == 0) {                                            \
            t0 = (o);                                            \
            n = 1;                                               \
        } else if (n < KOR_SDF_STACK) {                          \
            if (n >= 4) spill[n - 4] = t3;                       \
            t3 = t2; t2 = t1; t1 = t0; t0 = (o);                 \
            n += 1;                                              \
        }                                                        \
    } while (0)
/* Removes the second entry once t0 holds what t1 and t0 combined to. */
#define KOR_SDF_DROP_SECOND()                                    \
    do {                                                         \
        t1 = t2; t2 = t3;                                        \
        n -= 1;                                                  \
        if (n >= 4) t3 = spill[n - 4];                           \
    } while (0)

KOR_INLINE kor_sdf_v kor_sdf_scaled(kor_sdf_v a, float f)
{
    a.v = a.v * f; a.x = a.x * f; a.y = a.y * f; a.z = a.z * f;
    return a;
}

KOR_INLINE float kor_sdf_sign_of(int op) { return (op == KOR_SDF_MAX || op == KOR_SDF_CMAX) ? -1.0f : 1.0f; }

/* Gap radius of a min / max opcode: the C kinds never close gaps. */
KOR_INLINE float kor_sdf_gap_of(int op, float kgap) { return (op == KOR_SDF_MAX || op == KOR_SDF_MIN) ? kgap : 0.0f; }

/* Offset of label l's code at grid point (px, py, pz): the label's own offset,
 * or with a brick table that of the brick holding the nearest voxel (clamped
 * to the table, so points beyond it use the edge bricks). */
KOR_INLINE int kor_sdf_start(KOR_G const float* prog, int l, int N, float px, float py, float pz)
{
    int T = (int)prog[8 + N];
    if (T <= 0) return (int)prog[5 + l];
    int nb[3];
    nb[0] = (int)prog[T]; nb[1] = (int)prog[T + 1]; nb[2] = (int)prog[T + 2];
    float vs = prog[T + 3];
    float pc[3];
    pc[0] = px; pc[1] = py; pc[2] = pz;
    int bi[3];
    for (int a = 0; a < 3; ++a) {
        float f;
        int c = kor_cell_coord(pc[a] / vs + 0.5f, &f) >> 3;
        bi[a] = c < 0 ? 0 : (c > nb[a] - 1 ? nb[a] - 1 : c);
    }
    return (int)prog[(int)prog[T + 4 + bi[0] + nb[0] * (bi[1] + nb[1] * bi[2])] + l];
}

/* One primitive's value at world point w, with its gradient by central
 * differences when grad != 0: seven evaluations (centre, +x, -x, +y, -y, +z,
 * -z) at one call site. */
KOR_INLINE kor_sdf_v kor_sdf_prim_v(int type, KOR_G const float* q, float wx, float wy, float wz, int grad)
{
    kor_sdf_v o;
    o.x = 0.0f; o.y = 0.0f; o.z = 0.0f;
    if (!grad) {
        o.v = kor_sdf_prim(type, q, wx, wy, wz);
        return o;
    }
    float e = kor_sdf_maxf(1e-4f * (kor_fabsf(q[0]) + kor_fabsf(q[1]) + kor_fabsf(q[2]) + 1.0f), 1e-5f);
    float f[7];
    for (int s = 0; s < 7; ++s) {
        float sx = s == 1 ? e : (s == 2 ? -e : 0.0f);
        float sy = s == 3 ? e : (s == 4 ? -e : 0.0f);
        float sz = s == 5 ? e : (s == 6 ? -e : 0.0f);
        f[s] = kor_sdf_prim(type, q, wx + sx, wy + sy, wz + sz);
    }
    o.v = f[0];
    o.x = (f[1] - f[2]) / (2.0f * e);
    o.y = (f[3] - f[4]) / (2.0f * e);
    o.z = (f[5] - f[6]) / (2.0f * e);
    return o;
}

/* Label l's signed distance at grid point (px, py, pz), with its gradient
 * when wantg != 0 (a zero gradient otherwise). A label outside 0 .. N-1 and
 * an empty stack give -1e30 and a zero gradient; an unknown opcode ends the
 * pass; it never fails. The program is trusted to be well formed: offsets and
 * lengths are not checked against its size.
 *
 * Up to two passes: pass 0 with gradients only when asked; when it had none
 * and some min / max met a blend or a sliver that needs them (near), pass 1
 * repeats the code with gradients. Operands followed by a min / max opcode,
 * or by NEG and one, are folded into the top without a push. */
KOR_SDF_NOINLINE KOR_INLINE kor_sdf_v kor_sdf_evalv(KOR_G const float* prog, int l, float px, float py, float pz, int wantg)
{
    kor_sdf_v none;
    none.v = -1e30f; none.x = 0.0f; none.y = 0.0f; none.z = 0.0f;
#ifndef __OPENCL_VERSION__
    if (kor_sdf_counting()) kor_sdf_count(wantg);
#endif
    int N = (int)prog[0];
    if (l < 0 || l >= N) return none;
    float wx = px + prog[2], wy = py + prog[3], wz = pz + prog[4];
    int start = kor_sdf_start(prog, l, N, px, py, pz);
    float k = prog[5 + N], kgap = prog[6 + N], m = prog[7 + N];

    kor_sdf_v zero;
    zero.v = 0.0f; zero.x = 0.0f; zero.y = 0.0f; zero.z = 0.0f;
    kor_sdf_v t0 = zero, t1 = zero, t2 = zero, t3 = zero;
    kor_sdf_v spill[KOR_SDF_STACK - 4];
    int n = 0;
    for (int pass = 0; pass < 2; ++pass) {
        int grad = pass == 1 || wantg;
        int near = 0;
        int pc = start;
        n = 0;
        for (int ops = 0; ops < KOR_SDF_MAXOPS; ++ops) {
            int op = (int)prog[pc];
            if (op == KOR_SDF_END) break;
            if (kor_sdf_is_minmax(op)) {
                if (n >= 2) {
                    t0 = kor_sdf_minmax(t1, t0, kor_sdf_sign_of(op), k, kor_sdf_gap_of(op, kgap), grad, &near);
                    KOR_SDF_DROP_SECOND();
                }
                pc += 1;
                continue;
            }
            if (op == KOR_SDF_NEG) {
                t0 = kor_sdf_scaled(t0, -1.0f);
                pc += 1;
                continue;
            }
            if (op == KOR_SDF_ADD) {
                if (n >= 2) {
                    t0.v = t1.v + t0.v; t0.x = t1.x + t0.x;
                    t0.y = t1.y + t0.y; t0.z = t1.z + t0.z;
                    KOR_SDF_DROP_SECOND();
                }
                pc += 1;
                continue;
            }
            if (op == KOR_SDF_SCALE) {
                t0 = kor_sdf_scaled(t0, prog[pc + 1]);
                pc += 2;
                continue;
            }
            /* operands */
            kor_sdf_v o = zero;
            if (op == KOR_SDF_PRIM) {
                int type = (int)prog[pc + 1];
                o = kor_sdf_prim_v(type, prog + pc + 2, wx, wy, wz, grad);
                pc += 2 + kor_sdf_nparam(type);
            } else if (op == KOR_SDF_BBOX) {
                int inside = wx >= prog[pc + 1] - m && wy >= prog[pc + 2] - m && wz >= prog[pc + 3] - m &&
                             wx <= prog[pc + 4] + m && wy <= prog[pc + 5] + m && wz <= prog[pc + 6] + m;
                if (inside) { pc += 9; continue; }
                o.v = prog[pc + 8] * m;
                pc += 9 + (int)prog[pc + 7];
            } else if (op == KOR_SDF_MCONST) {
                o.v = prog[pc + 1] * m;
                pc += 2;
            } else if (op == KOR_SDF_CONST) {
                o.v = prog[pc + 1];
                pc += 2;
            } else {
                break; /* malformed program */
            }
            /* fold "x MIN" and "x NEG MIN" (any min / max kind) into the top */
            int nx = (int)prog[pc];
            int neg = 0;
            if (nx == KOR_SDF_NEG && kor_sdf_is_minmax((int)prog[pc + 1])) { neg = 1; nx = (int)prog[pc + 1]; }
            if (n > 0 && kor_sdf_is_minmax(nx)) {
                if (neg) o = kor_sdf_scaled(o, -1.0f);
                t0 = kor_sdf_minmax(t0, o, kor_sdf_sign_of(nx), k, kor_sdf_gap_of(nx, kgap), grad, &near);
                pc += 1 + neg;
            } else {
                KOR_SDF_PUSH(o);
            }
        }
        if (grad || !near) break;
    }
    if (n == 0) return none;
    kor_sdf_v r = t0;
    if (!wantg) { r.x = 0.0f; r.y = 0.0f; r.z = 0.0f; }
    return r;
}

/* Value of label l at a grid point; the gradient goes to g[0..2] when g is
 * not null. */
KOR_INLINE float kor_sdf_eval(KOR_G const float* prog, int l, float px, float py, float pz, float* g)
{
    kor_sdf_v r = kor_sdf_evalv(prog, l, px, py, pz, g != 0);
    if (g != 0) { g[0] = r.x; g[1] = r.y; g[2] = r.z; }
    return r.v;
}
