// Feature nodes of shape input and their protection.
//
// The feature list (points, segments, circles, polylines in grid mm) becomes
// pinned KOR_CORNER nodes: explicit points, the points along each curve
// where the set of labels around it changes (found on 257 samples and
// bisected), and curve nodes spaced by arc length measured in local sizes.
// Each candidate is labelled by probing 142 directions around it and kept
// where two or more labels meet and no earlier one is within 0.3 h; seeded
// nodes within 0.4 h of a kept one are removed.
//
// After the relaxation the protection clears the diametral ball of every
// pair of neighbouring pinned nodes along a curve (at most 1.6 h apart) of
// non-corner nodes, so the segment between them can become a mesh edge.
#include <algorithm>
#include <cmath>
#include <unordered_map>
#include <utility>

#include "kernels/particle_host.h"
#include "particles/detail/seed_stages.h"
#include "pool/cell_key.h"
#include "pool/vec3.h"
#include "shapes/kor_shape_features.h"

namespace tn {

namespace seed_detail {

using namespace tn::particle_host;

namespace {

// Turns the float records in grid.features into pinned nodes in one pass and, in a later pass,
// removes free nodes that crowd the gaps between them. add_feature_nodes gathers candidates from
// points and sampled curves, labels them by probing the grid, accepts them greedily, removes
// nearby nodes and only then appends the accepted ones. protect_features keeps no link to that
// pass: it finds the pinned nodes again by type and by distance to each record. So both passes
// must read the same records with the same layout, and corner nodes must still lie on their curves
// when the second one runs.
constexpr int kSamples = 256;  // curve intervals sampled

// The frame (u, v) of a circle's plane from its unit normal.
void circle_frame(const Vec3f& nu, Vec3f& u, Vec3f& v)
{
    // The helper axis must not be nearly parallel to nu, or the cross product would shrink towards
    // zero and the division by l would blow up. For nu = (0, 0, 1), e is the x axis, u becomes (0,
    // 1, 0) and v becomes (-1, 0, 0).
    const Vec3f e = std::fabs(nu[0]) < 0.9f ? Vec3f{1, 0, 0} : Vec3f{0, 1, 0};
    u = cross(nu, e);
    const float l = std::sqrt(dot(u, u));
    u = {u[0] / l, u[1] / l, u[2] / l};
    // Needs no normalising, since nu and u are perpendicular unit vectors. It relies on the caller
    // passing a unit normal.
    v = cross(nu, u);
}

// A segment, circle or polyline record of at least 2 points.
struct Curve {
    int kind;         // 2 segment, 3 circle, 4 polyline
    // Borrowed pointer into the feature list, so the list must outlive the curve and must not be
    // resized meanwhile. A segment holds its two ends, a circle its centre, normal and radius
    // (r[6]), and a polyline its points from r[1] on.
    const float* r;   // the record's floats after the code
    int n;            // polyline points
    Vec3f u, v;        // circle frame

    // Takes t in [0, 1] over the whole curve. On a circle t = 0 and t = 1 meet, up to rounding.
    // Speed is not uniform on a polyline, so callers that need even spacing must measure length
    // themselves.
    Vec3f at(float t) const
    {
        if (kind == 2) {
            return {r[0] + (r[3] - r[0]) * t, r[1] + (r[4] - r[1]) * t, r[2] + (r[5] - r[2]) * t};
        }
        if (kind == 3) {
            const float th = 6.2831855f * t;
            const float c = std::cos(th), s = std::sin(th);
            return {r[0] + r[6] * (c * u[0] + s * v[0]), r[1] + r[6] * (c * u[1] + s * v[1]),
                    r[2] + r[6] * (c * u[2] + s * v[2])};
        }
        // Each polyline piece gets an equal share of t, whatever its length. With n = 3 and t =
        // 0.75, s is 1.5, so k = 1 and w = 0.5, the middle of the second piece.
        const float s = t * (float)(n - 1);
        int k = (int)s;
        // At t = 1 the truncated index is n - 1, which has no following point. The clamp picks the
        // last piece with w = 1, which gives the final point.
        k = std::max(0, std::min(n - 2, k));
        const float* a = r + 1 + 3 * k;
        const float w = s - (float)k;
        return {a[0] + (a[3] - a[0]) * w, a[1] + (a[4] - a[1]) * w, a[2] + (a[5] - a[2]) * w};
    }
};

// Label queries and sizes on the grid.
struct Probe {
    const Grid& g;

