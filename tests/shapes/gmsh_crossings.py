#!/usr/bin/python3
"""Intersection edges of two primitives by gmsh's OpenCASCADE kernel.

Usage: gmsh_crossings.py CASE [SAMPLES]
Builds the two solids of CASE, fragments them, and prints every curve of
the result that lies on both input surfaces (checked on the analytic
surfaces) as a line "E" followed by SAMPLES points "x y z" along it.
"""
import math
import sys

import gmsh


def norm(v):
    return math.sqrt(sum(c * c for c in v))


def sub(a, b):
    return [a[0] - b[0], a[1] - b[1], a[2] - b[2]]


def on_sphere(c, r):
    return lambda p: abs(norm(sub(p, c)) - r)


def on_box(lo, hi):
    def gap(p):
        out = [max(lo[k] - p[k], p[k] - hi[k]) for k in range(3)]
        if max(out) > 0:
            return norm([max(o, 0.0) for o in out])
        return -max(out)
    return gap


def on_frustum(a, b, ra, rb):
    """Distance-like gap to the surface of a capped frustum (lateral or caps)."""
    ax = sub(b, a)
    L = norm(ax)
    u = [c / L for c in ax]

    def gap(p):
        d = sub(p, a)
        t = sum(d[k] * u[k] for k in range(3))
        rho = norm([d[k] - t * u[k] for k in range(3)])
        s = t / L
        best = 1e30
        if -1e-9 <= s <= 1 + 1e-9:
            R = ra + s * (rb - ra)
            best = abs(rho - R) / math.sqrt(1 + ((rb - ra) / L) ** 2)
        if rho <= ra + 1e-9:
            best = min(best, abs(t))
        if rho <= rb + 1e-9:
            best = min(best, abs(t - L))
        return best
    return gap


def build(case, occ):
    if case == "sphere-sphere":
        return (occ.addSphere(0, 0, 0, 1), occ.addSphere(1, 0.2, 0, 0.8),
                on_sphere([0, 0, 0], 1), on_sphere([1, 0.2, 0], 0.8))
    if case == "sphere-box":
        return (occ.addBox(0, 0, 0, 2, 2, 2), occ.addSphere(1.7, 1, 2, 0.5),
                on_box([0, 0, 0], [2, 2, 2]), on_sphere([1.7, 1, 2], 0.5))
    if case == "cylinders":
        return (occ.addCylinder(0, 0, -2, 0, 0, 4, 1), occ.addCylinder(-2, 0, 0.3, 4, 0, 0, 0.6),
                on_frustum([0, 0, -2], [0, 0, 2], 1, 1), on_frustum([-2, 0, 0.3], [2, 0, 0.3], 0.6, 0.6))
    if case == "cone-box":
        return (occ.addBox(0, 0, 0, 2, 2, 2), occ.addCone(1, 1, 1.2, 0, 0, 1.8, 0.9, 0),
                on_box([0, 0, 0], [2, 2, 2]), on_frustum([1, 1, 1.2], [1, 1, 3], 0.9, 0.0))
    raise SystemExit("unknown case " + case)


def main():
    case = sys.argv[1]
    samples = int(sys.argv[2]) if len(sys.argv) > 2 else 400
    gmsh.initialize()
    gmsh.option.setNumber("General.Terminal", 0)
    occ = gmsh.model.occ
    a, b, ga, gb = build(case, occ)
    occ.fragment([(3, a)], [(3, b)])
    occ.synchronize()
    out = []
    tol = 1e-5
    for _, tag in gmsh.model.getEntities(1):
        lo, hi = gmsh.model.getParametrizationBounds(1, tag)
        ts = [lo[0] + (hi[0] - lo[0]) * i / (samples - 1) for i in range(samples)]
        xyz = gmsh.model.getValue(1, tag, ts)
        pts = [xyz[3 * i:3 * i + 3] for i in range(samples)]
        probe = [pts[samples // 4], pts[samples // 2], pts[3 * samples // 4]]
        if all(ga(p) < tol and gb(p) < tol for p in probe):
            out.append("E")
            out.extend("%.9f %.9f %.9f" % tuple(p) for p in pts)
    gmsh.finalize()
    print("\n".join(out))


if __name__ == "__main__":
    main()
