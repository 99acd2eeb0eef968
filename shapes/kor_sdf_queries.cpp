// Field queries of a finished signed-distance program for the sizing grid:
// the analytic curvature of the primitives near each voxel, the local
// thickness of each region, and the places along the feature curves where
// the labels around them change or close into a sharp wedge. Values only,
// through tn::sdf_host's evaluator; features and voxels in grid mm.
//
// Curvature: each distinct primitive visits only the voxels of its box
// grown by the band (its value is an exact distance there, so no voxel
// outside can pass the band test), and the planes, slabs and boxes, whose
// curvature is 0, are not visited at all. Thickness: a running maximum of
// the label's own value in a cube (three separable passes, van Herk /
// Gil-Werman, so the cost does not grow with the radius) over the label's
// bounding box only. Every query shares its rows or samples over all cores;
// each value depends on its own voxel or sample alone and the outputs are
// joined in order, so the result is the same for any thread count.
#include <algorithm>
#include <numbers>
#include <array>
#include <cmath>
#include <cstring>
#include <set>

#include "pool/parallel_for.h"
#include "pool/vec3.h"
#include "kernels/sdf_host.h"
#include "shapes/kor_shape_features.h"

namespace tn {

namespace {

using tn::pool::parallel_for;
using tn::pool::parallel_for_ranges;

constexpr float kNone = 1e30f;
constexpr int kCurveSamples = 128;
constexpr int kRingPoints = 72;
constexpr int kCirclePoints = 96;

int label_count(const std::vector<float>& prog)
{
    if (prog.size() < 9) return 0;
    const float n = prog[0];
    if (!(n >= 1.0f) || double(n) + 9.0 > double(prog.size())) return 0;
    return int(n);
}

float eval(const std::vector<float>& prog, int l, float x, float y, float z)
{
    return sdf_host::kor_sdf_evalv(prog.data(), l, x, y, z, 0).v;
}

// ---- curvature ---------------------------------------------------------------

struct Prim {
    int type;
    std::vector<float> q;  // parameters
};

// The distinct primitive records of every label's code, walked record by
// record to its end code without following box skips or brick programs.
std::vector<Prim> distinct_primitives(const std::vector<float>& prog, int N)
{
    std::set<std::vector<uint32_t>> seen;
    std::vector<Prim> out;
    for (int l = 0; l < N; ++l) {
        const float start = prog[5 + size_t(l)];
        if (!(start >= 0.0f) || double(start) >= double(prog.size())) continue;
        for (size_t pc = size_t(start); pc < prog.size();) {
            const int op = int(prog[pc]);
            if (op == KOR_SDF_END) break;
            size_t step = 1;
            if (op == KOR_SDF_PRIM) {
                if (pc + 1 >= prog.size()) break;
                const int type = int(prog[pc + 1]);
                const size_t np = size_t(sdf_host::kor_sdf_nparam(type));
                step = 2 + np;
                if (pc + step > prog.size()) break;
                std::vector<uint32_t> bits(np + 1);
                std::memcpy(bits.data(), &prog[pc + 1], (np + 1) * sizeof(float));
                if (np > 0 && seen.insert(bits).second)
                    out.push_back({type, std::vector<float>(prog.begin() + std::ptrdiff_t(pc + 2),
                                                            prog.begin() + std::ptrdiff_t(pc + step))});
            } else if (op == KOR_SDF_CONST || op == KOR_SDF_MCONST || op == KOR_SDF_SCALE) {
                step = 2;
            } else if (op == KOR_SDF_BBOX) {
                step = 9;
            }
            pc += step;
        }
    }
    return out;
}

// Distance of p from the axis a -> b and the projection parameter t.
void axis_coords(const float* q, const float* p, double& t, double& rho)
{
    const double ba[3] = {double(q[3]) - q[0], double(q[4]) - q[1], double(q[5]) - q[2]};
    const double pa[3] = {double(p[0]) - q[0], double(p[1]) - q[1], double(p[2]) - q[2]};
    const double baba = ba[0] * ba[0] + ba[1] * ba[1] + ba[2] * ba[2];
    t = baba > 0 ? (pa[0] * ba[0] + pa[1] * ba[1] + pa[2] * ba[2]) / baba : 0.0;
    const double d[3] = {pa[0] - t * ba[0], pa[1] - t * ba[1], pa[2] - t * ba[2]};
    rho = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
}

// The primitive's curvature at world point p, which lies within the band of
// its surface; 0 near the flat caps of cylinders and cones.
double curvature_at(const Prim& pr, const float* p, double v, double band)
{
    const float* q = pr.q.data();
    switch (pr.type) {
    case KOR_SDF_SPHERE:
        return 1.0 / q[3];
    case KOR_SDF_CYL: {
        double t, rho;
        axis_coords(q, p, t, rho);
        return std::fabs(rho - q[6]) <= band ? 1.0 / std::max(v, double(q[6])) : 0.0;
    }
    case KOR_SDF_CONE: {
        double t, rho;
        axis_coords(q, p, t, rho);
        const double ra = q[6], rb = q[7];
        const double R = ra + std::clamp(t, 0.0, 1.0) * (rb - ra);
        if (!(std::fabs(rho - R) <= band)) return 0.0;
        const double len = std::sqrt((double(q[3]) - q[0]) * (double(q[3]) - q[0]) +
                                     (double(q[4]) - q[1]) * (double(q[4]) - q[1]) +
                                     (double(q[5]) - q[2]) * (double(q[5]) - q[2]));
        const double slope = (rb - ra) / len;
        return 1.0 / (std::sqrt(slope * slope + 1.0) * std::max(v, R));
    }
    case KOR_SDF_TORUS:
        return 1.0 / q[7];
    case KOR_SDF_INFCYL:
        return 1.0 / q[6];
    case KOR_SDF_ELLIPSOID: {
        const double lo = std::min({double(q[3]), double(q[4]), double(q[5])});
        const double hi = std::max({double(q[3]), double(q[4]), double(q[5])});
        return hi / (lo * lo);
    }
    default:
        return 0.0;
    }
}

// World box outside which the primitive's value exceeds the band in
// magnitude; false when it has none (unbounded, or its value is only a bound).
bool reach_box(const Prim& pr, double grow, Vec3& lo, Vec3& hi)
{
    const float* q = pr.q.data();
    auto around = [&](const float* a, const float* b, double r) {
        for (int k = 0; k < 3; ++k) {
            lo[size_t(k)] = std::min(a[k], b[k]) - r - grow;
            hi[size_t(k)] = std::max(a[k], b[k]) + r + grow;
        }
    };
    switch (pr.type) {
    case KOR_SDF_SPHERE:
        around(q, q, std::fabs(q[3]));
        return true;
    case KOR_SDF_CYL:
        around(q, q + 3, std::fabs(q[6]));
        return true;
    case KOR_SDF_CONE:
        around(q, q + 3, std::max(std::fabs(q[6]), std::fabs(q[7])));
        return true;
    case KOR_SDF_TORUS:
        around(q, q, std::fabs(q[6]) + std::fabs(q[7]));
        return true;
    default:
        return false;
    }
}

bool curved(int type)
{
    return type == KOR_SDF_SPHERE || type == KOR_SDF_CYL || type == KOR_SDF_CONE || type == KOR_SDF_TORUS ||
           type == KOR_SDF_INFCYL || type == KOR_SDF_ELLIPSOID;
}

// Voxel index range [first, last] of world interval [lo, hi] on one axis.
void voxel_range(double lo, double hi, double origin, double v, int n, int& first, int& last)
{
    const double a = std::ceil((lo - origin) / v), b = std::floor((hi - origin) / v);
    first = a > 0 ? (a < n ? int(a) : n) : 0;
    last = b < n - 1 ? (b >= 0 ? int(b) : -1) : n - 1;
}

// ---- labels around a point ---------------------------------------------------

// The label with the largest value at grid point p (the lower of equal
// values; label 0 where none exceeds -1e30).
int owner(const std::vector<float>& prog, int N, const Vec3& p)
{
    int best = 0;
    float bv = -1e30f;
    const float x = float(p[0]), y = float(p[1]), z = float(p[2]);
    for (int l = 0; l < N; ++l) {
        const float s = eval(prog, l, x, y, z);
        if (s > bv) {
            bv = s;
            best = l;
        }
    }
    return best;
}

// Owners at p and r away along +x, -x, +y, -y, +z, -z; bit L for owners below 64.
uint64_t label_set(const std::vector<float>& prog, int N, const Vec3& p, double r)
{
    static const int dir[7][3] = {{0, 0, 0}, {1, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {0, -1, 0}, {0, 0, 1}, {0, 0, -1}};
    uint64_t mask = 0;
    for (const auto& d : dir) {
        const int o = owner(prog, N, {p[0] + d[0] * r, p[1] + d[1] * r, p[2] + d[2] * r});
        if (o < 64) mask |= uint64_t(1) << o;
    }
    return mask;
}

// e1, e2 across unit direction d: e1 = unit(d x x-axis) (d x y-axis when d is
// near the x axis), e2 = d x e1.
void frame(const Vec3& d, Vec3& e1, Vec3& e2)
{
    const Vec3 a = std::fabs(d[0]) < 0.9 ? Vec3{1, 0, 0} : Vec3{0, 1, 0};
    e1 = {d[1] * a[2] - d[2] * a[1], d[2] * a[0] - d[0] * a[2], d[0] * a[1] - d[1] * a[0]};
    const double l = std::sqrt(e1[0] * e1[0] + e1[1] * e1[1] + e1[2] * e1[2]);
    if (l > 0) e1 = {e1[0] / l, e1[1] / l, e1[2] / l};
    e2 = {d[1] * e1[2] - d[2] * e1[1], d[2] * e1[0] - d[0] * e1[2], d[0] * e1[1] - d[1] * e1[0]};
}

// A curve record: segment, circle or polyline (at least two points).
struct Curve {
    int kind = 0;
    const float* r = nullptr;  // the record's floats after the kind code
    size_t n = 0;              // polyline points
    Vec3 e1{}, e2{};             // circle frame

    Vec3 point(size_t i) const { return {r[1 + 3 * i], r[2 + 3 * i], r[3 + 3 * i]}; }

    Vec3 circle(double a) const
    {
        const double c = std::cos(a), s = std::sin(a), rad = r[6];
        return {r[0] + rad * (c * e1[0] + s * e2[0]), r[1] + rad * (c * e1[1] + s * e2[1]),
                r[2] + rad * (c * e1[2] + s * e2[2])};
    }

    Vec3 at(double t) const
    {
        if (kind == kFeatureSegment)
            return {r[0] + t * (r[3] - r[0]), r[1] + t * (r[4] - r[1]), r[2] + t * (r[5] - r[2])};
        if (kind == kFeatureCircle) return circle(2.0 * std::numbers::pi * t);
        const double u = t * double(n - 1);
        const size_t i = size_t(std::clamp(std::floor(u), 0.0, double(n - 2)));
        const double f = u - double(i);
        const Vec3 a = point(i), b = point(i + 1);
        return {a[0] + f * (b[0] - a[0]), a[1] + f * (b[1] - a[1]), a[2] + f * (b[2] - a[2])};
    }

    // The curve as a polyline: a segment's ends, a circle's 97 points.
    std::vector<Vec3> polyline() const
    {
        if (kind == kFeatureSegment) return {{r[0], r[1], r[2]}, {r[3], r[4], r[5]}};
        std::vector<Vec3> out;
        if (kind == kFeatureCircle) {
            for (int k = 0; k <= kCirclePoints; ++k) out.push_back(circle(2.0 * std::numbers::pi * k / kCirclePoints));
        } else {
            for (size_t i = 0; i < n; ++i) out.push_back(point(i));
        }
        return out;
    }
};

// A whole record of the feature list.
struct Record {
    int kind;
    size_t at, n;
};

std::vector<Record> records(const std::vector<float>& f)
{
    std::vector<Record> out;
    for_each_feature(f, [&](size_t at, int kind, size_t n) { out.push_back({kind, at, n}); });
    return out;
}

Curve curve_of(const std::vector<float>& f, const Record& rec)
{
    Curve c;
    c.kind = rec.kind;
    c.r = &f[rec.at + 1];
    c.n = rec.n;
    if (rec.kind == kFeatureCircle) frame({c.r[3], c.r[4], c.r[5]}, c.e1, c.e2);
    return c;
}

void push3(std::vector<float>& out, const Vec3& p)
{
    out.insert(out.end(), {float(p[0]), float(p[1]), float(p[2])});
}

// ---- running maximum ---------------------------------------------------------

// out[t] = max of in[(t - r .. t + r) stride] within the line (van Herk /
// Gil-Werman); out is contiguous.
void running_max(const float* in, size_t stride, size_t n, int r, float* out, std::vector<float>& g,
                 std::vector<float>& h)
{
    const size_t w = 2 * size_t(r) + 1, len = n + 2 * size_t(r);
    g.assign(len, -kNone);
    h.assign(len, -kNone);
    for (size_t t = 0; t < n; ++t) g[t + size_t(r)] = in[t * stride];
    h = g;
    for (size_t t = 1; t < len; ++t)
        if (t % w != 0) g[t] = std::max(g[t], g[t - 1]);
    for (size_t t = len - 1; t-- > 0;)
        if ((t + 1) % w != 0) h[t] = std::max(h[t], h[t + 1]);
    for (size_t t = 0; t < n; ++t) out[t] = std::max(h[t], g[t + 2 * size_t(r)]);
}

}  // namespace

std::vector<float> sdf_curvature(const std::vector<float>& prog, int nx, int ny, int nz, double v, double band)
{
    if (nx <= 0 || ny <= 0 || nz <= 0) return {};
    const size_t plane = size_t(nx) * size_t(ny);
    std::vector<float> out(plane * size_t(nz), 0.0f);
    const int N = label_count(prog);
    if (N == 0 || !(v > 0)) return out;
    const double origin[3] = {prog[2], prog[3], prog[4]};

    struct Visit {
        Prim prim;
        int lo[3], hi[3];
    };
    std::vector<Visit> visits;
    for (Prim& pr : distinct_primitives(prog, N)) {
        if (!curved(pr.type)) continue;
        Visit vi{std::move(pr), {0, 0, 0}, {nx - 1, ny - 1, nz - 1}};
        Vec3 lo, hi;
        if (reach_box(vi.prim, band + v, lo, hi)) {
            const int n[3] = {nx, ny, nz};
            for (int k = 0; k < 3; ++k) voxel_range(lo[size_t(k)], hi[size_t(k)], origin[k], v, n[k], vi.lo[k], vi.hi[k]);
        }
        visits.push_back(std::move(vi));
    }
    const float ox = prog[2], oy = prog[3], oz = prog[4];
    parallel_for(uint64_t(nz), 0, [&](uint64_t kz) {
        const int k = int(kz);
        const float wz = float(k * v) + oz;
        for (const Visit& vi : visits) {
            if (k < vi.lo[2] || k > vi.hi[2]) continue;
            const float* q = vi.prim.q.data();
            for (int j = vi.lo[1]; j <= vi.hi[1]; ++j) {
                const float wy = float(j * v) + oy;
                float* row = &out[size_t(k) * plane + size_t(j) * size_t(nx)];
                for (int i = vi.lo[0]; i <= vi.hi[0]; ++i) {
                    const float p[3] = {float(i * v) + ox, wy, wz};
                    const float s = sdf_host::kor_sdf_prim(vi.prim.type, q, p[0], p[1], p[2]);
                    if (!(std::fabs(double(s)) <= band)) continue;
                    const float c = float(curvature_at(vi.prim, p, v, band));
                    if (c > row[i]) row[i] = c;
                }
            }
        }
    });
    return out;
}

std::vector<float> sdf_thickness(const std::vector<float>& prog, const unsigned short* labels, int nx, int ny,
                                 int nz, double v, int r)
{
    if (nx <= 0 || ny <= 0 || nz <= 0) return {};
    const size_t sx = size_t(nx), sy = size_t(ny), plane = sx * sy, nv = plane * size_t(nz);
    std::vector<float> out(nv, kNone);
    const int N = label_count(prog);
    if (N < 2 || labels == nullptr || !(v > 0)) return out;
    r = std::max(r, 0);

    // bounding box of every label's voxels
    struct Bounds {
        int lo[3] = {1 << 30, 1 << 30, 1 << 30}, hi[3] = {-1, -1, -1};
    };
    std::vector<Bounds> bounds(static_cast<size_t>(N));
    size_t u = 0;
    for (int k = 0; k < nz; ++k)
        for (int j = 0; j < ny; ++j)
            for (int i = 0; i < nx; ++i, ++u) {
                const int l = labels[u];
                if (l < 1 || l >= N) continue;
                Bounds& b = bounds[size_t(l)];
                const int c[3] = {i, j, k};
                for (int a = 0; a < 3; ++a) {
                    b.lo[a] = std::min(b.lo[a], c[a]);
                    b.hi[a] = std::max(b.hi[a], c[a]);
                }
            }

    for (int L = 1; L < N; ++L) {
        const Bounds& b = bounds[size_t(L)];
        if (b.hi[0] < 0) continue;
        const size_t bx = size_t(b.hi[0] - b.lo[0] + 1), by = size_t(b.hi[1] - b.lo[1] + 1),
                     bz = size_t(b.hi[2] - b.lo[2] + 1);
        std::vector<float> work(bx * by * bz, -kNone);
        auto vox = [&](size_t x, size_t y, size_t z) {
            return size_t(b.lo[0]) + x + sx * (size_t(b.lo[1]) + y) + plane * (size_t(b.lo[2]) + z);
        };
        parallel_for(bz, 0, [&](uint64_t z) {
            for (size_t y = 0; y < by; ++y)
                for (size_t x = 0; x < bx; ++x) {
                    if (labels[vox(x, y, z)] != L) continue;
                    const float px = float(double(b.lo[0] + int(x)) * v), py = float(double(b.lo[1] + int(y)) * v),
                                pz = float(double(b.lo[2] + int(z)) * v);
                    work[x + bx * (y + by * z)] = eval(prog, L, px, py, pz);
                }
        });
        if (r > 0) {
            const size_t n[3] = {bx, by, bz}, stride[3] = {1, bx, bx * by};
            for (int axis = 0; axis < 3; ++axis) {
                const size_t a1 = axis == 0 ? 1 : 0, a2 = axis == 2 ? 1 : 2;
                const size_t lines = n[a1] * n[a2];
                parallel_for(lines, 0, [&](uint64_t li) {
                    const size_t c1 = size_t(li) % n[a1], c2 = size_t(li) / n[a1];
                    float* base = &work[c1 * stride[a1] + c2 * stride[a2]];
                    std::vector<float> line(n[axis]), g, h;
                    running_max(base, stride[axis], n[axis], r, line.data(), g, h);
                    for (size_t t = 0; t < n[axis]; ++t) base[t * stride[axis]] = line[t];
                });
            }
        }
        for (size_t z = 0; z < bz; ++z)
            for (size_t y = 0; y < by; ++y)
                for (size_t x = 0; x < bx; ++x) {
                    const size_t at = vox(x, y, z);
                    const float m = work[x + bx * (y + by * z)];
                    if (labels[at] == L && m > 0.0f) out[at] = float(2.0 * double(m) / v);
                }
    }
    return out;
}

std::vector<float> sdf_feature_points(const std::vector<float>& prog, const std::vector<float>& features, float r)
{
    const int N = label_count(prog);
    if (N == 0) return {};
    // every probe point of every record, in order; their label sets on all cores
    struct Span {
        Record rec;
        size_t first, count;
    };
    std::vector<Span> spans;
    std::vector<Vec3> at;
    for (const Record& rec : records(features)) {
        if (rec.kind == kFeaturePolyline && rec.n < 2) continue;
        Span sp{rec, at.size(), 0};
        if (rec.kind == kFeaturePoint) {
            at.push_back({features[rec.at + 1], features[rec.at + 2], features[rec.at + 3]});
        } else {
            const Curve c = curve_of(features, rec);
            for (int k = 0; k <= kCurveSamples; ++k) at.push_back(c.at(double(k) / kCurveSamples));
        }
        sp.count = at.size() - sp.first;
        spans.push_back(sp);
    }
    std::vector<uint64_t> set(at.size());
    parallel_for_ranges(at.size(), 64, 0, [&](uint64_t b, uint64_t e) {
        for (uint64_t i = b; i < e; ++i) set[i] = label_set(prog, N, at[i], r);
    });
    std::vector<float> out;
    for (const Span& sp : spans) {
        if (sp.rec.kind == kFeaturePoint) {
            if (__builtin_popcountll(set[sp.first]) > 2) push3(out, at[sp.first]);
            continue;
        }
        for (size_t k = 1; k < sp.count; ++k)
            if (set[sp.first + k] != set[sp.first + k - 1]) push3(out, at[sp.first + k]);
    }
    return out;
}

namespace {

// The narrowest run of one owner, in degrees, on the ring of radius around
// p across the frame's direction; 360 for a single owner.
int wedge_angle(const std::vector<float>& prog, int N, const Vec3& p, const Vec3& e1, const Vec3& e2, double radius)
{
    int own[kRingPoints];
    for (int k = 0; k < kRingPoints; ++k) {
        const double th = 2.0 * std::numbers::pi * k / kRingPoints, cs = std::cos(th), sn = std::sin(th);
        own[k] = owner(prog, N,
                       {p[0] + radius * (cs * e1[0] + sn * e2[0]), p[1] + radius * (cs * e1[1] + sn * e2[1]),
                        p[2] + radius * (cs * e1[2] + sn * e2[2])});
    }
    // the shortest cyclic run of equal owners, counted from a run boundary
    int first = -1;
    for (int k = 0; k < kRingPoints && first < 0; ++k)
        if (own[k] != own[(k + kRingPoints - 1) % kRingPoints]) first = k;
    if (first < 0) return 360;
    int wedge = 360, run = 0;
    for (int k = 0; k < kRingPoints; ++k) {
        const int at = (first + k) % kRingPoints;
        if (k > 0 && own[at] != own[(at + kRingPoints - 1) % kRingPoints]) {
            wedge = std::min(wedge, run * 5);
            run = 0;
        }
        ++run;
    }
    return std::min(wedge, run * 5);
}

}  // namespace

std::vector<float> sdf_acute_points(const std::vector<float>& prog, const std::vector<float>& features,
                                    float radius, float step, float angle)
{
    const int N = label_count(prog);
    if (N == 0) return {};
    const double spacing = std::max(double(step), 1e-6);
    // every sample along every curve, in order; their wedges on all cores
    struct Sample {
        Vec3 p, e1, e2;
        bool ring;  // false on a segment of zero length: angle 360
    };
    std::vector<Sample> samples;
    for (const Record& rec : records(features)) {
        if (rec.kind == kFeaturePoint || (rec.kind == kFeaturePolyline && rec.n < 2)) continue;
        const std::vector<Vec3> line = curve_of(features, rec).polyline();
        for (size_t s = 0; s + 1 < line.size(); ++s) {
            const Vec3& a = line[s];
            const Vec3 ab{line[s + 1][0] - a[0], line[s + 1][1] - a[1], line[s + 1][2] - a[2]};
            const double len = std::sqrt(ab[0] * ab[0] + ab[1] * ab[1] + ab[2] * ab[2]);
            const double ns = std::max(1.0, std::ceil(len / spacing));
            if (!(ns < 1e7)) continue;  // a runaway length: no sampling
            Vec3 e1{}, e2{};
            if (len > 0) frame({ab[0] / len, ab[1] / len, ab[2] / len}, e1, e2);
            for (int j = 0; j < int(ns); ++j) {
                const double t = (j + 0.5) / ns;
                samples.push_back({{a[0] + t * ab[0], a[1] + t * ab[1], a[2] + t * ab[2]}, e1, e2, len > 0});
            }
        }
    }
    std::vector<int> wedge(samples.size(), 360);
    parallel_for_ranges(samples.size(), 16, 0, [&](uint64_t b, uint64_t e) {
        for (uint64_t i = b; i < e; ++i)
            if (samples[i].ring) wedge[i] = wedge_angle(prog, N, samples[i].p, samples[i].e1, samples[i].e2, radius);
    });
    std::vector<float> out;
    for (size_t i = 0; i < samples.size(); ++i)
        if (double(angle) > double(wedge[i]))
            out.insert(out.end(), {float(samples[i].p[0]), float(samples[i].p[1]), float(samples[i].p[2]),
                                   float(wedge[i])});
    return out;
}

}  // namespace tn
