// The grid's wide slot smoothing (sigma_size, radius R2: the "smooth-curv"
// stage) on the host and as the kernel g_smooth on the OpenCL device, on one
// label image: the host stage's wall time, the launch's wall time (program
// built and buffers written before the clock starts; the read-back after it
// stops), and whether every slot value is the same bits. Prints one line:
//   slots N host_ms H device_ms D same_bits yes|NO
// or "skip: <reason>" without a device or with too little local memory.
// Usage: grid_smooth_cl IMAGE [ROUNDS]   (the medians of ROUNDS launches)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "device/kor_cl_ctx.h"
#include "device/kor_cl_dyn.h"
#include "device/kor_cl_program.h"
#include "particles/detail/grid_stages.h"
#include "pool/fresh_array.h"
#include "volume/kor_volume.h"

namespace {

namespace gd = tn::grid_detail;

double ms_since(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

template <class T>
cl_mem upload(tn::ClCtx& cx, const std::vector<T>& v)
{
    cl_mem m = cx.alloc(std::max<size_t>(1, v.size()) * sizeof(T), CL_MEM_READ_WRITE);
    if (!v.empty()) cx.write(m, v.data(), v.size() * sizeof(T));
    return m;
}

template <class T>
void set_arg(cl_kernel k, cl_uint i, const T& v)
{
    tn::cl_check(tn::cl_dyn::api().clSetKernelArg(k, i, sizeof(T), &v), "clSetKernelArg");
}

int run(const std::string& image, int rounds)
{
    tn::LabelVolume vol = tn::load_label_volume(image, false);
    tn::GridParams p;
    tn::Grid g;
    gd::GridBuild b(vol, p, g);
    gd::set_up(b);
    gd::build_bricks(b);
    tn::assign_fresh(g.phi, g.slot_brick.size() * tn::kSlotSize, 0.0f);
    const size_t slots = g.slot_brick.size();

    std::vector<double> host_ms;
    for (int r = 0; r < rounds; ++r) {
        const auto t0 = std::chrono::steady_clock::now();
        gd::smooth_slots(b, p.sigma_size, b.R2, false);
        host_ms.push_back(ms_since(t0));
    }

    tn::ClCtx* cx = nullptr;
    try {
        cx = tn::cl_shared_ctx(0);
    } catch (const std::exception& e) {
        std::printf("skip: no OpenCL device (%s)\n", e.what());
        return 0;
    }
    const auto& api = tn::cl_dyn::api();
    cl_ulong local = 0;
    tn::cl_check(api.clGetDeviceInfo(cx->device, CL_DEVICE_LOCAL_MEM_SIZE, sizeof local, &local, nullptr),
                 "clGetDeviceInfo");
    const size_t T = 8 + 2 * (size_t)b.R2, tile = T * T * T * sizeof(float);
    if (local < 2 * tile) {
        std::printf("skip: g_smooth's tiles take %zu bytes, the device has %llu\n", 2 * tile,
                    (unsigned long long)local);
        return 0;
    }
    cl_program prog = cx->build(tn::cl_program_text(), tn::cl_build_options());
    cl_int err = 0;
    cl_kernel k = api.clCreateKernel(prog, "g_smooth", &err);
    tn::cl_check(err, "clCreateKernel");
    const tn::KorDims& d = g.dims;
    cl_mem L = upload(*cx, vol.labels), sb = upload(*cx, g.slot_brick), sl = upload(*cx, g.slot_label);
    cl_mem phi = cx->alloc(std::max<size_t>(1, slots) * tn::kSlotSize * sizeof(float), CL_MEM_READ_WRITE);
    cl_uint a = 0;
    set_arg(k, a++, L);
    set_arg(k, a++, d.nx);
    set_arg(k, a++, d.ny);
    set_arg(k, a++, d.nz);
    set_arg(k, a++, d.nbx);
    set_arg(k, a++, d.nby);
    set_arg(k, a++, sb);
    set_arg(k, a++, sl);
    set_arg(k, a++, p.sigma_size);
    set_arg(k, a++, b.R2);
    set_arg(k, a++, phi);
    tn::cl_check(api.clSetKernelArg(k, a++, tile, nullptr), "clSetKernelArg");
    tn::cl_check(api.clSetKernelArg(k, a++, tile, nullptr), "clSetKernelArg");
    const size_t group = 64, global = slots * group;
    std::vector<double> device_ms;
    for (int r = 0; r < rounds && slots > 0; ++r) {
        const auto t0 = std::chrono::steady_clock::now();
        tn::cl_check(api.clEnqueueNDRangeKernel(cx->queue, k, 1, nullptr, &global, &group, 0, nullptr, nullptr),
                     "clEnqueueNDRangeKernel");
        cx->finish();
        device_ms.push_back(ms_since(t0));
    }
    std::vector<float> got(slots * tn::kSlotSize);
    if (slots > 0) cx->read(phi, got.data(), got.size() * sizeof(float));
    const bool same = got.size() == g.phi.size() && std::memcmp(got.data(), g.phi.data(), got.size() * 4) == 0;
    for (cl_mem m : {L, sb, sl, phi}) api.clReleaseMemObject(m);
    api.clReleaseKernel(k);
    api.clReleaseProgram(prog);
    std::printf("slots %zu host_ms %.1f device_ms %.1f same_bits %s\n", slots, median(host_ms), median(device_ms),
                same ? "yes" : "NO");
    return same ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: grid_smooth_cl IMAGE [ROUNDS]\n");
        return 2;
    }
    try {
        return run(argv[1], argc > 2 ? std::max(1, std::atoi(argv[2])) : 3);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "grid_smooth_cl: %s\n", e.what());
        return 1;
    }
}
