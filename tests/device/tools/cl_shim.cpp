// A stand-in OpenCL library for the loader tests: every entry point forwards
// to the system's libOpenCL.so.1, except the one named by KOR_SHIM_OMIT_*,
// which this library does not export.
#include <dlfcn.h>

// This has to come before cl.h, which reads it to decide what to declare. At 120 the header
// declares the OpenCL 1.2 calls, clEnqueueFillBuffer among them, and KOR_FORWARD needs the
// header's declaration of every name it forwards.
#define CL_TARGET_OPENCL_VERSION 120
#include <CL/cl.h>

namespace {

// The system library is opened by the first forwarded call, not when this library is loaded, so
// looking up symbols here does not touch it. The handle is never closed, because the function
// pointers cached by the forwards stay in use until the process ends.
void* real()
{
    // RTLD_LOCAL keeps the system's symbols out of the global scope, where they could otherwise
    // answer a lookup for a name this library leaves out. RTLD_NOW binds the library's undefined
    // functions at once instead of in the middle of a later call.
    static void* lib = dlopen("libOpenCL.so.1", RTLD_NOW | RTLD_LOCAL);
    return lib;
}

}  // namespace

// Defines one exported C function that looks up its namesake through the real() handle on its
// first call and keeps the pointer in its own static. The pointer type comes from the header's
// declaration, so a parameter list that differs from cl.h does not compile. Both lists are passed
// in parentheses so that their commas do not split the macro arguments: clFinish with (a) returns
// fn_ (a).
#define KOR_FORWARD(ret, name, params, args)                                         \
    extern "C" ret name params                                                      \
    {                                                                               \
        static auto fn_ = reinterpret_cast<decltype(&::name)>(dlsym(real(), #name)); \
        return fn_ args;                                                            \
    }

// The letters only mark positions, and the second list must repeat them in order: two swapped
// neighbours of one type, such as the size_t offsets of a copy, would still compile. An entry
// under #ifndef disappears at compile time, so each omission needs its own build of this library.
KOR_FORWARD(cl_int, clGetPlatformIDs, (cl_uint a, cl_platform_id* b, cl_uint* c), (a, b, c))
KOR_FORWARD(cl_int, clGetPlatformInfo, (cl_platform_id a, cl_platform_info b, size_t c, void* d, size_t* e),
            (a, b, c, d, e))
KOR_FORWARD(cl_int, clGetDeviceIDs, (cl_platform_id a, cl_device_type b, cl_uint c, cl_device_id* d, cl_uint* e),
            (a, b, c, d, e))
KOR_FORWARD(cl_int, clGetDeviceInfo, (cl_device_id a, cl_device_info b, size_t c, void* d, size_t* e),
            (a, b, c, d, e))
KOR_FORWARD(cl_context, clCreateContext,
            (const cl_context_properties* a, cl_uint b, const cl_device_id* c,
             void(CL_CALLBACK* d)(const char*, const void*, size_t, void*), void* e, cl_int* f),
            (a, b, c, d, e, f))
KOR_FORWARD(cl_command_queue, clCreateCommandQueue,
            (cl_context a, cl_device_id b, cl_command_queue_properties c, cl_int* d), (a, b, c, d))
KOR_FORWARD(cl_program, clCreateProgramWithSource,
            (cl_context a, cl_uint b, const char** c, const size_t* d, cl_int* e), (a, b, c, d, e))
KOR_FORWARD(cl_int, clBuildProgram,
            (cl_program a, cl_uint b, const cl_device_id* c, const char* d, void(CL_CALLBACK* e)(cl_program, void*),
             void* f),
            (a, b, c, d, e, f))
KOR_FORWARD(cl_int, clGetProgramBuildInfo,
            (cl_program a, cl_device_id b, cl_program_build_info c, size_t d, void* e, size_t* f), (a, b, c, d, e, f))
KOR_FORWARD(cl_int, clGetProgramInfo, (cl_program a, cl_program_info b, size_t c, void* d, size_t* e),
            (a, b, c, d, e))
KOR_FORWARD(cl_kernel, clCreateKernel, (cl_program a, const char* b, cl_int* c), (a, b, c))
KOR_FORWARD(cl_int, clGetKernelWorkGroupInfo,
            (cl_kernel a, cl_device_id b, cl_kernel_work_group_info c, size_t d, void* e, size_t* f),
            (a, b, c, d, e, f))
KOR_FORWARD(cl_int, clSetKernelArg, (cl_kernel a, cl_uint b, size_t c, const void* d), (a, b, c, d))
#ifndef KOR_SHIM_OMIT_CREATE_BUFFER
KOR_FORWARD(cl_mem, clCreateBuffer, (cl_context a, cl_mem_flags b, size_t c, void* d, cl_int* e), (a, b, c, d, e))
#endif
KOR_FORWARD(cl_int, clEnqueueWriteBuffer,
            (cl_command_queue a, cl_mem b, cl_bool c, size_t d, size_t e, const void* f, cl_uint g, const cl_event* h,
             cl_event* i),
            (a, b, c, d, e, f, g, h, i))
KOR_FORWARD(cl_int, clEnqueueReadBuffer,
            (cl_command_queue a, cl_mem b, cl_bool c, size_t d, size_t e, void* f, cl_uint g, const cl_event* h,
             cl_event* i),
            (a, b, c, d, e, f, g, h, i))
KOR_FORWARD(cl_int, clEnqueueCopyBuffer,
            (cl_command_queue a, cl_mem b, cl_mem c, size_t d, size_t e, size_t f, cl_uint g, const cl_event* h,
             cl_event* i),
            (a, b, c, d, e, f, g, h, i))
#ifndef KOR_SHIM_OMIT_FILL_BUFFER
KOR_FORWARD(cl_int, clEnqueueFillBuffer,
            (cl_command_queue a, cl_mem b, const void* c, size_t d, size_t e, size_t f, cl_uint g, const cl_event* h,
             cl_event* i),
            (a, b, c, d, e, f, g, h, i))
#endif
KOR_FORWARD(cl_int, clEnqueueNDRangeKernel,
            (cl_command_queue a, cl_kernel b, cl_uint c, const size_t* d, const size_t* e, const size_t* f, cl_uint g,
             const cl_event* h, cl_event* i),
            (a, b, c, d, e, f, g, h, i))
KOR_FORWARD(cl_int, clFinish, (cl_command_queue a), (a))
KOR_FORWARD(cl_int, clReleaseMemObject, (cl_mem a), (a))
KOR_FORWARD(cl_int, clReleaseKernel, (cl_kernel a), (a))
KOR_FORWARD(cl_int, clReleaseProgram, (cl_program a), (a))
KOR_FORWARD(cl_int, clReleaseCommandQueue, (cl_command_queue a), (a))
KOR_FORWARD(cl_int, clReleaseContext, (cl_context a), (a))
