// Tissue-probability map to labels.
//
// The channels are summed into one probability field per label (scaled to
// [0, 1] by the map's range), optionally smoothed by a separable Gaussian and
// completed by an exterior field, shifted by per-label thresholds and
// voxel-wise pair biases, and every voxel takes the label of the highest
// score (the lowest label on a tie). Then exterior pockets enclosed by
// tissue take the label of the nearest tissue by face steps (breadth-first
// from the tissue around them), exterior probability three or more face steps
// inside the tissue is cleared, the soft volume of each label is recorded and
// gap layers of one label are put between two others.
//
// The field passes run on every core with the summation order of each voxel
// fixed, so the result never depends on the thread count; the breadth-first
// searches run on one thread with their queues in voxel-index order.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <limits>
#include <string>

#include "pool/log.h"
#include "pool/parallel_for.h"
#include "pool/stopwatch.h"
#include "pool/fresh_array.h"
#include "volume/detail/smooth.h"
#include "volume/detail/tpm_read.h"
#include "volume/kor_tpm.h"
#include "volume/kor_volume.h"

namespace tn {

namespace {

using tn::pool::parallel_for;

// Channel of each of the 18 head and brain classes in the SPM6 labels
// (0 exterior, 1 GM, 2 WM, 3 CSF, 4 bone, 5 soft tissue).
constexpr int kSpm6Labels[18] = {0, 1, 2, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, 4, 5, 4, 5, 1};

constexpr uint64_t kChunk = uint64_t{1} << 16;  // voxels per task of a flat pass

// Runs fn(lo, hi) over [0, n) in fixed chunks on every core.
template <class Fn>
void chunked(uint64_t n, Fn&& fn) {
    parallel_for((n + kChunk - 1) / kChunk, 0, [&](uint64_t k) {
        fn(k * kChunk, std::min(n, (k + 1) * kChunk));
    });
}

// Whether the conversion prints its "[tpmt]" phase times (KOR_TPM_TIMING).
bool phase_times_on() {
    static const bool on = std::getenv("KOR_TPM_TIMING") != nullptr;
    return on;
}

// The working state of one conversion.
struct Work {
    int64_t nx = 0, ny = 0, nz = 0;
    uint64_t n = 0;                         // voxels
    int nlab = 0;                           // labels 0..nlab-1
    std::vector<float> bias;                // per label: 0.5 - threshold, or 0
    std::vector<std::vector<float>> pair;   // per label: voxel bias when it heads a pair, else empty
    bool any_bias = false;
    std::vector<uint8_t> inside;            // per voxel: its face neighbours in the box (bits)
    std::array<int64_t, 6> step{};          // index step to each face neighbour
    float* field(LabelVolume& v, int l) const { return v.soft.data() + static_cast<uint64_t>(l) * n; }
};

bool exterior_name(const std::string& name) {
    if (name.empty()) return false;
    const std::string s = detail::lower_copy(name);
    for (const char* e : {"background", "air", "bg", "outside", "exterior", "none"})
        if (s == e) return true;
    return false;
}

std::vector<int> channel_map(const Tpm& tpm, const TpmOptions& o) {
    const int nchan = tpm.nchan;
    std::vector<int> map;
    if (o.spm6) {
        if (nchan != 18)
            throw std::runtime_error("tpm spm6: needs the 18 dorvize classes, got " +
                                     std::to_string(nchan));
        map.assign(std::begin(kSpm6Labels), std::end(kSpm6Labels));
    } else if (!o.map.empty()) {
        if (o.map.size() != static_cast<size_t>(nchan))
            throw std::runtime_error("tpm map: " + std::to_string(o.map.size()) + " labels for " +
                                     std::to_string(nchan) + " channels");
        map.assign(o.map.begin(), o.map.end());
    } else {
        std::vector<bool> exterior(static_cast<size_t>(nchan), false);
        if (!o.exterior.empty()) {
            for (int32_t c : o.exterior) {
                if (c < 0 || c >= nchan)
                    throw std::runtime_error("tpm exterior: channel " + std::to_string(c) +
                                             " out of range");
                exterior[static_cast<size_t>(c)] = true;
            }
        } else {
            for (int c = 0; c < nchan; ++c)
                exterior[static_cast<size_t>(c)] =
                    static_cast<size_t>(c) < tpm.names.size() && exterior_name(tpm.names[static_cast<size_t>(c)]);
        }
        int next = 1;
        for (int c = 0; c < nchan; ++c) map.push_back(exterior[static_cast<size_t>(c)] ? 0 : next++);
    }
    for (int l : map)
        if (static_cast<uint32_t>(l) > 65534)
            throw std::runtime_error("tpm map: bad label " + std::to_string(l));
    return map;
}

float value_scale(const Tpm& tpm) {
    const uint64_t n = tpm.prob.size();
    const uint64_t chunks = (n + kChunk - 1) / kChunk;
    std::vector<float> part(chunks, 0.0f);
    chunked(n, [&](uint64_t lo, uint64_t hi) {
        float m = 0.0f;
        for (uint64_t i = lo; i < hi; ++i)
            if (tpm.prob[i] > m) m = tpm.prob[i];  // NaN never raises it
        part[lo / kChunk] = m;
    });
    float vmax = 0.0f;
    for (float m : part) vmax = std::max(vmax, m);
    if (vmax <= 1.5f) return 1.0f;
    return vmax <= 255.0f ? 1.0f / 255.0f : 1.0f / vmax;
}

void set_biases(const TpmOptions& o, Work& w) {
    w.bias.assign(static_cast<size_t>(w.nlab), 0.0f);
    for (int l = 0; l < w.nlab; ++l) {
        float t = 0.0f;
        if (static_cast<size_t>(l) < o.label_thresh.size() && o.label_thresh[static_cast<size_t>(l)] > 0.0f)
            t = o.label_thresh[static_cast<size_t>(l)];
        else if (l >= 1 && o.thresh > 0.0f)
            t = o.thresh;
        if (t == 0.0f) continue;
        if (t >= 1.0f)
            throw std::runtime_error("tpm thresh: label " + std::to_string(l) +
                                     " threshold must be in (0, 1)");
        w.bias[static_cast<size_t>(l)] = 0.5f - t;
        if (w.bias[static_cast<size_t>(l)] != 0.0f) w.any_bias = true;
    }
}

void reset_volume(const Tpm& tpm, const Work& w, LabelVolume& v) {
    v.labels.clear();
    v.gray.clear();
    v.thresholds.clear();
    v.soft.clear();
    v.soft_volumes.clear();
    v.sdf_program.clear();
    v.features.clear();
    v.max_label = 0;
    v.nx = tpm.nx;
    v.ny = tpm.ny;
    v.nz = tpm.nz;
    v.voxel_size = tpm.voxel_size;
    v.affine = tpm.affine;
    v.soft_count = w.nlab;
    tn::assign_fresh(v.soft, static_cast<uint64_t>(w.nlab) * w.n, 0.0f);
}

// soft[map[c]] += max(scale p_c, 0), channels in order; NaN counts as 0.
void merge(const Tpm& tpm, const std::vector<int>& map, float scale, const Work& w,
           LabelVolume& v) {
    chunked(w.n, [&](uint64_t lo, uint64_t hi) {
        for (size_t c = 0; c < map.size(); ++c) {
            const float* p = tpm.prob.data() + c * w.n;
            float* f = w.field(v, map[c]);
            for (uint64_t i = lo; i < hi; ++i) {
                const float q = scale * p[i];
                f[i] += q > 0.0f ? q : 0.0f;
            }
        }
    });
}

// soft[0] = clamp(1 - sum of the tissue fields, 0, 1).
void exterior_complement(const Work& w, LabelVolume& v) {
    chunked(w.n, [&](uint64_t lo, uint64_t hi) {
        float* ext = w.field(v, 0);
        for (uint64_t i = lo; i < hi; ++i) {
            float s = 0.0f;
            for (int l = 1; l < w.nlab; ++l) s += w.field(v, l)[i];
            ext[i] = std::clamp(1.0f - s, 0.0f, 1.0f);
        }
    });
}

[[noreturn]] void label_not_in_map(const char* what, int64_t label, int nlab) {
    throw std::runtime_error(std::string(what) + ": label " + std::to_string(label) +
                             " is not in the map (labels 0.." + std::to_string(nlab - 1) + ")");
}

// Refuses labels a and b of a rule unless both are in the map: the larger
// when one is too large, else a negative one (the parsers never give those).
void check_rule_labels(const char* what, int64_t a, int64_t b, int nlab) {
    if (a >= nlab || b >= nlab) label_not_in_map(what, std::max(a, b), nlab);
    if (a < 0 || b < 0) label_not_in_map(what, std::min(a, b), nlab);
}

// A pair label as an integer, truncated; NaN and anything beyond int32 as -1.
int64_t pair_label(float f) {
    return f >= -2147483648.0f && f < 2147483648.0f ? static_cast<int64_t>(f) : -1;
}

// Each pair (a, b, t) adds b's share of a's competition times 0.5 - t to a's
// voxel bias.
void pair_rules(const TpmOptions& o, Work& w, LabelVolume& v) {
    w.pair.assign(static_cast<size_t>(w.nlab), {});
    for (const auto& pr : o.pairs) {
        check_rule_labels("tpm pair", pair_label(pr[0]), pair_label(pr[1]), w.nlab);
        const int a = static_cast<int>(pr[0]), b = static_cast<int>(pr[1]);
        std::vector<float>& pb = w.pair[static_cast<size_t>(a)];
        if (pb.empty()) tn::assign_fresh(pb, w.n, 0.0f);
        const float shift = 0.5f - pr[2];
        chunked(w.n, [&](uint64_t lo, uint64_t hi) {
            const float* fb = w.field(v, b);
            for (uint64_t i = lo; i < hi; ++i) {
                float s = 0.0f;
                for (int l = 0; l < w.nlab; ++l)
                    if (l != a) s += w.field(v, l)[i];
                if (s > 1e-6) {
                    const float num = fb[i] * shift;
                    pb[i] += num / s;
                }
            }
        });
    }
    if (!o.pairs.empty()) w.any_bias = true;
}

void argmax(const Work& w, LabelVolume& v) {
    tn::assign_fresh(v.labels, w.n, uint16_t{0});
    chunked(w.n, [&](uint64_t lo, uint64_t hi) {
        for (uint64_t i = lo; i < hi; ++i) {
            int best = 0;
            float top = 0.0f;
            for (int l = 0; l < w.nlab; ++l) {
                float score = w.field(v, l)[i] + w.bias[static_cast<size_t>(l)];
                const std::vector<float>& pb = w.pair[static_cast<size_t>(l)];
                if (!pb.empty()) score = score + pb[i];
                if (l == 0 || score > top) {
                    top = score;
                    best = l;
                }
            }
            v.labels[i] = static_cast<uint16_t>(best);
        }
    });
}

// Which face neighbours of each voxel lie inside the box: bit k for
// neighbour k in the order -x, +x, -y, +y, -z, +z, so that the searches need
// no coordinates.
void neighbour_bits(Work& w) {
    tn::assign_fresh(w.inside, w.n, uint8_t{0});
    const int64_t plane = w.nx * w.ny;
    w.step = {-1, 1, -w.nx, w.nx, -plane, plane};
    parallel_for(static_cast<uint64_t>(w.nz), 0, [&](uint64_t zu) {
        const auto z = static_cast<int64_t>(zu);
        for (int64_t y = 0; y < w.ny; ++y) {
            const uint8_t yz = static_cast<uint8_t>((y > 0 ? 4 : 0) | (y + 1 < w.ny ? 8 : 0) |
                                                    (z > 0 ? 16 : 0) | (z + 1 < w.nz ? 32 : 0));
            uint8_t* row = w.inside.data() + w.nx * (y + w.ny * z);
            for (int64_t x = 0; x < w.nx; ++x)
                row[x] = static_cast<uint8_t>(yz | (x > 0 ? 1 : 0) | (x + 1 < w.nx ? 2 : 0));
        }
    });
}

// Calls f(u) for the face neighbours of voxel i inside the box, in the
// order -x, +x, -y, +y, -z, +z.
template <class F>
inline void face_neighbours(const Work& w, uint64_t i, F&& f) {
    const unsigned bits = w.inside[i];
    for (int k = 0; k < 6; ++k)
        if (bits & (1u << k)) f(static_cast<uint64_t>(static_cast<int64_t>(i) + w.step[static_cast<size_t>(k)]));
}

// Fills the exterior pockets that no face path joins to the box faces with
// the label of the nearest tissue; returns their voxel count.
uint64_t fill_holes(const Work& w, LabelVolume& v) {
    // 0 exterior not yet reached, 1 outer exterior, 2 filled, 3 tissue: one
    // byte answers every test of the searches.
    enum : uint8_t { kUnseen = 0, kOuter = 1, kFilled = 2, kTissue = 3 };
    std::vector<uint8_t> mark;
    tn::assign_fresh(mark, w.n, uint8_t{kUnseen});
    const uint16_t* lab = v.labels.data();
    chunked(w.n, [&](uint64_t lo, uint64_t hi) {
        for (uint64_t i = lo; i < hi; ++i) mark[i] = lab[i] != 0 ? kTissue : kUnseen;
    });
    std::vector<uint32_t> queue;
    tn::reserve_fresh(queue, w.n);  // room for every voxel: no copies while it grows
    for (uint64_t i = 0; i < w.n; ++i)
        if (mark[i] == kUnseen && w.inside[i] != 63) {  // on a face of the box
            mark[i] = kOuter;
            queue.push_back(static_cast<uint32_t>(i));
        }
    for (size_t q = 0; q < queue.size(); ++q)
        face_neighbours(w, queue[q], [&](uint64_t u) {
            if (mark[u] == kUnseen) {
                mark[u] = kOuter;
                queue.push_back(static_cast<uint32_t>(u));
            }
        });
    uint64_t count = 0;
    bool tissue = false;
    for (uint64_t i = 0; i < w.n; ++i) {
        count += mark[i] == kUnseen;
        tissue = tissue || mark[i] == kTissue;
    }
    if (count == 0 || !tissue) return count;

    // Breadth-first from the tissue in index order. Tissue voxels with no
    // pocket neighbour would add nothing, so only the others are queued:
    // the order of the rest, and so every choice, stays the same.
    queue.clear();
    for (uint64_t i = 0; i < w.n; ++i) {
        if (mark[i] != kTissue) continue;
        bool touches = false;
        face_neighbours(w, i, [&](uint64_t u) { touches = touches || mark[u] == kUnseen; });
        if (touches) queue.push_back(static_cast<uint32_t>(i));
    }
    for (size_t q = 0; q < queue.size(); ++q) {
        const uint64_t i = queue[q];
        face_neighbours(w, i, [&](uint64_t u) {
            if (mark[u] != kUnseen) return;
            mark[u] = kFilled;
            v.labels[u] = lab[i];
            for (int l = 0; l < w.nlab; ++l) w.field(v, l)[u] = l == lab[i] ? 1.0f : 0.0f;
            queue.push_back(static_cast<uint32_t>(u));
        });
    }
    return count;
}

// One face-step dilation: out[i] = in[i] or some face neighbour's in.
void dilate(const Work& w, const std::vector<uint8_t>& in, std::vector<uint8_t>& out) {
    chunked(w.n, [&](uint64_t lo, uint64_t hi) {
        for (uint64_t i = lo; i < hi; ++i) {
            uint8_t any = in[i];
            if (!any) face_neighbours(w, i, [&](uint64_t u) { any |= in[u]; });
            out[i] = any;
        }
    });
}

// Clears the exterior field more than two face steps from every exterior
// voxel and rescales the tissue fields there to sum 1.
void clear_deep_exterior(const Work& w, LabelVolume& v) {
    std::vector<uint8_t> a, b;
    tn::assign_fresh(a, w.n, uint8_t{0});
    tn::assign_fresh(b, w.n, uint8_t{0});
    chunked(w.n, [&](uint64_t lo, uint64_t hi) {
        for (uint64_t i = lo; i < hi; ++i) a[i] = v.labels[i] == 0;
    });
    dilate(w, a, b);  // within one step
    dilate(w, b, a);  // within two steps
    chunked(w.n, [&](uint64_t lo, uint64_t hi) {
        float* ext = w.field(v, 0);
        for (uint64_t i = lo; i < hi; ++i) {
            if (a[i] || !(ext[i] > 0.0f)) continue;
            ext[i] = 0.0f;
            float s = 0.0f;
            for (int l = 1; l < w.nlab; ++l) s += w.field(v, l)[i];
            if (s > 0.0f)
                for (int l = 1; l < w.nlab; ++l) w.field(v, l)[i] /= s;
        }
    });
}

void soft_volumes(const Work& w, LabelVolume& v) {
    const double voxel = v.voxel_size[0] * v.voxel_size[1] * v.voxel_size[2];
    const uint64_t chunks = (w.n + kChunk - 1) / kChunk;
    v.soft_volumes.assign(static_cast<size_t>(w.nlab), 0.0);
    for (int l = 0; l < w.nlab; ++l) {
        std::vector<double> part(chunks, 0.0);
        const float* f = w.field(v, l);
        chunked(w.n, [&](uint64_t lo, uint64_t hi) {
            double s = 0.0;
            for (uint64_t i = lo; i < hi; ++i) s += f[i];
            part[lo / kChunk] = s;
        });
        double sum = 0.0;
        for (double s : part) sum += s;
        v.soft_volumes[static_cast<size_t>(l)] = sum * voxel;
    }
}

struct Off {
    int32_t dx, dy, dz;
    double d2;  // squared distance, mm^2
};

// The offsets strictly closer than R = min voxel edge + d, nearest first.
std::vector<Off> gap_offsets(const std::array<double, 3>& vs, double d) {
    const double R = std::min({vs[0], vs[1], vs[2]}) + d;
    const int rx = static_cast<int>(std::floor(R / vs[0]));
    const int ry = static_cast<int>(std::floor(R / vs[1]));
    const int rz = static_cast<int>(std::floor(R / vs[2]));
    std::vector<Off> offs;
    for (int dz = -rz; dz <= rz; ++dz)
        for (int dy = -ry; dy <= ry; ++dy)
            for (int dx = -rx; dx <= rx; ++dx) {
                if (dx == 0 && dy == 0 && dz == 0) continue;
                const double ex = dx * vs[0], ey = dy * vs[1], ez = dz * vs[2];
                const double d2 = ex * ex + ey * ey + ez * ez;
                if (d2 < R * R) offs.push_back({dx, dy, dz, d2});
            }
    std::stable_sort(offs.begin(), offs.end(), [](const Off& p, const Off& q) { return p.d2 < q.d2; });
    return offs;
}

// Turns every voxel of label a that has a c voxel within the offsets into b.
uint64_t gap_layer(const TpmOptions::Gap& g, const Work& w, LabelVolume& v) {
    for (int32_t c : g.c) check_rule_labels("tpm gap", c, c, w.nlab);
    check_rule_labels("tpm gap", g.a, g.b, w.nlab);
    std::vector<uint8_t> is_c(static_cast<size_t>(w.nlab), 0);
    for (int32_t c : g.c) is_c[static_cast<size_t>(c)] = 1;
    const std::vector<Off> offs = gap_offsets(v.voxel_size, static_cast<double>(g.d));
    std::vector<uint8_t> marked;
    tn::assign_fresh(marked, w.n, uint8_t{0});
    const uint16_t* lab = v.labels.data();
    parallel_for(static_cast<uint64_t>(w.nz), 0, [&](uint64_t zu) {
        const auto z = static_cast<int64_t>(zu);
        for (int64_t y = 0; y < w.ny; ++y)
            for (int64_t x = 0; x < w.nx; ++x) {
                const uint64_t i = static_cast<uint64_t>(x + w.nx * (y + w.ny * z));
                if (lab[i] != g.a) continue;
                for (const Off& o : offs) {
                    const int64_t X = x + o.dx, Y = y + o.dy, Z = z + o.dz;
                    if (X < 0 || Y < 0 || Z < 0 || X >= w.nx || Y >= w.ny || Z >= w.nz) continue;
                    if (is_c[lab[X + w.nx * (Y + w.ny * Z)]]) {
                        marked[i] = 1;
                        break;
                    }
                }
            }
    });
    uint64_t converted = 0;
    float* fa = w.field(v, g.a);
    float* fb = w.field(v, g.b);
    for (uint64_t i = 0; i < w.n; ++i) {
        if (!marked[i]) continue;
        fb[i] += fa[i];
        fa[i] = 0.0f;
        v.labels[i] = static_cast<uint16_t>(g.b);
        ++converted;
    }
    return converted;
}

// Shifts every field by its label's bias and pair bias, so the interfaces
// of the fields lie where the argmax put them.
void shift_fields(const Work& w, LabelVolume& v) {
    for (int l = 0; l < w.nlab; ++l) {
        const float b = w.bias[static_cast<size_t>(l)];
        const std::vector<float>& pb = w.pair[static_cast<size_t>(l)];
        float* f = w.field(v, l);
        chunked(w.n, [&](uint64_t lo, uint64_t hi) {
            for (uint64_t i = lo; i < hi; ++i) f[i] += pb.empty() ? b : b + pb[i];
        });
    }
}

}  // namespace

namespace {

// What one pass over a map's values found.
struct ValueCensus {
    uint64_t not_finite = 0;  // NaN or infinite values
    uint64_t outside = 0;     // finite values outside [-slack, 1 + slack]
    uint64_t fractional = 0;  // finite values that are no whole number
    float lowest = std::numeric_limits<float>::infinity();  // over the finite values
    float highest = -std::numeric_limits<float>::infinity();
};

ValueCensus census(const std::vector<float>& values, float slack) {
    const uint64_t n = values.size();
    std::vector<ValueCensus> part((n + kChunk - 1) / kChunk);
    chunked(n, [&](uint64_t lo, uint64_t hi) {
        ValueCensus c;
        for (uint64_t i = lo; i < hi; ++i) {
            const float v = values[i];
            if (!std::isfinite(v)) {
                ++c.not_finite;
                continue;
            }
            c.outside += (v < -slack || v > 1.0f + slack) ? 1 : 0;
            c.fractional += v != std::nearbyint(v) ? 1 : 0;
            c.lowest = std::min(c.lowest, v);
            c.highest = std::max(c.highest, v);
        }
        part[lo / kChunk] = c;
    });
    ValueCensus all;
    for (const ValueCensus& c : part) {
        all.not_finite += c.not_finite;
        all.outside += c.outside;
        all.fractional += c.fractional;
        all.lowest = std::min(all.lowest, c.lowest);
        all.highest = std::max(all.highest, c.highest);
    }
    return all;
}

}  // namespace

void check_probabilities(const Tpm& tpm, const std::string& path) {
    constexpr float kSlack = 0.01f;  // rounding of resampled or summed maps
    const ValueCensus c = census(tpm.prob, kSlack);
    if (c.not_finite > 0)
        throw std::runtime_error(path + ": probability map: " + std::to_string(c.not_finite) +
                                 " values are not finite (NaN or infinite)");
    // Byte-coded maps (whole numbers 0..255) are divided by 255 later on.
    const bool byte_coded = c.fractional == 0 && c.lowest >= 0.0f && c.highest <= 255.0f;
    if (c.outside == 0 || byte_coded) return;
    char range[64];
    std::snprintf(range, sizeof range, "%g..%g", double(c.lowest), double(c.highest));
    throw std::runtime_error(path + ": a 4-D image whose values are not probabilities: " + std::to_string(c.outside) +
                             " values outside 0..1 (range " + range +
                             "); only tissue-probability maps (0..1, or whole numbers 0..255) are meshed from 4-D images");
}

std::vector<int> apply_tpm(const Tpm& tpm, const TpmOptions& options, LabelVolume& volume,
                           unsigned long long* filled) {
    // Negative counts could still multiply to the stored size.
    const bool sized = tpm.nchan > 0 && tpm.nx >= 0 && tpm.ny >= 0 && tpm.nz >= 0 &&
                       static_cast<uint64_t>(tpm.nx) * static_cast<uint64_t>(tpm.ny) *
                               static_cast<uint64_t>(tpm.nz) * static_cast<uint64_t>(tpm.nchan) ==
                           tpm.prob.size();
    if (!sized) throw std::runtime_error("apply_tpm: empty or malformed TPM");
    detail::check_voxel_count(tpm.nx, tpm.ny, tpm.nz, "apply_tpm");
    // The smoothing radius 3 sigma must be a voxel count that fits in memory.
    if (options.sigma > 0.0f && !(options.sigma <= 1.0e5f))
        throw std::runtime_error("tpm sigma: " + std::to_string(options.sigma) +
                                 " voxels is beyond what can be smoothed (at most 100000)");
    timing::StageLines clock(phase_times_on(), "[tpmt]", 12);

    const std::vector<int> map = channel_map(tpm, options);
    Work w;
    w.nx = tpm.nx;
    w.ny = tpm.ny;
    w.nz = tpm.nz;
    w.n = static_cast<uint64_t>(w.nx) * static_cast<uint64_t>(w.ny) * static_cast<uint64_t>(w.nz);
    w.nlab = *std::max_element(map.begin(), map.end()) + 1;
    const bool has_exterior = std::find(map.begin(), map.end(), 0) != map.end();

    const float scale = value_scale(tpm);
    clock.lap("vmax");
    set_biases(options, w);
    reset_volume(tpm, w, volume);
    merge(tpm, map, scale, w, volume);
    clock.lap("merge");

    if (options.sigma > 0.0f) {
        std::vector<float> tmp;
        for (int l = 0; l < w.nlab; ++l)
            detail::gaussian_smooth(w.field(volume, l), w.nx, w.ny, w.nz, options.sigma, tmp);
    }
    if (!has_exterior) exterior_complement(w, volume);
    clock.lap("sigma/ext");
    pair_rules(options, w, volume);
    argmax(w, volume);
    clock.lap("argmax");

    if (options.fill_holes) neighbour_bits(w);
    const uint64_t count = options.fill_holes ? fill_holes(w, volume) : 0;
    clock.lap("fill-holes");
    if (options.fill_holes) clear_deep_exterior(w, volume);
    clock.lap("deep-ext");
    if (filled != nullptr) *filled = count;
    soft_volumes(w, volume);
    clock.lap("soft-vol");

    for (const TpmOptions::Gap& g : options.gaps) {
        const uint64_t n = gap_layer(g, w, volume);
        log_fprintf(stderr, "[tpm] gap %d:%d: %zu voxels of label %d -> %d (%.3g mm)\n", g.a, g.b,
                     static_cast<size_t>(n), g.a, g.b, static_cast<double>(g.d));
    }
    clock.lap("gap");

    if (!options.fields) {
        std::vector<float>().swap(volume.soft);
        volume.soft_count = 0;
    } else if (w.any_bias) {
        shift_fields(w, volume);
    }
    uint16_t top = 0;
    for (uint16_t l : volume.labels) top = std::max(top, l);
    volume.max_label = top;
    return map;
}

}  // namespace tn
