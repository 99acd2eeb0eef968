// Whole-stream decoding, serial or split over threads.
//
// Streams written in independently flushed chunks carry, after each chunk,
// an empty stored block ending in 00 00 FF FF behind which no back-reference
// reaches. The probe looks for such markers at evenly spread points; the
// pieces between them decode at the same time, piece 0 straight into the
// caller's output and the others into buffers of their own without history.
// The join walks the pieces in order and takes a piece only where the
// decoding before it ended exactly at its first bit; anything else (a false
// marker, a piece that refers back across its start and so failed) is
// bridged by a serial decode with the true history. The result is therefore
// always byte for byte that of a serial decoder.
#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "codec/inflate.h"
#include "pool/parallel_for.h"

namespace orbasu::zlib::detail {

using tn::pool::parallel_for;
using tn::pool::resolve_threads;

namespace {

constexpr uint64_t kParallelMin = 0x400000;  // 4 MiB: smaller inputs decode serially
constexpr uint64_t kProbeMin = 0x100000;     // probe ranges are at least 1 MiB

struct Piece {
    Buffer buffer;
    SegmentResult result;
};

struct CopyJob {
    const uint8_t* bytes;
    uint64_t count;
    uint64_t offset;
};

void run_copies(std::vector<CopyJob>& jobs, Out& out, int threads) {
    parallel_for(jobs.size(), threads, [&](uint64_t i) {
        const CopyJob& j = jobs[i];
        if (j.count) std::memcpy(out.data + j.offset, j.bytes, j.count);
    });
    jobs.clear();
}

}  // namespace

std::vector<uint64_t> split_points(const uint8_t* data, uint64_t size, int threads) {
    std::vector<uint64_t> cuts;
    const uint64_t t = static_cast<uint64_t>(resolve_threads(threads));
    const uint64_t p_count = std::min<uint64_t>(t * 8, size / kProbeMin);
    for (uint64_t k = 1; k < p_count; ++k) {
        uint64_t lo = std::max<uint64_t>(2, k * size / p_count);
        uint64_t hi = (k + 1) * size / p_count;
        uint64_t p = lo;
        while (p + 2 <= hi) {
            const void* hit = std::memchr(data + p, 0xFF, hi - 1 - p);
            if (!hit) break;
            p = static_cast<uint64_t>(static_cast<const uint8_t*>(hit) - data);
            if (data[p + 1] == 0xFF && data[p - 1] == 0 && data[p - 2] == 0) {
                uint64_t c = p + 2;
                if (c < size && (cuts.empty() || c > cuts.back())) cuts.push_back(c);
                break;
            }
            ++p;
        }
    }
    return cuts;
}

SegmentResult segment(Engine engine, const uint8_t* data, uint64_t size, uint64_t start_bit,
                      uint64_t end_bound, Out& out) {
    if (engine == Engine::system) return libz_segment(data, size, start_bit, end_bound, out);
    return own_segment(data, size, start_bit, end_bound, out);
}

bool inflate_body(const uint8_t* data, uint64_t size, Out& out, int threads, Engine engine,
                  uint64_t& end_bit) {
    const int t = resolve_threads(threads);
    std::vector<uint64_t> cuts;
    if (t >= 2 && size >= kParallelMin) cuts = split_points(data, size, t);
    if (cuts.empty()) {
        SegmentResult r = segment(engine, data, size, 0, kNoBound, out);
        out.sync();
        end_bit = r.end_bit;
        return r.status == 0;
    }

    // Pieces after the first: no history, and never more output than the
    // caller could still take.
    const uint64_t m = cuts.size();
    uint64_t piece_limit = out.limit > out.len ? out.limit - out.len : 0;
    if (!out.buffer) piece_limit = std::min(piece_limit, out.cap - out.len);
    std::vector<Piece> pieces(m + 1);
    parallel_for(m + 1, t, [&](uint64_t i) {
        uint64_t bound = i < m ? cuts[i] * 8 : kNoBound;
        if (i == 0) {
            pieces[0].result = segment(engine, data, size, 0, bound, out);
            return;
        }
        uint64_t from = cuts[i - 1];
        uint64_t compressed = (i < m ? cuts[i] : size) - from;
        Piece& p = pieces[i];
        // A later piece is a guess that the serial walk below may use; one
        // that finds no memory is left failed and decoded in its turn there.
        try {
            p.buffer.reserve(std::min(piece_limit, 3 * compressed) + 65536);
            Out o = Out::over(p.buffer, piece_limit);
            p.result = segment(engine, data, size, from * 8, bound, o);
            p.buffer.len = o.len;
        } catch (const std::bad_alloc&) {
            p.buffer.release();
            p.result = SegmentResult{};
        }
    });

    std::vector<CopyJob> jobs;
    SegmentResult cur = pieces[0].result;
    uint64_t next = 0;  // index into cuts of the next split point to consider
    while (cur.status == 1) {
        if (out.len > out.limit) break;  // stopped at the ceiling: unfinished
        while (next < m && cuts[next] * 8 < cur.end_bit) ++next;
        if (next < m && cuts[next] * 8 == cur.end_bit && pieces[next + 1].result.status != 2) {
            Piece& p = pieces[next + 1];
            uint64_t count = p.buffer.len;
            if (!out.room(count)) {
                cur.status = 2;
                break;
            }
            jobs.push_back({p.buffer.data, count, out.len});
            out.len += count;
            cur = p.result;
            ++next;
            continue;
        }
        if (next < m && cuts[next] * 8 == cur.end_bit) ++next;  // its piece failed: bridge it
        run_copies(jobs, out, t);
        uint64_t bound = next < m ? cuts[next] * 8 : kNoBound;
        cur = segment(engine, data, size, cur.end_bit, bound, out);
    }
    run_copies(jobs, out, t);
    out.sync();
    end_bit = cur.end_bit;
    return cur.status == 0;
}

}  // namespace orbasu::zlib::detail
