// Stand-ins for the inflation entry points until the subsystem lands.
#include <stdexcept>

#include "inflate/kor_inflate.h"

namespace tn {

std::vector<InflateSet> parse_inflate_sets(const std::string&) {
    throw std::runtime_error("inflate: label sets are not available in this build");
}

}  // namespace tn
