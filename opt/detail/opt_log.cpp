/*
 * Formats each message into a stack buffer, then picks its printer.
 */
#include "opt/detail/opt_log.h"

#include <cstdarg>
#include <cstdio>

namespace tn {

// Weak, so linking succeeds without a definition and the address is then null.
extern int log_fprintf(std::FILE* stream, const char* format, ...) __attribute__((weak));

void opt_log(const char* format, ...) {
    char text[1024];
    va_list ap;
    va_start(ap, format);
    // Text past 1023 characters is cut off.
    std::vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    if (&tn::log_fprintf != nullptr)
        tn::log_fprintf(stderr, "%s", text);
    else
        std::fputs(text, stderr);
}

}  // namespace tn
