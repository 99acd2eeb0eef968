// Fidelity figures of the labelled mesh and their stage-by-stage trace.
#include "pool/log.h"
#include "tetra/kor_fidelity.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "tetra/detail/parallel.h"
#include "tetra/detail/tess_stages.h"
#include "tetra/detail/voxel_box.h"
#include "tetra/kor_tess_settings.h"
#include "volume/kor_volume.h"

namespace tn {

namespace {

// The voxel index nearest to coordinate x (mm) on an axis of voxel size v.
int nearest_voxel(double x, double v) { return int(std::lround(x / v)); }

}  // namespace

int voxel_label_at(const Grid& grid, const double c[3]) {
    const KorDims& d = grid.dims;
    const int i = nearest_voxel(c[0], d.vx), j = nearest_voxel(c[1], d.vy), k = nearest_voxel(c[2], d.vz);
    if (i < 0 || j < 0 || k < 0 || i >= d.nx || j >= d.ny || k >= d.nz) return 0;
    // x runs fastest, then y, then z; the indices are widened before multiplying so that a large
    // grid can't overflow int.
    return grid.vol->labels[(size_t(k) * size_t(d.ny) + size_t(j)) * size_t(d.nx) + size_t(i)];
}

// A sixth of the absolute triple product of the three edges leaving corner 0. Taking the absolute
// value makes the corner order irrelevant, so an inverted tet adds positive volume and a flat one
// adds 0.
double tet_volume(const double p[4][3]) {
    double u[3], v[3], w[3];
    for (int a = 0; a < 3; ++a) {
        u[a] = p[1][a] - p[0][a];
        v[a] = p[2][a] - p[0][a];
        w[a] = p[3][a] - p[0][a];
    }
    return std::fabs(u[0] * (v[1] * w[2] - v[2] * w[1]) - u[1] * (v[0] * w[2] - v[2] * w[0]) +
                     u[2] * (v[0] * w[1] - v[1] * w[0])) /
           6.0;
}

// Also fills centroid with the mean of the four corners. The float coordinates are widened before
// the edges are subtracted.
double tet_volume(const TetOut& mesh, size_t t, double centroid[3]) {
    double p[4][3];
    for (int k = 0; k < 4; ++k)
        for (int a = 0; a < 3; ++a) p[k][a] = double(mesh.P[3 * size_t(mesh.tets[4 * t + size_t(k)]) + size_t(a)]);
    for (int a = 0; a < 3; ++a) centroid[a] = (p[0][a] + p[1][a] + p[2][a] + p[3][a]) * 0.25;
    return tet_volume(p);
}

namespace {

// With KOR_FIDELITY_TRACE: the label regions of the smooth fields (the
// level sets the surface nodes are captured on) against the voxels, from
// 8 samples a voxel: volume and the share of voxel centres whose field
// label is the voxel's.
void trace_field_regions(const Grid& grid) {
    const KorDims& d = grid.dims;
    const tess::Field field(grid);
    // At least one slot, so that label 0 has a place even when the grid reports no labels.
    const size_t L = size_t(std::max(grid.nlab, 1));
    const uint64_t voxels = uint64_t(d.nx) * uint64_t(d.ny) * uint64_t(d.nz);
    struct Counts {
        std::vector<uint64_t> samples;
        uint64_t agree = 0, labelled = 0;
    };
    // Rounded up, so a last partial range has its own Counts. The lookup by begin / kGrain relies
    // on ranges starting at multiples of kGrain; each then fills its own slot without locking.
    const uint64_t ranges = (voxels + tess::kGrain - 1) / tess::kGrain;
    std::vector<Counts> part(ranges);
    tess::for_ranges(voxels, [&](uint64_t begin, uint64_t end) {
        Counts& c = part[begin / tess::kGrain];
        c.samples.assign(L, 0);
        for (uint64_t v = begin; v < end; ++v) {
            // Undoes v = (k * ny + j) * nx + i. With nx = 4 and ny = 3, v = 17 gives i = 1, j = 4
            // % 3 = 1 and k = 17 / 12 = 1.
            const int i = int(v % uint64_t(d.nx)), j = int((v / uint64_t(d.nx)) % uint64_t(d.ny));
            const int k = int(v / (uint64_t(d.nx) * uint64_t(d.ny)));
            const int own = grid.vol->labels[v];
            const float centre[3] = {float(i * double(d.vx)), float(j * double(d.vy)), float(k * double(d.vz))};
            if (own != 0) {
                ++c.labelled;
                c.agree += field.label_of(centre, false) == own;
            }
            // The three low bits of s pick the side on x, y and z: s = 5 samples +x, -y, +z. The
            // points are the centres of the voxel's eight octants, so each stands for an eighth of
            // its volume.
            for (int s = 0; s < 8; ++s) {
                const float p[3] = {float((i + ((s & 1) ? 0.25 : -0.25)) * double(d.vx)),
                                    float((j + ((s & 2) ? 0.25 : -0.25)) * double(d.vy)),
                                    float((k + ((s & 4) ? 0.25 : -0.25)) * double(d.vz))};
                const int l = field.label_of(p, false);
                // The sign is tested before the cast, since a negative label would turn into a
                // huge index.
                if (l > 0 && size_t(l) < L) ++c.samples[size_t(l)];
            }
        }
    });
    std::vector<double> vol(L, 0.0), ref(L, 0.0);
    uint64_t agree = 0, labelled = 0;
    // The counts are whole numbers, so the totals don't depend on how the voxels were shared out.
    for (const Counts& c : part) {
        for (size_t l = 0; l < c.samples.size(); ++l) vol[l] += double(c.samples[l]);
        agree += c.agree;
        labelled += c.labelled;
    }
    const double voxel = double(d.vx) * double(d.vy) * double(d.vz);
    for (uint64_t v = 0; v < voxels; ++v)
        if (grid.vol->labels[v] < L) ref[grid.vol->labels[v]] += voxel;
    double total = 0, total_ref = 0, worst = 0, mean = 0, signed_mean = 0;
    int n = 0;
    for (size_t l = 1; l < L; ++l) {
        // Turns samples into mm^3: 12 samples of a 1 mm^3 voxel make 1.5 mm^3.
        vol[l] *= voxel / 8.0;
        total += vol[l];
        total_ref += ref[l];
        // A label without voxels has no relative error and is left out of the means, though its
        // sampled volume already counts in the total.
        if (!(ref[l] > 0)) continue;
        const double e = (vol[l] - ref[l]) * 100.0 / ref[l];
        worst = std::max(worst, std::fabs(e));
        mean += std::fabs(e);
        signed_mean += e;
        ++n;
    }
    log_fprintf(stderr,
                 "[fid] %-14s volume %.0f mm^3 (label volume %.0f), voxel-centre agreement %.2f %%, max |e| %.1f %%, "
                 "mean |e| %.2f %%, mean e %+.2f %%\n",
                 "fields", total, total_ref, labelled ? 100.0 * double(agree) / double(labelled) : 0.0, worst,
                 n ? mean / n : 0.0, n ? signed_mean / n : 0.0);
}

// v added to 0.0 n times, one addition after the other. Where every partial
// sum is exact (v's significand times n fits in 53 bits), that is n * v.
double repeated_sum(double v, uint64_t n) {
    // Doubles the significand, which is exact, until it is a whole number: 0.75 becomes 1.5, then
    // 3. The limit of 64 ends the loop for NaN, which never equals its own floor.
    int exponent = 0;
    double significand = std::frexp(v, &exponent);
    uint64_t bits = 0;
    while (significand != std::floor(significand) && bits < 64) {
        significand *= 2;
        ++bits;
    }
    // Below 2^53 every partial sum is a whole multiple of the same power of two and fits a double,
    // so no addition rounds and one product gives the same result.
    if (std::isfinite(v) && significand == std::floor(significand) && std::fabs(significand) * double(n) < 0x1p53)
        return double(n) * v;
    // Here the additions may round, and a single product could differ in the last bits, so the sum
    // is really carried out.
    double sum = 0;
    for (uint64_t k = 0; k < n; ++k) sum += v;
    return sum;
}

// The voxel volume of each label below L: the voxels counted on every core,
// each label's volume then the voxel volume summed once per voxel.
std::vector<double> reference_volumes(const Grid& grid, size_t L) {
    const std::vector<uint16_t>& labels = grid.vol->labels;
    constexpr uint64_t kBlock = uint64_t(1) << 16;
    const size_t blocks = (labels.size() + kBlock - 1) / kBlock;
    // One row of L counters per block, so blocks running at the same time never write to the same
    // counter.
    std::vector<uint64_t> counts(blocks * L, 0);
    pool::parallel_for_ranges(labels.size(), kBlock, 0, [&](uint64_t begin, uint64_t end) {
        // Evaluated left to right: the block number times L. For begin = 131072 and L = 5 that is
        // row 2, offset 10.
        uint64_t* count = &counts[begin / kBlock * L];
        for (uint64_t v = begin; v < end; ++v)
            if (labels[v] < L) ++count[labels[v]];
    });
    const double voxel = double(grid.dims.vx) * double(grid.dims.vy) * double(grid.dims.vz);
    std::vector<double> volume(L, 0.0);
    for (size_t l = 0; l < L; ++l) {
        uint64_t n = 0;
        for (size_t b = 0; b < blocks; ++b) n += counts[b * L + l];
        volume[l] = repeated_sum(voxel, n);
    }
    return volume;
}

}  // namespace

// Compares the labelled tets with the voxels by volume per label and by the label at each tet's
// centroid. Without a volume the default Fidelity is returned. The field figures stay 0 unless
// with_fields is set.
Fidelity measure_fidelity(const Grid& grid, const TetOut& mesh, bool with_fields) {
    Fidelity f;
    if (grid.vol == nullptr) return f;
    const size_t L = size_t(std::max(grid.nlab, 1));
    f.volume.assign(L, 0.0);
    f.reference = reference_volumes(grid, L);
    uint64_t agree = 0, labelled = 0, field_agree = 0, mesh_field = 0;
    const tess::Field field(grid);
    // each tet's volume and its labels' agreement on every core; the sums
    // then in tet order
    struct TetFigures {
        double volume;
        uint8_t agree, field_agree, mesh_field;
    };
    // Value-initialised, so unlabelled tets and field flags that are not computed read as 0.
    std::vector<TetFigures> per_tet(mesh.labels.size());
    tess::for_ranges(per_tet.size(), [&](uint64_t begin, uint64_t end) {
        for (uint64_t t = begin; t < end; ++t) {
            const int32_t l = mesh.labels[t];
            if (l <= 0) continue;
            double c[3];
            TetFigures& x = per_tet[t];
            x.volume = tet_volume(mesh, t, c);
            const int voxel_label = voxel_label_at(grid, c);
            // l is positive here, so a centroid outside the grid or in an exterior voxel counts as
            // disagreement.
            x.agree = voxel_label == l;
            if (with_fields) {
                const float cf[3] = {float(c[0]), float(c[1]), float(c[2])};
                const int fl = field.label_of(cf, false);
                // Two separate questions: whether the field matches the voxel, and whether it
                // matches the tet's own label.
                x.field_agree = fl == voxel_label;
                x.mesh_field = fl == l;
            }
        }
    });
    // Floating-point sums depend on their order; adding serially keeps the result the same however
    // the tets were split among cores.
    for (size_t t = 0; t < mesh.labels.size(); ++t) {
        const int32_t l = mesh.labels[t];
        if (l <= 0) continue;
        const TetFigures& x = per_tet[t];
        // A label at or beyond L still gets its volume counted, but has no reference and so no
        // part in the errors below.
        if (size_t(l) >= f.volume.size()) f.volume.resize(size_t(l) + 1, 0.0);
        f.volume[size_t(l)] += x.volume;
        f.total += x.volume;
        ++labelled;
        agree += x.agree;
        field_agree += x.field_agree;
        mesh_field += x.mesh_field;
    }
    // Shares of tets, not of volume: a tiny tet weighs as much as a large one.
    f.agreement = labelled ? double(agree) / double(labelled) : 0.0;
    f.field_agreement = labelled ? double(field_agree) / double(labelled) : 0.0;
    f.mesh_field = labelled ? double(mesh_field) / double(labelled) : 0.0;
    int n = 0;
    for (size_t l = 1; l < L; ++l) {
        if (!(f.reference[l] > 0)) continue;
        const double v = l < f.volume.size() ? f.volume[l] : 0.0;
        // Signed percentage of the reference: 190 mm^3 against 200 gives -5. A label that lost all
        // its tets gives -100.
        const double e = (v - f.reference[l]) * 100.0 / f.reference[l];
        // The strict comparison keeps the lowest label when several share the largest error.
        if (std::fabs(e) > f.max_error) {
            f.max_error = std::fabs(e);
            f.worst_label = int32_t(l);
        }
        // Leaves out labels with no volume left in the mesh, whose -100 would otherwise hide the
        // worst error among the surviving ones.
        if (v > 0) f.max_error_kept = std::max(f.max_error_kept, std::fabs(e));
        f.mean_error += std::fabs(e);
        f.mean_signed += e;
        ++n;
    }
    if (n > 0) {
        f.mean_error /= n;
        f.mean_signed /= n;
    }
    return f;
}

bool fidelity_trace_enabled() { return tess_diagnostics().fidelity_trace; }

namespace {

// The tets' nodes outside the voxel box: how many, and the farthest one's
// distance past it in voxels.
struct Overhang {
    size_t nodes = 0;
    double farthest = 0;
};

Overhang voxel_box_overhang(const KorDims& d, const TetOut& mesh) {
    // Nodes that no tet refers to are not counted.
    std::vector<uint8_t> used(mesh.P.size() / 3, 0);
    for (int32_t v : mesh.tets) used[size_t(v)] = 1;
    const double vox[3] = {double(d.vx), double(d.vy), double(d.vz)};
    Overhang o;
    for (size_t i = 0; i < used.size(); ++i) {
        if (!used[i] || tess::inside_voxel_box(d, &mesh.P[3 * i])) continue;
        ++o.nodes;
        for (int a = 0; a < 3; ++a) {
            const double x = double(mesh.P[3 * i + size_t(a)]);
            // Negative on an axis where the node is within the box; as farthest starts at 0, such
            // axes have no effect. The distance is the largest along a single axis, not the
            // diagonal: 0.3 mm past at a voxel size of 0.5 mm reads 0.6.
            const double past = std::max(tess::voxel_box_low(d, a) - x, x - tess::voxel_box_high(d, a));
            o.farthest = std::max(o.farthest, past / vox[a]);
        }
    }
    return o;
}

}  // namespace

void trace_fidelity(const Grid& grid, const TetOut& mesh, const char* stage) {
    if (!fidelity_trace_enabled() || grid.vol == nullptr) return;
    // The field regions depend on the grid and not on the mesh, so they are traced once per
    // process, at the first stage that gets here.
    static bool fields_done = false;
    if (!fields_done) {
        fields_done = true;
        trace_field_regions(grid);
    }
    const Fidelity f = measure_fidelity(grid, mesh, true);
    const Overhang out = voxel_box_overhang(grid.dims, mesh);
    double ref = 0;
    // Starts at 1 because f.total holds labelled tets only; including the exterior would make the
    // two printed volumes incomparable.
    for (size_t l = 1; l < f.reference.size(); ++l) ref += f.reference[l];
    log_fprintf(stderr,
                 "[fid] %-14s volume %.0f mm^3 (label volume %.0f), agreement %.2f %%, max |e| %.1f %% (label %d), "
                 "mean |e| %.2f %%, mean e %+.2f %%; fields at centroids: agreement %.2f %%, mesh = fields %.2f %%; "
                 "%zu nodes outside the voxel box (farthest %.3f voxel)\n",
                 stage, f.total, ref, 100.0 * f.agreement, f.max_error, f.worst_label, f.mean_error, f.mean_signed,
                 100.0 * f.field_agreement, 100.0 * f.mesh_field, out.nodes, out.farthest);
}

}  // namespace tn
