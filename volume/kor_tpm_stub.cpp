// Stand-ins for reading and converting probability maps until they land.
#include <stdexcept>

#include "volume/kor_tpm.h"

namespace tn {

bool is_tpm_file(const std::string&) { return false; }

Tpm load_tpm(const std::string&) {
    throw std::runtime_error("load_tpm: tissue-probability maps are not available in this build");
}

std::vector<int> apply_tpm(const Tpm&, const TpmOptions&, LabelVolume&, unsigned long long*) {
    throw std::runtime_error("apply_tpm: tissue-probability maps are not available in this build");
}

}  // namespace tn
