// Device choice, program builds, buffers and transfers on one OpenCL device.
#include "device/kor_cl_ctx.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "particles/detail/seed_stages.h"
#include "pool/log.h"

namespace tn {

namespace {

using cl_dyn::api;

std::string platform_name(cl_platform_id p)
{
    // Zeroed, and the query may fill only 255 bytes, so the text stays terminated and is empty if
    // nothing is written.
    char buf[256] = {0};
    cl_dyn::query(api().clGetPlatformInfo, p, (cl_platform_info)CL_PLATFORM_NAME, (size_t)255, (void*)buf,
                  (size_t*)nullptr);
    return buf;
}

std::string device_name(cl_device_id d)
{
    char buf[256] = {0};
    cl_dyn::query(api().clGetDeviceInfo, d, (cl_device_info)CL_DEVICE_NAME, (size_t)255, (void*)buf,
                  (size_t*)nullptr);
    return buf;
}

// Reads a fixed-size device property. The value starts at zero, so a query that writes nothing
// yields 0, which for the device type means "not a GPU".
template <class T>
T device_value(cl_device_id d, cl_device_info what)
{
    T v{};
    cl_dyn::query(api().clGetDeviceInfo, d, what, sizeof v, (void*)&v, (size_t*)nullptr);
    return v;
}

// Looks for the double-precision extension by name. The first query asks only for the length of
// the extension list, the second fetches the text.
bool has_fp64(cl_device_id d)
{
    size_t n = 0;
    cl_dyn::query(api().clGetDeviceInfo, d, (cl_device_info)CL_DEVICE_EXTENSIONS, (size_t)0, (void*)nullptr, &n);
    std::string ext(n, '\0');
    if (n > 0)
        cl_dyn::query(api().clGetDeviceInfo, d, (cl_device_info)CL_DEVICE_EXTENSIONS, n, (void*)ext.data(),
                      (size_t*)nullptr);
    return ext.find("cl_khr_fp64") != std::string::npos;
}

// The platforms, or none (a missing entry point, a failure or no platform).
std::vector<cl_platform_id> platforms()
{
    cl_uint np = 0;
    if (api().clGetPlatformIDs == nullptr || api().clGetPlatformIDs(0, nullptr, &np) != CL_SUCCESS || np == 0)
        return {};
    // The entries start as null, since the result of the second call is not checked.
    std::vector<cl_platform_id> ids(np, nullptr);
    api().clGetPlatformIDs(np, ids.data(), nullptr);
    return ids;
}

// The devices of one platform; none when the count fails or is 0.
std::vector<cl_device_id> devices_of(cl_platform_id p)
{
    cl_uint nd = 0;
    if (api().clGetDeviceIDs == nullptr || api().clGetDeviceIDs(p, CL_DEVICE_TYPE_ALL, 0, nullptr, &nd) != CL_SUCCESS ||
        nd == 0)
        return {};
    std::vector<cl_device_id> ids(nd, nullptr);
    api().clGetDeviceIDs(p, CL_DEVICE_TYPE_ALL, nd, ids.data(), nullptr);
    return ids;
}

// Asks for the length first, then the text. The reported length includes the terminating NUL, so
// trailing NULs are stripped before the log goes into a message.
std::string build_log(cl_program prog, cl_device_id dev)
{
    size_t n = 0;
    cl_dyn::query(api().clGetProgramBuildInfo, prog, dev, (cl_program_build_info)CL_PROGRAM_BUILD_LOG, (size_t)0,
                  (void*)nullptr, &n);
    std::string log(n, '\0');
    if (n > 0)
        cl_dyn::query(api().clGetProgramBuildInfo, prog, dev, (cl_program_build_info)CL_PROGRAM_BUILD_LOG, n,
                      (void*)log.data(), (size_t*)nullptr);
    while (!log.empty() && log.back() == '\0') log.pop_back();
    return log;
}

// Writes the program's device binary to PREFIX.N, N counting the dumps of
// the process; a file that cannot be opened is skipped.
void dump_binary(cl_program prog, const char* prefix)
{
    // Shared by all contexts of the process, so successive dumps get PREFIX.0, PREFIX.1 and so on.
    // The number is used up even when the file cannot be opened.
    static int built = 0;
    size_t size = 0;
    // Room for a single size is enough because ClCtx creates its context, and so its programs, for
    // one device.
    cl_dyn::query(api().clGetProgramInfo, prog, (cl_program_info)CL_PROGRAM_BINARY_SIZES, sizeof size, (void*)&size,
                  (size_t*)nullptr);
    std::vector<unsigned char> image(size);
    // The binaries query expects an array of destination pointers, one per device. Here that array
    // is the single variable ptr, which is why its address is passed and not the image itself.
    unsigned char* ptr = image.data();
    cl_dyn::query(api().clGetProgramInfo, prog, (cl_program_info)CL_PROGRAM_BINARIES, sizeof ptr, (void*)&ptr,
                  (size_t*)nullptr);
    const std::string path = std::string(prefix) + "." + std::to_string(built++);
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return;
    if (!image.empty()) std::fwrite(image.data(), 1, image.size(), f);
    std::fclose(f);
}

}  // namespace

// Turns any nonzero status into an exception naming the call; 0 is CL_SUCCESS.
void cl_check(int status, const char* what)
{
    if (status != 0) throw std::runtime_error(std::string(what) + ": OpenCL error " + std::to_string(status));
}

// Either handle may still be null when init threw partway. The queue belongs to the context and is
// released first.
ClCtx::~ClCtx()
{
    if (queue != nullptr) cl_dyn::query(api().clReleaseCommandQueue, queue);
    if (context != nullptr) cl_dyn::query(api().clReleaseContext, context);
}

// Chooses a device, then creates the context and queue on it. A negative dev means automatic
// choice; otherwise dev is a flat index over the devices of all platforms. Throws when no device
// can be found or a creation fails.
void ClCtx::init(int dev)
{
    const cl_dyn::Api& a = api();
    if (!a.ok) throw std::runtime_error(a.text);
    cl_uint np = 0;
    cl_check(cl_dyn::call(a.clGetPlatformIDs, (cl_uint)0, (cl_platform_id*)nullptr, &np), "clGetPlatformIDs");
    if (np == 0) throw std::runtime_error("no OpenCL platforms found");
    std::vector<cl_platform_id> plats(np, nullptr);
    cl_dyn::call(a.clGetPlatformIDs, np, plats.data(), (cl_uint*)nullptr);

    // One pass over all devices fills these candidates; each keeps the first device that matches,
    // and a null d means none did.
    struct Pick {
        cl_platform_id p = nullptr;
        cl_device_id d = nullptr;
    } first, first_gpu, fp64_gpu, asked;
    // Runs on across platforms in the order cl_list_devices uses, so the printed indices fit here.
    // With platforms of 2 and 3 devices, index 3 is the second device of the second platform.
    int m = 0;
    for (cl_platform_id p : plats) {
        for (cl_device_id d : devices_of(p)) {
            if (first.d == nullptr) first = {p, d};
            if (device_value<cl_device_type>(d, CL_DEVICE_TYPE) & CL_DEVICE_TYPE_GPU) {
                if (first_gpu.d == nullptr) first_gpu = {p, d};
                if (fp64_gpu.d == nullptr && has_fp64(d)) fp64_gpu = {p, d};
            }
            if (dev >= 0 && m == dev && asked.d == nullptr) asked = {p, d};
            ++m;
        }
    }
    if (first.d == nullptr) throw std::runtime_error("no OpenCL device found");
    Pick pick = first;
    if (dev < 0) {
        // A GPU with double precision is preferred, then any GPU, then the first device of any
        // kind.
        pick = fp64_gpu.d != nullptr ? fp64_gpu : (first_gpu.d != nullptr ? first_gpu : first);
    } else if (asked.d != nullptr) {
        pick = asked;
    } else {
        // An index past the end is no error: pick still holds the first device, and the warning
        // says so.
        log_fprintf(stderr, "korvane: warning: OpenCL device %d does not exist (%d devices); using device 0 (%s)\n", dev, m,
                  device_name(first.d).c_str());
    }
    platform = pick.p;
    device = pick.d;
    name = device_name(device);
    cl_int err = 0;
    context = cl_dyn::need(a.clCreateContext, "clCreateContext")(nullptr, 1, &device, nullptr, nullptr, &err);
    cl_check(err, "clCreateContext");
    // The properties are 0, which gives an in-order queue: commands run in the order they are
    // enqueued, so callers pass no events between them.
    queue = cl_dyn::need(a.clCreateCommandQueue, "clCreateCommandQueue")(context, device, 0, &err);
    cl_check(err, "clCreateCommandQueue");
}

// Compiles the source for this context's device. The caller owns the returned program and must
// release it; on a failed build it is released here and the log is thrown.
cl_program ClCtx::build(const std::string& source, const std::string& options)
{
    const cl_dyn::Api& a = api();
    const char* text = source.c_str();
    const size_t len = source.size();
    cl_int err = 0;
    cl_program prog =
        cl_dyn::need(a.clCreateProgramWithSource, "clCreateProgramWithSource")(context, 1, &text, &len, &err);
    cl_check(err, "clCreateProgramWithSource");
    err = cl_dyn::call(a.clBuildProgram, prog, (cl_uint)1, (const cl_device_id*)&device, options.c_str(),
                       (void (*)(cl_program, void*))nullptr, (void*)nullptr);
    if (err != CL_SUCCESS) {
        // The log has to be read before the program is released, as it is queried from it.
        std::string log = build_log(prog, device);
        cl_dyn::query(a.clReleaseProgram, prog);
        throw std::runtime_error("OpenCL build failed:\n" + log);
    }
    // On request the log is printed for successful builds too, where it may hold warnings.
    if (std::getenv("KOR_CL_BUILDLOG") != nullptr) log_fprintf(stderr, "%s\n", build_log(prog, device).c_str());
    if (const char* prefix = std::getenv("KOR_CL_DUMP")) dump_binary(prog, prefix);
    return prog;
}

// The caller owns the buffer. A request for 0 bytes allocates 1, because OpenCL rejects empty
// buffers; arrays without elements thus still get a valid handle to pass as an argument.
cl_mem ClCtx::alloc(size_t bytes, unsigned long long flags)
{
    cl_int err = 0;
    cl_mem m = cl_dyn::need(api().clCreateBuffer, "clCreateBuffer")(context, (cl_mem_flags)flags,
                                                                      bytes == 0 ? 1 : bytes, nullptr, &err);
    cl_check(err, "clCreateBuffer");
    return m;
}

// The write is blocking (CL_TRUE), so the caller may change or free data as soon as this returns.
void ClCtx::write(cl_mem buffer, const void* data, size_t bytes)
{
    cl_check(cl_dyn::call(api().clEnqueueWriteBuffer, queue, buffer, (cl_bool)CL_TRUE, (size_t)0, bytes, data,
                          (cl_uint)0, (const cl_event*)nullptr, (cl_event*)nullptr),
             "clEnqueueWriteBuffer");
}

// Blocking on an in-order queue: it returns only after the commands enqueued earlier have run and
// data is filled, so no finish is needed before it.
void ClCtx::read(cl_mem buffer, void* data, size_t bytes)
{
    cl_check(cl_dyn::call(api().clEnqueueReadBuffer, queue, buffer, (cl_bool)CL_TRUE, (size_t)0, bytes, data,
                          (cl_uint)0, (const cl_event*)nullptr, (cl_event*)nullptr),
             "clEnqueueReadBuffer");
}

void ClCtx::finish()
{
    cl_check(cl_dyn::call(api().clFinish, queue), "clFinish");
}

// One context for the whole process, kept by the static pointer; callers must not delete it. The
// first successful call fixes the device, and later calls get the same context whatever dev they
// pass.
ClCtx* cl_shared_ctx(int dev)
{
    static std::unique_ptr<ClCtx> c;
    if (!c) {
        // Stored only after init succeeds. If init throws, the static stays empty and the next
        // call tries again.
        auto fresh = std::make_unique<ClCtx>();
        fresh->init(dev);
        c = std::move(fresh);
    }
    return c.get();
}

// Lists devices without throwing for a missing OpenCL library or platform; the list is then empty.
// Indices count across platforms, as ClCtx::init expects them.
std::vector<ClDeviceInfo> cl_list_devices()
{
    std::vector<ClDeviceInfo> out;
    if (!api().ok) return out;
    int32_t m = 0;
    for (cl_platform_id p : platforms()) {
        const std::string pname = platform_name(p);
        for (cl_device_id d : devices_of(p)) {
            ClDeviceInfo e;
            e.index = m++;
            e.platform = pname;
            e.name = device_name(d);
            e.is_gpu = (device_value<cl_device_type>(d, CL_DEVICE_TYPE) & CL_DEVICE_TYPE_GPU) != 0;
            e.mem_bytes = device_value<cl_ulong>(d, CL_DEVICE_GLOBAL_MEM_SIZE);
            out.push_back(e);
        }
    }
    return out;
}

void cl_print_devices()
{
    const std::vector<ClDeviceInfo> list = cl_list_devices();
    if (list.empty()) {
        log_fprintf(stderr, "No OpenCL devices found (%s).\n", api().text.c_str());
        return;
    }
    log_fprintf(stderr, "OpenCL devices (flat index for -G):\n");
    // Memory is rounded to the nearest GiB by adding half a GiB before the shift: 7.6 GiB prints
    // as 8.
    for (const ClDeviceInfo& e : list)
        log_fprintf(stderr, "  -G %d  [%s]  %-32s  %s  %llu GB\n", e.index, e.platform.c_str(), e.name.c_str(),
                  e.is_gpu ? "GPU" : "CPU/other", (unsigned long long)((e.mem_bytes + (1ull << 29)) >> 30));
}

// Squares 4096 numbers on the device and compares them with the host's results. Returns 0 on
// success, 1 on a wrong value and 2 when an exception was thrown, so no standard exception leaves
// it.
int cl_selftest(int dev)
{
    static const char* const kSource =
        "__kernel void kor_sq(__global const float* a, __global float* b)\n"
        "{\n"
        "    size_t i = get_global_id(0);\n"
        "    b[i] = a[i] * a[i];\n"
        "}\n";
    // Small enough for an exact comparison: the largest square, 4095 * 4095 = 16769025, lies below
    // 2^24, so every result is a whole number that a float holds exactly.
    constexpr int n = 4096;
    try {
        const cl_dyn::Api& a = api();
        ClCtx cx;
        cx.init(dev);
        log_fprintf(stderr, "[cl-selftest] device: %s\n", cx.name.c_str());
        cl_program prog = cx.build(kSource, "");
        cl_int err = 0;
        cl_kernel k = cl_dyn::need(a.clCreateKernel, "clCreateKernel")(prog, "kor_sq", &err);
        // The release helper does not exist yet, so the program is freed by hand before cl_check
        // throws.
        if (err != CL_SUCCESS) cl_dyn::query(a.clReleaseProgram, prog);
        cl_check(err, "clCreateKernel");
        // The output starts at -1, which no square equals, so an element the kernel never wrote
        // shows up as a failure.
        std::vector<float> in(n), out(n, -1.0f);
        for (int i = 0; i < n; ++i) in[i] = (float)i;
        cl_mem A = nullptr, B = nullptr;
        // Also runs when an allocation failed, hence the null tests. cx is declared outside, so
        // its queue and context outlive these objects.
        auto release = [&] {
            if (A != nullptr) cl_dyn::query(a.clReleaseMemObject, A);
            if (B != nullptr) cl_dyn::query(a.clReleaseMemObject, B);
            cl_dyn::query(a.clReleaseKernel, k);
            cl_dyn::query(a.clReleaseProgram, prog);
        };
        try {
            A = cx.alloc(n * sizeof(float), CL_MEM_READ_ONLY);
            B = cx.alloc(n * sizeof(float), CL_MEM_WRITE_ONLY);
            cx.write(A, in.data(), n * sizeof(float));
            cl_check(cl_dyn::call(a.clSetKernelArg, k, (cl_uint)0, sizeof(cl_mem), (const void*)&A), "setarg0");
            cl_check(cl_dyn::call(a.clSetKernelArg, k, (cl_uint)1, sizeof(cl_mem), (const void*)&B), "setarg1");
            const size_t global = n;
            cl_check(cl_dyn::call(a.clEnqueueNDRangeKernel, cx.queue, k, (cl_uint)1, (const size_t*)nullptr,
                                  (const size_t*)&global, (const size_t*)nullptr, (cl_uint)0,
                                  (const cl_event*)nullptr, (cl_event*)nullptr),
                     "clEnqueueNDRangeKernel");
            cx.finish();
            cx.read(B, out.data(), n * sizeof(float));
        } catch (...) {
            // Frees the objects, then passes the exception on to the outer handler, which reports
            // it and returns 2.
            release();
            throw;
        }
        release();
        for (int i = 0; i < n; ++i) {
            const float want = (float)i * (float)i;
            if (!(out[i] == want)) {
                log_fprintf(stderr, "[cl-selftest] FAIL at i=%d: got %g expected %g\n", i, (double)out[i], (double)want);
                return 1;
            }
        }
        log_fprintf(stderr, "[cl-selftest] PASS (%d elements squared on device)\n", n);
        return 0;
    } catch (const std::exception& e) {
        log_fprintf(stderr, "[cl-selftest] error: %s\n", e.what());
        return 2;
    }
}

}  // namespace tn
