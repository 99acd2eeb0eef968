// The steady clock the stages time themselves with, in milliseconds, for
// their progress lines and stats records. Header only, like the pool, so
// that every library reaches it through the pool it already depends on.
#pragma once

#include <chrono>
#include <cstdio>
#include <ctime>

#include "pool/log.h"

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

// Processor milliseconds of the whole process so far, every thread's
// summed: on a shared machine a stage's share of the work, where the
// steady clock also counts the other programs' turns.
inline double process_cpu_ms() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1e3 + double(t.tv_nsec) * 1e-6;
}

// Times stages one after another and, when on, prints a line per stage to
// the standard error stream: the tag, the stage's name left-aligned in
// name_width characters and its whole milliseconds right-aligned in
// ms_width ("[tt] label             12 ms"); with cpu, the process's
// processor milliseconds of the stage follow ("[tp] repair  40 ms  75 cpu-ms").
class StageLines {
public:
    StageLines(bool on, const char* tag, int name_width, int ms_width = 8, bool cpu = false)
        : on_(on), cpu_(cpu), tag_(tag), name_width_(name_width), ms_width_(ms_width), mark_(Clock::now()),
          cpu_mark_(on && cpu ? process_cpu_ms() : 0.0) {}

    // Ends the stage `name`; returns its milliseconds and starts the next.
    double lap(const char* name) {
        const double ms = timing::lap(mark_);
        if (!on_) return ms;
        if (cpu_) {
            const double now = process_cpu_ms();
            log_fprintf(stderr, "%s %-*s %*.0f ms %*.0f cpu-ms\n", tag_, name_width_, name, ms_width_, ms, ms_width_,
                        now - cpu_mark_);
            cpu_mark_ = now;
        } else {
            log_fprintf(stderr, "%s %-*s %*.0f ms\n", tag_, name_width_, name, ms_width_, ms);
        }
        return ms;
    }

private:
    bool on_;
    bool cpu_;         // the process's processor time beside the steady clock's
    const char* tag_;  // e.g. "[tt]"
    int name_width_;
    int ms_width_;
    Clock::time_point mark_;
    double cpu_mark_;
};

}  // namespace tn::timing
