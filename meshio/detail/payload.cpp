// JData payload decompression through the codec.
#include "meshio/detail/payload.h"

#include <stdexcept>

namespace tn::detail {

std::vector<uint8_t> inflate_payload(const std::vector<uint8_t>& packed, orbasu::zlib::Format format,
                                     uint64_t need, const std::string& method) {
    (void)need;
    return parflate::detail::inflate(packed.data(), packed.size(), 0, format, method);
}

}  // namespace tn::detail
