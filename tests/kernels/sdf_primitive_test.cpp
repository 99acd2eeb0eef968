// Every primitive of the evaluator against an independent closed form in
// double precision at random points: true distances worked out in the
// primitive's own frame (the meridian half-plane for the cylinder and the
// frustum), and for the ellipsoid its distance bound, which must vanish on
// the surface. Gradients against central differences of the same closed form.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <random>

#include "field_fixture.h"
#include "kernels/sdf_host.h"
#include "pool/vec3.h"

namespace sh = tn::sdf_host;
using kor_test::prim;

namespace {

using Vec = tn::Vec3;
using tn::dot;
using tn::norm;
using tn::sub;

Vec at(const std::vector<float>& q, int i) { return {q[i], q[i + 1], q[i + 2]}; }

// Distance from (u, v) to the segment (a0, a1) - (b0, b1) in a plane.
double seg_dist(double u, double v, double a0, double a1, double b0, double b1)
{
    double du = b0 - a0, dv = b1 - a1;
    double t = std::clamp(((u - a0) * du + (v - a1) * dv) / (du * du + dv * dv), 0.0, 1.0);
    return std::hypot(u - a0 - t * du, v - a1 - t * dv);
}

// Axial coordinate h and distance from the axis rho of p about the line
// from a along unit u.
void meridian(const Vec& p, const Vec& a, const Vec& u, double& h, double& rho)
{
    Vec d = sub(p, a);
    h = dot(d, u);
    rho = std::sqrt(std::max(dot(d, d) - h * h, 0.0));
}

// Signed distance of one primitive, positive inside; q holds its parameters.
double closed_form(int type, const std::vector<float>& q, const Vec& p)
{
    switch (type) {
    case KOR_SDF_SPHERE: return q[3] - norm(sub(p, at(q, 0)));
    case KOR_SDF_BOX: {
        double inside = 1e300, out2 = 0.0;
        for (int a = 0; a < 3; ++a) {
            double lo = std::min(q[a], q[a + 3]), hi = std::max(q[a], q[a + 3]);
            inside = std::min({inside, p[a] - lo, hi - p[a]});
            double o = std::max({lo - p[a], p[a] - hi, 0.0});
            out2 += o * o;
        }
        return inside > 0.0 ? inside : -std::sqrt(out2);
    }
    case KOR_SDF_CYL: {
        Vec a = at(q, 0), ba = sub(at(q, 3), a);
        double L = norm(ba), h, rho;
        meridian(p, a, {ba[0] / L, ba[1] / L, ba[2] / L}, h, rho);
        double dr = rho - q[6], dh = std::max(-h, h - L);
        if (dr < 0.0 && dh < 0.0) return std::min(-dr, -dh);
        return -std::hypot(std::max(dr, 0.0), std::max(dh, 0.0));
    }
    case KOR_SDF_PLANE: return -dot(sub(p, at(q, 0)), at(q, 3));
    case KOR_SDF_SLAB: {
        double t = dot(sub(p, at(q, 0)), at(q, 3));
        return std::min(t - q[6], q[7] - t);
    }
    case KOR_SDF_TORUS: {
        double h, rho;
        meridian(p, at(q, 0), at(q, 3), h, rho);
        return q[7] - std::hypot(rho - q[6], h);
    }
    case KOR_SDF_ELLIPSOID: {
        Vec d = sub(p, at(q, 0));
        double k0 = 0.0, k1 = 0.0;
        for (int a = 0; a < 3; ++a) {
            double l = dot(at(q, 6 + 3 * a), d) / q[3 + a];
            k0 += l * l;
            k1 += l * l / ((double)q[3 + a] * q[3 + a]);
        }
        k0 = std::sqrt(k0), k1 = std::sqrt(k1);
        return -k0 * (k0 - 1.0) / k1;
    }
    case KOR_SDF_CONE: {
        Vec a = at(q, 0), ba = sub(at(q, 3), a);
        double L = norm(ba), h, rho, ra = q[6], rb = q[7];
        meridian(p, a, {ba[0] / L, ba[1] / L, ba[2] / L}, h, rho);
        double d = std::min({seg_dist(rho, h, 0, 0, ra, 0), seg_dist(rho, h, ra, 0, rb, L), seg_dist(rho, h, rb, L, 0, L)});
        bool inside = h > 0.0 && h < L && rho < ra + (rb - ra) * h / L;
        return inside ? d : -d;
    }
    case KOR_SDF_INFCYL: {
        double h, rho;
        meridian(p, at(q, 0), at(q, 3), h, rho);
        return q[6] - rho;
    }
    }
    return -1e30;
}

struct Primitive {
    int type;
    std::vector<float> q;
    Vec centre;    // where the random points gather
    double reach;  // half-width of the cube they are drawn from
};

std::vector<float> unit(float x, float y, float z)
{
    float l = std::sqrt(x * x + y * y + z * z);
    return {x / l, y / l, z / l};
}

// Row-major rotation from a unit quaternion (w, x, y, z).
std::vector<float> rotation(double w, double x, double y, double z)
{
    double l = std::sqrt(w * w + x * x + y * y + z * z);
    w /= l, x /= l, y /= l, z /= l;
    return {float(1 - 2 * (y * y + z * z)), float(2 * (x * y - w * z)), float(2 * (x * z + w * y)),
            float(2 * (x * y + w * z)),     float(1 - 2 * (x * x + z * z)), float(2 * (y * z - w * x)),
            float(2 * (x * z - w * y)),     float(2 * (y * z + w * x)),     float(1 - 2 * (x * x + y * y))};
}

std::vector<float> join(std::initializer_list<std::vector<float>> parts) { return kor_test::cat(parts); }

const std::vector<Primitive>& primitives()
{
    static const std::vector<Primitive> all = {
        {KOR_SDF_SPHERE, {3, -2, 5, 4}, {3, -2, 5}, 7},
        {KOR_SDF_BOX, {-1, 2, 0, 5, 3, 4}, {2, 2.5, 2}, 6},
        {KOR_SDF_BOX, {4, 1, 1, -2, -1, 3}, {1, 0, 2}, 6},  // corners given in either order
        {KOR_SDF_CYL, {1, 2, 3, 5, -1, 8, 2.5f}, {3, 0.5, 5.5}, 7},
        {KOR_SDF_PLANE, join({{1, 2, 3}, unit(1, -2, 2)}), {1, 2, 3}, 5},
        {KOR_SDF_SLAB, join({{0, 1, 0}, unit(0.3f, 1, -0.5f), {-1.5f, 2}}), {0, 1, 0}, 5},
        {KOR_SDF_TORUS, join({{2, 0, -1}, unit(1, 1, 3), {4, 1.25f}}), {2, 0, -1}, 7},
        {KOR_SDF_ELLIPSOID, join({{1, 1, 2}, {4, 2, 1.5f}, rotation(0.9, 0.2, -0.3, 0.25)}), {1, 1, 2}, 6},
        {KOR_SDF_CONE, {-2, 0, 1, 3, 4, 2, 3, 1}, {0.5, 2, 1.5}, 7},
        {KOR_SDF_CONE, {0, 0, 0, 0, 0, 6, 0.5f, 2.5f}, {0, 0, 3}, 6},  // widening
        {KOR_SDF_INFCYL, join({{1, -1, 0}, unit(2, 1, 1), {1.75f}}), {1, -1, 0}, 5},
    };
    return all;
}

float eval_prim(const Primitive& p, const Vec& at, int wantg, tn::kor_sdf_v* out = nullptr)
{
    std::vector<float> code(p.q.begin(), p.q.end());
    code.insert(code.begin(), {(float)KOR_SDF_PRIM, (float)p.type});
    std::vector<float> prog = kor_test::sdf_program(1.0f, {code});
    tn::kor_sdf_v r = sh::kor_sdf_evalv(prog.data(), 0, (float)at[0], (float)at[1], (float)at[2], wantg);
    if (out) *out = r;
    return r.v;
}

// Double central difference of the closed form along axis a with step h.
double closed_slope(const Primitive& p, Vec x, int a, double h)
{
    Vec lo = x, hi = x;
    lo[a] -= h, hi[a] += h;
    return (closed_form(p.type, p.q, hi) - closed_form(p.type, p.q, lo)) / (2 * h);
}

}  // namespace

