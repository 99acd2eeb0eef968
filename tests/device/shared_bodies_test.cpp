// The sizing grid's kernels and the seeding bodies, written once in the
// shared sources, give on PoCL what the host gives, bit for bit: full device
// sweeps of g_limit against the host's active-list limiting, g_quantize,
// every seeding body over a three-label ball, and g_smooth, g_size, g_thick
// and g_preserve against the host grid stages, run one at a time, on
// hand-built grids and sample volumes.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <numeric>

#include "device_fixture.h"
#include "kernels/grid_host.h"
#include "kernels/particle_host.h"
#include "pool/fresh_array.h"
#include "particles/detail/grid_stages.h"
#include "particles/detail/seed_stages.h"
#include "support/kor_test_support.h"
#include "volume/kor_tpm.h"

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
    // A local buffer of `bytes`.
    Launcher& local(size_t bytes)
    {
        tn::cl_check(tn::cl_dyn::api().clSetKernelArg(k, next++, bytes, nullptr), "clSetKernelArg");
        return *this;
    }
    // Over `global` work-items in groups of `group` (0: the device chooses).
    void run(size_t global, size_t group = 0)
    {
        tn::cl_check(tn::cl_dyn::api().clEnqueueNDRangeKernel(cx.queue, k, 1, nullptr, &global,
                                                              group > 0 ? &group : nullptr, 0, nullptr, nullptr),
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

// ---- The grid stages' kernels against the host stages ---------------------

// kor_erfinv calls the device's logf (and sqrtf), which OpenCL does not
// require to be correctly rounded, nor is glibc's: the two may differ by
// a unit or two in the last place, and the polynomial carries that on.
constexpr int64_t kErfinvUlps = 4;

TEST(SharedBodies, ErfinvWithinAFewUlpsOfTheHost)
{
    KOR_REQUIRE_DEVICE(cx);
    std::vector<float> xs;
    for (int i = 0; i < 65536; ++i) xs.push_back((float)i / 65536.0f);
    for (int e = 17; e <= 24; ++e) xs.push_back(1.0f - std::ldexp(1.0f, -e));
    Buffers b(*cx);
    cl_mem y = b.zeros(xs.size() * 4);
    Launcher l(*cx, sample_program(*cx), "t_erfinv");
    l.arg(b.of(xs)).arg((int)xs.size()).arg(y);
    l.run(xs.size());
    const std::vector<float> got = fetch<float>(*cx, y, xs.size());
    int64_t worst = 0;
    size_t differ = 0;
    for (size_t q = 0; q < xs.size(); ++q) {
        const int64_t u = ulps(got[q], tn::grid_host::kor_erfinv(xs[q]));
        worst = std::max(worst, u);
        differ += u != 0;
    }
    EXPECT_LE(worst, kErfinvUlps);
    std::printf("kor_erfinv: %zu of %zu values differ from the host's, by at most %lld ulps\n", differ, xs.size(),
                (long long)worst);
}

namespace grd = tn::grid_detail;

// The host grid stages of one volume, run one at a time as build_grid_cpu
// runs them, with the state each kernel starts from kept aside.
struct GridStages {
    const tn::LabelVolume& vol;
    tn::GridParams p;
    tn::Grid g;
    grd::GridBuild b;
    std::vector<float> narrow, wide;  // smooth_slots at (sigma, R1) and at (sigma_size, R2)
    std::vector<float> sized;         // hvox after "sizing"
    std::vector<float> thick;         // hvox after "thickness"
    std::vector<float> thickness;     // the layer thickness (the blend frees the build's own)
    std::vector<float> interface;     // phi after "interface", before the margin
    double wide_ms = 0;               // wall time of the host's wide smoothing

    GridStages(const tn::LabelVolume& v, const tn::GridParams& params) : vol(v), p(params), b(vol, p, g)
    {
        grd::set_up(b);
        grd::build_bricks(b);
        tn::assign_fresh(g.phi, g.slot_brick.size() * tn::kSlotSize, 0.0f);
        grd::smooth_slots(b, p.sigma, b.R1, false);
        narrow = g.phi;
        const auto t0 = std::chrono::steady_clock::now();
        grd::smooth_slots(b, p.sigma_size, b.R2, false);  // stage "smooth-curv"
        wide_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        wide = g.phi;
        grd::size_field(b);
        sized = g.hvox;
        grd::thickness_field(b);
        thick = g.hvox;
        thickness = b.thickness;
        grd::interface_fields(b);
        interface = g.phi;
        grd::preserve_labels(b);
    }
    size_t voxels() const { return g.hvox.size(); }
    tn::KorDims d() const { return g.dims; }
};

// Device local memory in bytes.
cl_ulong local_memory(tn::ClCtx& cx)
{
    cl_ulong bytes = 0;
    tn::cl_check(tn::cl_dyn::api().clGetDeviceInfo(cx.device, CL_DEVICE_LOCAL_MEM_SIZE, sizeof bytes, &bytes, nullptr),
                 "clGetDeviceInfo");
    return bytes;
}

// The two tiles of g_smooth at radius r, bytes.
size_t smooth_tiles(int r)
{
    const size_t T = 8 + 2 * (size_t)r;
    return 2 * T * T * T * sizeof(float);
}

// g_smooth over every slot of the grid, fields of width s to radius r;
// returns the slot values and the launch's wall time in ms.
std::vector<float> device_smooth(tn::ClCtx& cx, const tn::Grid& g, float s, int r, double* ms = nullptr)
{
    const size_t slots = g.slot_brick.size();
    if (slots == 0) return {};
    Buffers b(cx);
    cl_mem phi = b.zeros(slots * tn::kSlotSize * sizeof(float));
    Launcher l(cx, sample_program(cx), "g_smooth");
    const tn::KorDims& d = g.dims;
    l.arg(b.of(g.vol->labels)).arg(d.nx).arg(d.ny).arg(d.nz).arg(d.nbx).arg(d.nby);
    l.arg(b.of(g.slot_brick)).arg(b.of(g.slot_label)).arg(s).arg(r).arg(phi);
    l.local(smooth_tiles(r) / 2).local(smooth_tiles(r) / 2);
    const size_t group = 64;
    const auto t0 = std::chrono::steady_clock::now();
    l.run(slots * group, group);
    if (ms != nullptr) *ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    return fetch<float>(cx, phi, slots * tn::kSlotSize);
}

// The brick tables and the given slot values as kernel arguments.
void brick_args(Launcher& l, Buffers& b, const tn::Grid& g, const std::vector<float>& phi)
{
    l.arg(b.of(g.bl_cnt)).arg(b.of(g.bl_lab)).arg(b.of(g.bl_slot)).arg(b.of(phi.empty() ? std::vector<float>(1) : phi));
}

// A host array as a kernel argument, one zero when empty (a buffer is never
// empty; its count argument says 0).
template <class T>
cl_mem array_arg(Buffers& b, const T* data, size_t n)
{
    return n == 0 ? b.of(std::vector<T>(1, T{})) : b.of(std::vector<T>(data, data + n));
}

std::vector<float> device_size(tn::ClCtx& cx, const GridStages& st)
{
    const tn::Grid& g = st.g;
    const tn::KorDims d = st.d();
    const grd::GridBuild& gb = st.b;
    Buffers b(cx);
    cl_mem h = b.zeros(st.voxels() * sizeof(float));
    Launcher l(cx, sample_program(cx), "g_size");
    l.arg(b.of(st.vol.labels)).dims(d);
    brick_args(l, b, g, st.wide);
    l.arg(b.of(gb.hlab)).arg((int)gb.hlab.size()).arg(g.hbase).arg(g.hmin).arg(g.hmax).arg(st.p.K).arg(g.hcurv);
    l.arg(gb.iglob).arg(array_arg(b, gb.ilab, (size_t)gb.nilab)).arg(gb.nilab);
    l.arg(array_arg(b, gb.ipair, 3 * (size_t)gb.npair)).arg(gb.npair).arg(h);
    l.run(st.voxels());
    return fetch<float>(cx, h, st.voxels());
}

std::vector<float> device_thick(tn::ClCtx& cx, const GridStages& st)
{
    const tn::Grid& g = st.g;
    Buffers b(cx);
    cl_mem h = b.of(st.sized);
    Launcher l(cx, sample_program(cx), "g_thick");
    l.arg(b.of(st.vol.labels)).dims(st.d());
    brick_args(l, b, g, st.wide);
    l.arg(st.p.sigma_size).arg(st.p.thick).arg(st.p.thin_floor * st.b.vmin).arg(st.b.vmin).arg(h);
    l.run(st.voxels());
    return fetch<float>(cx, h, st.voxels());
}

// kor_thick_voxel of every voxel on the device (a test kernel).
std::vector<float> device_thickness(tn::ClCtx& cx, const GridStages& st)
{
    Buffers b(cx);
    cl_mem t = b.zeros(st.voxels() * sizeof(float));
    Launcher l(cx, sample_program(cx), "t_thick_voxel");
    l.arg(b.of(st.vol.labels)).dims(st.d());
    brick_args(l, b, st.g, st.wide);
    l.arg(st.p.sigma_size).arg(t);
    l.run(st.voxels());
    return fetch<float>(cx, t, st.voxels());
}

std::vector<float> device_preserve(tn::ClCtx& cx, const GridStages& st)
{
    const tn::Grid& g = st.g;
    Buffers b(cx);
    Launcher l(cx, sample_program(cx), "g_preserve");
    l.arg(b.of(st.vol.labels)).dims(st.d());
    l.arg(b.of(g.bl_cnt)).arg(b.of(g.bl_lab)).arg(b.of(g.bl_slot));
    cl_mem phi = array_arg(b, st.interface.data(), st.interface.size());
    l.arg(phi).arg(st.p.preserve);
    l.run(st.voxels());
    return fetch<float>(cx, phi, st.interface.size());
}

// What one volume's comparison covered.
struct Compared {
    size_t slot_values = 0, sizes = 0, thick_bounded = 0, raised = 0;
    size_t thick_ulps = 0;  // voxels whose device thickness differs from the host's (erfinv's ulps)
    double host_wide_ms = 0, device_wide_ms = 0;  // the wide smoothing (the device's first launch)
};

// Every grid kernel against its host stage on one volume, bit for bit.
// g_thick needs p.thick > 0, g_preserve p.preserve > 0 on label input.
Compared compare_grid_kernels(tn::ClCtx& cx, const tn::LabelVolume& vol, const tn::GridParams& p,
                              const std::string& what)
{
    GridStages st(vol, p);
    Compared c;
    const tn::Grid& g = st.g;
    if (local_memory(cx) >= smooth_tiles(std::max(st.b.R1, st.b.R2))) {
        EXPECT_TRUE(same_bits(device_smooth(cx, g, p.sigma_size, st.b.R2, &c.device_wide_ms), st.wide))
            << what << ": g_smooth wide";
        c.host_wide_ms = st.wide_ms;
        EXPECT_TRUE(same_bits(device_smooth(cx, g, p.sigma, st.b.R1), st.narrow)) << what << ": g_smooth sigma";
        c.slot_values = 2 * st.wide.size();
    }
    EXPECT_TRUE(same_bits(device_size(cx, st), st.sized)) << what << ": g_size";
    c.sizes = st.voxels();
    if (p.thick > 0.0f) {
        // g_thick is the host's bound of the device's own thicknesses, bit
        // for bit; those equal the host's but where kor_erfinv meets the
        // device's logf (within kErfinvUlps, carried through one product).
        const std::vector<float> got = device_thick(cx, st), t_dev = device_thickness(cx, st);
        const std::vector<float>& t_host = st.thickness;
        std::vector<float> want = st.sized;
        for (size_t v = 0; v < st.voxels(); ++v) {
            if (t_dev[v] < 1e29f)
                want[v] = tn::grid_host::kor_thick_bound(st.sized[v], t_dev[v], st.b.vmin, p.thick,
                                                         p.thin_floor * st.b.vmin);
            if (std::memcmp(&t_dev[v], &t_host[v], 4) == 0) {
                EXPECT_EQ(std::memcmp(&got[v], &st.thick[v], 4), 0) << what << ": g_thick at voxel " << v;
            } else {
                EXPECT_LE(ulps(t_dev[v], t_host[v]), kErfinvUlps + 1) << what << ": thickness at voxel " << v;
                ++c.thick_ulps;
            }
        }
        EXPECT_TRUE(same_bits(got, want)) << what << ": g_thick";
        for (size_t v = 0; v < st.voxels(); ++v) c.thick_bounded += st.thick[v] < st.sized[v];
    }
    if (p.preserve > 0.0f && !g.soft && g.gm == 0) {
        EXPECT_TRUE(same_bits(device_preserve(cx, st), g.phi)) << what << ": g_preserve";
        for (size_t q = 0; q < g.phi.size(); ++q) c.raised += g.phi[q] != st.interface[q];
    }
    return c;
}

// Settings that exercise every kernel: the thickness bound and the margin,
// then per-label and interface sizes on top.
std::vector<std::pair<std::string, tn::GridParams>> kernel_settings(int max_label)
{
    tn::GridParams base;
    base.thick = 2;
    base.preserve = 0.05f;
    tn::GridParams sizes = base;
    sizes.lsize.assign((size_t)std::min(max_label, 40) + 1, 0.0f);
    for (size_t l = 1; l < sizes.lsize.size(); l += 3) sizes.lsize[l] = 0.6f + 0.1f * (float)(l % 5);
    sizes.isize.parse("0.9,2:1.2,1:3:0.5");
    return {{"--thick 2 --preserve 0.05", base}, {"... --lsize --isize", sizes}};
}

// The hand-built grids: a ball in a box, a one-voxel sheet, 16 labels and
// KOR_BL + 1 labels within reach of one brick (an overflowing list), every
// side not a multiple of 8.
std::vector<std::pair<std::string, tn::LabelVolume>> hand_built_volumes()
{
    using kor_test::label_volume;
    std::vector<std::pair<std::string, tn::LabelVolume>> v;
    v.emplace_back("ball in a box", label_volume(29, 27, 21, {1.0, 1.0, 1.0}, [](int i, int j, int k) {
                       const int dx = i - 14, dy = j - 13, dz = k - 10;
                       return dx * dx + dy * dy + dz * dz <= 64 ? 2 : (i == 0 || k == 20 ? 0 : 1);
                   }));
    v.emplace_back("one-voxel sheet", label_volume(19, 23, 21, {1.0, 0.8, 1.25}, [](int i, int, int k) {
                       return k == 10 ? 3 : (i < 9 ? 1 : 2);
                   }));
    v.emplace_back("16 labels near a brick", label_volume(25, 13, 17, {1.0, 1.0, 1.0}, [](int i, int j, int k) {
                       return 1 + i % 4 + 4 * ((j + k) % 4);
                   }));
    const int over = tn::kBrickLabels + 1;
    v.emplace_back("KOR_BL + 1 labels near a brick", label_volume(17, 9, 9, {1.0, 1.0, 1.0}, [=](int i, int j, int k) {
                       return 1 + (i + 17 * j + 153 * k) % over;
                   }));
    return v;
}

TEST(SharedBodies, GridKernelsEqualTheHostStagesOnHandBuiltGrids)
{
    KOR_REQUIRE_DEVICE(cx);
    int volumes = 0;
    Compared all;
    const auto hand_built = hand_built_volumes();
    for (const auto& [name, vol] : hand_built)
        for (const auto& [settings, p] : kernel_settings(vol.max_label)) {
            const std::string what = name + ", " + settings;
            const Compared c = compare_grid_kernels(*cx, vol, p, what);
            all.raised += c.raised;
            all.thick_bounded += c.thick_bounded;
            ++volumes;
        }
    EXPECT_EQ(volumes, 8);
    EXPECT_GT(all.thick_bounded, 0u);
    EXPECT_GT(all.raised, 0u);
    // the overflowing brick list is what the last volume tests
    tn::Grid g;
    tn::build_grid_cpu(hand_built.back().second, tn::GridParams{}, g);
    EXPECT_GT(g.n_overflow, 0);
}

// A sample volume as the driver loads it (labels, gray-scale with
// thresholds, or a tissue-probability map turned into labels), whole or a
// box of it.
struct Sample {
    std::string name, file;
    std::vector<float> thresholds;  // gray-scale input when not empty
    bool tpm = false;
    std::array<int, 6> box{};       // x0, y0, z0, nx, ny, nz; all 0: the whole volume
};

std::unique_ptr<tn::LabelVolume> load_sample(const Sample& s, const std::filesystem::path& path)
{
    auto vol = std::make_unique<tn::LabelVolume>();
    if (s.tpm) {
        tn::apply_tpm(tn::load_tpm(path.string()), tn::TpmOptions{}, *vol, nullptr);
    } else {
        *vol = tn::load_label_volume(path.string(), !s.thresholds.empty());
        if (!s.thresholds.empty()) tn::apply_thresholds(*vol, s.thresholds, 0.0f);
    }
    if (s.box[3] > 0) *vol = kor_test::crop(*vol, s.box[0], s.box[1], s.box[2], s.box[3], s.box[4], s.box[5]);
    return vol;
}

// Returns how many volumes were compared.
int compare_on_samples(tn::ClCtx& cx, const std::vector<Sample>& samples)
{
    int compared = 0;
    for (const Sample& s : samples) {
        const std::filesystem::path path = kor_test::shared_data(s.file);
        if (path.empty()) {
            kor_test::missing_case(s.file);
            continue;
        }
        const auto vol = load_sample(s, path);
        for (const auto& [settings, p] : kernel_settings(vol->max_label)) {
            const Compared c = compare_grid_kernels(cx, *vol, p, s.name + ", " + settings);
            EXPECT_GT(c.sizes, 0u) << s.name;
            std::printf("%s, %s: equal bits: %zu slot values, %zu sizes, %zu thickness-bounded (%zu thicknesses "
                        "within erfinv's ulps), %zu raised by the margin; wide smoothing host %.0f ms, g_smooth "
                        "%.0f ms\n",
                        s.name.c_str(), settings.c_str(), c.slot_values, c.sizes, c.thick_bounded, c.thick_ulps,
                        c.raised, c.host_wide_ms, c.device_wide_ms);
        }
        ++compared;
    }
    return compared;
}

TEST(SharedBodies, GridKernelsEqualTheHostStagesOnJhu2mm)
{
    KOR_REQUIRE_DEVICE(cx);
    if (compare_on_samples(*cx, {{"JHU 2 mm", "labels/JHU-WhiteMatter-labels-2mm.nii.gz", {}, false}}) == 0)
        GTEST_SKIP() << "labels/JHU-WhiteMatter-labels-2mm.nii.gz";
}

// Boxes of the other sample volumes, each side not a multiple of 8: deep
// grey structures of aal (21 labels), the liver's rim with its vessels, the
// thresholded head (4 labels), the tissue map's three classes.
TEST(SharedBodies, GridKernelsEqualTheHostStagesOnSampleCrops)
{
    KOR_REQUIRE_DEVICE(cx);
    const int compared = compare_on_samples(
        *cx, {{"aal box", "labels/aal.nii.gz", {}, false, {72, 90, 60, 37, 35, 29}},
              {"cgal-liver box", "labels/cgal-liver.nii.gz", {}, false, {150, 92, 46, 37, 35, 29}},
              {"ch2bet --thresholds 40,80,100 box", "gray/ch2bet.nii.gz", {40, 80, 100}, false, {72, 90, 60, 37, 35, 29}},
              {"tpm mni152 2 mm box", "tpm/mni152-2mm-fast-pve-csf-gm-wm.nii.gz", {}, true, {30, 40, 30, 37, 35, 29}}});
    if (compared == 0) KOR_SKIP_MISSING("no sample volume of the grid kernels' boxes");
    EXPECT_EQ(compared, 4);
}

// g_smooth's tiles at the largest radius against the device's local
// memory: a device with less reports a skip (the program still builds: the
// tiles are launch arguments).
TEST(SharedBodies, SmoothKernelTilesFitTheLocalMemory)
{
    KOR_REQUIRE_DEVICE(cx);
    const cl_ulong local = local_memory(*cx);
    EXPECT_EQ(smooth_tiles(6), 64000u);
    if (local < smooth_tiles(6))
        GTEST_SKIP() << "g_smooth's tiles at R = 6 take " << smooth_tiles(6) << " bytes; the device has " << local
                     << " bytes of local memory";
    const auto volumes = hand_built_volumes();
    GridStages st(volumes.front().second, tn::GridParams{});
    ASSERT_EQ(st.b.R2, 6);
    EXPECT_TRUE(same_bits(device_smooth(*cx, st.g, st.p.sigma_size, 6), st.wide));
}

// The product's program lists every grid kernel.
TEST(SharedBodies, ProgramListsTheGridKernels)
{
    KOR_REQUIRE_DEVICE(cx);
    cl_program prog = cx->build(tn::cl_program_text(), tn::cl_build_options());
    size_t size = 0;
    const auto& api = tn::cl_dyn::api();
    tn::cl_check(api.clGetProgramInfo(prog, CL_PROGRAM_KERNEL_NAMES, 0, nullptr, &size), "clGetProgramInfo");
    std::string names(size, '\0');
    tn::cl_check(api.clGetProgramInfo(prog, CL_PROGRAM_KERNEL_NAMES, size, names.data(), nullptr), "clGetProgramInfo");
    api.clReleaseProgram(prog);
    names = ";" + std::string(names.c_str()) + ";";
    for (const char* k : {"g_brick_labels", "g_smooth", "g_size", "g_thick", "g_limit", "g_preserve", "g_quantize"})
        EXPECT_NE(names.find(std::string(";") + k + ";"), std::string::npos) << k << " missing from " << names;
}

}  // namespace
