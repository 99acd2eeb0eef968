// The optimiser's lines on the standard error stream, through the program's
// progress printer when the run driver is linked in, straight to stderr
// otherwise (the printer lives above this library).
#pragma once

namespace tn {

void opt_log(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace tn
