#include "cl_harness.h"

#include <dlfcn.h>

#include <chrono>
#include <cstdlib>

#define CL_TARGET_OPENCL_VERSION 120
#include <CL/cl.h>

#include "kernels/cl_sources.h"

// The entry points the runner resolves by name.
#define KOR_CL_FUNCS(X) \
    X(clGetPlatformIDs) \
    X(clGetDeviceIDs) \
    X(clGetDeviceInfo) \
    X(clCreateContext) \
    X(clCreateCommandQueue) \
    X(clCreateProgramWithSource) \
    X(clBuildProgram) \
    X(clGetProgramBuildInfo) \
    X(clCreateKernel) \
    X(clCreateBuffer) \
    X(clSetKernelArg) \
    X(clEnqueueNDRangeKernel) \
    X(clEnqueueReadBuffer) \
    X(clFinish) \
    X(clReleaseMemObject) \
    X(clReleaseKernel) \
    X(clReleaseProgram) \
    X(clReleaseCommandQueue) \
    X(clReleaseContext)

namespace kor_test {

struct ClRunner::Impl {
    void* lib = nullptr;
#define KOR_CL_FN(name) decltype(&::name) name = nullptr;
    KOR_CL_FUNCS(KOR_CL_FN)
#undef KOR_CL_FN
    cl_device_id dev = nullptr;
    cl_context ctx = nullptr;
    cl_command_queue queue = nullptr;
    cl_program prog = nullptr;
};

ClRunner::ClRunner() : impl_(new Impl)
{
    Impl& m = *impl_;
    const char* env = std::getenv("KOR_OPENCL_LIB");
    const char* name = env && *env ? env : "libOpenCL.so.1";
    m.lib = dlopen(name, RTLD_NOW | RTLD_LOCAL);
    if (!m.lib) {
        why_ = std::string("cannot load ") + name;
        return;
    }
#define KOR_CL_FN(fn)                                                    \
    m.fn = reinterpret_cast<decltype(m.fn)>(dlsym(m.lib, #fn));          \
    if (!m.fn) {                                                         \
        why_ = std::string("missing entry point ") + #fn;                \
        return;                                                          \
    }
    KOR_CL_FUNCS(KOR_CL_FN)
#undef KOR_CL_FN
    cl_platform_id plat = nullptr;
    cl_uint np = 0;
    if (m.clGetPlatformIDs(1, &plat, &np) != CL_SUCCESS || np == 0) {
        why_ = "no OpenCL platform";
        return;
    }
    cl_uint nd = 0;
    if (m.clGetDeviceIDs(plat, CL_DEVICE_TYPE_ALL, 1, &m.dev, &nd) != CL_SUCCESS || nd == 0) {
        why_ = "no OpenCL device";
        return;
    }
    char buf[256] = {0};
    m.clGetDeviceInfo(m.dev, CL_DEVICE_NAME, sizeof buf - 1, buf, nullptr);
    device_ = buf;
    cl_int err = 0;
    m.ctx = m.clCreateContext(nullptr, 1, &m.dev, nullptr, nullptr, &err);
    if (err != CL_SUCCESS) {
        why_ = "clCreateContext failed";
        return;
    }
    m.queue = m.clCreateCommandQueue(m.ctx, m.dev, 0, &err);
    if (err != CL_SUCCESS) {
        why_ = "clCreateCommandQueue failed";
        return;
    }
    ok_ = true;
}

ClRunner::~ClRunner()
{
    Impl& m = *impl_;
    if (m.prog) m.clReleaseProgram(m.prog);
    if (m.queue) m.clReleaseCommandQueue(m.queue);
    if (m.ctx) m.clReleaseContext(m.ctx);
    // The library stays loaded: some ICDs run exit handlers.
}

bool ClRunner::build(const std::string& source, const std::string& options, std::string& log)
{
    Impl& m = *impl_;
    if (!ok_) {
        log = why_;
        return false;
    }
    const char* text = source.c_str();
    size_t len = source.size();
    cl_int err = 0;
    if (m.prog) m.clReleaseProgram(m.prog);
    m.prog = m.clCreateProgramWithSource(m.ctx, 1, &text, &len, &err);
    if (err != CL_SUCCESS) {
        log = "clCreateProgramWithSource failed";
        return false;
    }
    err = m.clBuildProgram(m.prog, 1, &m.dev, options.c_str(), nullptr, nullptr);
    size_t n = 0;
    m.clGetProgramBuildInfo(m.prog, m.dev, CL_PROGRAM_BUILD_LOG, 0, nullptr, &n);
    log.assign(n, '\0');
    if (n) m.clGetProgramBuildInfo(m.prog, m.dev, CL_PROGRAM_BUILD_LOG, n, log.data(), nullptr);
    return err == CL_SUCCESS;
}

double ClRunner::run(const std::string& kernel, std::vector<ClArg>& args, size_t global)
{
    Impl& m = *impl_;
    if (!ok_ || !m.prog) return -1.0;
    cl_int err = 0;
    cl_kernel k = m.clCreateKernel(m.prog, kernel.c_str(), &err);
    if (err != CL_SUCCESS) {
        why_ = "no kernel " + kernel;
        return -1.0;
    }
    std::vector<cl_mem> mems(args.size(), nullptr);
    double secs = -1.0;
    bool fine = true;
    for (size_t i = 0; i < args.size() && fine; ++i) {
        ClArg& a = args[i];
        if (a.buffer) {
            mems[i] = m.clCreateBuffer(m.ctx, CL_MEM_READ_WRITE | CL_MEM_COPY_HOST_PTR, a.bytes.size(),
                                       a.bytes.data(), &err);
            fine = err == CL_SUCCESS && m.clSetKernelArg(k, (cl_uint)i, sizeof(cl_mem), &mems[i]) == CL_SUCCESS;
        } else {
            fine = m.clSetKernelArg(k, (cl_uint)i, a.bytes.size(), a.bytes.data()) == CL_SUCCESS;
        }
        if (!fine) why_ = "argument " + std::to_string(i) + " of " + kernel;
    }
    if (fine) {
        auto t0 = std::chrono::steady_clock::now();
        fine = m.clEnqueueNDRangeKernel(m.queue, k, 1, nullptr, &global, nullptr, 0, nullptr, nullptr) == CL_SUCCESS &&
               m.clFinish(m.queue) == CL_SUCCESS;
        secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (!fine) why_ = "launch of " + kernel;
    }
    for (size_t i = 0; i < args.size() && fine; ++i)
        if (args[i].out)
            fine = m.clEnqueueReadBuffer(m.queue, mems[i], CL_TRUE, 0, args[i].bytes.size(), args[i].bytes.data(), 0,
                                         nullptr, nullptr) == CL_SUCCESS;
    for (cl_mem mm : mems)
        if (mm) m.clReleaseMemObject(mm);
    m.clReleaseKernel(k);
    return fine ? secs : -1.0;
}

std::string device_program_text()
{
    std::string text = "#define KOR_G __global\n#define KOR_L __local\n#define KOR_NBR_WG 64\n#define KOR_STATS_WG 128\n";
    for (const char* name : {"kor_grid_body", "kor_sdf_body", "kor_seed_body", "kor_particle_body", "kor_kernels"})
        text += std::string(tn::builtin_cl_source(name)) + "\n";
    return text;
}

}  // namespace kor_test
