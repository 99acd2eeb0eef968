// JData payload decompression through the codec, under a ceiling.
#include "meshio/detail/payload.h"

#include <stdexcept>

#include "codec/inflate.h"

namespace tn::detail {

orbasu::zlib::Buffer inflate_payload(const uint8_t* packed, size_t size, orbasu::zlib::Format format,
                                     uint64_t need, const std::string& method) {
    namespace oz = orbasu::zlib;
    // Trailing bytes beyond the declared size are tolerated (the reader
    // ignores them); the slack keeps a final block that runs a little past
    // the size from counting as a runaway stream on either engine.
    constexpr uint64_t kSlack = 1 << 20;
    const uint64_t ceiling = need > UINT64_MAX - kSlack ? UINT64_MAX : need + kSlack;
    oz::Buffer buf;
    oz::detail::Out out = oz::detail::Out::over(buf, ceiling);
    const bool ok = oz::detail::inflate_framed(packed, size, out, format, parflate::detail::env_threads(),
                                               oz::Engine::automatic, false, nullptr, nullptr);
    if (!ok) throw std::runtime_error(method + " decode failed (corrupt stream)");
    out.sync();
    return buf;
}

}  // namespace tn::detail