TEST(ShapePrimitives, ValuesMatchDoubleClosedForms)
{
    std::mt19937 rng(20261214);
    for (const Primitive& p : primitives()) {
        std::uniform_real_distribution<double> u(-p.reach, p.reach);
        int compared = 0;
        for (int i = 0; i < 4000; ++i) {
            // float points, so both sides see the same point
            Vec x = {(float)(p.centre[0] + u(rng)), (float)(p.centre[1] + u(rng)), (float)(p.centre[2] + u(rng))};
            double want = closed_form(p.type, p.q, x);
            float got = eval_prim(p, x, 0);
            ASSERT_NEAR(got, want, 5e-4 * (1.0 + std::fabs(want))) << "type " << p.type << " at " << x[0] << ", "
                                                                      << x[1] << ", " << x[2];
            ++compared;
        }
        EXPECT_EQ(compared, 4000);
    }
    EXPECT_EQ(sh::kor_sdf_prim(0, primitives()[0].q.data(), 0, 0, 0), -1e30f);
    EXPECT_EQ(sh::kor_sdf_prim(10, primitives()[0].q.data(), 0, 0, 0), -1e30f);
}

TEST(ShapePrimitives, EllipsoidBoundVanishesOnItsSurface)
{
    const Primitive& e = primitives()[7];
    ASSERT_EQ(e.type, KOR_SDF_ELLIPSOID);
    std::mt19937 rng(7);
    std::normal_distribution<double> n01;
    for (int i = 0; i < 2000; ++i) {
        Vec d = {n01(rng), n01(rng), n01(rng)};
        double l = norm(d);
        Vec local = {e.q[3] * d[0] / l, e.q[4] * d[1] / l, e.q[5] * d[2] / l}, x;
        for (int a = 0; a < 3; ++a)  // world = centre + rot^T local
            x[a] = e.q[a] + e.q[6 + a] * local[0] + e.q[9 + a] * local[1] + e.q[12 + a] * local[2];
        EXPECT_NEAR(eval_prim(e, x, 0), 0.0, 2e-5 * e.q[3]);
    }
    // the centre: the smallest radius
    EXPECT_EQ(eval_prim(e, {1, 1, 2}, 0), 1.5f);
}

