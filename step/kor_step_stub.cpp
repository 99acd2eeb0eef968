// Stand-in for the STEP reader until it lands.
#include <stdexcept>

#include "step/kor_step.h"

namespace tn {

Mesh read_step(const std::string& path, const StepOptions&, StepStats*) {
    throw std::runtime_error(path + ": STEP files are not readable in this build");
}

}  // namespace tn
