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

// Milliseconds from mark to now, for timing stages one after the other.
// Changes: mark becomes now, where the next stage starts.
inline double lap(Clock::time_point& mark) {
    const Clock::time_point now = Clock::now();
    const double ms = ms_between(mark, now);
    mark = now;
    return ms;
}

}  // namespace tn::timing
