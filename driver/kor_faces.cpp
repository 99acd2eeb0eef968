// Face extraction without a global sort: a counting pass buckets the 4 E
// faces by their smallest node id (CSR offsets, one 64-bit entry per node),
// in face-number order; a small reused table pairs the equal faces of a
// bucket, and only the faces written out are sorted, by node triple. Node
// compaction and the grid/world conversions are single passes over flat
// arrays.
#include "driver/kor_faces.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "pool/group_pairs.h"

namespace tn {
namespace {

// Local face f of a tet (q0, q1, q2, q3) is the one opposite qf, its nodes
// taken in the tet's own order.
constexpr int kFaceCorner[4][3] = {{1, 2, 3}, {0, 2, 3}, {0, 1, 3}, {0, 1, 2}};

// A face in the bucket of its smallest node id, which the slot therefore
// leaves out: 16 bytes per face.
struct FaceSlot {
    int32_t v1, v2;  // the face's second and third node ids, ascending
    int64_t number;  // 4 t + f
};

// Within one bucket: by the sorted node triple, then by face number.
bool face_slot_less(const FaceSlot& a, const FaceSlot& b) {
    if (a.v1 != b.v1) return a.v1 < b.v1;
    if (a.v2 != b.v2) return a.v2 < b.v2;
    return a.number < b.number;
}

inline void sorted_face(const int32_t* tet, int f, int32_t out[3]) {
    int32_t a = tet[kFaceCorner[f][0]], b = tet[kFaceCorner[f][1]], c = tet[kFaceCorner[f][2]];
    if (a > b) std::swap(a, b);
    if (b > c) std::swap(b, c);
    if (a > b) std::swap(a, b);
    out[0] = a;
    out[1] = b;
    out[2] = c;
}

// A face to write: its slot and the label on its other side (0 for a
// boundary face).
struct Written {
    const FaceSlot* slot;
    int32_t outer;
};

// The faces of one bucket (slots in face-number order) to write, in
// (triple, number) order: those met once (boundary) and, of each face met
// two or more times, the larger-label side of its first two slots when
// their labels differ (a face of three or more tets is decided by them).
void written_faces(const FaceSlot* begin, const FaceSlot* end, const std::vector<int32_t>& labels,
                   GroupPairs& pairs, std::vector<Written>& out) {
    out.clear();
    pairs.start(size_t(end - begin));
    for (const FaceSlot* s = begin; s < end; ++s) {
        const GroupPairs::Hit hit = pairs.enter(pair_key(s->v1, s->v2), int64_t(out.size()));
        if (hit.seen == 0) {
            out.push_back({s, 0});
        } else if (hit.seen == 1) {
            Written& w = out[size_t(hit.first)];
            const int32_t la = labels[size_t(w.slot->number / 4)];
            const int32_t lb = labels[size_t(s->number / 4)];
            if (la == lb) w.slot = nullptr;
            else if (la > lb) w.outer = lb;
            else w = {s, la};
        }
    }
    out.erase(std::remove_if(out.begin(), out.end(), [](const Written& w) { return w.slot == nullptr; }),
              out.end());
    std::sort(out.begin(), out.end(),
              [](const Written& a, const Written& b) { return face_slot_less(*a.slot, *b.slot); });
}

// Appends the record (a, b, c, label, outer) of a face, its normal turned
// away from the tet's opposite node (positions P).
void append_face(const std::vector<int32_t>& tets, const std::vector<int32_t>& labels,
                 const std::vector<double>& P, const Written& w, std::vector<int32_t>& faces) {
    const size_t t = size_t(w.slot->number / 4);
    const int f = int(w.slot->number % 4);
    const int32_t* q = &tets[4 * t];
    int32_t a = q[kFaceCorner[f][0]], b = q[kFaceCorner[f][1]], c = q[kFaceCorner[f][2]];
    const int32_t d = q[f];
    const double* pa = &P[3 * size_t(a)];
    const double* pb = &P[3 * size_t(b)];
    const double* pc = &P[3 * size_t(c)];
    const double* pd = &P[3 * size_t(d)];
    const double ux = pb[0] - pa[0], uy = pb[1] - pa[1], uz = pb[2] - pa[2];
    const double vx = pc[0] - pa[0], vy = pc[1] - pa[1], vz = pc[2] - pa[2];
    const double wx = pd[0] - pa[0], wy = pd[1] - pa[1], wz = pd[2] - pa[2];
    const double s = (uy * vz - uz * vy) * wx + (uz * vx - ux * vz) * wy + (ux * vy - uy * vx) * wz;
    if (s > 0) std::swap(b, c);  // turn the normal away from the opposite node
    faces.insert(faces.end(), {a, b, c, labels[t], w.outer});
}

}  // namespace

void grid_to_world(const LabelVolume& volume, const std::vector<float>& positions,
                   std::vector<double>& world) {
    const size_t n = positions.size() / 3;
    const auto& A = volume.affine;
    const double vx = volume.voxel_size[0], vy = volume.voxel_size[1], vz = volume.voxel_size[2];
    world.resize(3 * n);
    for (size_t p = 0; p < n; ++p) {
        const double i = double(positions[3 * p]) / vx;
        const double j = double(positions[3 * p + 1]) / vy;
        const double k = double(positions[3 * p + 2]) / vz;
        for (int r = 0; r < 3; ++r)
            world[3 * p + r] = A[4 * r] * i + A[4 * r + 1] * j + A[4 * r + 2] * k + A[4 * r + 3];
    }
}

void nodes_to_world(const LabelVolume& volume, const TetOut& result, std::vector<double>& world) {
    grid_to_world(volume, result.P, world);
}

void extract_mesh_faces(const LabelVolume& volume, const TetOut& result,
                        const std::vector<double>& world, std::vector<int32_t>& faces) {
    if (result.P0.size() == result.P.size()) {
        std::vector<double> before;
        grid_to_world(volume, result.P0, before);
        extract_faces(result.tets, result.labels, world, faces, &before);
    } else {
        extract_faces(result.tets, result.labels, world, faces);
    }
}

void world_to_nodes(const LabelVolume& volume, const std::vector<double>& world,
                    std::vector<float>& nodes) {
    const auto& A = volume.affine;
    const double m00 = A[0], m01 = A[1], m02 = A[2];
    const double m10 = A[4], m11 = A[5], m12 = A[6];
    const double m20 = A[8], m21 = A[9], m22 = A[10];
    const double det = m00 * (m11 * m22 - m12 * m21) - m01 * (m10 * m22 - m12 * m20) +
                       m02 * (m10 * m21 - m11 * m20);
    if (!(std::fabs(det) >= 1e-300)) throw std::runtime_error("the image affine is singular");
    // Inverse from the adjugate.
    const double inv[9] = {
        (m11 * m22 - m12 * m21) / det, (m02 * m21 - m01 * m22) / det, (m01 * m12 - m02 * m11) / det,
        (m12 * m20 - m10 * m22) / det, (m00 * m22 - m02 * m20) / det, (m02 * m10 - m00 * m12) / det,
        (m10 * m21 - m11 * m20) / det, (m01 * m20 - m00 * m21) / det, (m00 * m11 - m01 * m10) / det};
    const double t[3] = {A[3], A[7], A[11]};
    const double* vs = volume.voxel_size.data();
    const size_t n = world.size() / 3;
    nodes.resize(3 * n);
    for (size_t p = 0; p < n; ++p) {
        const double d[3] = {world[3 * p] - t[0], world[3 * p + 1] - t[1], world[3 * p + 2] - t[2]};
        for (int r = 0; r < 3; ++r) {
            const double g = inv[3 * r] * d[0] + inv[3 * r + 1] * d[1] + inv[3 * r + 2] * d[2];
            nodes[3 * p + r] = float(g * vs[r]);
        }
    }
}

void extract_faces(const std::vector<int32_t>& tets, const std::vector<int32_t>& labels,
                   const std::vector<double>& nodes, std::vector<int32_t>& faces,
                   const std::vector<double>* orient_nodes) {
    faces.clear();
    const size_t ntet = tets.size() / 4;
    const size_t nface = 4 * ntet;
    if (nface == 0) return;
    int32_t max_id = -1;
    for (size_t i = 0; i < 4 * ntet; ++i) max_id = std::max(max_id, tets[i]);
    const size_t nn = size_t(int64_t(max_id) + 1);

    // Counting pass: offsets[k + 1] counts the faces whose smallest node is k.
    std::vector<int64_t> offsets(nn + 1, 0);
    int32_t tri[3];
    for (size_t t = 0; t < ntet; ++t)
        for (int f = 0; f < 4; ++f) {
            sorted_face(&tets[4 * t], f, tri);
            ++offsets[size_t(tri[0]) + 1];
        }
    for (size_t k = 0; k < nn; ++k) offsets[k + 1] += offsets[k];

    // Fill pass in increasing face number.
    std::vector<FaceSlot> slots(nface);
    {
        std::vector<int64_t> cursor(offsets.begin(), offsets.end() - 1);
        for (size_t t = 0; t < ntet; ++t)
            for (int f = 0; f < 4; ++f) {
                sorted_face(&tets[4 * t], f, tri);
                slots[size_t(cursor[size_t(tri[0])]++)] = FaceSlot{tri[1], tri[2], int64_t(4 * t + f)};
            }
    }

    // Per bucket, equal faces found by a small table (slots in face-number
    // order, so a face shared by three or more tets is decided by its two
    // lowest numbers); the written ones go out in (triple, number) order.
    const std::vector<double>& P = orient_nodes ? *orient_nodes : nodes;
    GroupPairs pairs;
    std::vector<Written> bucket;
    for (size_t k = 0; k < nn; ++k) {
        const size_t lo = size_t(offsets[k]), hi = size_t(offsets[k + 1]);
        if (lo == hi) continue;
        written_faces(slots.data() + lo, slots.data() + hi, labels, pairs, bucket);
        for (const Written& w : bucket) append_face(tets, labels, P, w, faces);
    }
}

void region_surfaces(const Mesh& mesh, std::vector<int32_t>& tris, std::vector<int32_t>& labels) {
    std::vector<int32_t> records;
    if (mesh.tet_labels.empty()) {
        const std::vector<int32_t> ones(mesh.tets.size() / 4, 1);
        extract_faces(mesh.tets, ones, mesh.nodes, records);
    } else {
        extract_faces(mesh.tets, mesh.tet_labels, mesh.nodes, records);
    }
    const size_t nrec = records.size() / 5;
    tris.clear();
    labels.clear();
    tris.reserve(3 * nrec);
    labels.reserve(2 * nrec);
    for (size_t r = 0; r < nrec; ++r) {
        tris.insert(tris.end(), &records[5 * r], &records[5 * r] + 3);
        labels.insert(labels.end(), &records[5 * r] + 3, &records[5 * r] + 5);
    }
}

void add_faces(Mesh& mesh) {
    std::vector<int32_t> tris, tri_labels;
    region_surfaces(mesh, tris, tri_labels);
    mesh.tris = std::move(tris);
    mesh.tri_labels = std::move(tri_labels);
}

}  // namespace tn
