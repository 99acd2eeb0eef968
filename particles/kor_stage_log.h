// The stages' progress lines on the standard error stream: through the
// program's progress printer when the run driver is linked in, straight to
// stderr otherwise (the printer lives above every library).
#pragma once

namespace tn {

// Prints one line formatted like printf (cut at 1023 characters).
void stage_log(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace tn
