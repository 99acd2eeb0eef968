// Random-point agreement and interface distance of a labelled tet mesh.
#include "tetra/kor_placement.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "pool/triangle_distance.h"
#include "pool/vec3.h"
#include "tetra/detail/parallel.h"
#include "tetra/kor_fidelity.h"

namespace tn {
namespace {

// The image's labels by voxel, 0 outside the union of the voxel cubes.
struct VoxelLabels {
    // Held by reference, so the volume must outlive this view and whatever is built on it.
    const LabelVolume& vol;
    double v[3];

    explicit VoxelLabels(const LabelVolume& image)
        : vol(image), v{image.voxel_size[0], image.voxel_size[1], image.voxel_size[2]} {}

    int at(int64_t i, int64_t j, int64_t k) const {
        // Any index outside the grid reads as label 0, so callers can probe one voxel past the
        // border without a check of their own.
        if (i < 0 || j < 0 || k < 0 || i >= vol.nx || j >= vol.ny || k >= vol.nz) return 0;
        return vol.labels[(size_t(k) * size_t(vol.ny) + size_t(j)) * size_t(vol.nx) + size_t(i)];
    }
    // Voxel i is centred at i * v[axis], so its cube runs from i - 0.5 to i + 0.5 in voxel units.
    // With an edge of 1, x = 1.4 gives floor(1.9) = 1, and x = -0.6 gives floor(-0.1) = -1, which
    // at() reads as label 0.
    int64_t nearest(double x, int axis) const { return int64_t(std::floor(x / v[axis] + 0.5)); }
    int nearest_label(const double p[3]) const { return at(nearest(p[0], 0), nearest(p[1], 1), nearest(p[2], 2)); }
    double smallest_edge() const { return std::min(v[0], std::min(v[1], v[2])); }
};

// splitmix64: the i-th draw of a stream, uniform in [0, 1).
double uniform(uint64_t i) {
    // The draw depends on the index alone and keeps no state between calls, so threads can ask for
    // draws in any order and a run repeats exactly.
    uint64_t z = i + 0x9E3779B97F4A7C15ull * (i + 1);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    // The top 53 bits fill the mantissa of a double exactly, so the largest result is 1 - 2^-53
    // and 1.0 never comes out.
    return double(z >> 11) * 0x1.0p-53;
}

// Uniform barycentric weights of a tet from three uniform draws (the cube
// folded onto the corner simplex).
std::array<double, 4> tet_weights(double s, double t, double u) {
    // The first fold mirrors the half of the square with s + t > 1 onto the other half. The draws
    // 0.9, 0.8, 0.5 become s = 0.1, t = 0.2, u = 0.5, which already sum to 0.8 and give the
    // weights 0.2, 0.1, 0.2, 0.5.
    if (s + t > 1) {
        s = 1 - s;
        t = 1 - t;
    }
    // The remaining prism is folded onto the tet by maps that keep volume, which is what keeps the
    // points uniform. For s = 0.2, t = 0.6, u = 0.7 the sum t + u is 1.3, so u becomes 0.2 and t
    // becomes 0.3, and the first weight is 0.3.
    if (t + u > 1) {
        // The old u is saved because u is overwritten before the last assignment needs it.
        const double w = u;
        u = 1 - s - t;
        t = 1 - w;
    } else if (s + t + u > 1) {
        const double w = u;
        u = s + t + u - 1;
        s = 1 - t - w;
    }
    return {1 - s - t - u, s, t, u};
}

// Copies the corner positions of tet t: four node indices per tet in m.tets, three coordinates per
// node in m.nodes.
void corners(const PlacedMesh& m, size_t t, double p[4][3]) {
    for (int k = 0; k < 4; ++k)
        for (int a = 0; a < 3; ++a) p[k][a] = m.nodes[3 * size_t(m.tets[4 * t + size_t(k)]) + size_t(a)];
}

// Takes the maximum over both the image and the mesh, because the per-label arrays are indexed by
// labels from either side. Starting at 0 keeps negative mesh labels from lowering it.
int max_label(const LabelVolume& vol, const PlacedMesh& m) {
    int top = 0;
    for (uint16_t l : vol.labels) top = std::max(top, int(l));
    for (int32_t l : m.labels) top = std::max(top, int(l));
    return top;
}

}  // namespace

// Samples random points in each tet of positive label and counts those whose nearest voxel carries
// the same label. The hit share scales the tet's volume, so the sums by label are volumes and a
// large tet counts for more than a small one.
Agreement measure_agreement(const LabelVolume& vol, const PlacedMesh& m, int points_per_tet) {
    const VoxelLabels image(vol);
    const size_t L = size_t(max_label(vol, m)) + 1;
    const size_t ntet = m.labels.size();
    // At least one point per tet is drawn, which also keeps the division by n below valid.
    const uint64_t n = uint64_t(std::max(points_per_tet, 1));
    // per range: volume and agreeing volume by label
    struct Sums {
        std::vector<double> volume, agree;
    };
    // One slot per range of kGrain tets, rounded up. Each range writes only its own slot, so no
    // lock is needed, but the range size used here and in the loop must stay the same.
    std::vector<Sums> part((ntet + tess::kGrain - 1) / tess::kGrain);
    tess::for_ranges(ntet, [&](uint64_t begin, uint64_t end) {
        Sums& s = part[begin / tess::kGrain];
        s.volume.assign(L, 0.0);
        s.agree.assign(L, 0.0);
        for (uint64_t t = begin; t < end; ++t) {
            const int32_t l = m.labels[t];
            if (l <= 0) continue;
            double p[4][3];
            corners(m, t, p);
            const double v = tet_volume(p);
            uint64_t hits = 0;
            for (uint64_t k = 0; k < n; ++k) {
                // Each point owns three consecutive draws, numbered by tet and point, so no two
                // points share a draw and the samples do not depend on which thread takes the tet.
                const uint64_t draw = 3 * (n * t + k);
                const auto w = tet_weights(uniform(draw), uniform(draw + 1), uniform(draw + 2));
                double x[3];
                for (int a = 0; a < 3; ++a) x[a] = w[0] * p[0][a] + w[1] * p[1][a] + w[2] * p[2][a] + w[3] * p[3][a];
                hits += image.nearest_label(x) == l;
            }
            s.volume[size_t(l)] += v;
            s.agree[size_t(l)] += v * double(hits) / double(n);
        }
    });
    // The slots are added in index order rather than as threads finish, which keeps the rounding
    // of the sums repeatable.
    std::vector<double> volume(L, 0.0), agree(L, 0.0);
    for (const Sums& s : part)
        for (size_t l = 0; l < s.volume.size(); ++l) {
            volume[l] += s.volume[l];
            agree[l] += s.agree[l];
        }
    std::vector<uint8_t> has_voxels(L, 0);
    for (uint16_t l : vol.labels) has_voxels[l] = 1;
    Agreement a;
    // The value -1 remains for a label that has neither mesh volume nor voxels, which sets it
    // apart from a true agreement of 0.
    a.per_label.assign(L, -1.0);
    double all = 0, hit = 0;
    a.worst = 1.0;
    // Label 0 is left out of all the figures. A label the mesh has but the image lacks still adds
    // its volume to the overall figure, yet is kept out of the mean, the worst and the label
    // count.
    for (size_t l = 1; l < L; ++l) {
        all += volume[l];
        hit += agree[l];
        if (volume[l] > 0) a.per_label[l] = agree[l] / volume[l];
        else if (has_voxels[l]) a.per_label[l] = 0.0;
        if (!has_voxels[l]) continue;
        ++a.labels;
        a.label_mean += a.per_label[l];
        if (a.per_label[l] < a.worst) {
            a.worst = a.per_label[l];
            a.worst_label = int32_t(l);
        }
    }
    if (a.labels > 0) a.label_mean /= a.labels;
    else a.worst = 0;
    // The overall figure weighs by volume while label_mean counts labels equally. Volumes of 90
    // and 10 with agreements 1.0 and 0.5 give 0.95 overall but a mean of 0.75.
    a.overall = all > 0 ? hit / all : 0.0;
    return a;
}

namespace {

// Weighted distances in fine bins for the mean and the 95th percentile.
struct DistanceHistogram {
    static constexpr double kBin = 1e-3;  // voxels
    // The bins reach 65.536 voxels; larger distances are gathered in the last bin.
    static constexpr size_t kBins = 1 << 16;
    std::vector<double> weight = std::vector<double>(kBins, 0.0);
    double sum = 0, total = 0;

