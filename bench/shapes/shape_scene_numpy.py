#!/usr/bin/env python3
"""Brute-force numpy rasterization of a generated shapes scene: every
object's closed-form signed distance at every voxel centre of the raster the
scene rasterizer uses (origin lo - 4 v, ceil(extent / v) + 9 voxels per axis),
labels by the overwrite rule (the last object holding a voxel wins), clipped
to the first object. Prints: seconds peak_MiB largest_label."""
import json
import math
import pathlib
import resource
import sys
import time

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "tests" / "shapes"))
from shape_fields_reference import box, capped_cylinder, sphere  # noqa: E402


def distance(kind, v, p):
    if kind == "Sphere":
        return sphere(p, np.array(v["O"], float), float(v["R"]))
    if kind == "Box":
        o = np.array(v["O"], float)
        return box(p, o, o + np.array(v["Size"], float))
    if kind == "ShapeCylinder":
        return capped_cylinder(p, np.array(v["O"], float), np.array(v["P"], float), float(v["R"]))
    if kind == "CSGSubtract":
        a, b = (distance(*next(iter(op.items())), p) for op in v)
        return np.minimum(a, -b)
    raise SystemExit("unknown kind " + kind)


def main():
    doc = json.loads(pathlib.Path(sys.argv[1]).read_text())
    objects = [next(iter(e.items())) for e in doc["Shapes"]]
    o = objects[0][1]
    lo = np.array(o["O"], float)
    hi = lo + np.array(o["Size"], float)
    v = float((hi - lo).max() / 160)
    t0 = time.perf_counter()
    n = [int(math.ceil((hi[k] - lo[k]) / v)) + 9 for k in range(3)]
    axes = [lo[k] - 4 * v + np.arange(n[k]) * v for k in range(3)]
    z, y, x = np.meshgrid(axes[2], axes[1], axes[0], indexing="ij")
    p = np.stack([x, y, z], axis=-1)
    labels = np.zeros(p.shape[:3], np.uint16)
    inside_domain = distance(*objects[0], p) > 0
    labels[inside_domain] = o.get("Tag", 1)
    for kind, value in objects[1:]:
        tag = value.get("Tag", 1) if isinstance(value, dict) else 1
        labels[(distance(kind, value, p) > 0) & inside_domain] = tag
    seconds = time.perf_counter() - t0
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    print(seconds, peak, int(labels.max()))


if __name__ == "__main__":
    main()
