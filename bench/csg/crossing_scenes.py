#!/usr/bin/python3
"""Shapes scenes of N overlapping spheres, boxes and capped cylinders (in
turn) in a 100 mm box, for the crossing-curve benchmark.

Usage: crossing_scenes.py [--cones] DIR [N ...]   (default N: 2 8 32 128)
       crossing_scenes.py --random DIR
Writes DIR/crossing_N.json for every N; the same N always gives the same
scene. --random writes the 69 smaller scenes the exact surface is checked
on, DIR/s_N_K.json of N = 6 (K = 0 .. 34) and N = 12 (K = 0 .. 33)
primitives drawn the same way from seed K. With --cones every other cylinder is a cone (its apex at the far
end), the rest of the scene unchanged. The primitives' size shrinks with N so that every scene has a
similar amount of overlap per primitive.
"""
import json
import os
import random
import sys


def scene(n, cones=False, seed=None):
    rng = random.Random(4242 + n if seed is None else seed)
    size = 40.0 / n ** (1.0 / 3.0)
    shapes = []
    for i in range(n):
        o = [rng.uniform(20, 80) for _ in range(3)]
        r = size * rng.uniform(0.6, 1.0)
        tag = 1 + i % 4
        if i % 3 == 0:
            shapes.append({"Sphere": {"O": o, "R": r, "Tag": tag}})
        elif i % 3 == 1:
            dims = [r * rng.uniform(1.0, 2.0) for _ in range(3)]
            shapes.append({"Box": {"O": [o[k] - dims[k] / 2 for k in range(3)], "Size": dims, "Tag": tag}})
        else:
            d = [rng.uniform(-1, 1) for _ in range(3)]
            norm = sum(c * c for c in d) ** 0.5 or 1.0
            p = [o[k] + 2 * r * d[k] / norm for k in range(3)]
            kind = "ShapeCone" if cones and i % 6 == 5 else "ShapeCylinder"
            shapes.append({kind: {"O": o, "P": p, "R": 0.4 * r, "Tag": tag}})
    return {"Clip": False, "Shapes": shapes}


RANDOM = ((6, range(35)), (12, range(34)))


def main():
    args = sys.argv[1:]
    cones = "--cones" in args
    args = [a for a in args if a != "--cones"]
    out = args[0]
    if out == "--random":
        os.makedirs(args[1], exist_ok=True)
        for n, seeds in RANDOM:
            for k in seeds:
                with open(os.path.join(args[1], "s_%d_%d.json" % (n, k)), "w") as f:
                    json.dump(scene(n, seed=k), f)
        return
    counts = [int(a) for a in args[1:]] or [2, 8, 32, 128]
    os.makedirs(out, exist_ok=True)
    for n in counts:
        with open(os.path.join(out, "crossing_%d.json" % n), "w") as f:
            json.dump(scene(n, cones), f)


if __name__ == "__main__":
    main()
