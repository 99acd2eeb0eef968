// Fuzz target over the own decoder. The first input byte chooses what runs,
// the rest is the stream:
//   bits 0..1  0 zlib, 1 gzip, 2 raw (inflate_framed), 3 a raw range decode
//              starting at bit (second byte mod 8) of the stream
//   bit 2      decode into a fixed 64 KiB buffer instead of a growing one
//   bit 3      lenient zlib trailer
// Work is bounded by the input: every decode must end (true or false)
// without touching memory outside its buffers. Built with clang's
// -fsanitize=fuzzer by run_fuzz.sh, and linked into the codec tests, which
// replay the corpus beside this file.
#include <cstdint>
#include <string>
#include <vector>

#include "codec/codec.h"
#include "codec/inflate.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace orbasu::zlib;
    using namespace orbasu::zlib::detail;
    if (size < 1) return 0;
    const uint8_t mode = data[0];
    const uint8_t* in = data + 1;
    const uint64_t n = size - 1;
    Buffer buffer;
    std::vector<uint8_t> fixed(65536);
    // A ceiling well above anything a fuzz input can legitimately produce
    // keeps a wrong turn from growing the output far.
    Out out = (mode & 4) ? Out::fixed(fixed.data(), fixed.size())
                         : Out::over(buffer, max_inflated_size(n) + 65536);
    if ((mode & 3) == 3) {
        uint64_t start = n ? in[0] % 8 : 0;
        segment(Engine::own, in, n, start, kNoBound, out);
    } else {
        Format f = (mode & 3) == 0 ? Format::zlib : (mode & 3) == 1 ? Format::gzip : Format::raw;
        uint64_t consumed = 0;
        std::string name;
        bool ok = inflate_framed(in, n, out, f, 1, Engine::own, (mode & 8) != 0, &consumed, &name);
        if (ok && consumed > n) __builtin_trap();  // never claims bytes it was not given
    }
    if (out.len > out.cap) __builtin_trap();
    return 0;
}
