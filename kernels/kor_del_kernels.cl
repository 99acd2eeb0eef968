// One round of parallel Bowyer-Watson insertion on the Delaunay kit's own
// tet arrays (32-bit copies): locate, pick candidates, collect cavities,
// select an independent set by priority, commit the stars, reset the claims.
// Every sign acted on is certified by the filters of kor_del_body.cl; a
// point that needs an uncertain sign is deferred to the exact insertion on
// the host, so the arrays stay exactly the kit's tetrahedralization.
#pragma OPENCL EXTENSION cl_khr_fp64 : enable
#pragma OPENCL FP_CONTRACT OFF

#define INF 0xFFFFFFFFu
#define DEAD 0xFFFFFFFEu
#define NONE 0xFFFFFFFFu
#define MAXC 128
#define MAXB 256
#define MAXWALK 512
#ifndef HBITS
#define HBITS 9
#endif
#define HSZ (1 << HBITS)
#define EBITS 9
#define ESZ (1 << EBITS)

#define ST_PENDING 0
#define ST_INSERTED 1
#define ST_DEFER 2

#define C_UNDEC 0
#define C_WIN 1
#define C_OUT 2
#define C_NEWWIN 3

#define NOT_IN_CONFLICT 0x80000000u

// Corners of face f, seen so that the tet's inside is negative.
__constant uint kor_face_corner[12] = {1, 3, 2, 2, 3, 0, 3, 1, 0, 0, 1, 2};
// Corners of the outside tet's face cb, in the order the new tet takes them
// after the inserted point (the infinite vertex stays last).
__constant uint kor_fi[12] = {2, 1, 3, 0, 2, 3, 1, 0, 3, 0, 1, 2};

inline uint prio_of(uint p) { return 1u + ((p * 2654435761u) & 0x7FFFFFFFu); }

inline void ld(__global const double* X, uint v, double* out)
{
    const ulong b = 3ul * (ulong)v;
    out[0] = X[b];
    out[1] = X[b + 1];
    out[2] = X[b + 2];
}

// The kit's orientation sign of a, b, c, d (positive for a finite tet in
// corner order); 0 = uncertain.
inline int vo3d(__global const double* X, uint a, uint b, uint c, uint d)
{
    double pa[3], pb[3], pc[3], pd[3];
    ld(X, a, pa);
    ld(X, b, pb);
    ld(X, c, pc);
    ld(X, d, pd);
    return -kor_o3d_f(pa, pb, pc, pd);
}

// Conflict of point p with tet t: > 0 in conflict, < 0 not, 0 uncertain.
inline int in_sphere(__global const double* X, __global const uint* node, __global const uint* neigh, uint t,
                     uint p)
{
    const uint n0 = node[4 * t], n1 = node[4 * t + 1], n2 = node[4 * t + 2], n3 = node[4 * t + 3];
    if (n3 == INF) return vo3d(X, n0, n1, n2, p);
    double a[3], b[3], c[3], d[3], e[3];
    ld(X, n0, a);
    ld(X, n1, b);
    ld(X, n2, c);
    ld(X, n3, d);
    ld(X, p, e);
    return -kor_isp_f(a, b, c, d, e);
}

inline uint kept_candidates(__global const uint* stats, uint maxcand) { return min(stats[1], maxcand); }

