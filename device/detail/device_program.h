// The device relaxation's program on one context: its nine kernels, the
// buffers of one call (all released with it), launches with their arguments
// set in order, buffer fills and copies, and the recursive device scan over
// a chain of block-total buffers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "device/kor_cl_ctx.h"

namespace tn::device_detail {

enum Kern { kGather, kKeys, kScatter, kNeighbors, kForce, kMove, kStatsK, kScanBlock, kScanAdd, kKernels };
inline constexpr const char* kKernelNames[kKernels] = {"k_gather", "k_keys",  "k_scatter",    "k_neighbors", "k_force",
                                            "k_move",   "k_stats", "k_scan_block", "k_scan_add"};

// The program, its kernels and the buffers of one call; releases them all.
class DeviceProgram {
public:
    explicit DeviceProgram(ClCtx& cx) : cx_(cx) {}
    ~DeviceProgram()
    {
        const cl_dyn::Api& a = cl_dyn::api();
        for (cl_mem m : owned_) cl_dyn::query(a.clReleaseMemObject, m);
        for (cl_kernel k : kernels_)
            if (k != nullptr) cl_dyn::query(a.clReleaseKernel, k);
        if (prog_ != nullptr) cl_dyn::query(a.clReleaseProgram, prog_);
    }
    DeviceProgram(const DeviceProgram&) = delete;
    DeviceProgram& operator=(const DeviceProgram&) = delete;

    void build(const std::string& text, const std::string& options)
    {
        prog_ = cx_.build(text, options);
        for (int k = 0; k < kKernels; ++k) {
            cl_int err = 0;
            kernels_[k] = cl_dyn::need(cl_dyn::api().clCreateKernel, "clCreateKernel")(prog_, kKernelNames[k], &err);
            cl_check(err, kKernelNames[k]);
        }
    }
    cl_kernel kernel(Kern k) const { return kernels_[k]; }

    // A buffer of `bytes` (at least 1), filled from `data` when given.
    cl_mem buffer(size_t bytes, bool read_only, const void* data = nullptr)
    {
        owned_.push_back(cx_.alloc(bytes, read_only ? CL_MEM_READ_ONLY : CL_MEM_READ_WRITE));
        if (data != nullptr && bytes > 0) cx_.write(owned_.back(), data, bytes);
        return owned_.back();
    }
    template <class T>
    cl_mem upload(const std::vector<T>& v, bool read_only)
    {
        return buffer(v.size() * sizeof(T), read_only, v.data());
    }

    // Sets the kernel's arguments from index 0 and launches it over `global`
    // work-items in groups of `local` (no launch for 0 work-items).
    template <class... A>
    void launch(Kern k, size_t global, size_t local, const A&... args)
    {
        cl_uint index = 0;
        (set_arg(kernels_[k], index++, args), ...);
        if (global == 0) return;
        cl_check(cl_dyn::call(cl_dyn::api().clEnqueueNDRangeKernel, cx_.queue, kernels_[k], (cl_uint)1,
                              (const size_t*)nullptr, (const size_t*)&global, (const size_t*)&local, (cl_uint)0,
                              (const cl_event*)nullptr, (cl_event*)nullptr),
                 "clEnqueueNDRangeKernel");
    }

    // The block-total buffers of every scan of up to `count` elements.
    void make_scan_chain(size_t count);
    // Exclusive prefix sum of `count` int32 of `in` into `out` (which may be
    // `in`), on the scan chain from `level` on (no launch for 0 elements).
    void scan(cl_mem in, cl_mem out, int32_t count, size_t level = 0);

    // Zeros the first `bytes` of a buffer (4-byte pattern).
    void zero(cl_mem m, size_t bytes)
    {
        if (bytes == 0) return;
        const cl_int pattern = 0;
        cl_check(cl_dyn::call(cl_dyn::api().clEnqueueFillBuffer, cx_.queue, m, (const void*)&pattern, sizeof pattern,
                              (size_t)0, bytes, (cl_uint)0, (const cl_event*)nullptr, (cl_event*)nullptr),
                 "fill");
    }
    void copy(cl_mem from, cl_mem to, size_t bytes)
    {
        if (bytes == 0) return;
        cl_check(cl_dyn::call(cl_dyn::api().clEnqueueCopyBuffer, cx_.queue, from, to, (size_t)0, (size_t)0, bytes,
                              (cl_uint)0, (const cl_event*)nullptr, (cl_event*)nullptr),
                 "copy");
    }

private:
    template <class T>
    static void set_arg(cl_kernel k, cl_uint index, const T& v)
    {
        cl_check(cl_dyn::call(cl_dyn::api().clSetKernelArg, k, index, sizeof(T), (const void*)&v), "clSetKernelArg");
    }

    ClCtx& cx_;
    std::vector<cl_mem> scan_sums_;  // block totals of each scan level
    cl_program prog_ = nullptr;
    cl_kernel kernels_[kKernels] = {};
    std::vector<cl_mem> owned_;
};


// x raised to the next multiple of m.
inline size_t roundup(size_t x, size_t m) { return (x + m - 1) / m * m; }

}  // namespace tn::device_detail
