#!/usr/bin/python3
"""Crossing curves of primitives by gmsh's OpenCASCADE fragment.

Usage: gmsh_fragment_curves.py PRIMITIVES [SAMPLES]
PRIMITIVES holds one primitive a line: "sphere cx cy cz r", "box x0 y0 z0
x1 y1 z1" or "cylinder ax ay az bx by bz r" (capped). All are fragmented
together; every curve of the result that lies on the surfaces of two
different primitives (within 1e-4 at every sample, on the analytic surfaces;
the two nearest when a curve passes close to a third) is printed as a line
"E i j" (the primitives, i < j) followed by SAMPLES lines
"x y z" along it.
"""
import math
import sys

import gmsh


def sub(a, b):
    return [a[0] - b[0], a[1] - b[1], a[2] - b[2]]


def norm(v):
    return math.sqrt(sum(c * c for c in v))


def sphere_gap(c, r):
    return lambda p: abs(norm(sub(p, c)) - r)


def box_gap(lo, hi):
    def gap(p):
        out = [max(lo[k] - p[k], p[k] - hi[k]) for k in range(3)]
        if max(out) > 0:
            return norm([max(o, 0.0) for o in out])
        return -max(out)
    return gap


def cylinder_gap(a, b, r):
    ax = sub(b, a)
    length = norm(ax)
    u = [c / length for c in ax]

    def gap(p):
        d = sub(p, a)
        t = sum(d[k] * u[k] for k in range(3))
        rho = norm([d[k] - t * u[k] for k in range(3)])
        best = 1e30
        if -1e-9 <= t <= length + 1e-9:
            best = abs(rho - r)
        if rho <= r + 1e-9:
            best = min(best, abs(t), abs(t - length))
        return best
    return gap


def main():
    samples = int(sys.argv[2]) if len(sys.argv) > 2 else 200
    gmsh.initialize()
    gmsh.option.setNumber("General.Terminal", 0)
    occ = gmsh.model.occ
    vols, gaps = [], []
    span = 0.0
    for line in open(sys.argv[1]):
        w = line.split()
        if not w:
            continue
        v = [float(x) for x in w[1:]]
        if w[0] == "sphere":
            vols.append(occ.addSphere(*v))
            gaps.append(sphere_gap(v[:3], v[3]))
        elif w[0] == "box":
            lo = [min(v[k], v[k + 3]) for k in range(3)]
            hi = [max(v[k], v[k + 3]) for k in range(3)]
            vols.append(occ.addBox(*lo, *sub(hi, lo)))
            gaps.append(box_gap(lo, hi))
        elif w[0] == "cylinder":
            vols.append(occ.addCylinder(*v[:3], *sub(v[3:6], v[:3]), v[6]))
            gaps.append(cylinder_gap(v[:3], v[3:6], v[6]))
        else:
            raise SystemExit("unknown primitive " + w[0])
    occ.fragment([(3, vols[0])], [(3, t) for t in vols[1:]])
    occ.synchronize()
    # OCC's intersection curves are approximations good to about 1e-5
    tol = 1e-4
    out = []
    for _, tag in gmsh.model.getEntities(1):
        lo, hi = gmsh.model.getParametrizationBounds(1, tag)
        ts = [lo[0] + (hi[0] - lo[0]) * i / (samples - 1) for i in range(samples)]
        xyz = gmsh.model.getValue(1, tag, ts)
        pts = [xyz[3 * i:3 * i + 3] for i in range(samples)]
        probe = [pts[samples // 4], pts[samples // 2], pts[3 * samples // 4]]
        near = [k for k, g in enumerate(gaps) if max(g(p) for p in probe) < tol]
        worst = sorted((max(gaps[k](p) for p in pts), k) for k in near)
        if len(worst) >= 2 and worst[1][0] < tol:
            i, j = sorted([worst[0][1], worst[1][1]])
            out.append("E %d %d" % (i, j))
            out.extend("%.12g %.12g %.12g" % tuple(p) for p in pts)
    gmsh.finalize()
    print("\n".join(out))


if __name__ == "__main__":
    main()