// Walks run over the list of pending points (`plist`, `np` entries, in the
// host's spatial order). A point whose walk ended in a tet that no commit has
// rewritten since (`stamp` below the round it was confirmed in, `conf`) is
// still there: it bids without walking.
__kernel void d_locate(__global const double* X, __global const uint* node, __global const uint* neigh,
                       __global uint* loc, __global const uchar* state, __global uint* pick, __global uint* stats,
                       uint n, __global const uint* plist, uint np, __global const uint* stamp, __global uint* conf,
                       uint round)
{
    const uint i = get_global_id(0);
    if (i >= np) return;
    const uint p = plist[i];
    if (p >= n || state[p] != ST_PENDING) return;
    uint t = loc[p];
    const uint since = conf[p];
    if (since != 0 && node[4 * t] != DEAD && stamp[t] < since) {
        atomic_min(&pick[t], prio_of(p));
        return;
    }
    while (node[4 * t] == DEAD) t = neigh[4 * t] >> 2;
    if (node[4 * t + 3] == INF) t = neigh[4 * t + 3] >> 2;
    uint f0 = 4;
    bool done = false;
    for (int step = 0; step < MAXWALK && !done; ++step) {
        if (node[4 * t + 3] == INF) {
            done = true;
            break;
        }
        bool moved = false;
        for (uint i = 0; i < 4; ++i) {
            if (i == f0) continue;
            const uint a = node[4 * t + kor_face_corner[3 * i]], b = node[4 * t + kor_face_corner[3 * i + 1]],
                       c = node[4 * t + kor_face_corner[3 * i + 2]];
            if (vo3d(X, a, b, c, p) < 0) {
                const uint corner = neigh[4 * t + i];
                t = corner >> 2;
                f0 = corner & 3;
                moved = true;
                break;
            }
        }
        if (!moved) done = true;
    }
    loc[p] = t;
    conf[p] = done ? round : 0;
    if (done) atomic_min(&pick[t], prio_of(p));
}

// True when any face neighbour of t, up to `depth` steps away, holds a
// priority below pr.
inline bool beaten_nearby(__global const uint* pick, __global const uint* neigh, uint t, uint pr, uint depth)
{
    if (depth == 0) return false;
    for (uint i = 0; i < 4; ++i) {
        const uint u = neigh[4 * t + i] >> 2;
        if (pick[u] < pr) return true;
    }
    if (depth == 1) return false;
    for (uint i = 0; i < 4; ++i) {
        const uint u = neigh[4 * t + i] >> 2;
        for (uint j = 0; j < 4; ++j) {
            const uint w = neigh[4 * u + j] >> 2;
            if (pick[w] < pr) return true;
            if (depth == 2) continue;
            for (uint k = 0; k < 4; ++k)
                if (pick[neigh[4 * w + k] >> 2] < pr) return true;
        }
    }
    return false;
}

__kernel void d_pick(__global const uint* loc, __global const uchar* state, __global const uint* pick,
                     __global const uint* neigh, __global uint* cand, __global uint* stats, uint n, uint maxcand,
                     uint filter, __global const uint* plist, uint np)
{
    const uint i = get_global_id(0);
    if (i >= np) return;
    const uint p = plist[i];
    if (p >= n || state[p] != ST_PENDING) return;
    const uint t = loc[p], pr = prio_of(p);
    if (pick[t] != pr) return;
    if (beaten_nearby(pick, neigh, t, pr, min(filter, 3u))) return;
    const uint k = atomic_inc(&stats[1]);
    if (k < maxcand) cand[k] = p;
}

__kernel void d_unpick(__global const uint* loc, __global const uchar* state, __global uint* pick, uint n,
                       __global const uint* plist, uint np)
{
    const uint i = get_global_id(0);
    if (i >= np) return;
    const uint p = plist[i];
    if (p >= n) return;
    pick[loc[p]] = NONE;
}

inline void defer_point(__global uchar* state, __global uint* stats, uint p)
{
    state[p] = ST_DEFER;
    atomic_inc(&stats[3]);
}

inline uint seen_slot(const uint* seen, uint u, uint hb)
{
    const uint mask = (1u << hb) - 1u;
    uint h = (u * 2654435761u) >> (32 - hb);
    while (seen[h] != NONE && (seen[h] & ~NOT_IN_CONFLICT) != u) h = (h + 1) & mask;
    return h;
}

