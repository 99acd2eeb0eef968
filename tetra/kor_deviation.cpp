// Deviation measures: for the conformity failures left after the repair, how
// far each offending node lies from the voxel interface it should sit on.
// The interface between labels A and B is the set of voxel faces between an
// A voxel and a B voxel; the search covers the 9 x 9 x 9 voxels around the
// node, so a distance is found up to 4 voxels away and reads 5 beyond.
#include <algorithm>
#include <cmath>

#include "kernels/tetra_host.h"
#include "tetra/kor_tess.h"
#include "volume/kor_volume.h"

namespace tn {

namespace {

constexpr float kNoneWithin = 5.0f;  // distance reported when no face lies in the window

class InterfaceDistance {
public:
    explicit InterfaceDistance(const Grid& grid)
        : d_(grid.dims), labels_(grid.vol != nullptr ? grid.vol->labels.data() : nullptr),
          vmin_(std::min(d_.vx, std::min(d_.vy, d_.vz))) {}

    // D(p, A, B) in units of the smallest voxel size.
    float operator()(const float* p, int A, int B) const {
        const float size[3] = {d_.vx, d_.vy, d_.vz};
        const float c[3] = {p[0] / d_.vx + 0.5f, p[1] / d_.vy + 0.5f, p[2] / d_.vz + 0.5f};
        const int centre[3] = {int(std::floor(c[0])), int(std::floor(c[1])), int(std::floor(c[2]))};
        float best = -1.0f;
        for (int pass = 0; pass < 2; ++pass) {
            const int own = pass == 0 ? A : B, across = pass == 0 ? B : A;
            for (int z = centre[2] - 4; z <= centre[2] + 4; ++z)
                for (int y = centre[1] - 4; y <= centre[1] + 4; ++y)
                    for (int x = centre[0] - 4; x <= centre[0] + 4; ++x) {
                        if (label(x, y, z) != own) continue;
                        const int w[3] = {x, y, z};
                        for (int axis = 0; axis < 3; ++axis)
                            for (int side = -1; side <= 1; side += 2) {
                                int nb[3] = {x, y, z};
                                nb[axis] += side;
                                if (label(nb[0], nb[1], nb[2]) != across) continue;
                                float d2 = 0;
                                for (int a = 0; a < 3; ++a) {
                                    float q;
                                    if (a == axis)
                                        q = float(w[a] + (side > 0 ? 1 : 0));
                                    else
                                        q = std::clamp(c[a], float(w[a]), float(w[a] + 1));
                                    const float mm = (q - 0.5f) * size[a];
                                    d2 += (mm - p[a]) * (mm - p[a]);
                                }
                                if (best < 0 || d2 < best) best = d2;
                            }
                    }
        }
        return best < 0 ? kNoneWithin : std::sqrt(best) / vmin_;
    }

private:
    int label(int x, int y, int z) const {
        if (labels_ == nullptr) return 0;
        return tetra_host::kor_label_at(labels_, d_.nx, d_.ny, d_.nz, x, y, z);
    }

    KorDims d_;
    const uint16_t* labels_;
    float vmin_;
};

bool has_label(const int32_t* set, int n, int32_t l) { return std::find(set, set + n, l) != set + n; }

std::array<double, 4> percentiles(std::vector<float>& values) {
    if (values.empty()) return {0, 0, 0, 0};
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return {double(values[n / 2]), double(values[size_t(std::floor(0.95 * double(n - 1)))]),
            double(values[size_t(std::floor(0.99 * double(n - 1)))]), double(values[n - 1])};
}

}  // namespace

void deviation_metrics(const Grid& grid, const Nodes& nodes, const std::vector<Fix>& face_fixes,
                       const std::vector<SpanTet>& span_tets, TetStats& stats) {
    const InterfaceDistance D(grid);
    std::vector<float> faces, spans;
    faces.reserve(face_fixes.size());
    for (const Fix& fix : face_fixes) {
        float value = 0;
        for (int k = 0; k < 3; ++k) {
            const size_t v = size_t(fix.v[k]);
            int32_t set[4];
            const int n = node_label_set(nodes, v, set);
            if (nodes.typ[v] == KOR_INTERIOR || !has_label(set, n, fix.la) || !has_label(set, n, fix.lb))
                value = std::max(value, D(&nodes.P[3 * v], fix.la, fix.lb));
        }
        faces.push_back(value);
    }
    spans.reserve(span_tets.size());
    for (const SpanTet& s : span_tets) {
        const int32_t T = int32_t(s[4]);
        float value = 0;
        for (int k = 0; k < 4; ++k) {
            int32_t set[4];
            const int n = node_label_set(nodes, s[k], set);
            if (has_label(set, n, T)) continue;
            float dist = 99.0f;
            for (int m = 0; m < n; ++m) dist = std::min(dist, D(&nodes.P[3 * size_t(s[k])], set[m], T));
            value = std::max(value, dist);
        }
        spans.push_back(value);
    }
    stats.face_dist = percentiles(faces);
    stats.span_dist = percentiles(spans);
}

}  // namespace tn
