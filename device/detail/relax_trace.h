// KOR_RELAX_TRACE of the device relaxation: position snapshots at
// iterations 50, 100, 200, 300 and 400, and a report of how far the nodes
// still drift by their ring distance (in neighbour-list steps) from the
// interfaces.
#pragma once

#include <cstdint>
#include <vector>

namespace tn::device_detail {

struct RelaxTrace {
    static constexpr int kMarks[5] = {50, 100, 200, 300, 400};
    std::vector<float> snap[5];  // #N x 3 positions at each mark; empty when not reached
};

// The snapshot slot of iteration `it`, or -1.
int trace_slot(int it);

// Prints the "[trace]" report from the final state: P (#N x 3), hn, mv, typ,
// nbr (#N x 24) and nnb.
void trace_report(const RelaxTrace& trace, int iterations, const std::vector<float>& P, const std::vector<float>& hn,
                  const std::vector<float>& mv, const std::vector<uint8_t>& typ, const std::vector<int32_t>& nbr,
                  const std::vector<int32_t>& nnb);

}  // namespace tn::device_detail
