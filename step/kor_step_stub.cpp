// Stand-in for the STEP B-rep reader until the tessellation lands: it
// parses the file and reads its unit context, so that broken files fail
// with their precise messages, then refuses.
#include <stdexcept>

#include "step/detail/step_model.h"
#include "step/kor_step.h"

namespace tn {

Mesh read_step(const std::string& path, const StepOptions&, StepStats*) {
    step::Model model;
    model.path = path;
    step::parse_step(path, model.ents);
    step::read_unit_context(model);
    throw std::runtime_error(path + ": STEP files are not readable in this build");
}

}  // namespace tn
