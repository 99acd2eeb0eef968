// A small OpenCL runner for the tests and benchmarks of the shared bodies, on
// the product's device context (tn::ClCtx, a context of its own on device 0):
// builds one program from source and runs one kernel at a time over byte
// buffers copied in and out.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace kor_test {

// One kernel argument: a scalar (its bytes) or a buffer (its bytes, copied
// to the device before the launch and, when `out`, read back after it).
struct ClArg {
    std::vector<uint8_t> bytes;
    bool buffer = false;
    bool out = false;

    template <class T>
    static ClArg scalar(T v) {
        ClArg a;
        a.bytes.resize(sizeof(T));
        std::memcpy(a.bytes.data(), &v, sizeof(T));
        return a;
    }
    template <class T>
    static ClArg in(const std::vector<T>& v) {
        ClArg a;
        a.buffer = true;
        a.bytes.resize(v.empty() ? sizeof(T) : v.size() * sizeof(T));  // never a zero-size buffer
        if (!v.empty()) std::memcpy(a.bytes.data(), v.data(), v.size() * sizeof(T));
        return a;
    }
    static ClArg out_bytes(size_t n) {
        ClArg a;
        a.buffer = true;
        a.out = true;
        a.bytes.assign(n, 0);
        return a;
    }
    template <class T>
    std::vector<T> as() const {
        std::vector<T> v(bytes.size() / sizeof(T));
        std::memcpy(v.data(), bytes.data(), v.size() * sizeof(T));
        return v;
    }
};

class ClRunner {
public:
    ClRunner();
    ~ClRunner();
    ClRunner(const ClRunner&) = delete;
    ClRunner& operator=(const ClRunner&) = delete;

    // Whether a device is ready; otherwise why not.
    bool ok() const { return ok_; }
    const std::string& why() const { return why_; }
    const std::string& device_name() const { return device_; }

    // Builds the program; returns false and fills `log` on failure.
    bool build(const std::string& source, const std::string& options, std::string& log);

    // Runs `kernel` over `global` work-items in groups of `local` (0: left
    // to the device); returns the elapsed seconds from enqueue to finish, or
    // a negative value on failure (the reason in why()).
    double run(const std::string& kernel, std::vector<ClArg>& args, size_t global, size_t local = 0);

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
    bool ok_ = false;
    std::string why_;
    std::string device_;
};

// The device program text of the shared bodies, as the device relaxation
// builds it (the prelude, the bodies and the kernels).
std::string device_program_text();

// Build options the device path uses for the relaxation program.
std::string device_build_options();

}  // namespace kor_test