    void add(double d, double w) {
        weight[std::min(size_t(d / kBin), kBins - 1)] += w;
        // The sum takes the distance itself rather than its bin, so the mean has no binning error.
        sum += d * w;
        total += w;
    }
    void merge(const DistanceHistogram& o) {
        for (size_t b = 0; b < kBins; ++b) weight[b] += o.weight[b];
        sum += o.sum;
        total += o.total;
    }
    double mean() const { return total > 0 ? sum / total : 0.0; }
    // The upper edge of the bin where the weight below reaches q of the total.
    double quantile(double q) const {
        double below = 0;
        for (size_t b = 0; b < kBins; ++b) {
            below += weight[b];
            if (below >= q * total && weight[b] > 0) return double(b) * kBin;
        }
        return double(kBins) * kBin;
    }
};

// The voxel boundary: for each voxel of the box grown by one on every side,
// bit a set when the voxel and its neighbour along +a differ.
struct VoxelBoundary {
    const VoxelLabels& image;
    int64_t n[3];
    std::vector<uint8_t> bits;

    // The grid has one extra layer on each side. The layer at -1 is needed because a face is
    // stored with the voxel below it, so the lower faces of voxel 0 belong to voxel -1.
    explicit VoxelBoundary(const VoxelLabels& im) : image(im), n{im.vol.nx + 2, im.vol.ny + 2, im.vol.nz + 2} {
        bits.assign(size_t(n[0] * n[1] * n[2]), 0);
        for (int64_t k = -1; k <= im.vol.nz; ++k)
            for (int64_t j = -1; j <= im.vol.ny; ++j)
                for (int64_t i = -1; i <= im.vol.nx; ++i) {
                    const int l = im.at(i, j, k);
                    // A voxel of label 5 with neighbours 5, 3 and 0 along +x, +y and +z gets the
                    // bits 0, 1, 1, that is the value 6. Faces between two labels and faces
                    // against the outside are marked alike.
                    bits[slot(i, j, k)] = uint8_t((l != im.at(i + 1, j, k)) | (l != im.at(i, j + 1, k)) << 1 |
                                                  (l != im.at(i, j, k + 1)) << 2);
                }
    }
    size_t slot(int64_t i, int64_t j, int64_t k) const {
        // Shifts the indices by one so that -1 maps to 0, with i running fastest. The loop in
        // measure_interface_distance inverts this formula, so the two must change together.
        return size_t(((k + 1) * n[1] + (j + 1)) * n[0] + (i + 1));
    }
    uint8_t at(int64_t i, int64_t j, int64_t k) const {
        // The search window in distance() can reach past the grid, where there are no faces to
        // report.
        if (i < -1 || j < -1 || k < -1 || i > image.vol.nx || j > image.vol.ny || k > image.vol.nz) return 0;
        return bits[slot(i, j, k)];
    }
    // Distance (mm) from p to the face between voxel c and its neighbour
    // along +a.
    double face_distance(const double p[3], const int64_t c[3], int a) const {
        double s = 0;
        for (int b = 0; b < 3; ++b) {
            const double centre = double(c[b]) * image.v[b];
            double d;
            // Along a the face is a plane, half an edge above the voxel centre; along the other
            // two axes only the overhang past the rectangle counts. With unit voxels, c = (0, 0,
            // 0) and a = 0, the point (0.8, 0.9, 0) has parts 0.3, 0.4 and 0, so the distance is
            // 0.5.
            if (b == a) d = p[b] - (centre + 0.5 * image.v[b]);
            else d = std::max(0.0, std::fabs(p[b] - centre) - 0.5 * image.v[b]);
            s += d * d;
        }
        return std::sqrt(s);
    }
    // Distance (mm) from p to the nearest boundary face; the window of
    // voxels searched grows until no face outside it can be nearer.
    double distance(const double p[3]) const {
        const int64_t c[3] = {image.nearest(p[0], 0), image.nearest(p[1], 1), image.nearest(p[2], 2)};
        const double edge = image.smallest_edge();
        const int64_t reach = std::max(n[0], std::max(n[1], n[2])) + 2;
        for (int64_t r = 1;; r *= 2) {
            double best = HUGE_VAL;
            int64_t v[3];
            // The window starts one voxel lower than it ends because faces sit on the upper side
            // of their voxel; without the extra layer the lower side would be covered one face
            // short.
            for (v[2] = c[2] - r - 1; v[2] <= c[2] + r; ++v[2])
                for (v[1] = c[1] - r - 1; v[1] <= c[1] + r; ++v[1])
                    for (v[0] = c[0] - r - 1; v[0] <= c[0] + r; ++v[0]) {
                        const uint8_t b = at(v[0], v[1], v[2]);
                        if (b == 0) continue;
                        for (int a = 0; a < 3; ++a)
                            if (b >> a & 1) best = std::min(best, face_distance(p, v, a));
                    }
            // A face outside the window is at least r smallest edges away, so a nearer hit is
            // final. With an edge of 0.5 and r = 1, a best of 0.4 is returned, while 0.7 makes the
            // search go on with r = 2. The reach test bounds the loop.
            if (best <= double(r) * edge || r > reach) return best;
        }
    }
};

// The mesh's interface triangles: faces whose two tets differ in label (a
// tet of label 0 and the outside count as 0).
std::vector<std::array<int32_t, 3>> interface_triangles(const PlacedMesh& m) {
    struct Face {
        std::array<int32_t, 3> v;
        int32_t label;
    };
    static constexpr int kFaceCorner[4][3] = {{1, 2, 3}, {0, 2, 3}, {0, 1, 3}, {0, 1, 2}};
    std::vector<Face> faces;
    faces.reserve(4 * m.labels.size());
    for (size_t t = 0; t < m.labels.size(); ++t) {
        // Negative labels are treated as 0, so a face between such a tet and a tet of label 0 is
        // no interface.
        const int32_t l = std::max(m.labels[t], 0);
        for (const auto& fc : kFaceCorner) {
            Face f{{m.tets[4 * t + size_t(fc[0])], m.tets[4 * t + size_t(fc[1])], m.tets[4 * t + size_t(fc[2])]}, l};
            // Sorting the corners gives both tets the same key for a shared face. It also drops
            // the orientation, so the triangles returned have no inner or outer side.
            std::sort(f.v.begin(), f.v.end());
            faces.push_back(f);
        }
    }
    std::sort(faces.begin(), faces.end(), [](const Face& a, const Face& b) { return a.v < b.v; });
    std::vector<std::array<int32_t, 3>> out;
    for (size_t i = 0; i < faces.size();) {
        size_t j = i + 1;
        while (j < faces.size() && faces[j].v == faces[i].v) ++j;
        // Equal faces are neighbours after the sort. A face found once lies on the hull and is
        // compared with 0: a lone tet of label 3 yields a triangle there, one of label 0 does not.
        // At most two tets are expected to share a face.
        const int32_t inner = faces[i].label, outer = j - i >= 2 ? faces[i + 1].label : 0;
        if (inner != outer) out.push_back(faces[i].v);
        i = j;
    }
    return out;
}

// The interface triangles in cells of one voxel (CSR), for the nearest
// triangle to a point.
struct TriangleCells {
    // The mesh and the triangle list are held by reference and must outlive the cells.
    const PlacedMesh& m;
    const std::vector<std::array<int32_t, 3>>& tris;
    double v[3], lo[3];
    int64_t n[3];
    std::vector<int64_t> start;
    std::vector<int32_t> items;

