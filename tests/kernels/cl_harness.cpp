/*
 * Runs OpenCL kernels for tests on one device context. The constructor opens device 0 and records
 * a failure instead of throwing, build compiles a program that replaces the one before, and run
 * uploads the arguments, launches one kernel, waits and reads the outputs back into the caller's
 * args. They share impl_, so run needs a successful build first. Exceptions from the device layer
 * end here as a log text, a reason in why_ or a negative time.
 */
#include "cl_harness.h"

#include <chrono>
#include <stdexcept>

#include "device/kor_cl_ctx.h"
#include "device/kor_cl_program.h"

namespace kor_test {

using tn::cl_dyn::api;

struct ClRunner::Impl {
    tn::ClCtx cx;
    cl_program prog = nullptr;
};

ClRunner::ClRunner() : impl_(new Impl)
{
    try {
        impl_->cx.init(0);
        device_ = impl_->cx.name;
        ok_ = true;
    } catch (const std::exception& e) {
        why_ = e.what();
    }
}

ClRunner::~ClRunner()
{
    if (impl_->prog) tn::cl_dyn::query(api().clReleaseProgram, impl_->prog);
}

bool ClRunner::build(const std::string& source, const std::string& options, std::string& log)
{
    if (!ok_) {
        log = why_;
        return false;
    }
    // The old program is released and its handle cleared before the build, so a build that fails
    // leaves no program and run then returns -1.
    if (impl_->prog) tn::cl_dyn::query(api().clReleaseProgram, impl_->prog);
    impl_->prog = nullptr;
    try {
        impl_->prog = impl_->cx.build(source, options);
    } catch (const std::exception& e) {
        log = e.what();
        return false;
    }
    log.clear();
    return true;
}

double ClRunner::run(const std::string& kernel, std::vector<ClArg>& args, size_t global, size_t local)
{
    Impl& m = *impl_;
    if (!ok_ || !m.prog) return -1.0;
    cl_int err = 0;
    cl_kernel k = api().clCreateKernel(m.prog, kernel.c_str(), &err);
    if (err != CL_SUCCESS) {
        why_ = "no kernel " + kernel;
        return -1.0;
    }
    // Scalars keep a null entry here, so the release loop below frees only the buffers that were
    // created, even when an argument fails halfway.
    std::vector<cl_mem> mems(args.size(), nullptr);
    double secs = -1.0;
    try {
        for (size_t i = 0; i < args.size(); ++i) {
            ClArg& a = args[i];
            if (a.buffer) {
                mems[i] = m.cx.alloc(a.bytes.size(), CL_MEM_READ_WRITE);
                m.cx.write(mems[i], a.bytes.data(), a.bytes.size());
                tn::cl_check(api().clSetKernelArg(k, (cl_uint)i, sizeof(cl_mem), &mems[i]), "clSetKernelArg");
            } else {
                tn::cl_check(api().clSetKernelArg(k, (cl_uint)i, a.bytes.size(), a.bytes.data()), "clSetKernelArg");
            }
        }
        // The clock starts after the uploads and stops before the read-back, so the time covers
        // only the launch and the wait.
        auto t0 = std::chrono::steady_clock::now();
        tn::cl_check(api().clEnqueueNDRangeKernel(m.cx.queue, k, 1, nullptr, &global, local ? &local : nullptr, 0,
                                                  nullptr, nullptr),
                     "clEnqueueNDRangeKernel");
        m.cx.finish();
        secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        for (size_t i = 0; i < args.size(); ++i)
            if (args[i].out) m.cx.read(mems[i], args[i].bytes.data(), args[i].bytes.size());
    } catch (const std::exception& e) {
        why_ = kernel + ": " + e.what();
        secs = -1.0;
    }
    for (cl_mem mm : mems)
        if (mm) api().clReleaseMemObject(mm);
    api().clReleaseKernel(k);
    return secs;
}

std::string device_program_text() { return tn::cl_program_text(); }

std::string device_build_options() { return tn::cl_build_options(); }

}  // namespace kor_test
