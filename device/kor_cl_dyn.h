// The OpenCL library, loaded at run time: the program never links against
// it. api() opens "libOpenCL.so.1" (or the one library KOR_OPENCL_LIB names)
// once per process and resolves the 25 OpenCL 1.2 entry points the device
// path calls into one table; a library that cannot be loaded leaves the
// table empty with a status text saying why.
//
// Every caller reads the pointer from the table at the moment of the call
// and treats a missing one by its kind: a status-returning call reads as the
// status -1001 (call), an object-creating call throws naming the entry point
// (need), a query or a release is skipped (query).
#pragma once

#define CL_TARGET_OPENCL_VERSION 120
#include <CL/cl.h>

#include <stdexcept>
#include <string>

namespace tn::cl_dyn {

// The entry points, in table order.
#define KOR_CL_ENTRY_POINTS(X)                                                                        \
    X(clGetPlatformIDs) X(clGetPlatformInfo) X(clGetDeviceIDs) X(clGetDeviceInfo) X(clCreateContext) \
    X(clCreateCommandQueue) X(clCreateProgramWithSource) X(clBuildProgram) X(clGetProgramBuildInfo)  \
    X(clGetProgramInfo) X(clCreateKernel) X(clGetKernelWorkGroupInfo) X(clSetKernelArg)              \
    X(clCreateBuffer) X(clEnqueueWriteBuffer) X(clEnqueueReadBuffer) X(clEnqueueCopyBuffer)          \
    X(clEnqueueFillBuffer) X(clEnqueueNDRangeKernel) X(clFinish) X(clReleaseMemObject)               \
    X(clReleaseKernel) X(clReleaseProgram) X(clReleaseCommandQueue) X(clReleaseContext)

// The status a missing status-returning entry point reads as.
constexpr cl_int kMissingEntryPoint = -1001;

struct Api {
#define KOR_CL_POINTER(name) decltype(&::name) name = nullptr;
    KOR_CL_ENTRY_POINTS(KOR_CL_POINTER)
#undef KOR_CL_POINTER
    bool ok = false;   // a library was loaded (entry points may still be missing)
    std::string text;  // the name it was loaded under, or why none was
};

// The table; the first call loads the library and fills it. Never throws.
const Api& api();

// A status-returning call: -1001 when the entry point is missing.
template <class F, class... A>
cl_int call(F f, A... a)
{
    return f != nullptr ? f(a...) : kMissingEntryPoint;
}

// An object-creating entry point: throws "NAME: no OpenCL library (TEXT)"
// when it is missing.
template <class F>
F need(F f, const char* name)
{
    if (f == nullptr) throw std::runtime_error(std::string(name) + ": no OpenCL library (" + api().text + ")");
    return f;
}

// A query or a release: skipped when the entry point is missing.
template <class F, class... A>
void query(F f, A... a)
{
    if (f != nullptr) f(a...);
}

}  // namespace tn::cl_dyn
