"""Reference conversion of a tissue-probability map to labels, in numpy and
scipy, written from the description of the conversion (not from korvane's
code), for the peer tests and the benchmark.

    tpm_reference.py MAP CASES.json OUTDIR   compare korvane's outputs in OUTDIR
    tpm_reference.py --time MAP CASE.json    time nibabel's load and the conversion

A case is a JSON object: map, exterior, sigma, thresh, label_thresh, pairs
[[a, b, t]], gaps [[a, b, [c..], d]], fill_holes, fields (korvane's option
names). Each compared case prints one line:
    case K: mismatched_labels M of N filled F F' field_max_diff D volume_max_rel V noisy Q
where D leaves out the Q voxels at which a pair's bias is a ratio of values
at float-noise level (only with smoothing).
"""
import json
import resource
import sys
import time

import nibabel as nib
import numpy as np
from scipy import ndimage as ndi

F32 = np.float32
EXTERIOR_NAMES = {"background", "air", "bg", "outside", "exterior", "none"}


def load(path):
    img = nib.load(path)
    data = np.asanyarray(img.dataobj).astype(F32)  # x, y, z, channel; scaled
    zooms = np.sqrt((img.affine[:3, :3] ** 2).sum(axis=0)) if img.header["sform_code"] > 0 \
        else np.abs(np.array(img.header["pixdim"][1:4], dtype=float))
    return np.moveaxis(data, 3, 0), [float(z) for z in zooms]


def channel_map(nchan, names, case):
    if case.get("map"):
        return list(case["map"])
    ext = [False] * nchan
    if case.get("exterior"):
        for c in case["exterior"]:
            ext[c] = True
    else:
        ext = [bool(n) and n.lower() in EXTERIOR_NAMES for n in names]
    out, nxt = [], 1
    for e in ext:
        out.append(0 if e else nxt)
        nxt += 0 if e else 1
    return out


def fsum(fields):
    """Sum of float32 fields, added one after another."""
    s = np.zeros_like(fields[0])
    for f in fields:
        s = s + f
    return s


def weights(sigma):
    s = F32(sigma)
    r = max(1, int(np.ceil(F32(3) * s)))
    k = np.arange(-r, r + 1).astype(F32)
    w = np.exp(F32(-0.5) * k * k / (s * s)).astype(F32)
    total = F32(0)
    for v in w:
        total = F32(total + v)
    return (w / total).astype(F32)