    float h(const Vec3f& p) const { return grid_size_at(g, p[0], p[1], p[2]); }

    int label(float x, float y, float z) const
    {
        int second;
        float margin;
        return kor_label_of(KOR_GRID_FIELD(g), 0, x, y, z, &second, &margin);
    }

    // Labels below 64 at p and 0.2 h away along the six axis directions.
    uint64_t mask(const Vec3f& p) const
    {
        static const float dir[7][3] = {{0, 0, 0}, {1, 0, 0}, {-1, 0, 0}, {0, 1, 0},
                                        {0, -1, 0}, {0, 0, 1}, {0, 0, -1}};
        const float s = 0.2f * h(p);
        uint64_t m = 0;
        for (const auto& o : dir) {
            const int l = label(p[0] + s * o[0], p[1] + s * o[1], p[2] + s * o[2]);
            // The range test keeps the shift within the 64 bits; other labels leave no trace in
            // the mask.
            if (l >= 0 && l < 64) m |= (uint64_t)1 << l;
        }
        return m;
    }
};

// Change points and curve nodes of one curve, appended to the two lists.
void sample_curve(const Probe& pr, const Curve& c, std::vector<Vec3f>& changes, std::vector<Vec3f>& curve_nodes)
{
    Vec3f P[kSamples + 1];
    uint64_t M[kSamples + 1];
    for (int i = 0; i <= kSamples; ++i) {
        P[i] = c.at((float)i / (float)kSamples);
        M[i] = pr.mask(P[i]);
    }
    for (int i = 0; i < kSamples; ++i) {
        if (M[i] == M[i + 1]) continue;
        float t0 = (float)i / (float)kSamples, t1 = (float)(i + 1) / (float)kSamples;
        // Throughout the bisection the mask at t0 equals M[i] and the mask at t1 differs from it.
        // Fourteen halvings narrow an interval of 1/256 to 1/2^22 of the curve. One point is found
        // per interval, even if the labels change more than once inside it.
        for (int it = 0; it < 14; ++it) {
            const float tm = (t0 + t1) / 2.0f;
            if (pr.mask(c.at(tm)) == M[i])
                t0 = tm;
            else
                t1 = tm;
        }
        changes.push_back(c.at((t0 + t1) / 2.0f));
    }
    double Ls[kSamples + 1];
    Ls[0] = 0.0;
    for (int i = 0; i < kSamples; ++i) {
        const Vec3f a = P[i], b = P[i + 1];
        const Vec3f m = {(a[0] + b[0]) / 2.0f, (a[1] + b[1]) / 2.0f, (a[2] + b[2]) / 2.0f};
        const float dx = b[0] - a[0], dy = b[1] - a[1], dz = b[2] - a[2];
        // Length of the interval divided by the node size at its midpoint, so Ls counts how many
        // local sizes fit along the curve. The floor of 1e-6 prevents a division by zero.
        const float term = std::sqrt(dx * dx + dy * dy + dz * dz) / std::max(1e-6f, pr.h(m));
        Ls[i + 1] = Ls[i] + (double)term;
    }
    const double L = Ls[kSamples];
    long N;
    int first;
    if (c.kind == 2) {
        // A segment gets interior nodes only, about one size apart. With L = 4.3, N is 4 and nodes
        // fall at s = 1.075, 2.15 and 3.225; below N = 2 there is no interior node to place.
        N = std::lround(L);
        if (N < 2) return;
        first = 1;
    } else if (c.kind == 3) {
        // A closed curve starts at 0 and stops before N, because node N would coincide with node
        // 0. At least six nodes are placed however small the circle is.
        N = std::max(6L, std::lround(L));
        first = 0;
    } else {
        // Polylines are spaced at about half a local size. The first point is included and the
        // last is not: L = 2.2 gives N = 4 and nodes at s = 0, 0.55, 1.1 and 1.65.
        N = std::max(1L, std::lround(2.0 * L));
        first = 0;
    }
    for (long i = first; i < N; ++i) {
        const double s = (double)i * L / (double)N;
        // Finds the first sample at or beyond s, and falls back to the last interval when none of
        // the earlier samples reaches it. This inverts the running length, so equal steps in s
        // become equal steps in local sizes.
        int j = kSamples;
        for (int q = 1; q < kSamples; ++q)
            if (Ls[q] >= s) {
                j = q;
                break;
            }
        // Repeated points make an interval of zero length; weight 0 then takes its start instead
        // of dividing by zero.
        const double w = Ls[j] > Ls[j - 1] ? (s - Ls[j - 1]) / (Ls[j] - Ls[j - 1]) : 0.0;
        const Vec3f a = P[j - 1], b = P[j];
        curve_nodes.push_back({(float)((double)a[0] + ((double)b[0] - a[0]) * w),
                               (float)((double)a[1] + ((double)b[1] - a[1]) * w),
                               (float)((double)a[2] + ((double)b[2] - a[2]) * w)});
    }
}

// The 142 probe directions: axes, diagonals, then a golden-angle spiral.
std::vector<Vec3f> probe_directions()
{
    std::vector<Vec3f> d = {{1, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {0, -1, 0}, {0, 0, 1}, {0, 0, -1}};
    const float c = 0.577f;
    const Vec3f diag[8] = {{c, c, c},  {-c, c, c},  {c, -c, c},  {c, c, -c},
                          {-c, -c, c}, {-c, c, -c}, {c, -c, -c}, {-c, -c, -c}};
    d.insert(d.end(), diag, diag + 8);
    for (int j = 0; j < 128; ++j) {
        // Takes the middle of 128 equal slices of z, from 127/128 down to -127/128, so rho never
        // reaches zero and no direction repeats a pole.
        const double z = 1.0 - (2.0 * j + 1.0) / 128.0;
        const double rho = std::sqrt(1.0 - z * z);
        const double th = j * 2.39996322972865;
        d.push_back({(float)(rho * std::cos(th)), (float)(rho * std::sin(th)), (float)z});
    }
    return d;
}

// Label record of a candidate: up to four labels, non-zero first; returns
// their count (0 when fewer than two labels meet or p is off the grid).
int label_record(const Probe& pr, const std::vector<Vec3f>& dirs, const Vec3f& p, int rec[4])
{
    const KorDims& d = pr.g.dims;
    // Voxel centres sit at whole multiples of the voxel size, so the accepted range runs from the
    // first centre to the last, both included.
    auto off = [](float x, int n, float v) { return x < 0.0f || x > (float)(n - 1) * v; };
    if (off(p[0], d.nx, d.vx) || off(p[1], d.ny, d.vy) || off(p[2], d.nz, d.vz)) return 0;
    const float s = 0.25f * pr.h(p);
    std::vector<std::pair<int, int>> counts;  // (label, probes)
    for (const Vec3f& u : dirs) {
        const int l = pr.label(p[0] + s * u[0], p[1] + s * u[1], p[2] + s * u[2]);
        auto it = std::find_if(counts.begin(), counts.end(), [l](const auto& e) { return e.first == l; });
        if (it == counts.end())
            counts.push_back({l, 1});
        else
            ++it->second;
    }
    if (counts.size() < 2) return 0;
    // Most frequent label first, with the smaller label winning a tie, so the record does not
    // depend on the order in which the probes met the labels.
    std::sort(counts.begin(), counts.end(), [](const auto& a, const auto& b) {
        if (a.second != b.second) return a.second > b.second;
        return a.first < b.first;
    });
    // Label 0 moves behind the others, whose order stays. Probe counts of 80 for label 0, 40 for 5
    // and 22 for 3 give the record 5, 3, 0. As at least two labels are present, rec[0] is never 0,
    // which matters because it becomes the node's own label. With four or more non-zero labels, 0
    // drops out.
    std::stable_partition(counts.begin(), counts.end(), [](const auto& e) { return e.first != 0; });
    const int t = (int)std::min<size_t>(4, counts.size());
    for (int m = 0; m < t; ++m) rec[m] = counts[m].first;
    return t;
}

// Floor division, so negative coordinates get their own cells instead of sharing cell 0. The clamp
// keeps the conversion to an integer defined for huge values; a NaN ends up at the upper limit,
// because std::min returns its first argument when the comparison fails.
int64_t cell_index(float x, float c)
{
    double t = std::floor((double)x / (double)c);
    t = std::max(-1.0e15, std::min(1.0e15, t));
    return (int64_t)t;
}

}  // namespace

void add_feature_nodes(const Grid& grid, Nodes& nodes)
{
    const std::vector<float>& f = grid.features;
    const Probe pr{grid};
    std::vector<Vec3f> points, changes, curve_nodes;
    // an unknown code is a record of 8 floats that adds nothing
    for_each_feature(
        f,
        [&](size_t at, int kind, size_t np) {
            const float* r = &f[at + 1];
            if (kind == 1) {
                points.push_back({r[0], r[1], r[2]});
            } else if (kind == 2 || kind == 3 || (kind == 4 && np >= 2)) {
                Curve c{kind, r, kind == 4 ? (int)np : 0, {}, {}};
                // The frame must be set before sampling, since at() reads u and v for a circle.
                if (kind == 3) circle_frame({r[3], r[4], r[5]}, c.u, c.v);
                sample_curve(pr, c, changes, curve_nodes);
            }
        },
        UnknownFeatureCode::eight_floats);
    // The order of the list is the order of priority: an explicit point wins over a change point,
    // and both win over a spaced curve node when they are too close together.
    std::vector<Vec3f> cand = std::move(points);
    cand.insert(cand.end(), changes.begin(), changes.end());
    cand.insert(cand.end(), curve_nodes.begin(), curve_nodes.end());

    const std::vector<Vec3f> dirs = probe_directions();
    struct Accepted {
        Vec3f p;
        int rec[4];
        int t;
    };
    std::vector<Accepted> acc;
    for (const Vec3f& p : cand) {
        Accepted a{p, {0, 0, 0, 0}, 0};
        a.t = label_record(pr, dirs, p, a.rec);
        if (a.t < 2) continue;
        // The radius comes from the size at the new candidate, not at the accepted one, and a
        // candidate exactly 0.3 h away is still accepted.
        const float r = 0.3f * pr.h(p), r2 = r * r;
        bool crowded = false;
        for (const Accepted& b : acc) {
            const float dx = b.p[0] - p[0], dy = b.p[1] - p[1], dz = b.p[2] - p[2];
            if (dx * dx + dy * dy + dz * dz < r2) {
                crowded = true;
                break;
            }
        }
        if (!crowded) acc.push_back(a);
    }
    if (acc.empty()) return;

    // uniform hash of the accepted points for the crowding test
    float c = 0.4f * grid.hmax;
    // Catches a zero, negative or NaN cell size, which could not be divided by. The value affects
    // only speed, as the reach below is worked out from it.
    if (!(c > 0.0f)) c = 1.0f;
    std::unordered_map<uint64_t, std::vector<uint32_t>> cells;
    for (size_t a = 0; a < acc.size(); ++a)
        cells[cell_key(cell_index(acc[a].p[0], c), cell_index(acc[a].p[1], c), cell_index(acc[a].p[2], c))].push_back(
            (uint32_t)a);
    const size_t n = nodes.lab.size();
    std::vector<uint8_t> keep(n, 1);
    for (size_t m = 0; m < n; ++m) {
        const Vec3f x{nodes.P[3 * m], nodes.P[3 * m + 1], nodes.P[3 * m + 2]};
        const float R = 0.4f * pr.h(x), R2 = R * R;
        // Enough cells each way to cover R. For example, R = 0.3 with c = 0.4 gives a reach of 1,
        // hence 27 cells.
        const int64_t reach = (int64_t)std::ceil(R / c);
        const int64_t cx = cell_index(x[0], c), cy = cell_index(x[1], c), cz = cell_index(x[2], c);
        bool hit = false;
        for (int64_t z = cz - reach; z <= cz + reach && !hit; ++z)
            for (int64_t y = cy - reach; y <= cy + reach && !hit; ++y)
                for (int64_t xx = cx - reach; xx <= cx + reach && !hit; ++xx) {
                    auto it = cells.find(cell_key(xx, y, z));
                    if (it == cells.end()) continue;
                    for (uint32_t a : it->second) {
                        const Vec3f& q = acc[a].p;
                        const float dx = q[0] - x[0], dy = q[1] - x[1], dz = q[2] - x[2];
                        if (dx * dx + dy * dy + dz * dz < R2) {
                            hit = true;
                            break;
                        }
                    }
                }
        // Nodes of every type can go here, corners included, because the accepted feature points
        // take their place.
        keep[m] = hit ? 0 : 1;
    }
    // Must come before the appends: keep has one flag for each old node only, and push_node needs
    // the part3 entries that keep_nodes fills in. So it runs even when no node is dropped.
    keep_nodes(keep, nodes);
    for (const Accepted& a : acc) {
        const float p[3] = {a.p[0], a.p[1], a.p[2]};
        push_node(nodes, p, (uint16_t)a.rec[0], kCorner, a.t > 1 ? (uint16_t)a.rec[1] : kNoLabel,
                  a.t > 2 ? (uint16_t)a.rec[2] : kNoLabel, a.t > 3 ? (uint16_t)a.rec[3] : kNoLabel);
    }
}

}  // namespace seed_detail

// Returns the number of nodes removed. Works in three steps: collect a ball for each close pair of
// corner nodes along a record, enter the balls in a hash of cells, then test each free node
// against the balls of its own cell.
size_t protect_features(const Grid& grid, Nodes& nodes)
{
    const std::vector<float>& f = grid.features;
    const size_t n = nodes.lab.size();
    if (n == 0 || f.empty()) return 0;
    auto h = [&](const Vec3f& p) { return grid_size_at(grid, p[0], p[1], p[2]); };
    auto pos = [&](size_t i) { return Vec3f{nodes.P[3 * i], nodes.P[3 * i + 1], nodes.P[3 * i + 2]}; };
    std::vector<uint32_t> corners;
    for (size_t i = 0; i < n; ++i)
        if (nodes.typ[i] == seed_detail::kCorner) corners.push_back((uint32_t)i);

    // segment rule: parameter in [0, 1] and distance
    auto seg = [](const Vec3f& x, const float* a, const float* b, float& t) {
        const Vec3f ab{b[0] - a[0], b[1] - a[1], b[2] - a[2]};
        const Vec3f ax{x[0] - a[0], x[1] - a[1], x[2] - a[2]};
        const float l2 = dot(ab, ab);
        // Clamping makes this the distance to the segment rather than to its infinite line. A
        // segment of zero length uses t = 0, so the distance is taken to its single point.
        t = l2 > 0.0f ? std::clamp(dot(ax, ab) / l2, 0.0f, 1.0f) : 0.0f;
        const Vec3f e{x[0] - (a[0] + t * ab[0]), x[1] - (a[1] + t * ab[1]), x[2] - (a[2] + t * ab[2])};
        return std::sqrt(dot(e, e));
    };
    struct Ball {
        Vec3f m;
        float r2;
    };
    std::vector<Ball> balls;
    std::vector<std::pair<float, uint32_t>> on;
    // every code but a segment's and a polyline's is measured as a circle
    auto measure = [&](size_t at, int kind, size_t points) {
        if (kind == 1 || (kind == 4 && points < 2)) return;
        const float* r = &f[at + 1];
        Vec3f u{}, v{};
        if (kind != 2 && kind != 4) seed_detail::circle_frame({r[3], r[4], r[5]}, u, v);
        // The list is shared by all records to reuse its memory, so it must be emptied for each
        // one.
        on.clear();
        for (uint32_t i : corners) {
            const Vec3f x = pos(i);
            float t = 0.0f, dist;
            if (kind == 2) {
                dist = seg(x, r, r + 3, t);
            } else if (kind == 4) {
                const int np = (int)points;
                dist = 0.0f;
                for (int k = 0; k + 1 < np; ++k) {
                    float tk;
                    const float dk = seg(x, r + 1 + 3 * k, r + 4 + 3 * k, tk);
                    if (k == 0 || dk < dist) {
                        dist = dk;
                        // The piece number plus the position within the piece increases along the
                        // polyline, so sorting by t gives the order of travel.
                        t = (float)k + tk;
                    }
                }
            } else {
                const Vec3f nu{r[3], r[4], r[5]};
                const Vec3f xc{x[0] - r[0], x[1] - r[1], x[2] - r[2]};
                const float s = dot(xc, nu);
                const Vec3f w{xc[0] - s * nu[0], xc[1] - s * nu[1], xc[2] - s * nu[2]};
                // Combines the height above the circle's plane with the in-plane gap to the
                // radius, giving the distance to the circle line itself.
                dist = std::hypot(s, std::sqrt(dot(w, w)) - r[6]);
                t = std::atan2(dot(v, w), dot(u, w));
            }
            // Corner nodes from other stages count too if they lie on the curve within a
            // thousandth of the local size. The NaN test protects the sort, which needs a
            // consistent order.
            if (dist < 0.001f * h(x) && !std::isnan(t)) on.push_back({t, i});
        }
        if (on.empty()) return;
        std::sort(on.begin(), on.end());
        const size_t m = on.size();
        auto pair = [&](uint32_t a, uint32_t b) {
            const Vec3f xa = pos(a), xb = pos(b);
            const Vec3f M{(xa[0] + xb[0]) / 2.0f, (xa[1] + xb[1]) / 2.0f, (xa[2] + xb[2]) / 2.0f};
            const Vec3f e{xa[0] - xb[0], xa[1] - xb[1], xa[2] - xb[2]};
            // Square of half the distance between the two nodes, that is, of the ball's radius.
            const float r2 = 0.25f * dot(e, e);
            const float hm = h(M);
            // The limit is a radius of 0.8 h at the midpoint. With h = 1, nodes 1.5 apart give r2
            // = 0.5625, within 0.64, and get a ball; nodes 1.7 apart give 0.7225 and get none.
            // Coincident nodes are skipped as they have no segment to protect.
            if (r2 > 0.0f && 0.64f * hm * hm >= r2) balls.push_back({M, r2});
        };
        for (size_t k = 0; k + 1 < m; ++k) pair(on[k].second, on[k + 1].second);
        // Closes the loop across the jump of atan2 from pi to -pi. With two nodes this would
        // repeat the pair already made above.
        if (kind == 3 && m >= 3) pair(on[m - 1].second, on[0].second);
    };
    if (!corners.empty()) for_each_feature(f, measure, UnknownFeatureCode::eight_floats);
    if (balls.empty()) return 0;

    float cell = 0.0f;
    // Cells as wide as the largest ball mean that a ball's box spans at most two cells per axis,
    // rounding aside. The width is positive because each stored ball has r2 > 0.
    for (const Ball& b : balls) cell = std::max(cell, 2.0f * std::sqrt(b.r2));
    auto idx = [&](float x) { return seed_detail::cell_index(x, cell); };
    auto key = [](int64_t x, int64_t y, int64_t z) {
        // Packs three 21-bit fields, with the shift by 2^20 making indices from -2^20 up
        // non-negative. Beyond that range different cells may share a key, which only adds balls
        // to test, since the distance check decides.
        return ((uint64_t)(x + (1 << 20)) << 42) | ((uint64_t)(y + (1 << 20)) << 21) | (uint64_t)(z + (1 << 20));
    };
    std::unordered_map<uint64_t, std::vector<uint32_t>> grid_of;
    for (size_t b = 0; b < balls.size(); ++b) {
        const Ball& B = balls[b];
        const float r = std::sqrt(B.r2);
        // Each ball is entered in all the cells its box touches, so the loop over the nodes needs
        // to look up just one cell per node.
        for (int64_t z = idx(B.m[2] - r); z <= idx(B.m[2] + r); ++z)
            for (int64_t y = idx(B.m[1] - r); y <= idx(B.m[1] + r); ++y)
                for (int64_t x = idx(B.m[0] - r); x <= idx(B.m[0] + r); ++x) grid_of[key(x, y, z)].push_back((uint32_t)b);
    }
    std::vector<uint8_t> keep(n, 1);
    for (size_t i = 0; i < n; ++i) {
        // Pinned nodes stay even inside another pair's ball; only free nodes give way.
        if (nodes.typ[i] == seed_detail::kCorner) continue;
        const Vec3f x = pos(i);
        auto it = grid_of.find(key(idx(x[0]), idx(x[1]), idx(x[2])));
        if (it == grid_of.end()) continue;
        for (uint32_t b : it->second) {
            const Vec3f e{x[0] - balls[b].m[0], x[1] - balls[b].m[1], x[2] - balls[b].m[2]};
            // Strictly inside only: a node on the sphere itself is kept.
            if (dot(e, e) < balls[b].r2) {
                keep[i] = 0;
                break;
            }
        }
    }
    return seed_detail::keep_nodes(keep, nodes);
}

}  // namespace tn
