// A reference evaluator of the signed-distance program for the tests: the
// straightforward form with a plain array of KOR_SDF_STACK entries, built on
// the shared body's primitives and blended min / max. With fold off it
// pushes every operand (no "x MIN" accumulator), which must not change a bit
// of the result; `deepest` reports the largest stack it held.
#pragma once

#include "kernels/sdf_host.h"

namespace kor_test {

// Walks one label's postfix program on a value stack and returns the top entry, a distance with
// its gradient. Operands are pushed, or folded straight into the top when a min / max follows, so
// A B MIN holds one entry with fold on and two with it off. A values-only call may walk the
// program twice, the second time with gradients. A label outside 0..N-1, or a walk that leaves the
// stack empty, yields -1e30.
inline tn::kor_sdf_v sdf_reference(const float* prog, int l, float px, float py, float pz, int wantg, bool fold = true,
                                   int* deepest = nullptr)
{
    namespace sh = tn::sdf_host;
    tn::kor_sdf_v none{-1e30f, 0.0f, 0.0f, 0.0f};
    int N = (int)prog[0];
    if (l < 0 || l >= N) return none;
    float wx = px + prog[2], wy = py + prog[3], wz = pz + prog[4];
    // The start is looked up with the unshifted point, while primitives and boxes use the shifted
    // wx, wy, wz.
    int start = sh::kor_sdf_start(prog, l, N, px, py, pz);
    float k = prog[5 + N], kgap = prog[6 + N], m = prog[7 + N];
    tn::kor_sdf_v st[KOR_SDF_STACK];
    int sp = 0;
    if (deepest) *deepest = 0;
    for (int pass = 0; pass < 2; ++pass) {
        int grad = pass == 1 || wantg;
        int near = 0;
        int pc = start;
        sp = 0;
        // The cap on operations ends the walk even when no END is reached.
        for (int ops = 0; ops < KOR_SDF_MAXOPS; ++ops) {
            int op = (int)prog[pc];
            if (op == KOR_SDF_END) break;
            if (sh::kor_sdf_is_minmax(op)) {
                // With fewer than two entries the operator changes nothing, but pc still steps
                // over it.
                if (sp >= 2) {
                    st[sp - 2] = sh::kor_sdf_minmax(st[sp - 2], st[sp - 1], sh::kor_sdf_sign_of(op), k,
                                                    sh::kor_sdf_gap_of(op, kgap), grad, &near);
                    --sp;
                }
                pc += 1;
                continue;
            }
            if (op == KOR_SDF_NEG) {
                if (sp > 0) st[sp - 1] = sh::kor_sdf_scaled(st[sp - 1], -1.0f);
                pc += 1;
                continue;
            }
            if (op == KOR_SDF_ADD) {
                if (sp >= 2) {
                    st[sp - 2] = {st[sp - 2].v + st[sp - 1].v, st[sp - 2].x + st[sp - 1].x,
                                  st[sp - 2].y + st[sp - 1].y, st[sp - 2].z + st[sp - 1].z};
                    --sp;
                }
                pc += 1;
                continue;
            }
            if (op == KOR_SDF_SCALE) {
                if (sp > 0) st[sp - 1] = sh::kor_sdf_scaled(st[sp - 1], prog[pc + 1]);
                pc += 2;
                continue;
            }
            tn::kor_sdf_v o{0.0f, 0.0f, 0.0f, 0.0f};
            if (op == KOR_SDF_PRIM) {
                int type = (int)prog[pc + 1];
                o = sh::kor_sdf_prim_v(type, prog + pc + 2, wx, wy, wz, grad);
                pc += 2 + sh::kor_sdf_nparam(type);
            } else if (op == KOR_SDF_BBOX) {
                // The box is grown by m on each side: with m = 2 and a box of -1..1, x = 2.5 is
                // inside and the wrapped code runs, while x = 10 skips it and gives prog[pc + 8] *
                // 2.
                bool inside = wx >= prog[pc + 1] - m && wy >= prog[pc + 2] - m && wz >= prog[pc + 3] - m &&
                              wx <= prog[pc + 4] + m && wy <= prog[pc + 5] + m && wz <= prog[pc + 6] + m;
                if (inside) {
                    pc += 9;
                    continue;
                }
                o.v = prog[pc + 8] * m;
                pc += 9 + (int)prog[pc + 7];
            } else if (op == KOR_SDF_MCONST) {
                o.v = prog[pc + 1] * m;
                pc += 2;
            } else if (op == KOR_SDF_CONST) {
                o.v = prog[pc + 1];
                pc += 2;
            } else {
                break;
            }
            int nx = (int)prog[pc];
            int neg = 0;
            // Looks past a NEG to the min / max behind it, so that "x NEG MIN" folds too; pc then
            // skips both words.
            if (nx == KOR_SDF_NEG && sh::kor_sdf_is_minmax((int)prog[pc + 1])) neg = 1, nx = (int)prog[pc + 1];
            if (fold && sp > 0 && sh::kor_sdf_is_minmax(nx)) {
                if (neg) o = sh::kor_sdf_scaled(o, -1.0f);
                st[sp - 1] = sh::kor_sdf_minmax(st[sp - 1], o, sh::kor_sdf_sign_of(nx), k, sh::kor_sdf_gap_of(nx, kgap),
                                                grad, &near);
                pc += 1 + neg;
            } else if (sp < KOR_SDF_STACK) {
                // On a full stack the operand is dropped, as pc has already moved past it.
                st[sp++] = o;
                if (deepest && sp > *deepest) *deepest = sp;
            }
        }
        // Only a values-only pass that left near set is repeated, this time with gradients.
        if (grad || !near) break;
    }
    if (sp == 0) return none;
    tn::kor_sdf_v r = st[sp - 1];
    // Clears gradients a second pass may have computed, so values-only calls return zeros there.
    if (!wantg) r.x = r.y = r.z = 0.0f;
    return r;
}

}  // namespace kor_test
