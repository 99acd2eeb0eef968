// Face extraction without a global sort or a hash table: a counting pass
// buckets the 4 E faces by their smallest node id (CSR offsets, one 64-bit
// entry per node), then each small bucket is sorted by its sorted node triple
// and face number, so equal faces lie next to each other. Node compaction
// and the grid/world conversions are single passes over flat arrays.
#include "driver/kor_faces.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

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

// Same node triple; only slots of one bucket are ever compared.
bool same_triple(const FaceSlot& a, const FaceSlot& b) { return a.v1 == b.v1 && a.v2 == b.v2; }

inline void sorted_face(const int32_t* tet, int f, int32_t out[3]) {
    int32_t a = tet[kFaceCorner[f][0]], b = tet[kFaceCorner[f][1]], c = tet[kFaceCorner[f][2]];
    if (a > b) std::swap(a, b);
    if (b > c) std::swap(b, c);
    if (a > b) std::swap(a, b);
    out[0] = a;
    out[1] = b;
    out[2] = c;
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

    // Marks: 1 boundary face, 2 the larger-label side of an interface face.
    std::vector<uint8_t> mark(nface, 0);
    size_t written = 0;
    for (size_t k = 0; k < nn; ++k) {
        const size_t lo = size_t(offsets[k]), hi = size_t(offsets[k + 1]);
        if (hi - lo > 1) std::sort(slots.begin() + lo, slots.begin() + hi, face_slot_less);
        for (size_t i = lo; i < hi;) {
            size_t j = i + 1;
            while (j < hi && same_triple(slots[i], slots[j])) ++j;
            if (j - i == 1) {
                mark[i] = 1;
                ++written;
            } else {
                // A face shared by three or more tets is decided by its first two slots.
                const int32_t la = labels[size_t(slots[i].number / 4)];
                const int32_t lb = labels[size_t(slots[i + 1].number / 4)];
                if (la != lb) {
                    mark[la > lb ? i : i + 1] = 2;
                    ++written;
                }
            }
            i = j;
        }
    }

    const std::vector<double>& P = orient_nodes ? *orient_nodes : nodes;
    faces.reserve(5 * written);
    for (size_t i = 0; i < nface; ++i) {
        if (mark[i] == 0) continue;
        const size_t t = size_t(slots[i].number / 4);
        const int f = int(slots[i].number % 4);
        const int32_t* q = &tets[4 * t];
        int32_t outer = 0;
        if (mark[i] == 2) {
            // Only the first two slots of a run are ever marked; the partner is
            // the other one of those two, also on a face of three or more tets.
            sorted_face(q, f, tri);
            const size_t lo = size_t(offsets[size_t(tri[0])]);
            const size_t partner = (i > lo && same_triple(slots[i - 1], slots[i])) ? i - 1 : i + 1;
            outer = labels[size_t(slots[partner].number / 4)];
        }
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
        faces.insert(faces.end(), {a, b, c, labels[t], outer});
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
