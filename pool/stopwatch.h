// The steady clock the stages time themselves with, in milliseconds, for
// their progress lines and stats records. Header only, like the pool, so
// that every library reaches it through the pool it already depends on.
#pragma once

#include <chrono>

namespace tn::timing {

using Clock = std::chrono::steady_clock;

// Milliseconds from a to b.
inline double ms_between(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

// Milliseconds from t0 to now.
inline double ms_since(Clock::time_point t0) { return ms_between(t0, Clock::now()); }

}  // namespace tn::timing