def fill_holes(lab, soft):
    tissue = lab != 0
    pocket = ndi.binary_fill_holes(tissue) & ~tissue
    count = int(pocket.sum())
    if count == 0 or not tissue.any():
        return count
    nx, ny, nz = lab.shape
    flat = lab.ravel(order="F")
    pflat = pocket.ravel(order="F")
    steps = [-1, 1, -nx, nx, -nx * ny, nx * ny]

    def neighbours(i):
        x, y, z = i % nx, (i // nx) % ny, i // (nx * ny)
        ok = [x > 0, x + 1 < nx, y > 0, y + 1 < ny, z > 0, z + 1 < nz]
        return [i + s for s, o in zip(steps, ok) if o]

    # Breadth-first from the tissue in index order; tissue voxels away from
    # the pockets add nothing and are left out of the queue.
    near = ndi.binary_dilation(pocket, ndi.generate_binary_structure(3, 1)) & tissue
    queue = list(np.flatnonzero(near.ravel(order="F")))
    q = 0
    while q < len(queue):
        i = queue[q]
        q += 1
        for u in neighbours(i):
            if pflat[u]:
                pflat[u] = False
                flat[u] = flat[i]
                queue.append(u)
    lab[...] = flat.reshape(lab.shape, order="F")
    for l in range(soft.shape[0]):
        soft[l][pocket] = F32(1) * (lab[pocket] == l)
    return count


def deep_exterior(lab, soft):
    if (lab == 0).any():
        deep = ndi.distance_transform_cdt(lab != 0, metric="taxicab") > 2
    else:
        deep = np.ones(lab.shape, bool)
    m = deep & (soft[0] > 0)
    soft[0][m] = 0
    s = fsum(soft[1:]) if soft.shape[0] > 1 else np.zeros_like(soft[0])
    m &= s > 0
    for l in range(1, soft.shape[0]):
        soft[l][m] = soft[l][m] / s[m]


def gap(lab, soft, a, b, cs, d, vs):
    R = min(vs) + d
    rr = [int(np.floor(R / v)) for v in vs]
    cmask = np.isin(lab, cs)
    near = np.zeros(lab.shape, bool)
    n = lab.shape
    for dx in range(-rr[0], rr[0] + 1):
        for dy in range(-rr[1], rr[1] + 1):
            for dz in range(-rr[2], rr[2] + 1):
                if (dx, dy, dz) == (0, 0, 0):
                    continue
                if (dx * vs[0]) ** 2 + (dy * vs[1]) ** 2 + (dz * vs[2]) ** 2 >= R * R:
                    continue
                src = tuple(slice(max(0, o), n[k] + min(0, o)) for k, o in enumerate((dx, dy, dz)))
                dst = tuple(slice(max(0, -o), n[k] - max(0, o)) for k, o in enumerate((dx, dy, dz)))
                near[dst] |= cmask[src]
    marked = (lab == a) & near
    soft[b][marked] += soft[a][marked]
    soft[a][marked] = 0
    lab[marked] = b
    return int(marked.sum())


def convert(p, names, vs, case):
    nchan = p.shape[0]
    cmap = channel_map(nchan, names, case)
    nlab = max(cmap) + 1
    vmax = max(0.0, float(np.nanmax(p))) if p.size else 0.0
    scale = F32(1) if vmax <= 1.5 else (F32(1) / F32(255) if vmax <= 255 else F32(1) / F32(vmax))
    lt = case.get("label_thresh", [])
    bias = np.zeros(nlab, F32)
    for l in range(nlab):
        t = lt[l] if l < len(lt) and lt[l] > 0 else (case.get("thresh", 0) if l >= 1 else 0)
        bias[l] = F32(0.5) - F32(t) if t > 0 else 0
    soft = np.zeros((nlab,) + p.shape[1:], F32)
    for c in range(nchan):
        q = scale * p[c]
        soft[cmap[c]] += np.where(q > 0, q, F32(0))
    if case.get("sigma", 0) > 0:
        w = weights(case["sigma"])
        for l in range(nlab):
            for axis in range(3):
                soft[l] = ndi.correlate1d(soft[l], w, axis=axis, mode="nearest")
    if 0 not in cmap:
        soft[0] = np.clip(F32(1) - fsum(soft[1:]), 0, 1)
    pair = {}
    # Where a pair's competition S is tiny its bias is a ratio of values at
    # float-noise level: scipy's double-precision smoothing and korvane's
    # float32 one then disagree there by more than rounding.
    noisy = np.zeros(p.shape[1:], bool)
    for a, b, t in case.get("pairs", []):
        pb = pair.setdefault(a, np.zeros(p.shape[1:], F32))
        s = fsum([soft[l] for l in range(nlab) if l != a])
        noisy |= s < 1e-3
        m = s > 1e-6
        pb[m] += (soft[b][m] * (F32(0.5) - F32(t))) / s[m]
    score = np.stack([soft[l] + bias[l] + pair[l] if l in pair else soft[l] + bias[l]
                      for l in range(nlab)])
    lab = np.argmax(score, axis=0).astype(np.uint16)
    filled = 0
    if case.get("fill_holes", True):
        filled = fill_holes(lab, soft)
        deep_exterior(lab, soft)
    vox = vs[0] * vs[1] * vs[2]
    volumes = soft.reshape(nlab, -1).sum(axis=1, dtype=np.float64) * vox
    for a, b, cs, d in case.get("gaps", []):
        gap(lab, soft, a, b, cs, d, vs)
    if case.get("fields", False):
        if np.any(bias != 0) or case.get("pairs"):
            for l in range(nlab):
                soft[l] += bias[l] + pair[l] if l in pair else bias[l]
    else:
        soft = None
    if case.get("sigma", 0) <= 0:
        noisy[...] = False
    return lab, soft, volumes, filled, noisy


def compare(path, cases, outdir):
    p, vs = load(path)
    names = [""] * p.shape[0]
    for k, case in enumerate(cases):
        lab, soft, volumes, filled, noisy = convert(p, names, vs, case)
        n = lab.size
        ours = np.fromfile(f"{outdir}/case{k}.labels", np.uint16).reshape(lab.shape, order="F")
        with open(f"{outdir}/case{k}.json") as f:
            info = json.load(f)
        diff = 0.0
        if soft is not None:
            mine = np.fromfile(f"{outdir}/case{k}.soft", np.float32)
            if mine.size == soft.size:
                mine = mine.reshape((soft.shape[0],) + lab.shape[::-1]).transpose(0, 3, 2, 1)
                diff = float(np.abs(mine - soft)[:, ~noisy].max())
            else:
                diff = float("inf")
        rel = max(abs(a - b) / max(abs(b), 1.0) for a, b in zip(info["soft_volumes"], volumes)) \
            if len(info["soft_volumes"]) == len(volumes) else float("inf")
        print(f"case {k}: mismatched_labels {int((ours != lab).sum())} of {n} "
              f"filled {filled} {info['filled']} field_max_diff {diff:.3g} "
              f"volume_max_rel {rel:.3g} noisy {int(noisy.sum())}", flush=True)


def timing(path, case):
    base = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    t0 = time.perf_counter()
    p, vs = load(path)
    t1 = time.perf_counter()
    load_peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    convert(p, [""] * p.shape[0], vs, case)
    t2 = time.perf_counter()
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    print(t1 - t0, t2 - t1, (load_peak - base) / 1024.0, (peak - base) / 1024.0, base / 1024.0)


if __name__ == "__main__":
    if sys.argv[1] == "--time":
        with open(sys.argv[3]) as f:
            timing(sys.argv[2], json.load(f))
    else:
        with open(sys.argv[2]) as f:
            compare(sys.argv[1], json.load(f), sys.argv[3])
