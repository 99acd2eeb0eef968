#!/usr/bin/python3
"""One metric code for every mesher: reads a labelled tet mesh (JMesh, world mm)
and the label image it was made from, prints one line of figures:
nodes (those the tets use), tets, min dihedral (deg), share of tets whose
smallest dihedral is under 10 deg (%), max |per-label volume error| (%),
share of tet centroids whose voxel label is the tet's (%), labels of the
image that no tet carries, Joe-Liu quality at the 5th percentile and the
median.

    mesh_metrics.py IMAGE MESH.jmsh
    mesh_metrics.py --lost IMAGE MESH.jmsh
    mesh_metrics.py --outside IMAGE MESH.jmsh

With --lost it prints instead the labels of the image that no tet carries,
as "K of M lost" and their count per voxel class (< 8 / 8-63 / 64-511 /
512-4095 / >= 4096 voxels), then each lost label as label:voxels.
With --outside it prints the nodes (of tets) outside the image's voxel box
(the union of the voxel cubes) and how far the farthest lies past it, in
voxels, and the tet centroids outside the voxel grid.
"""
import base64, json, sys, zlib

import nibabel as nib
import numpy as np


def load(path):
    d = json.load(open(path))

    def arr(k):
        v = d[k]
        raw = zlib.decompress(base64.b64decode(v['_ArrayZipData_']))
        return np.frombuffer(raw, np.dtype(v['_ArrayType_']).newbyteorder('<')).reshape(v['_ArraySize_'])
    return arr('MeshNode'), arr('MeshElem')


def min_dihedral(p):
    """Smallest of the six dihedral angles of each tet, degrees: at edge (a, b)
    the angle between the other two corners projected across the edge."""
    worst = np.full(len(p), 180.0)
    for a, b, c, d in [(0, 1, 2, 3), (0, 2, 1, 3), (0, 3, 1, 2), (1, 2, 0, 3), (1, 3, 0, 2), (2, 3, 0, 1)]:
        u = p[:, b] - p[:, a]
        u = u / np.maximum(np.linalg.norm(u, axis=1), 1e-300)[:, None]
        x = p[:, c] - p[:, a]
        y = p[:, d] - p[:, a]
        x = x - np.einsum('ij,ij->i', x, u)[:, None] * u
        y = y - np.einsum('ij,ij->i', y, u)[:, None] * u
        cos = np.einsum('ij,ij->i', x, y) / np.maximum(np.linalg.norm(x, axis=1) * np.linalg.norm(y, axis=1), 1e-300)
        worst = np.minimum(worst, np.degrees(np.arccos(np.clip(cos, -1, 1))))
    return worst


CLASSES = (8, 64, 512, 4096)


def lost_by_class(image, mesh):
    lab = np.asarray(nib.load(image).dataobj).astype(np.int64)
    counts = np.bincount(lab.ravel())
    labels = [int(l) for l in np.nonzero(counts)[0] if l > 0]
    E = load(mesh)[1]
    carried = set(int(x) for x in np.unique(E[:, 4]))
    lost = [l for l in labels if l not in carried]
    per = [0] * (len(CLASSES) + 1)
    for l in lost:
        per[sum(counts[l] >= c for c in CLASSES)] += 1
    print('%d of %d lost (%s) %s' % (len(lost), len(labels), ' / '.join(map(str, per)),
                                     ' '.join('%d:%d' % (l, counts[l]) for l in lost) or '-'))


def outside_box(image, mesh):
    img = nib.load(image)
    n = np.array(img.shape[:3], np.float64)
    P, E = load(mesh)
    T = E[:, :4].astype(np.int64) - 1
    inv = np.linalg.inv(img.affine)
    g = P.astype(np.float64) @ inv[:3, :3].T + inv[:3, 3]  # voxel coordinates
    past = np.maximum(-0.5 - g, g - (n - 0.5)).max(axis=1)[np.unique(T)]
    cen = np.rint(g[T].mean(axis=1))
    off_grid = np.any((cen < 0) | (cen > n - 1), axis=1)
    print('%d nodes outside the box (farthest %.3f voxel), %d tet centroids off the grid'
          % ((past > 1e-4).sum(), max(0.0, past.max()), off_grid.sum()))


def main():
    if sys.argv[1] == '--lost':
        lost_by_class(sys.argv[2], sys.argv[3])
        return
    if sys.argv[1] == '--outside':
        outside_box(sys.argv[2], sys.argv[3])
        return
    img = nib.load(sys.argv[1])
    lab = np.asarray(img.dataobj).astype(np.int64)
    P, E = load(sys.argv[2])
    T = E[:, :4].astype(np.int64) - 1
    L = E[:, 4].astype(np.int64)
    p = P[T]  # tets x 4 x 3
    d = min_dihedral(p)
    a, b, c, e = (p[:, k] for k in range(4))
    vol = np.abs(np.einsum('ij,ij->i', b - a, np.cross(c - a, e - a))) / 6
    sq = sum(((p[:, i] - p[:, j]) ** 2).sum(1) for i in range(4) for j in range(i + 1, 4))
    jl = np.where(sq > 0, 12 * np.cbrt((3 * vol) ** 2) / np.maximum(sq, 1e-300), 0.0)
    voxvol = abs(np.linalg.det(img.affine[:3, :3]))
    labels = [int(l) for l in np.unique(lab) if l > 0]
    errs = []
    for l in labels:
        lv = (lab == l).sum() * voxvol
        errs.append(abs(vol[L == l].sum() - lv) / lv * 100)
    inv = np.linalg.inv(img.affine)
    cen = p.mean(axis=1)
    ijk = np.rint(cen @ inv[:3, :3].T + inv[:3, 3]).astype(np.int64)
    inside = np.all((ijk >= 0) & (ijk < np.array(lab.shape)), axis=1)
    vl = np.zeros(len(T), np.int64)
    vl[inside] = lab[ijk[inside, 0], ijk[inside, 1], ijk[inside, 2]]
    lost = sorted(set(labels) - set(int(x) for x in np.unique(L)))
    print('%d %d %.2f %.2f %.1f %.1f %s %.3f %.3f' % (len(np.unique(T)), len(T), d.min(), 100 * (d < 10).mean(),
                                                       max(errs), 100 * (vl == L).mean(), ','.join(map(str, lost)) or '-',
                                                       np.percentile(jl, 5), np.median(jl)))


main()
