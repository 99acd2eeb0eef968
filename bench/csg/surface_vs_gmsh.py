#!/usr/bin/python3
"""The exact surface end to end beside gmsh, on the generated scenes of
crossing_scenes.py (N = 2, 8, 32, 128 overlapping spheres, boxes and
cylinders).

Usage: surface_vs_gmsh.py KORVANE [--cones] [N ...]   (--cones: every other
cylinder a cone, crossing_scenes.py --cones)
For every N: `korvane --mode convert` on the scene (wall seconds, CPU
seconds and peak RSS by /usr/bin/time, triangles, the largest label-volume
error), then in a child of its own gmsh's OCC fragment of the same
primitives and mesh.generate(2) with a curvature-based size whose chord
error on the largest radius matches korvane's tolerance (its own seconds
from the first primitive to the mesh, and the whole child process by
/usr/bin/time, as ours is timed: interpreter, imports and start-up
included; its peak, triangles and largest volume error). The exact label volumes come from the
fragment's pieces: a piece belongs to the last primitive that holds it, so
its label is that primitive's tag. Volume errors are in mm^3.
"""
import base64
import json
import math
import os
import re
import resource
import subprocess
import sys
import tempfile
import time
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from crossing_scenes import scene  # noqa: E402


def add_primitive(occ, entry):
    kind, v = next(iter(entry.items()))
    if kind == "Sphere":
        return occ.addSphere(*v["O"], v["R"]), v["R"]
    if kind == "Box":
        return occ.addBox(*v["O"], *v["Size"]), 0.0
    o, p = v["O"], v["P"]
    if kind == "ShapeCone":
        return occ.addCone(*o, *[p[k] - o[k] for k in range(3)], v["R"], 0.0), v["R"]
    return occ.addCylinder(*o, *[p[k] - o[k] for k in range(3)], v["R"]), v["R"]


def gmsh_run(path, tol):
    """Fragment and surface mesh; prints seconds, peak MiB, triangles and the
    exact volume of every label and gmsh's mesh volume of it as JSON."""
    import gmsh
    shapes = json.load(open(path))["Shapes"]
    gmsh.initialize()
    gmsh.option.setNumber("General.Terminal", 0)
    occ = gmsh.model.occ
    t0 = time.perf_counter()
    made = [add_primitive(occ, e) for e in shapes]
    radius = max(r for _, r in made) or 1.0
    _, pieces_of = occ.fragment([(3, made[0][0])], [(3, t) for t, _ in made[1:]])
    occ.synchronize()
    n = math.ceil(math.pi / math.acos(max(-1.0, 1 - tol / radius)))
    gmsh.option.setNumber("Mesh.MeshSizeFromCurvature", n)
    gmsh.model.mesh.generate(2)
    seconds = time.perf_counter() - t0
    owner = {}
    for i, pieces in enumerate(pieces_of):
        for d, t in pieces:
            if d == 3:
                owner[t] = i   # the last primitive holding the piece
    tags, coords, _ = gmsh.model.mesh.getNodes()
    at = {int(t): (coords[3 * k], coords[3 * k + 1], coords[3 * k + 2]) for k, t in enumerate(tags)}
    exact, meshed, triangles = {}, {}, 0
    for s in gmsh.model.getEntities(2):
        _, el, nodes = gmsh.model.mesh.getElements(2, s[1])
        triangles += sum(len(e) for e in el)
    for piece, i in owner.items():
        label = shapes[i][next(iter(shapes[i]))]["Tag"]
        exact[label] = exact.get(label, 0.0) + occ.getMass(3, piece)
        v = piece_volume(gmsh, at, [abs(t) for _, t in gmsh.model.getBoundary([(3, piece)], oriented=False)])
        meshed[label] = meshed.get(label, 0.0) + v
    gmsh.finalize()
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0
    print(json.dumps({"seconds": seconds, "peak": peak, "triangles": triangles,
                      "exact": exact, "meshed": meshed}))


def piece_volume(gmsh, at, surfaces):
    """The volume inside the meshed surfaces of one piece. OCC's boundaries
    come without orientation, so each surface's sign is chosen to make the
    shared mesh edges run opposite ways (a walk over the surfaces)."""
    tris, vol, edge_of = {}, {}, {}
    for s in surfaces:
        _, _, nodes = gmsh.model.mesh.getElements(2, s)
        t = [tuple(int(n) for n in nodes[0][k:k + 3]) for k in range(0, len(nodes[0]) if nodes else 0, 3)]
        tris[s] = t
        vol[s] = sum(det(at[a], at[b], at[c]) for a, b, c in t) / 6
        for a, b, c in t:
            for e in ((a, b), (b, c), (c, a)):
                edge_of.setdefault(e, []).append(s)
    sign = {surfaces[0]: 1} if surfaces else {}
    todo = list(sign)
    while todo:
        s = todo.pop()
        for a, b, c in tris[s]:
            for p, q in ((a, b), (b, c), (c, a)):
                for others, same in ((edge_of.get((p, q), []), True), (edge_of.get((q, p), []), False)):
                    for other in others:
                        if other != s and other not in sign:
                            sign[other] = -sign[s] if same else sign[s]
                            todo.append(other)
    return abs(sum(sign.get(s, 1) * vol[s] for s in surfaces))


