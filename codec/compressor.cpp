// Chunked multi-threaded compression into one zlib, gzip or raw stream.
//
// The input is cut into chunks that are compressed independently (own
// encoder or system zlib, each chunk ending with a full-flush marker), so the
// bytes depend only on the input, level, chunk size and engine, never on the
// thread count. Workers take chunks by an atomic counter; the caller is one
// of them. The chunk outputs are joined in order behind the header, closed by
// one empty final fixed block (03 00) and followed by the trailer, whose
// check value is combined from the per-chunk values.
#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "codec/checksum.h"
#include "codec/codec.h"
#include "codec/detail/deflate_encoder.h"
#include "codec/detail/stream_head.h"
#include "pool/parallel_for.h"
#include "codec/zlib_binding.h"

namespace orbasu::zlib::detail {

using tn::pool::parallel_for;
using tn::pool::FirstError;
using tn::pool::resolve_threads;
namespace {

constexpr uint64_t kDefaultChunk = 4194304;
constexpr uint64_t kMaxChunk = 1073741824;
constexpr uint64_t kDeflateSlice = 1073741824;  // zlib's counters are 32 bits wide

struct Call {
    bool system = false;
    int level = 0;
    std::atomic<uint64_t> counter{0};
    uint64_t nchunks = 0, chunk = 0, size = 0;
    const uint8_t* data = nullptr;
    const Source* source = nullptr;
    std::vector<uint32_t> check;
    std::vector<Buffer> outs;
    bool gzip = false;
    std::atomic<bool> ok{true};  // false once a chunk failed in the codec
    FirstError error;            // the first exception of any worker
};

// Compresses one chunk with the system zlib into `out`; false on a zlib error.
bool libz_chunk(LibzDeflater& z, const uint8_t* in, uint64_t n, Buffer& out) {
    const Libz& lib = libz();
    z_stream& s = z.stream;
    if (!z.live || lib.deflateReset(&s) != Z_OK) return false;
    out.reserve(uint64_t(lib.deflateBound(&s, static_cast<uLong>(n))) + 64);
    auto call = [&](int flush) {
        if (out.cap - out.len < 4096) out.reserve(2 * out.cap + 65536);
        uint64_t room = std::min<uint64_t>(out.cap - out.len, kDeflateSlice);
        s.next_out = out.data + out.len;
        s.avail_out = static_cast<uInt>(room);
        int r = lib.deflate(&s, flush);
        out.len += room - s.avail_out;
        return r;
    };
    uint64_t done = 0;
    while (done < n) {
        uint64_t slice = std::min(n - done, kDeflateSlice);
        s.next_in = const_cast<Bytef*>(in + done);
        s.avail_in = static_cast<uInt>(slice);
        while (s.avail_in > 0) {
            int r = call(Z_NO_FLUSH);
            if (r != Z_OK && r != Z_BUF_ERROR) return false;
        }
        done += slice;
    }
    s.next_in = nullptr;
    s.avail_in = 0;
    for (;;) {
        int r = call(Z_FULL_FLUSH);
        if (r != Z_OK && r != Z_BUF_ERROR) return false;
        if (s.avail_out > 0) break;
    }
    return true;
}

// The system deflate stream of this thread at `level`, kept from one call to
// the next: a document's arrays are compressed one after another, and each
// stream's setup allocates and clears about 256 KB. Every chunk starts with
// deflateReset, so the bytes are those of a fresh stream. Not live when the
// library refuses the level (libz_chunk then fails).
LibzDeflater* thread_deflater(int level) {
    thread_local std::unique_ptr<LibzDeflater> kept;
    thread_local int kept_level = -1;
    if (!kept || !kept->live || kept_level != level) {
        kept = std::make_unique<LibzDeflater>();
        kept_level = level;
        kept->init(level);
    }
    return kept.get();
}

void worker(Call& c) {
    uint8_t* scratch = nullptr;
    uint64_t scratch_cap = 0;
    try {
        LibzDeflater* zs = nullptr;
        std::unique_ptr<Deflater> own;
        if (c.system) {
            zs = thread_deflater(c.level);
        } else {
            own = std::make_unique<Deflater>(c.level);
        }
        for (;;) {
            uint64_t i = c.counter.fetch_add(1);
            if (i >= c.nchunks || !c.ok.load() || c.error.raised()) break;
            uint64_t off = i * c.chunk;
            uint64_t n = std::min(c.chunk, c.size - off);
            const uint8_t* in = nullptr;
            if (c.data) {
                in = c.data + off;
            } else if (n > 0) {
                if (scratch_cap < n) {
                    void* p = std::realloc(scratch, static_cast<size_t>(n));
                    if (!p) throw std::bad_alloc();
                    scratch = static_cast<uint8_t*>(p);
                    scratch_cap = n;
                }
                (*c.source)(off, n, scratch);
                in = scratch;
            }
            c.check[i] = checksum(c.gzip, in, n, 1);
            Buffer& out = c.outs[i];
            if (c.system) {
                if (!libz_chunk(*zs, in, n, out)) c.ok.store(false);
            } else {
                out.reserve(n + n / 8 + 64);
                BitWriter w{&out, 0, 0};
                own->chunk(in, n, w);
            }
        }
    } catch (...) {
        c.error.keep(std::current_exception());
    }
    std::free(scratch);
}

}  // namespace

bool compress_mt(const uint8_t* data, const Source* source, uint64_t size, Buffer& out,
                 const Options& options, Format format) {
    Call c;
    c.level = std::clamp(options.level, 0, 9);
    c.chunk = options.chunk == 0 ? kDefaultChunk : std::min(options.chunk, kMaxChunk);
    c.size = size;
    c.nchunks = size == 0 ? 1 : (size + c.chunk - 1) / c.chunk;
    c.data = data;
    c.source = data ? nullptr : source;
    if (size > 0 && !data && !(source && *source)) return false;
    c.system = c.level > 0 && resolve_engine(options.engine) == Engine::system;
    c.gzip = format == Format::gzip;
    c.check.assign(c.nchunks, 0);
    c.outs.resize(c.nchunks);

    uint64_t t = static_cast<uint64_t>(resolve_threads(options.threads));
    t = std::min(t, c.nchunks);
    std::vector<std::thread> pool;
    if (t >= 2) {
        pool.reserve(t - 1);
        for (uint64_t k = 0; k + 1 < t; ++k) {
            try {
                pool.emplace_back(worker, std::ref(c));
            } catch (...) {
                break;  // the running workers share the remaining chunks
            }
        }
    }
    worker(c);
    for (auto& th : pool) th.join();
    c.error.rethrow();
    if (!c.ok.load()) return false;

    uint64_t body = 0;
    for (const Buffer& b : c.outs) body += b.len;
    out.reserve(out.len + 32 + body);
    write_head(out, format, c.level);
    for (const Buffer& b : c.outs) out.append(b.data, b.len);
    static const uint8_t close_block[2] = {0x03, 0x00};
    out.append(close_block, 2);
    uint32_t check = c.check[0];
    for (uint64_t i = 1; i < c.nchunks; ++i) {
        uint64_t n = std::min(c.chunk, size - i * c.chunk);
        check = c.gzip ? crc32_combine(check, c.check[i], n) : adler32_combine(check, c.check[i], n);
    }
    write_trailer(out, format, check, size);
    return true;
}

}  // namespace orbasu::zlib::detail

namespace parflate::detail {

namespace {
// An environment variable read as atoi reads it (leading blanks, a sign,
// digits; 0 when there is no number), `fallback` when unset or empty. Values
// beyond the int range are clamped to it rather than left undefined.
int env_int(const char* name, int fallback) {
    const char* v = std::getenv(name);
    if (!v || !*v) return fallback;
    long long x = std::strtoll(v, nullptr, 10);
    return static_cast<int>(std::clamp<long long>(x, INT_MIN, INT_MAX));
}
}  // namespace

int env_threads() { return env_int("PARFLATE_THREADS", 0); }

std::vector<uint8_t> deflate(const uint8_t* data, uint64_t size, orbasu::zlib::Format format,
                             int default_level) {
    namespace oz = orbasu::zlib;
    oz::Options opt;
    opt.level = env_int("PARFLATE_LEVEL", default_level);
    opt.threads = env_threads();
    opt.chunk = 4194304;
    opt.engine = oz::Engine::automatic;
    oz::Buffer buf;
    if (!oz::detail::compress_mt(data, nullptr, size, buf, opt, format))
        throw std::runtime_error("parflate: compression failed");
    return std::vector<uint8_t>(buf.data, buf.data + buf.len);
}

}  // namespace parflate::detail
