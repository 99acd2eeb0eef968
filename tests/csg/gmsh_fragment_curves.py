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
import os
import sys

import gmsh

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "shapes"))
from gmsh_crossings import on_box, on_frustum, on_sphere, sub  # noqa: E402


def main():
    samples = int(sys.argv[2]) if len(sys.argv) > 2 else 200
    gmsh.initialize()
    gmsh.option.setNumber("General.Terminal", 0)
    occ = gmsh.model.occ
    vols, gaps = [], []
    for line in open(sys.argv[1]):
        w = line.split()
        if not w:
            continue
        v = [float(x) for x in w[1:]]
        if w[0] == "sphere":
            vols.append(occ.addSphere(*v))
            gaps.append(on_sphere(v[:3], v[3]))
        elif w[0] == "box":
            lo = [min(v[k], v[k + 3]) for k in range(3)]
            hi = [max(v[k], v[k + 3]) for k in range(3)]
            vols.append(occ.addBox(*lo, *sub(hi, lo)))
            gaps.append(on_box(lo, hi))
        elif w[0] == "cylinder":
            vols.append(occ.addCylinder(*v[:3], *sub(v[3:6], v[:3]), v[6]))
            gaps.append(on_frustum(v[:3], v[3:6], v[6], v[6]))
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
