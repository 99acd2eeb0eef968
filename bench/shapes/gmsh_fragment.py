#!/usr/bin/python3
"""gmsh's OpenCASCADE fragment of the primitives of a generated shapes scene
(spheres, boxes, ShapeCylinder and ShapeCone objects, one primitive each).
Prints: seconds peak_MiB curves (the curves of the fragmented model)."""
import json
import resource
import sys
import time

import gmsh


def main():
    doc = json.loads(open(sys.argv[1]).read())
    gmsh.initialize()
    gmsh.option.setNumber("General.Terminal", 0)
    occ = gmsh.model.occ
    t0 = time.perf_counter()
    vols = []
    for entry in doc["Shapes"]:
        kind, v = next(iter(entry.items()))
        if kind == "Sphere":
            vols.append(occ.addSphere(*v["O"], v["R"]))
        elif kind == "Box":
            vols.append(occ.addBox(*v["O"], *v["Size"]))
        elif kind in ("ShapeCylinder", "ShapeCone"):
            o, p = v["O"], v["P"]
            d = [p[k] - o[k] for k in range(3)]
            if kind == "ShapeCylinder":
                vols.append(occ.addCylinder(*o, *d, v["R"]))
            else:
                vols.append(occ.addCone(*o, *d, v["R"], 0))
        else:
            raise SystemExit("unknown kind " + kind)
    occ.fragment([(3, vols[0])], [(3, t) for t in vols[1:]])
    occ.synchronize()
    curves = len(gmsh.model.getEntities(1))
    seconds = time.perf_counter() - t0
    gmsh.finalize()
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0
    print("%.6f %.1f %d" % (seconds, peak, curves))


if __name__ == "__main__":
    main()
