// The "[trace]" report: nodes by ring distance from the interface nodes
// over the neighbour lists, the share of each ring still drifting since
// each snapshot, and the nodes that oscillate at the end.
#include "device/detail/relax_trace.h"

#include <cmath>
#include <deque>
#include <string>

#include "particles/detail/seed_stages.h"

namespace tn::device_detail {

namespace {


// Classes 0 to 6 split the nodes by ring; class 7 counts every node once more.
constexpr int kClasses = 8;
const char* const kClassNames[kClasses] = {"iface", "ring1", "ring2", "ring3", "ring4", "ring5-8", "ring9+", "all"};

// Rings 5 to 8 share class 5; class 6 takes the rest, including the 99 of nodes that were never
// reached.
int class_of(int ring)
{
    if (ring <= 4) return ring;
    return ring <= 8 ? 5 : 6;
}

// Breadth-first search started from all nodes of nonzero type at once, so each ring number is the
// least count of list steps from any of them.
std::vector<int> rings(const std::vector<uint8_t>& typ, const std::vector<int32_t>& nbr,
                       const std::vector<int32_t>& nnb)
{
    const int n = (int)typ.size();
    // 99 means not reached. It also bounds the search: a node at ring 98 would offer 99, which is
    // no improvement.
    std::vector<int> ring(n, 99);
    std::deque<int> queue;
    for (int i = 0; i < n; ++i)
        if (typ[i] != 0) {
            ring[i] = 0;
            queue.push_back(i);
        }
    while (!queue.empty()) {
        const int i = queue.front();
        queue.pop_front();
        // A row holds 24 entries, so a larger count would run into the next node's row.
        const int m = nnb[i] < 0 ? 0 : (nnb[i] > 24 ? 24 : nnb[i]);
        for (int k = 0; k < m; ++k) {
            const int j = nbr[(size_t)i * 24 + k];
            // Skips indices outside the node range and nodes already reached by a path at least as
            // short.
            if (j < 0 || j >= n || ring[i] + 1 >= ring[j]) continue;
            ring[j] = ring[i] + 1;
            queue.push_back(j);
        }
    }
    return ring;
}

// Straight-line distance between two states in units of hn[i]; a node that moved away and came
// back counts as still.
float net_move(const std::vector<float>& P, const std::vector<float>& Q, const std::vector<float>& hn, size_t i)
{
    const float dx = P[3 * i] - Q[3 * i], dy = P[3 * i + 1] - Q[3 * i + 1], dz = P[3 * i + 2] - Q[3 * i + 2];
    return std::sqrt(dx * dx + dy * dy + dz * dz) / hn[i];
}

}  // namespace

int trace_slot(int it)
{
    for (int s = 0; s < 5; ++s)
        if (RelaxTrace::kMarks[s] == it) return s;
    return -1;
}

void trace_report(const RelaxTrace& trace, int iterations, const std::vector<float>& P, const std::vector<float>& hn,
                  const std::vector<float>& mv, const std::vector<uint8_t>& typ, const std::vector<int32_t>& nbr,
                  const std::vector<int32_t>& nnb)
{
    const size_t n = typ.size();
    const std::vector<int> ring = rings(typ, nbr, nnb);
    size_t count[kClasses] = {};
    for (size_t i = 0; i < n; ++i) ++count[class_of(ring[i])];
    count[7] = n;
    std::string line = "[trace] " + std::to_string(iterations) + " iterations; nodes per ring:";
    for (int c = 0; c < kClasses; ++c) line += std::string(" ") + kClassNames[c] + " " + std::to_string(count[c]);
    log_fprintf(stderr, "%s\n[trace] fraction of nodes with net |dp| > 0.02 h / 0.1 h since iteration X, by ring:\n",
              line.c_str());
    for (int s = 0; s < 5; ++s) {
        // The run ended before this mark, so there is nothing to compare with.
        if (trace.snap[s].empty()) continue;
        size_t small[kClasses] = {}, large[kClasses] = {};
        for (size_t i = 0; i < n; ++i) {
            const float m = net_move(P, trace.snap[s], hn, i);
            // Each node counts twice, in its own class and in "all".
            for (int c : {class_of(ring[i]), 7}) {
                small[c] += m > 0.02f;
                large[c] += m > 0.1f;
            }
        }
        char text[64];
        std::snprintf(text, sizeof text, "[trace]   since %3d:", RelaxTrace::kMarks[s]);
        line = text;
        for (int c = 0; c < kClasses; ++c) {
            // An empty class divides by 1 and prints 0.000 instead of NaN.
            const double k = count[c] > 0 ? (double)count[c] : 1.0;
            std::snprintf(text, sizeof text, " %s %.3f/%.3f", kClassNames[c], small[c] / k, large[c] / k);
            line += text;
        }
        log_fprintf(stderr, "%s\n", line.c_str());
    }
    // Slot 4 is the snapshot of iteration 400, the reference for oscillation; a shorter run ends
    // its report here.
    if (trace.snap[4].empty()) return;
    size_t moving = 0, oscillating = 0, by_type[4] = {};
    for (size_t i = 0; i < n; ++i) {
        // A NaN step counts as moving, which the comparison alone would miss.
        if (!(mv[i] > 0.05f) && !std::isnan(mv[i])) continue;
        ++moving;
        // A large last step with little net movement since iteration 400 is taken as oscillation.
        if (net_move(P, trace.snap[4], hn, i) < 0.1f) {
            ++oscillating;
            // Types above 3 are counted with type 3, the last slot.
            ++by_type[typ[i] > 3 ? 3 : typ[i]];
        }
    }
    log_fprintf(stderr, "[trace] last step > 0.05 h: %zu nodes, of which %zu oscillate (net < 0.1 h since 400): interior %zu "
              "interface %zu junction %zu corner %zu\n",
              moving, oscillating, by_type[0], by_type[1], by_type[2], by_type[3]);
}

}  // namespace tn::device_detail
