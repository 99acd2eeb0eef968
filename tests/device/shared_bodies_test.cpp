// The sizing grid's limiting and grades and the seeding bodies, moved into
// the shared sources, give on PoCL what the host gives, bit for bit: full
// device sweeps of g_limit against the host's active-list limiting,
// g_quantize, and every seeding body over a three-label ball.
#include <gtest/gtest.h>

#include <numeric>

#include "device_fixture.h"
#include "kernels/particle_host.h"
#include "particles/detail/grid_stages.h"
#include "particles/detail/seed_stages.h"
#include "support/kor_test_support.h"

namespace {

using namespace device_test;
using namespace tn::device_detail;
namespace ph = tn::particle_host;

// The relaxation program with the test kernels after it, built once.
cl_program sample_program(tn::ClCtx& cx)
{
    static cl_program prog = cx.build(
        tn::cl_program_text() + kor_test::read_file(std::string(KOR_DEVICE_TEST_DIR) + "/seed_sample.cl"),
        tn::cl_build_options());
    return prog;
}

// Launches `name` over `global` work-items with buffers and scalars in order.
struct Launcher {
    tn::ClCtx& cx;
    cl_kernel k;
    cl_uint next = 0;
    Launcher(tn::ClCtx& c, cl_program p, const char* name) : cx(c)
    {
        cl_int err = 0;
        k = tn::cl_dyn::api().clCreateKernel(p, name, &err);
        tn::cl_check(err, name);
    }
    ~Launcher() { tn::cl_dyn::api().clReleaseKernel(k); }
    template <class T>
    Launcher& arg(const T& v)
    {
        tn::cl_check(tn::cl_dyn::api().clSetKernelArg(k, next++, sizeof(T), &v), "clSetKernelArg");
        return *this;
    }
    Launcher& dims(const tn::KorDims& d)
    {
        return arg(d.nx).arg(d.ny).arg(d.nz).arg(d.nbx).arg(d.nby).arg(d.nbz).arg(d.vx).arg(d.vy).arg(d.vz);
    }
    void run(size_t global)
    {
        tn::cl_check(tn::cl_dyn::api().clEnqueueNDRangeKernel(cx.queue, k, 1, nullptr, &global, nullptr, 0, nullptr,
                                                              nullptr),
                     "clEnqueueNDRangeKernel");
        cx.finish();
        next = 0;
    }
};

// Device buffers released at the end of a test.
struct Buffers {
    tn::ClCtx& cx;
    std::vector<cl_mem> all;
    explicit Buffers(tn::ClCtx& c) : cx(c) {}
    ~Buffers()
    {
        for (cl_mem m : all) tn::cl_dyn::api().clReleaseMemObject(m);
    }
    template <class T>
    cl_mem of(const std::vector<T>& v)
    {
        all.push_back(cx.alloc(v.size() * sizeof(T), CL_MEM_READ_WRITE));
        if (!v.empty()) cx.write(all.back(), v.data(), v.size() * sizeof(T));
        return all.back();
    }
    cl_mem zeros(size_t bytes) { return of(std::vector<uint8_t>(bytes, 0)); }
};

// The field arguments of a grid as kernel arguments.
void field_args(Launcher& l, Buffers& b, const tn::Grid& g)
{
    const std::vector<float> no_gray(1, 0.0f);
    l.arg(b.of(g.vol->labels)).arg(b.of(g.bl_cnt)).arg(b.of(g.bl_lab)).arg(b.of(g.bl_slot)).arg(b.of(g.phi));
    l.arg(g.gI != nullptr ? b.of(std::vector<float>(g.gI, g.gI + g.hvox.size())) : b.of(no_gray));
    l.arg(b.of(g.gTW)).arg(g.gm);
}

TEST(SharedBodies, LimitingAndGradesEqualTheHost)
{
    KOR_REQUIRE_DEVICE(cx);
    Scene s = ball_scene();
    const tn::KorDims& d = s.grid.dims;
    // a size field with one small voxel and a few steps: many sweeps
    std::vector<float> h(s.grid.hvox.size(), 6.0f);
    h[(size_t)4 + d.nx * (5 + (size_t)d.ny * 6)] = 0.5f;
    h[(size_t)d.nx - 1 + d.nx * ((size_t)d.ny - 1)] = 1.0f;
    for (size_t v = 0; v < h.size(); v += 97) h[v] = 2.0f + (float)(v % 7) * 0.37f;
    const float grad = 0.3f;
    std::vector<float> host = h;
    const int host_sweeps = tn::grid_detail::limit_sizes_active(d, host, grad);
    Buffers b(*cx);
    cl_mem cur = b.of(h), next = b.of(h), changed = b.zeros(4);
    Launcher lim(*cx, sample_program(*cx), "g_limit");
    int sweeps = 0;
    for (int flag = 1; flag != 0 && sweeps < 1000;) {
        flag = 0;
        cx->write(changed, &flag, 4);
        lim.arg(d.nx).arg(d.ny).arg(d.nz).arg(d.vx).arg(d.vy).arg(d.vz).arg(cur).arg(next).arg(grad).arg(changed);
        lim.run(h.size());
        cx->read(changed, &flag, 4);
        ++sweeps;
        std::swap(cur, next);
        // the next sweep starts from this one's result in both buffers
        std::vector<float> now = fetch<float>(*cx, cur, h.size());
        cx->write(next, now.data(), now.size() * 4);
    }
    EXPECT_EQ(sweeps, host_sweeps);
    EXPECT_GT(sweeps, 3);
    EXPECT_TRUE(same_bits(fetch<float>(*cx, cur, h.size()), host));

    // grades of the limited sizes and of values around the range
    std::vector<float> sizes = host;
    for (float x : {0.5f, 6.0f, 0.25f, 7.0f, 0.50001f, 5.9999f}) sizes.push_back(x);
    cl_mem grade = b.zeros(sizes.size());
    Launcher q(*cx, sample_program(*cx), "g_quantize");
    q.arg(b.of(sizes)).arg((int)sizes.size()).arg(0.5f).arg(6.0f).arg(grade);
    q.run(sizes.size());
    std::vector<uint8_t> want(sizes.size());
    for (size_t v = 0; v < sizes.size(); ++v) want[v] = tn::grid_detail::grade_of(sizes[v], 0.5f, 6.0f);
    EXPECT_EQ(fetch<uint8_t>(*cx, grade, sizes.size()), want);
    EXPECT_EQ(want[host.size()], 0);
    EXPECT_EQ(want[host.size() + 1], 255);
}

// Units in the last place between two positive floats.
int64_t ulps(float a, float b)
{
    int32_t x, y;
    std::memcpy(&x, &a, 4);
    std::memcpy(&y, &b, 4);
    return x > y ? (int64_t)x - y : (int64_t)y - x;
}

TEST(SharedBodies, SpacingsAndGradeSizesAgreeWithTheHost)
{
    KOR_REQUIRE_DEVICE(cx);
    Buffers b(*cx);
    int compared = 0;
    for (int nseed : {1, 2, 8, 13})
        for (auto range : {std::pair{0.7f, 5.0f}, std::pair{1.0f, 1.0f}, std::pair{0.3f, 40.0f}}) {
            cl_mem out = b.zeros(512 * 4);
            Launcher l(*cx, sample_program(*cx), "t_spacing");
            l.arg(nseed).arg(range.first).arg(range.second).arg(out);
            l.run(256);
            std::vector<float> got = fetch<float>(*cx, out, 512);
            for (int g = 0; g < 256; ++g) {
                const float sp = ph::kor_seed_spacing(ph::kor_seed_level(g, nseed), nseed, range.first, range.second);
                const float gs = ph::kor_grade_size(g, range.first, range.second);
                // pow is the device's own and, unlike + - * / and sqrt, not
                // correctly rounded there: a few units in the last place apart
                ASSERT_LE(ulps(got[2 * g], sp), 4) << "nseed " << nseed << " grade " << g;
                ASSERT_LE(ulps(got[2 * g + 1], gs), 4) << "grade " << g;
                ++compared;
            }
        }
    EXPECT_EQ(compared, 4 * 3 * 256);
}

TEST(SharedBodies, SeedingBodiesEqualTheHost)
{
    KOR_REQUIRE_DEVICE(cx);
    {
        const Scene s = ball_scene();
        const tn::Grid& g = s.grid;
        const tn::KorDims& d = g.dims;
        const size_t nv = g.hvox.size();
        const int nseed = s.prm.nseed;
        for (int voxmode : {0, 1}) {
            // lattice points per voxel: counts, then the points written
            std::vector<int32_t> count(nv), first(nv);
            for (size_t v = 0; v < nv; ++v) {
                const int i = (int)(v % d.nx), j = (int)((v / d.nx) % d.ny), k = (int)(v / ((size_t)d.nx * d.ny));
                count[v] = ph::kor_seed_voxel(KOR_GRID_FIELD(g), g.grade.data(), nseed, g.hmin, g.hmax, voxmode, i, j,
                                              k, 0, nullptr, nullptr, 0);
            }
            std::exclusive_scan(count.begin(), count.end(), first.begin(), 0);
            const size_t total = (size_t)first.back() + count.back();
            ASSERT_GT(total, 100u);
            std::vector<float> P(total * 3);
            std::vector<uint16_t> lab(total);
            for (size_t v = 0; v < nv; ++v) {
                const int i = (int)(v % d.nx), j = (int)((v / d.nx) % d.ny), k = (int)(v / ((size_t)d.nx * d.ny));
                ph::kor_seed_voxel(KOR_GRID_FIELD(g), g.grade.data(), nseed, g.hmin, g.hmax, voxmode, i, j, k, 1,
                                   P.data(), lab.data(), (unsigned long)first[v]);
            }
            for (int write : {0, 1}) {
                Buffers b(*cx);
                cl_mem cnt = b.zeros(nv * 4), bP = b.zeros(total * 12), blab = b.zeros(total * 2);
                Launcher l(*cx, sample_program(*cx), "t_seed_voxel");
                field_args(l, b, g);
                l.dims(d).arg(b.of(g.grade)).arg(nseed).arg(g.hmin).arg(g.hmax).arg(voxmode).arg(b.of(first));
                l.arg(write).arg(cnt).arg(bP).arg(blab);
                l.run(nv);
                EXPECT_EQ(fetch<int32_t>(*cx, cnt, nv), count) << "voxmode " << voxmode;
                if (write) {
                    EXPECT_TRUE(same_bits(fetch<float>(*cx, bP, total * 3), P)) << "voxmode " << voxmode;
                    EXPECT_EQ(fetch<uint16_t>(*cx, blab, total), lab);
                }
            }
            // classification of those points
            tn::Nodes want;
            want.P = P;
            want.lab = lab;
            want.typ.assign(total, 9);
            want.part.assign(2 * total, 7);
            for (size_t i = 0; i < total; ++i)
                ph::kor_seed_classify(KOR_GRID_FIELD(g), g.hvox.data(), i, want.P.data(), want.lab.data(),
                                      want.typ.data(), want.part.data());
            Buffers b(*cx);
            cl_mem bP = b.of(P), btyp = b.of(std::vector<uint8_t>(total, 9)),
                   bpart = b.of(std::vector<uint16_t>(2 * total, 7));
            Launcher l(*cx, sample_program(*cx), "t_classify");
            field_args(l, b, g);
            l.dims(d).arg(b.of(g.hvox)).arg((int)total).arg(bP).arg(b.of(lab)).arg(btyp).arg(bpart);
            l.run(total);
            EXPECT_TRUE(same_bits(fetch<float>(*cx, bP, total * 3), want.P));
            EXPECT_EQ(fetch<uint8_t>(*cx, btyp, total), want.typ);
            EXPECT_EQ(fetch<uint16_t>(*cx, bpart, 2 * total), want.part);
            size_t types[4] = {};
            for (uint8_t t : want.typ) ++types[t & 3];
            EXPECT_GT(types[1], 0u);
            EXPECT_GT(types[2], 0u);
        }
        // corners and junction candidates at every grid vertex
        const float cellfac = s.prm.jseed;
        std::vector<int32_t> corner(nv);
        tn::Nodes cn;
        cn.P.assign(nv * 3, 0.0f);
        cn.lab.assign(nv, 0);
        cn.typ.assign(nv, 0);
        cn.part.assign(nv * 2, 0);
        cn.part3.assign(nv, 0);
        std::vector<float> junction(nv * 12, 0.0f);
        size_t corners = 0, junctions = 0;
        for (size_t v = 0; v < nv; ++v) {
            const int i = (int)(v % d.nx), j = (int)((v / d.nx) % d.ny), k = (int)(v / ((size_t)d.nx * d.ny));
            corner[v] = ph::kor_corner_vertex(KOR_GRID_FIELD(g), i, j, k, 1, cn.P.data(), cn.lab.data(),
                                              cn.typ.data(), cn.part.data(), cn.part3.data(), v);
            float x[3];
            int lab3[3], key[4];
            const int ok = ph::kor_junction_vertex(KOR_GRID_FIELD(g), g.grade.data(), s.prm.nseed, g.hmin, g.hmax,
                                                   cellfac, i, j, k, x, lab3, key);
            float* o = &junction[12 * v];
            o[0] = (float)ok;
            for (int m = 0; m < 3; ++m) o[1 + m] = ok ? x[m] : 0.0f;
            for (int m = 0; m < 3; ++m) o[4 + m] = ok ? (float)lab3[m] : 0.0f;
            for (int m = 0; m < 4; ++m) o[7 + m] = ok ? (float)key[m] : 0.0f;
            corners += corner[v] != 0;
            junctions += ok != 0;
        }
        EXPECT_GT(corners, 0u);
        EXPECT_GT(junctions, 0u);
        Buffers b(*cx);
        cl_mem bc = b.zeros(nv * 4), bP = b.zeros(nv * 12), blab = b.zeros(nv * 2), btyp = b.zeros(nv),
               bpart = b.zeros(nv * 4), bpart3 = b.zeros(nv * 2), bj = b.zeros(nv * 48);
        Launcher l(*cx, sample_program(*cx), "t_vertex");
        field_args(l, b, g);
        l.dims(d).arg(b.of(g.grade)).arg(s.prm.nseed).arg(g.hmin).arg(g.hmax).arg(cellfac);
        l.arg(bc).arg(bP).arg(blab).arg(btyp).arg(bpart).arg(bpart3).arg(bj);
        l.run(nv);
        EXPECT_EQ(fetch<int32_t>(*cx, bc, nv), corner);
        EXPECT_TRUE(same_bits(fetch<float>(*cx, bP, nv * 3), cn.P));
        EXPECT_EQ(fetch<uint16_t>(*cx, blab, nv), cn.lab);
        EXPECT_EQ(fetch<uint8_t>(*cx, btyp, nv), cn.typ);
        EXPECT_EQ(fetch<uint16_t>(*cx, bpart, nv * 2), cn.part);
        EXPECT_EQ(fetch<uint16_t>(*cx, bpart3, nv), cn.part3);
        EXPECT_TRUE(same_bits(fetch<float>(*cx, bj, nv * 12), junction));
    }
}

}  // namespace
