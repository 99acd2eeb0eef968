// The global half of a FIRE relaxation (Bitzek et al., "Structural
// relaxation made simple", 2006): the time step and mixing factor after each
// iteration's power sum, and the stop rule. The host and the device
// relaxation both run it, so the two take the same steps from the same
// power; the per-node half (velocity mixing and the move) is kor_move_rec.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "pool/log.h"

namespace tn::relax_detail {

struct FireStep {
    float dt0;           // first time step, sqrt of the Jacobi factor
    float dtmax;         // largest time step
    float dt;            // the current one
    float alpha = 0.1f;  // velocity mixing factor
    int positive = 0;    // iterations in a row with power >= 0
    int resets = 0;      // iterations with power < 0 (or not a number)

    FireStep(float jacobi_dt, float dtmax_factor)
        : dt0(std::sqrt(jacobi_dt)), dtmax(dtmax_factor * dt0), dt(dt0) {}

    // After an iteration whose moves had total power `power`: after six
    // iterations in a row with power >= 0 the step grows by 1.1 (up to
    // dtmax) and alpha shrinks by 0.99; otherwise (a NaN power included)
    // the step halves (down to dt0 / 20), alpha returns to 0.1 and the
    // caller must zero the velocities, which settle() says by returning true.
    bool settle(double power) {
        if (power >= 0.0) {
            if (++positive >= 6) {
                dt = std::min(dtmax, 1.1f * dt);
                alpha = 0.99f * alpha;
            }
            return false;
        }
        resets += 1;
        dt = std::max(0.05f * dt0, 0.5f * dt);
        positive = 0;
        alpha = 0.1f;
        return true;
    }
};

// The relaxation stops once the 99th-percentile move bound is under the
// tolerance and, with FIRE (fire non-null), its step has not fallen under a
// quarter of the first one: a run of resets is not convergence.
inline bool relax_converged(float bound, float dptol, const FireStep* fire) {
    return bound < dptol && (fire == nullptr || fire->dt >= 0.25f * fire->dt0);
}

// The progress line of iteration `it`: largest move and bound in element
// sizes, and with FIRE its step and resets so far.
inline void log_relax_iteration(int it, float largest, float bound, const FireStep* fire) {
    if (fire != nullptr)
        log_fprintf(stderr, "[relax] iter %d: max move %.4g h, p99 < %.3g h; FIRE dt %.3g, %d resets\n", it,
                    (double)largest, (double)bound, (double)fire->dt, fire->resets);
    else
        log_fprintf(stderr, "[relax] iter %d: max move %.4g h, p99 < %.3g h\n", it, (double)largest, (double)bound);
}

}  // namespace tn::relax_detail
