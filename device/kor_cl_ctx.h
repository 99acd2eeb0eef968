// The program's handle on one OpenCL device: platform, device, a context and
// one in-order queue, programs built from source, buffers and blocking
// transfers. One context serves the whole process (cl_shared_ctx); a device
// listing, a printed device table and a self-test sit beside it. Every call
// goes through the run-time table of kor_cl_dyn.h; every failure throws
// std::runtime_error with the message the device users print.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "device/kor_cl_dyn.h"

namespace tn {

// Throws "WHAT: OpenCL error STATUS" for a status other than 0.
void cl_check(int status, const char* what);

class ClCtx {
public:
    cl_platform_id platform = nullptr;  // platform of the chosen device
    cl_device_id device = nullptr;      // the chosen device
    cl_context context = nullptr;       // owned
    cl_command_queue queue = nullptr;   // in order, no profiling; owned
    std::string name;                   // CL_DEVICE_NAME, at most 255 characters

    ClCtx() = default;
    ~ClCtx();
    ClCtx(const ClCtx&) = delete;
    ClCtx& operator=(const ClCtx&) = delete;

    // Chooses device `dev` (flat index over all platforms; negative: the
    // first GPU with double precision, else the first GPU, else the first
    // device) and creates the context and the queue. An index past the last
    // device takes device 0 and says so in a warning line.
    void init(int dev);
    // Builds one program from `source` with `options`; the caller releases
    // it. KOR_CL_BUILDLOG prints the log, KOR_CL_DUMP=P writes the binary to
    // P.0, P.1, ... (both read at every build).
    cl_program build(const std::string& source, const std::string& options);
    // A buffer of `bytes` (0 takes 1) with the given flags; the caller owns it.
    cl_mem alloc(size_t bytes, unsigned long long flags);
    void write(cl_mem buffer, const void* data, size_t bytes);  // blocking, from offset 0
    void read(cl_mem buffer, void* data, size_t bytes);         // blocking, from offset 0
    void finish();
};

// The process-wide context, initialised with `dev` on the first successful
// call; later calls return it whatever they ask for.
ClCtx* cl_shared_ctx(int dev);

struct ClDeviceInfo {
    int32_t index = 0;       // flat index, as ClCtx::init counts
    std::string platform;    // CL_PLATFORM_NAME
    std::string name;        // CL_DEVICE_NAME
    bool is_gpu = false;     // the device type has the GPU bit
    uint64_t mem_bytes = 0;  // CL_DEVICE_GLOBAL_MEM_SIZE
};

// Every device of every platform; empty when OpenCL is unavailable.
std::vector<ClDeviceInfo> cl_list_devices();

// Prints the listing (or why it is empty) to stderr.
void cl_print_devices();

// Squares 4096 numbers on device `dev` in a context of its own: 0 correct,
// 1 a wrong result, 2 an error. Prints "[cl-selftest]" lines.
int cl_selftest(int dev);

}  // namespace tn
