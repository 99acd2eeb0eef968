// The compression codec's shared types and entry points.
//
// orbasu::zlib holds the types every engine shares (stream framing, engine
// choice, compression settings, the growable output Buffer); its detail
// namespace holds the engines: the own deflater, the chunked multi-threaded
// compressor, the run-time binding of a system zlib, the checksums and the
// decoder. parflate is the thin layer the rest of the program calls: it reads
// its settings from the environment (PARFLATE_LEVEL, PARFLATE_THREADS; the
// engines read ORBA_NO_LIBZ) and turns a failed call into std::runtime_error.
//
// Streams follow RFC 1950 (zlib), RFC 1951 (raw deflate) and RFC 1952 (gzip).
// Inside the codec every operation reports failure as a false result and
// never prints.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace orbasu::zlib {

// Framing of a stream.
enum class Format : int32_t {
    zlib = 0,  // 78 xx header, deflate data, big-endian Adler-32
    gzip = 1,  // 10-byte header, deflate data, little-endian CRC-32 and size mod 2^32
    raw = 2,   // deflate data alone
};

// What deflates or inflates. Resolved at the start of every call: level 0
// compression and `own` use the own engine; otherwise ORBA_NO_LIBZ (set, not
// empty, not exactly "0") forces the own engine; otherwise the system zlib
// serves when it binds, else the own engine. `system` never fails a call
// because the system zlib is missing.
enum class Engine : int32_t {
    automatic = 0,
    own = 1,
    system = 2,
};

// Compression settings.
struct Options {
    int32_t level = 6;   // 0 stores, 1 fastest .. 9 strongest; <0 acts as 0, >9 as 9
    uint64_t chunk = 0;  // input bytes per independent chunk; 0 = 4 MiB; cut to 1 GiB
    int32_t threads = 0; // threads, the caller's included; <= 0 = all hardware threads
    Engine engine = Engine::automatic;
};

// A growable output byte buffer. The holder owns `data` (malloc/realloc,
// released with free). The codec only appends: output lands behind `len`.
// Growth on the compressing side: an append of k bytes with len + k > cap
// reallocates to max(2 * cap, 4096, len + k) (see grow_for).
struct Buffer {
    uint8_t* data = nullptr;  // null while nothing is allocated
    uint64_t len = 0;         // bytes in use, <= cap
    uint64_t cap = 0;         // bytes allocated

    Buffer() = default;
    ~Buffer();
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;
    Buffer(Buffer&& o) noexcept;
    Buffer& operator=(Buffer&& o) noexcept;

    // Reallocates to exactly n bytes when cap < n. Throws std::bad_alloc and
    // keeps the old contents when the allocation fails.
    void reserve(uint64_t n);
    // Makes room for k more bytes by the growth rule above. Throws std::bad_alloc.
    void grow_for(uint64_t k);
    // Appends n bytes (growth rule above). Throws std::bad_alloc.
    void append(const void* bytes, uint64_t n);
    // Frees the bytes; all fields become zero.
    void release();
};

namespace detail {

// Source of input bytes: writes bytes [offset, offset + length) to dest.
using Source = std::function<void(uint64_t offset, uint64_t length, uint8_t* dest)>;

// Compresses `size` bytes into one complete stream appended to `out`.
// Input comes from `data`, or, when `data` is null, from `*source`; one of
// the two must be given when size > 0. Returns false when any chunk failed
// and then leaves `out` unchanged. The bytes depend only on the input, the
// level, the chunk size and the engine, never on the thread count.
// An exception in any worker (running out of memory, a source that
// throws) stops the others and reaches the caller unchanged after the join.
bool compress_mt(const uint8_t* data, const Source* source, uint64_t size, Buffer& out,
                 const Options& options, Format format);

// Decoder output record (defined with the decoder in codec/inflate.h).
struct Out;

// Decodes a zlib, gzip or raw stream into `out` and checks its trailer.
// `lenient` accepts a zlib stream whose Adler-32 is cut off; `consumed`, when
// given, receives the input bytes the stream took; `name`, when given, the
// file name of the first gzip member. Returns false on any failure.
bool inflate_framed(const uint8_t* data, uint64_t size, Out& out, Format format, int threads,
                    Engine engine, bool lenient, uint64_t* consumed, std::string* name);

}  // namespace detail
}  // namespace orbasu::zlib

namespace parflate::detail {

// PARFLATE_THREADS as a thread count, read as atoi reads it (leading blanks,
// a sign, digits) with values beyond the int range clamped to it; 0 (all
// hardware threads) when unset or empty.
int env_threads();

// Compresses with PARFLATE_LEVEL (else `default_level`) and PARFLATE_THREADS
// (else all hardware threads), 4 MiB chunks, automatic engine. Throws
// std::runtime_error "parflate: compression failed" on failure.
std::vector<uint8_t> deflate(const uint8_t* data, uint64_t size, orbasu::zlib::Format format,
                             int default_level);

// Decodes a whole stream. `expected` is the exact decoded size, or 0 when
// unknown; `what` names the data in the message of the std::runtime_error
// thrown on failure ("<what> decode failed (corrupt, or not N bytes)" or
// "<what> decode failed (corrupt stream)").
std::vector<uint8_t> inflate(const uint8_t* data, uint64_t size, uint64_t expected,
                             orbasu::zlib::Format format, const std::string& what);

}  // namespace parflate::detail
