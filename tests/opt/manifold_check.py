# Independent checks of labelled tet meshes written as JMesh files, for the
# manifold repair tests.
#   pinched MESH            edges that carry three or more interface triangles
#                           of one label pair (the exterior is label 0)
#   pockets PLAIN OUT NEST  pieces of a nest label in OUT that are enclosed by
#                           inner nest labels and were cut off from a bigger
#                           piece of their component in PLAIN (same nodes);
#                           prints "<cut-off enclosed pieces> <components
#                           of PLAIN compared>"
#   crop IN OUT X0 X1 Y0 Y1 Z0 Z1   a block of a label image
import base64
import json
import sys
import zlib

import numpy as np


def read_array(node):
    raw = zlib.decompress(base64.b64decode(node["_ArrayZipData_"]))
    dtype = {"double": np.float64, "single": np.float32, "int32": np.int32,
             "uint32": np.uint32}[node["_ArrayType_"]]
    return np.frombuffer(raw, dtype=dtype).reshape(node["_ArraySize_"])


def read_mesh(path):
    with open(path) as f:
        d = json.load(f)
    elem = read_array(d["MeshElem"]).astype(np.int64)
    return read_array(d["MeshNode"]), elem[:, :4] - 1, elem[:, 4]


def faces_of(tets):
    """Sorted node triples of the four faces of every tet, face-major."""
    idx = [[1, 2, 3], [0, 2, 3], [0, 1, 3], [0, 1, 2]]
    return np.concatenate([np.sort(tets[:, i], axis=1) for i in idx])


def face_pairs(tets):
    """(first slot, second slot) of every face held by exactly two tets."""
    faces = faces_of(tets)
    _, inv, cnt = np.unique(faces, axis=0, return_inverse=True, return_counts=True)
    inv = inv.ravel()
    order = np.argsort(inv, kind="stable")
    starts = np.concatenate([[0], np.cumsum(cnt)[:-1]])
    two = cnt == 2
    return faces, inv, cnt, order[starts[two]], order[starts[two] + 1]


def count_pinched(tets, labels):
    n = len(labels)
    faces, inv, cnt, s0, s1 = face_pairs(tets)
    slot_label = np.tile(labels, 4)
    # unshared faces face the exterior
    single = np.nonzero(cnt[inv] == 1)[0]
    tri = [faces[single]]
    lo = [np.zeros(len(single), np.int64)]
    hi = [slot_label[single]]
    l0, l1 = slot_label[s0], slot_label[s1]
    diff = l0 != l1
    tri.append(faces[s0[diff]])
    lo.append(np.minimum(l0, l1)[diff])
    hi.append(np.maximum(l0, l1)[diff])
    tri, lo, hi = np.concatenate(tri), np.concatenate(lo), np.concatenate(hi)
    edges = np.concatenate([np.stack([tri[:, i], tri[:, j], lo, hi], axis=1)
                            for i, j in ((0, 1), (0, 2), (1, 2))])
    _, ecnt = np.unique(edges, axis=0, return_counts=True)
    return int(np.sum(ecnt >= 3))


def components(tets, labels):
    import scipy.sparse as sp
    from scipy.sparse.csgraph import connected_components
    n = len(labels)
    _, _, _, s0, s1 = face_pairs(tets)
    a, b = s0 % n, s1 % n
    same = labels[a] == labels[b]
    g = sp.coo_matrix((np.ones(int(same.sum())), (a[same], b[same])), shape=(n, n))
    return connected_components(g, directed=False)[1]


def touching_labels(tets, labels, comp):
    """Per component, the set of labels across its boundary faces (0 outside)."""
    n = len(labels)
    faces, inv, cnt, s0, s1 = face_pairs(tets)
    touch = {}
    single = np.nonzero(cnt[inv] == 1)[0] % n
    for t in single:
        touch.setdefault(comp[t], set()).add(0)
    a, b = s0 % n, s1 % n
    for x, y in zip(a[labels[a] != labels[b]], b[labels[a] != labels[b]]):
        touch.setdefault(comp[x], set()).add(int(labels[y]))
        touch.setdefault(comp[y], set()).add(int(labels[x]))
    return touch


def tet_keys(nodes, tets, node_ids):
    """Tets as sorted tuples of node ids shared by both meshes."""
    ids = node_ids[tets]
    return [tuple(r) for r in np.sort(ids, axis=1)]


def pockets(plain_path, out_path, nest):
    p_nodes, p_tets, p_lab = read_mesh(plain_path)
    o_nodes, o_tets, o_lab = read_mesh(out_path)
    allnodes = np.concatenate([p_nodes, o_nodes])
    _, node_id = np.unique(allnodes, axis=0, return_inverse=True)
    node_id = node_id.ravel()
    p_keys = tet_keys(p_nodes, p_tets, node_id[:len(p_nodes)])
    o_keys = tet_keys(o_nodes, o_tets, node_id[len(p_nodes):])
    p_comp = components(p_tets, p_lab)
    o_comp = components(o_tets, o_lab)
    plain_index = {k: i for i, k in enumerate(p_keys)}
    # unchanged nest tets per (output component, plain component)
    count = {}
    for j, k in enumerate(o_keys):
        i = plain_index.get(k)
        if i is None or p_lab[i] != o_lab[j] or int(o_lab[j]) not in nest:
            continue
        key = (o_comp[j], p_comp[i])
        count[key] = count.get(key, 0) + 1
    by_plain = {}
    for (oc, pc), c in count.items():
        by_plain.setdefault(pc, []).append((c, oc))
    touch = touching_labels(o_tets, o_lab, o_comp)
    comp_label = {}
    for j in range(len(o_lab)):
        comp_label.setdefault(o_comp[j], int(o_lab[j]))
    cut_enclosed = 0
    for pc, pieces in by_plain.items():
        if len(pieces) < 2:
            continue
        biggest = max(c for c, _ in pieces)
        for c, oc in pieces:
            own = nest.index(comp_label[oc])
            inner = all(l in nest and nest.index(l) > own for l in touch.get(oc, {0}))
            if inner and c < biggest:
                cut_enclosed += 1
    return cut_enclosed, len(by_plain)


def crop(src, dst, box):
    import nibabel as nib
    img = nib.load(src)
    x0, x1, y0, y1, z0, z1 = box
    data = np.asarray(img.dataobj)[x0:x1, y0:y1, z0:z1]
    nib.save(nib.Nifti1Image(data, img.affine, img.header), dst)


def main(argv):
    if argv[0] == "pinched":
        _, tets, labels = read_mesh(argv[1])
        print(count_pinched(tets, labels))
    elif argv[0] == "pockets":
        nest = [int(v) for v in argv[3].split(",")]
        print(*pockets(argv[1], argv[2], nest))
    elif argv[0] == "crop":
        crop(argv[1], argv[2], [int(v) for v in argv[3:9]])


if __name__ == "__main__":
    main(sys.argv[1:])