__kernel void d_cavity(__global const double* X, __global const uint* node, __global const uint* neigh,
                       __global const uint* loc, __global uchar* state, __global uchar* ovf, __global const uint* cand,
                       __global uint* cavT, __global uint* cavB, __global uint* cnt, __global uchar* cst,
                       __global uint* stats, uint maxcand)
{
    const uint ci = get_global_id(0);
    if (ci >= kept_candidates(stats, maxcand)) return;
    const uint p = cand[ci], t0 = loc[p];
    cnt[2 * ci] = 0;
    cnt[2 * ci + 1] = 0;
    cst[ci] = C_OUT;
    if (in_sphere(X, node, neigh, t0, p) <= 0) {
        defer_point(state, stats, p);
        return;
    }
    __global uint* ct = cavT + (ulong)ci * MAXC;
    __global uint* cb = cavB + (ulong)ci * MAXB;
    uint seen[HSZ + 64];
    uint hb = 6;
    for (int k = 0; k < 64; ++k) seen[k] = NONE;
    seen[seen_slot(seen, t0, hb)] = t0;
    ct[0] = t0;
    uint nt = 1, nb = 0, tested = 1;
    bool overflow = false;
    for (uint k = 0; k < nt && !overflow; ++k) {
        const uint t = ct[k];
        for (uint f = 0; f < 4; ++f) {
            const uint c = neigh[4 * t + f], u = c >> 2;
            uint h = seen_slot(seen, u, hb);
            if (seen[h] == NONE) {
                if (tested == (1u << hb) / 2) {
                    if ((1u << hb) == HSZ) {
                        overflow = true;
                        break;
                    }
                    for (int s = 0; s < 64; ++s) seen[HSZ + s] = seen[s];
                    hb = HBITS;
                    for (int s = 0; s < HSZ; ++s) seen[s] = NONE;
                    for (int s = 0; s < 64; ++s)
                        if (seen[HSZ + s] != NONE) seen[seen_slot(seen, seen[HSZ + s] & ~NOT_IN_CONFLICT, hb)] = seen[HSZ + s];
                    h = seen_slot(seen, u, hb);
                }
                const int s = in_sphere(X, node, neigh, u, p);
                if (s == 0) {
                    defer_point(state, stats, p);
                    return;
                }
                ++tested;
                if (s > 0) {
                    if (nt == MAXC) {
                        overflow = true;
                        break;
                    }
                    seen[h] = u;
                    ct[nt++] = u;
                    continue;
                }
                seen[h] = u | NOT_IN_CONFLICT;
            } else if ((seen[h] & NOT_IN_CONFLICT) == 0) {
                continue;  // an inner face of the cavity
            }
            if (nb == MAXB) {
                overflow = true;
                break;
            }
            cb[nb++] = c;
        }
    }
    if (overflow) {
        ovf[p] += 1;
        if (ovf[p] >= 3) defer_point(state, stats, p);
        atomic_inc(&stats[4]);
        return;
    }
    cnt[2 * ci] = nt;
    cnt[2 * ci + 1] = nb;
    cst[ci] = C_UNDEC;
}

// A candidate's cavity as d_grow left it: its priority, its tets and its
// boundary faces (4 * tet + face).
typedef struct {
    uint pr, nt, nb;
    __global const uint* ct;
    __global const uint* cb;
} Cavity;

// The cavity of this work item's candidate; false when the item is past the
// kept candidates or its candidate is already decided.
inline bool undecided_cavity(uint ci, __global const uint* cand, __global const uint* cavT,
                             __global const uint* cavB, __global const uint* cnt, __global const uchar* cst,
                             __global const uint* stats, uint maxcand, Cavity* cav)
{
    if (ci >= kept_candidates(stats, maxcand) || cst[ci] != C_UNDEC) return false;
    cav->pr = prio_of(cand[ci]);
    cav->nt = cnt[2 * ci];
    cav->nb = cnt[2 * ci + 1];
    cav->ct = cavT + (ulong)ci * MAXC;
    cav->cb = cavB + (ulong)ci * MAXB;
    return true;
}

__kernel void d_claim(__global const uint* cand, __global const uint* cavT, __global const uint* cavB,
                      __global const uint* cnt, __global uchar* cst, __global uint* ownC, __global uint* ownS,
                      __global const uint* stats, uint maxcand)
{
    const uint ci = get_global_id(0);
    Cavity cav;
    if (!undecided_cavity(ci, cand, cavT, cavB, cnt, cst, stats, maxcand, &cav)) return;
    for (uint k = 0; k < cav.nt; ++k)
        if (ownC[cav.ct[k]] == 0 || ownS[cav.ct[k]] == 0) {
            cst[ci] = C_OUT;
            return;
        }
    for (uint k = 0; k < cav.nb; ++k)
        if (ownC[cav.cb[k] >> 2] == 0) {
            cst[ci] = C_OUT;
            return;
        }
    for (uint k = 0; k < cav.nt; ++k)
        if (ownC[cav.ct[k]] > cav.pr) atomic_min(&ownC[cav.ct[k]], cav.pr);
    for (uint k = 0; k < cav.nb; ++k)
        if (ownS[cav.cb[k] >> 2] > cav.pr) atomic_min(&ownS[cav.cb[k] >> 2], cav.pr);
}

