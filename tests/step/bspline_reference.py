#!/usr/bin/env python3
"""Reference points of B-spline curves and surfaces, rational or not, from
scipy's BSpline.design_matrix (scipy >= 1.8). Prints one block per case:

  curve DEGREE N RATIONAL            | surface DU DV NU NV RATIONAL
  knots ...                          | knots_u ... / knots_v ...
  ctrl x y z x y z ...               | ctrl ... (u-major: point (i, j) is i * NV + j)
  weights ...  (when RATIONAL)       | weights ...
  eval M, then M lines "t x y z"     | eval M, then M lines "u v x y z"

A rational point is sum(B w P) / sum(B w) over the design-matrix rows.
"""
import numpy as np
from scipy.interpolate import BSpline

rng = np.random.default_rng(20261214)


def clamped_knots(n, p, interior_mult=1):
    inner = np.sort(rng.uniform(0.5, 3.5, max(0, n - p - 1)))
    if interior_mult > 1 and inner.size >= 2:
        inner[1] = inner[0]  # a double interior knot
    return np.concatenate([[0.5] * (p + 1), inner, [3.5] * (p + 1)])


def params(knots, p, n, m):
    a, b = knots[p], knots[n]
    t = list(rng.uniform(a, b, m)) + [a, b] + list(knots[p + 1:n])
    return np.array(t)


def basis_rows(x, knots, p):
    return BSpline.design_matrix(x, knots, p).toarray()


def fmt(values):
    return " ".join(repr(float(v)) for v in values)


def curve(p, n, rational, mult=1):
    k = clamped_knots(n, p, mult)
    P = rng.uniform(-10, 10, (n, 3))
    w = rng.uniform(0.3, 3.0, n) if rational else np.ones(n)
    t = params(k, p, n, 40)
    B = basis_rows(t, k, p)
    pts = (B @ (w[:, None] * P)) / (B @ w)[:, None]
    print("curve", p, n, int(rational))
    print("knots", fmt(k))
    print("ctrl", fmt(P.ravel()))
    if rational:
        print("weights", fmt(w))
    print("eval", len(t))
    for ti, q in zip(t, pts):
        print(fmt([ti, *q]))


def surface(pu, pv, nu, nv, rational, mult=1):
    ku, kv = clamped_knots(nu, pu, mult), clamped_knots(nv, pv, 1)
    P = rng.uniform(-10, 10, (nu, nv, 3))
    w = rng.uniform(0.3, 3.0, (nu, nv)) if rational else np.ones((nu, nv))
    m = 60
    u, v = params(ku, pu, nu, m), params(kv, pv, nv, m)
    size = min(len(u), len(v))
    u, v = u[:size], v[:size]
    Bu, Bv = basis_rows(u, ku, pu), basis_rows(v, kv, pv)
    num = np.einsum("ki,kj,ij,ijc->kc", Bu, Bv, w, P)
    den = np.einsum("ki,kj,ij->k", Bu, Bv, w)
    pts = num / den[:, None]
    print("surface", pu, pv, nu, nv, int(rational))
    print("knots_u", fmt(ku))
    print("knots_v", fmt(kv))
    print("ctrl", fmt(P.reshape(-1)))
    if rational:
        print("weights", fmt(w.reshape(-1)))
    print("eval", size)
    for a, b, q in zip(u, v, pts):
        print(fmt([a, b, *q]))


for p, n, rat, mult in [(1, 5, False, 1), (2, 7, True, 1), (3, 9, False, 2), (3, 9, True, 2), (5, 12, True, 1)]:
    curve(p, n, rat, mult)
for pu, pv, nu, nv, rat, mult in [(3, 3, 8, 7, False, 1), (3, 3, 8, 7, True, 2), (2, 4, 6, 9, True, 1),
                                  (1, 2, 4, 5, False, 1)]:
    surface(pu, pv, nu, nv, rat, mult)