TEST(ShapePrimitives, GradientsMatchCentralDifferences)
{
    std::mt19937 rng(99);
    for (const Primitive& p : primitives()) {
        std::uniform_real_distribution<double> u(-p.reach, p.reach);
        int compared = 0;
        for (int i = 0; i < 1500; ++i) {
            Vec x = {(float)(p.centre[0] + u(rng)), (float)(p.centre[1] + u(rng)), (float)(p.centre[2] + u(rng))};
            // the evaluator's own step; skip points whose differences straddle a crease
            double e = std::max(1e-4 * (std::fabs(p.q[0]) + std::fabs(p.q[1]) + std::fabs(p.q[2]) + 1.0), 1e-5);
            bool smooth = true;
            for (int a = 0; a < 3; ++a)
                smooth = smooth && std::fabs(closed_slope(p, x, a, 4 * e) - closed_slope(p, x, a, 1e-6)) < 1e-4;
            if (!smooth) continue;
            tn::kor_sdf_v r;
            eval_prim(p, x, 1, &r);
            const float g[3] = {r.x, r.y, r.z};  // float differences of a ~1e-3 step: noise of a few 1e-2
            for (int a = 0; a < 3; ++a)
                ASSERT_NEAR(g[a], closed_slope(p, x, a, 1e-6), 5e-2) << "type " << p.type << " axis " << a;
            ++compared;
        }
        EXPECT_GT(compared, 1000) << "type " << p.type;
    }
}
