// Run-time binding of the system zlib.
//
// Nothing of zlib is linked: the library is looked for with dlopen
// ("libz.so.1", then "libz.so") the first time a call's engine resolution
// asks for it, at most once per process, and its eleven entry points are
// taken with dlsym. A missing library, a missing entry point or a version
// other than 1.x is never an error: the own engines serve and the reason
// stays in the record. The library is never unloaded.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "codec/codec.h"

namespace orbasu::zlib::detail {

// The process-wide binding record.
struct Libz {
    // The entry points, null until bound, in binding order.
    decltype(&::zlibVersion) zlibVersion = nullptr;
    decltype(&::deflateInit2_) deflateInit2_ = nullptr;
    decltype(&::deflate) deflate = nullptr;
    decltype(&::deflateEnd) deflateEnd = nullptr;
    decltype(&::deflateReset) deflateReset = nullptr;
    decltype(&::deflateBound) deflateBound = nullptr;
    decltype(&::inflateInit2_) inflateInit2_ = nullptr;
    decltype(&::inflate) inflate = nullptr;
    decltype(&::inflateEnd) inflateEnd = nullptr;
    decltype(&::inflateSetDictionary) inflateSetDictionary = nullptr;
    decltype(&::inflatePrime) inflatePrime = nullptr;
    void* module = nullptr;  // dlopen handle, null when nothing was loaded
    bool ok = false;         // the system zlib may serve
    std::string version;     // zlibVersion() text, set only when ok
    std::string error;       // why the system zlib does not serve
};

// Size of the stream record handed to the init calls.
inline constexpr int kStreamSize = static_cast<int>(sizeof(z_stream));

// The library names tried, in order.
const std::vector<std::string>& libz_candidates();

// The process-wide record. Never binds; only gives access.
Libz& libz();

// Binds the process-wide record once per process (callers arriving during
// the binding wait for it). Afterwards libz().ok tells whether zlib serves.
void libz_load();

// The binding itself on `rec` (a fresh record) from the given names: the
// first that loads is kept; then the entry points, then the version check.
// Changes: rec.
void libz_bind(Libz& rec, const std::vector<std::string>& candidates);

// True when ORBA_NO_LIBZ is set, not empty and not exactly "0" (read afresh).
bool libz_disabled();

// Engine resolution of a compressing call above level 0 or of a decoding
// call: Engine::own or Engine::system (the latter only when the system zlib
// is bound and ok). Binds the system zlib when allowed and not yet bound.
Engine resolve_engine(Engine requested);

// One zlib raw deflate stream owned by one worker.
struct LibzDeflater {
    z_stream stream{};  // zero-filled before use
    bool live = false;  // deflateInit2_ returned Z_OK on it

    LibzDeflater() = default;
    ~LibzDeflater();  // deflateEnd when live
    LibzDeflater(const LibzDeflater&) = delete;
    LibzDeflater& operator=(const LibzDeflater&) = delete;

    // deflateInit2_ for raw deflate (window bits -15, memory level 8,
    // default strategy) at `level` with the bound library. Sets live.
    bool init(int level);
};

}  // namespace orbasu::zlib::detail