def det(a, b, c):
    return (a[0] * (b[1] * c[2] - b[2] * c[1]) - a[1] * (b[0] * c[2] - b[2] * c[0])
            + a[2] * (b[0] * c[1] - b[1] * c[0]))


def array(o):
    raw = zlib.decompress(base64.b64decode(o["_ArrayZipData_"]))
    code = {"double": "d", "int32": "i"}[o["_ArrayType_"]]
    import array as arr
    a = arr.array(code)
    a.frombytes(raw)
    return a


def label_volumes(jmsh):
    doc = json.load(open(jmsh))
    p = array(doc["MeshNode"])
    t = array(doc["MeshTri"])
    vol = {}
    for k in range(0, len(t), 5):
        a, b, c = ((p[3 * (t[k + m] - 1)], p[3 * (t[k + m] - 1) + 1], p[3 * (t[k + m] - 1) + 2]) for m in range(3))
        v = det(a, b, c) / 6
        vol[t[k + 3]] = vol.get(t[k + 3], 0.0) + v
        vol[t[k + 4]] = vol.get(t[k + 4], 0.0) - v
    return vol, len(t) // 5


def largest_error(have, exact):
    return max((abs(have.get(int(l), 0.0) - v) for l, v in exact.items()), default=0.0)


def main():
    if sys.argv[1] == "--gmsh":
        gmsh_run(sys.argv[2], float(sys.argv[3]))
        return
    korvane = os.path.abspath(sys.argv[1])
    cones = "--cones" in sys.argv[2:]
    counts = [int(a) for a in sys.argv[2:] if a != "--cones"] or [2, 8, 32, 128]
    print("N | ours: result, triangles, s (cpu), MiB, largest volume error | gmsh: triangles, s in process "
          "(whole process, cpu), MiB, largest volume error | time ratios: ours / gmsh in process, ours / gmsh "
          "whole process, cpu / cpu")
    with tempfile.TemporaryDirectory() as d:
        for n in counts:
            path = os.path.join(d, "scene.json")
            json.dump(scene(n, cones), open(path, "w"))
            run = subprocess.run(["/usr/bin/time", "-f", "%e %M %U %S", korvane, "--mode", "convert", "-i",
                                  "scene.json", "-o", "s.jmsh"], cwd=d, capture_output=True, text=True)
            lines = run.stderr.strip().splitlines()
            seconds, peak_kb, user, system = lines[-1].split()
            cpu = float(user) + float(system)
            m = re.search(r"tolerance ([0-9.e+-]+) mm", run.stderr)
            tol = float(m.group(1)) if m else 5e-4 * 100
            child = subprocess.run(["/usr/bin/time", "-f", "%e %U %S", sys.executable, __file__, "--gmsh", path,
                                    str(tol)], capture_output=True, text=True)
            if child.returncode != 0:   # gmsh cannot mesh some cone scenes ("Impossible to mesh periodic surface")
                print("%d | ours: exit %d, %s (cpu %.2f) | gmsh failed (exit %d)" % (
                    n, run.returncode, seconds, cpu, child.returncode))
                sys.stdout.flush()
                continue
            g = json.loads(child.stdout)
            g_whole, g_user, g_system = (float(x) for x in child.stderr.strip().splitlines()[-1].split())
            gmsh_error = largest_error({int(k): v for k, v in g["meshed"].items()}, g["exact"])
            if run.returncode == 0:
                vol, tris = label_volumes(os.path.join(d, "s.jmsh"))
                ours = "written, %d, %s (cpu %.2f), %.1f, %.3g" % (tris, seconds, cpu, int(peak_kb) / 1024,
                                                                  largest_error(vol, g["exact"]))
                os.remove(os.path.join(d, "s.jmsh"))
            else:
                why = next((l for l in lines if "fatal" in l), "exit %d" % run.returncode)
                ours = "refused (%s), -, %s (cpu %.2f), %.1f, -" % (why.split("scene.json: ")[-1], seconds, cpu,
                                                                   int(peak_kb) / 1024)
            print("%d | %s | %d, %.3f (whole %.2f, cpu %.2f), %.1f, %.3g | %.2f, %.2f, %.2f" % (
                n, ours, g["triangles"], g["seconds"], g_whole, g_user + g_system, g["peak"], gmsh_error,
                float(seconds) / g["seconds"], float(seconds) / g_whole, cpu / (g_user + g_system)))
            sys.stdout.flush()


if __name__ == "__main__":
    main()
