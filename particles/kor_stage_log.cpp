#include "particles/kor_stage_log.h"

#include <cstdarg>
#include <cstdio>

namespace tn {

// The program's progress printer lives with the run driver, above this
// library; the weak reference lets programs without the driver print
// straight to stderr.
extern int log_fprintf(std::FILE* stream, const char* format, ...) __attribute__((weak));

void stage_log(const char* format, ...)
{
    char text[1024];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    if (&tn::log_fprintf != nullptr)
        tn::log_fprintf(stderr, "%s", text);
    else
        std::fputs(text, stderr);
}

}  // namespace tn