    TriangleCells(const PlacedMesh& mesh, const std::vector<std::array<int32_t, 3>>& t, const double voxel[3])
        : m(mesh), tris(t), v{voxel[0], voxel[1], voxel[2]} {
        double hi[3];
        for (int a = 0; a < 3; ++a) {
            lo[a] = HUGE_VAL;
            hi[a] = -HUGE_VAL;
        }
        for (const auto& tri : tris)
            for (int32_t q : tri)
                for (int a = 0; a < 3; ++a) {
                    lo[a] = std::min(lo[a], m.nodes[3 * size_t(q) + size_t(a)]);
                    hi[a] = std::max(hi[a], m.nodes[3 * size_t(q) + size_t(a)]);
                }
        // The extra cell makes room for the upper bound itself: an extent of 3.0 with an edge of 1
        // gives 4 cells, and the topmost node falls in cell 3.
        for (int a = 0; a < 3; ++a) n[a] = tris.empty() ? 1 : int64_t((hi[a] - lo[a]) / v[a]) + 1;
        start.assign(size_t(n[0] * n[1] * n[2]) + 1, 0);
        // The first pass counts entries per cell, the second places them. Counts go one slot
        // ahead, so counts of 2, 0, 1 turn into starts 0, 2, 2, 3 and cell c owns the items from
        // start[c] up to start[c + 1].
        for (int pass = 0; pass < 2; ++pass) {
            if (pass == 1) {
                for (size_t c = 1; c < start.size(); ++c) start[c] += start[c - 1];
                items.resize(size_t(start.back()));
            }
            // The second pass advances a copy of the starts as write positions, since start itself
            // must stay intact for the lookups.
            std::vector<int64_t> fill(pass == 1 ? start.begin() : start.end(), start.end() - (pass == 1 ? 1 : 0));
            for (size_t t = 0; t < tris.size(); ++t) {
                int64_t b0[3], b1[3];
                // A triangle is entered in every cell its bounding box touches, so it can be
                // listed in cells it does not cross and be tested more than once; the minimum is
                // not affected.
                box(t, b0, b1);
                for (int64_t k = b0[2]; k <= b1[2]; ++k)
                    for (int64_t j = b0[1]; j <= b1[1]; ++j)
                        for (int64_t i = b0[0]; i <= b1[0]; ++i) {
                            const size_t c = cell(i, j, k);
                            if (pass == 0) ++start[c + 1];
                            else items[size_t(fill[c]++)] = int32_t(t);
                        }
            }
        }
    }
    size_t cell(int64_t i, int64_t j, int64_t k) const { return size_t((k * n[1] + j) * n[0] + i); }
    int64_t cell_of(double x, int a) const {
        // Clamping puts a query point outside the triangles' bounds into the nearest border cell.
        // The stop rule of distance() still holds for it, because such a point is no closer to the
        // far cells than the border cell is.
        return std::clamp(int64_t(std::floor((x - lo[a]) / v[a])), int64_t(0), n[a] - 1);
    }
    void box(size_t t, int64_t b0[3], int64_t b1[3]) const {
        for (int a = 0; a < 3; ++a) {
            double x0 = HUGE_VAL, x1 = -HUGE_VAL;
            for (int32_t q : tris[t]) {
                x0 = std::min(x0, m.nodes[3 * size_t(q) + size_t(a)]);
                x1 = std::max(x1, m.nodes[3 * size_t(q) + size_t(a)]);
            }
            b0[a] = cell_of(x0, a);
            b1[a] = cell_of(x1, a);
        }
    }
    const double* node(int32_t q) const { return &m.nodes[3 * size_t(q)]; }
    // Distance (mm) from p to the nearest triangle: rings of cells grow
    // until no triangle outside them can be nearer.
    double distance(const double p[3]) const {
        if (tris.empty()) return HUGE_VAL;
        int64_t c[3];
        for (int a = 0; a < 3; ++a) c[a] = cell_of(p[a], a);
        const double edge = std::min(v[0], std::min(v[1], v[2]));
        const int64_t reach = std::max(n[0], std::max(n[1], n[2]));
        // Squared distances are compared throughout and the root is taken once at the end.
        double best2 = HUGE_VAL;
        // The radius runs 0, 1, 2, 4 and so on, and each round scans its whole window again. Once
        // r passes reach the window covers the full grid, as the centre cell lies inside it, so
        // the result is then final.
        for (int64_t r = 0;; r = r == 0 ? 1 : 2 * r) {
            for (int64_t k = std::max<int64_t>(c[2] - r, 0); k <= std::min(c[2] + r, n[2] - 1); ++k)
                for (int64_t j = std::max<int64_t>(c[1] - r, 0); j <= std::min(c[1] + r, n[1] - 1); ++j)
                    for (int64_t i = std::max<int64_t>(c[0] - r, 0); i <= std::min(c[0] + r, n[0] - 1); ++i) {
                        const size_t cc = cell(i, j, k);
                        for (int64_t s = start[cc]; s < start[cc + 1]; ++s) {
                            const auto& t = tris[size_t(items[size_t(s)])];
                            best2 = std::min(best2, point_triangle_distance2(p, node(t[0]), node(t[1]), node(t[2])));
                        }
                    }
            // every cell within r of p's cell is searched: a triangle not
            // met lies at least r cell edges away
            const double sure = double(r) * edge;
            if (best2 <= sure * sure || r > reach) return std::sqrt(best2);
        }
    }
};

}  // namespace

// Measures both ways, from the mesh interface to the voxel boundary and back, because one
// direction alone misses parts that exist only on the other side. Samples are weighted by the area
// they stand for, and distances are divided by the smallest voxel edge.
InterfaceDistance measure_interface_distance(const LabelVolume& vol, const PlacedMesh& m) {
    const VoxelLabels image(vol);
    const VoxelBoundary boundary(image);
    const double edge = image.smallest_edge();
    const auto tris = interface_triangles(m);
    const TriangleCells cells(m, tris, image.v);

    // mesh -> voxels: each triangle cut into s^2 parts of edges at most half
    // a voxel, sampled at their centroids
    const uint64_t nt = tris.size();
    std::vector<DistanceHistogram> mesh_part((nt + tess::kGrain * 16 - 1) / (tess::kGrain * 16));
    tn::pool::parallel_for_ranges(nt, tess::kGrain * 16, 0, [&](uint64_t begin, uint64_t end) {
        DistanceHistogram& h = mesh_part[begin / (tess::kGrain * 16)];
        for (uint64_t t = begin; t < end; ++t) {
            const double *a = cells.node(tris[t][0]), *b = cells.node(tris[t][1]), *c = cells.node(tris[t][2]);
            const Vec3 n = cross(sub(b, a), sub(c, a));
            const double area = 0.5 * std::sqrt(dot(n, n));
            const double longest =
                std::sqrt(std::max({dot(sub(b, a), sub(b, a)), dot(sub(c, a), sub(c, a)), dot(sub(c, b), sub(c, b))}));
            // A longest edge of 1.2 with a voxel edge of 1 gives s = ceil(2.4) = 3, hence 9 parts
            // of equal area. A triangle shrunk to a point still gets s = 1, with weight 0.
            const int s = std::max(1, int(std::ceil(longest / (0.5 * edge))));
            const double w = area / double(s * s);
            // part (i, j) upright: corners (i, j), (i+1, j), (i, j+1); downright
            // (i+1, j), (i, j+1), (i+1, j+1), in steps of 1/s along ab and ac
            for (int i = 0; i < s; ++i)
                for (int j = 0; i + j < s; ++j)
                    for (int up = 0; up < 2; ++up) {
                        // Downright parts exist only where the cell is not cut by the far edge.
                        // For s = 3 there are 6 upright and 3 downright parts, together s * s, so
                        // the weights add up to the triangle's area.
                        if (up == 1 && i + j + 1 >= s) continue;
                        // The centroid of an upright part lies a third of a step past (i, j), that
                        // of a downright part two thirds.
                        const double u = (up == 0 ? 3 * i + 1 : 3 * i + 2) / (3.0 * s);
                        const double v = (up == 0 ? 3 * j + 1 : 3 * j + 2) / (3.0 * s);
                        double p[3];
                        for (int k = 0; k < 3; ++k) p[k] = a[k] + u * (b[k] - a[k]) + v * (c[k] - a[k]);
                        h.add(boundary.distance(p) / edge, w);
                    }
        }
    });

    // voxels -> mesh: each boundary face sampled at its four quarter centres
    const uint64_t nv = uint64_t(boundary.bits.size());
    std::vector<DistanceHistogram> voxel_part((nv + tess::kGrain * 64 - 1) / (tess::kGrain * 64));
    tn::pool::parallel_for_ranges(nv, tess::kGrain * 64, 0, [&](uint64_t begin, uint64_t end) {
        DistanceHistogram& h = voxel_part[begin / (tess::kGrain * 64)];
        for (uint64_t s = begin; s < end; ++s) {
            const uint8_t bits = boundary.bits[s];
            if (bits == 0) continue;
            // Recovers the voxel from its slot, undoing the shift by one. With n = 6 and 5 along
            // the first two axes, slot 37 gives 1, 1, 1 before the shift and so voxel (0, 0, 0).
            const int64_t c[3] = {int64_t(s % uint64_t(boundary.n[0])) - 1,
                                  int64_t((s / uint64_t(boundary.n[0])) % uint64_t(boundary.n[1])) - 1,
                                  int64_t(s / uint64_t(boundary.n[0] * boundary.n[1])) - 1};
            for (int a = 0; a < 3; ++a) {
                if (!(bits >> a & 1)) continue;
                // The two axes that span the face, taken cyclically after a.
                const int b = (a + 1) % 3, d = (a + 2) % 3;
                const double area = image.v[b] * image.v[d];
                // Bit 0 of q picks the side along b and bit 1 the side along d, so the four
                // samples each stand for a quarter of the face.
                for (int q = 0; q < 4; ++q) {
                    double p[3];
                    p[a] = (double(c[a]) + 0.5) * image.v[a];
                    p[b] = (double(c[b]) + ((q & 1) ? 0.25 : -0.25)) * image.v[b];
                    p[d] = (double(c[d]) + ((q & 2) ? 0.25 : -0.25)) * image.v[d];
                    h.add(cells.distance(p) / edge, 0.25 * area);
                }
            }
        }
    });

    DistanceHistogram to_voxels, to_mesh;
    for (const auto& h : mesh_part) to_voxels.merge(h);
    for (const auto& h : voxel_part) to_mesh.merge(h);
    InterfaceDistance d;
    d.mesh_mean = to_voxels.mean();
    d.mesh_p95 = to_voxels.quantile(0.95);
    d.voxel_mean = to_mesh.mean();
    d.voxel_p95 = to_mesh.quantile(0.95);
    // The mean averages the two directions equally, whatever their areas, while the 95th
    // percentile keeps the larger one so that a poor fit in one direction is not hidden by the
    // other.
    d.mean = 0.5 * (d.mesh_mean + d.voxel_mean);
    d.p95 = std::max(d.mesh_p95, d.voxel_p95);
    return d;
}

}  // namespace tn
