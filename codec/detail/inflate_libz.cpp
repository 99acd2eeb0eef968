// Range decoding on the system zlib: the same contract as the own block
// loop (start at any block boundary, stop at the first boundary at or after
// a bound), built on raw inflate with Z_BLOCK, inflatePrime for a start
// inside a byte and inflateSetDictionary for the history already in the
// output. zlib reports the unused bits of its last input byte and whether it
// stopped at a block boundary in data_type, which gives the exact bit
// position where it stopped.
#include <algorithm>

#include "codec/inflate.h"
#include "codec/zlib_binding.h"

namespace orbasu::zlib::detail {

namespace {

constexpr uint64_t kSlice = 0x40000000;  // zlib's counters are 32-bit
constexpr uint64_t kGrowStep = 65536;

}  // namespace

SegmentResult libz_segment(const uint8_t* data, uint64_t size, uint64_t start_bit,
                           uint64_t end_bound, Out& out) {
    SegmentResult r;
    r.end_bit = start_bit;
    const Libz& z = libz();
    if (!z.ok) return r;
    if (start_bit >= end_bound) {  // an empty range stops at once
        r.status = 1;
        return r;
    }
    z_stream s{};
    if (z.inflateInit2_(&s, -15, z.version.c_str(), kStreamSize) != Z_OK) return r;

    uint64_t at = start_bit / 8;  // next input byte to hand to zlib
    uint64_t position = start_bit;
    bool ok = at <= size;
    if (ok && out.len > 0) {
        uint64_t n = std::min<uint64_t>(out.len, 32768);
        ok = z.inflateSetDictionary(&s, out.data + out.len - n, static_cast<uInt>(n)) == Z_OK;
    }
    if (ok && start_bit % 8) {
        int rest = static_cast<int>(8 - start_bit % 8);
        ok = at < size && z.inflatePrime(&s, rest, data[at] >> (start_bit % 8)) == Z_OK;
        ++at;
    }
    while (ok) {
        if (s.avail_in == 0 && at < size) {
            uint64_t n = std::min(size - at, kSlice);
            s.next_in = const_cast<Bytef*>(data + at);
            s.avail_in = static_cast<uInt>(n);
            at += n;
        }
        uint64_t in_before = s.avail_in;
        uint64_t produced = 0;
        int ret;
        if (out.len >= out.cap && !out.room(kGrowStep) && !out.room(1)) {
            // No room left: one scratch byte tells whether more output follows.
            Bytef scratch;
            s.next_out = &scratch;
            s.avail_out = 1;
            ret = z.inflate(&s, Z_BLOCK);
            if (s.avail_out == 0) break;  // the output would overflow
        } else {
            uint64_t room = std::min(out.cap - out.len, kSlice);
            s.next_out = out.data + out.len;
            s.avail_out = static_cast<uInt>(room);
            ret = z.inflate(&s, Z_BLOCK);
            produced = room - s.avail_out;
            out.len += produced;
        }
        uint64_t consumed = in_before - s.avail_in;
        position = (at - s.avail_in) * 8 - static_cast<uint64_t>(s.data_type & 63);
        if (ret == Z_STREAM_END) {
            r.status = 0;
            break;
        }
        if (ret != Z_OK && ret != Z_BUF_ERROR) break;
        bool boundary = (s.data_type & 128) != 0;
        if (boundary && (position >= end_bound || out.len > out.limit)) {
            r.status = 1;
            break;
        }
        if (consumed == 0 && produced == 0 && s.avail_in == 0 && at >= size) break;  // cut off
    }
    r.end_bit = position;
    z.inflateEnd(&s);
    out.sync();
    return r;
}

}  // namespace orbasu::zlib::detail
