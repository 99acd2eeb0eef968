// Stand-in for the volume pipeline until its stages are wired in. A weak
// definition: the file that implements the pipeline replaces it.
#include <stdexcept>

#include "driver/kor_pipeline.h"

namespace tn {

__attribute__((weak)) void run_pipeline(LabelVolume&, const PipelineOptions&, PipelineResult&) {
    throw std::runtime_error("korvane: the volume pipeline is not available in this build");
}

}  // namespace tn