__kernel void d_check(__global const uint* cand, __global const uint* cavT, __global const uint* cavB,
                      __global const uint* cnt, __global uchar* cst, __global uint* ownC, __global uint* ownS,
                      __global const uint* stats, uint maxcand)
{
    const uint ci = get_global_id(0);
    Cavity cav;
    if (!undecided_cavity(ci, cand, cavT, cavB, cnt, cst, stats, maxcand, &cav)) return;
    for (uint k = 0; k < cav.nt; ++k)
        if (ownC[cav.ct[k]] != cav.pr || ownS[cav.ct[k]] < cav.pr) return;
    for (uint k = 0; k < cav.nb; ++k)
        if (ownC[cav.cb[k] >> 2] < cav.pr) return;
    cst[ci] = C_NEWWIN;
}

// Sets an owner entry back to NONE unless a winner has fixed it (0); a
// winner of the same launch may fix it at any moment.
inline void release_claim(__global uint* own)
{
    uint v = *own;
    while (v != 0 && v != NONE) {
        const uint seen = atomic_cmpxchg(own, v, NONE);
        if (seen == v) break;
        v = seen;
    }
}

// Winners of the pass fix their tets and reserve fresh slots. With
// `clear_undecided`, the undecided candidates release their claims in the
// same launch (the work of d_clear, made safe against the fixing winners).
__kernel void d_fix(__global const uint* cavT, __global const uint* cavB, __global const uint* cnt,
                    __global uchar* cst, __global uint* ownC, __global uint* ownS, __global uint* win,
                    __global uint* stats, uint maxcand, uint cap, uint clear_undecided)
{
    const uint ci = get_global_id(0);
    if (ci >= kept_candidates(stats, maxcand)) return;
    const uchar st = cst[ci];
    const uint nt = cnt[2 * ci], nb = cnt[2 * ci + 1];
    __global const uint* ct = cavT + (ulong)ci * MAXC;
    __global const uint* cb = cavB + (ulong)ci * MAXB;
    if (st == C_UNDEC && clear_undecided != 0) {
        for (uint k = 0; k < nt; ++k) release_claim(&ownC[ct[k]]);
        for (uint k = 0; k < nb; ++k) release_claim(&ownS[cb[k] >> 2]);
        return;
    }
    if (st != C_NEWWIN) return;
    cst[ci] = C_WIN;
    for (uint k = 0; k < nt; ++k) atomic_xchg(&ownC[ct[k]], 0u);
    for (uint k = 0; k < nb; ++k) atomic_xchg(&ownS[cb[k] >> 2], 0u);
    uint base = 0;
    if (nb > nt) {
        base = atomic_add(&stats[2], nb - nt);
        if ((ulong)base + (nb - nt) > (ulong)cap) atomic_inc(&stats[5]);
    }
    win[ci] = base;
    atomic_inc(&stats[6]);
}

__kernel void d_clear(__global const uint* cavT, __global const uint* cavB, __global const uint* cnt,
                      __global const uchar* cst, __global uint* ownC, __global uint* ownS,
                      __global const uint* stats, uint maxcand)
{
    const uint ci = get_global_id(0);
    if (ci >= kept_candidates(stats, maxcand) || cst[ci] != C_UNDEC) return;
    const uint nt = cnt[2 * ci], nb = cnt[2 * ci + 1];
    __global const uint* ct = cavT + (ulong)ci * MAXC;
    __global const uint* cb = cavB + (ulong)ci * MAXB;
    for (uint k = 0; k < nt; ++k)
        if (ownC[ct[k]] != 0) ownC[ct[k]] = NONE;
    for (uint k = 0; k < nb; ++k)
        if (ownS[cb[k] >> 2] != 0) ownS[cb[k] >> 2] = NONE;
}

__kernel void d_commit(__global const uint* cand, __global const uint* cavT, __global const uint* cavB,
                       __global const uint* cnt, __global const uchar* cst, __global const uint* win,
                       __global uint* node, __global uint* neigh, __global uchar* state, __global uint* stats,
                       uint maxcand, __global uint* stamp, uint round, __global uint* ownC, __global uint* ownS)
{
    const uint ci = get_global_id(0);
    if (ci >= kept_candidates(stats, maxcand)) return;
    const uint p = cand[ci], nt = cnt[2 * ci], nb = cnt[2 * ci + 1], base = win[ci];
    __global const uint* ct = cavT + (ulong)ci * MAXC;
    __global const uint* cb = cavB + (ulong)ci * MAXB;
    // Every kept candidate that may hold claims releases them here (no
    // kernel reads them before the next round's claims). One that went out
    // holds none: it left before claiming in its pass, and the claims of its
    // earlier passes were released at their end (or it never had a cavity).
    if (cst[ci] == C_OUT) return;
    for (uint k = 0; k < nt; ++k) ownC[ct[k]] = NONE;
    for (uint k = 0; k < nb; ++k) ownS[cb[k] >> 2] = NONE;
    if (cst[ci] != C_WIN || stats[5] != 0) return;
    for (uint k = 0; k < nb; ++k) {
        const uint c = cb[k], face = c & 3, cr = c - face;
        const uint s = k < nt ? ct[k] : base + (k - nt);
        stamp[s] = round;
        node[4 * s] = p;
        node[4 * s + 1] = node[cr + kor_fi[3 * face]];
        node[4 * s + 2] = node[cr + kor_fi[3 * face + 1]];
        node[4 * s + 3] = node[cr + kor_fi[3 * face + 2]];
        neigh[4 * s] = c;
        neigh[c] = 4 * s;
    }
    // Inner faces: face f of a new tet is shared with the new tet across the
    // boundary edge of its two corners other than p and corner f.
    uint eb = 4;
    while ((1u << eb) < 3 * nb && eb < EBITS) ++eb;
    const uint em = 1u << eb;
    uint key0[ESZ], key1[ESZ], parked[ESZ];
    for (uint h = 0; h < em; ++h) parked[h] = NONE;
    for (uint k = 0; k < nb; ++k) {
        const uint s = k < nt ? ct[k] : base + (k - nt);
        const uint w[3] = {node[4 * s + 1], node[4 * s + 2], node[4 * s + 3]};
        for (uint f = 1; f <= 3; ++f) {
            const uint x = w[f % 3], y = w[(f + 1) % 3];
            const uint e0 = min(x, y), e1 = max(x, y);
            uint h = ((e0 * 2654435761u) ^ (e1 * 40503u)) >> (32 - eb);
            while (parked[h] != NONE && (key0[h] != e0 || key1[h] != e1)) h = (h + 1) & (em - 1);
            if (parked[h] == NONE) {
                key0[h] = e0;
                key1[h] = e1;
                parked[h] = 4 * s + f;
            } else {
                const uint o = parked[h];
                neigh[4 * s + f] = o;
                neigh[o] = 4 * s + f;
                parked[h] = NONE - 1;
                key0[h] = NONE;
                key1[h] = NONE;
            }
        }
    }
    for (uint k = nb; k < nt; ++k) {
        node[4 * ct[k]] = DEAD;
        neigh[4 * ct[k]] = 4 * ct[0];
        atomic_inc(&stats[7]);
    }
    state[p] = ST_INSERTED;
}

__kernel void d_reset(__global const uint* cavT, __global const uint* cavB, __global const uint* cnt,
                      __global uint* ownC, __global uint* ownS, __global const uint* stats, uint maxcand)
{
    const uint ci = get_global_id(0);
    if (ci >= kept_candidates(stats, maxcand)) return;
    const uint nt = cnt[2 * ci], nb = cnt[2 * ci + 1];
    __global const uint* ct = cavT + (ulong)ci * MAXC;
    __global const uint* cb = cavB + (ulong)ci * MAXB;
    for (uint k = 0; k < nt; ++k) ownC[ct[k]] = NONE;
    for (uint k = 0; k < nb; ++k) ownS[cb[k] >> 2] = NONE;
}
