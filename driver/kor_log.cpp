// Progress printer: straight onto the stream, or through the host's writer
// with a per-call stack buffer (no heap allocation, no shared state but the
// writer pointer, which a host sets before any line is printed).
#include "driver/kor_log.h"

#include <cstdarg>

namespace tn {

namespace {
LogWriter g_writer = nullptr;
constexpr int kLogBuffer = 8192;
}  // namespace

void set_log_writer(LogWriter writer) { g_writer = writer; }

int log_fprintf(std::FILE* stream, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int n;
    if (g_writer == nullptr || (stream != stderr && stream != stdout)) {
        n = std::vfprintf(stream, format, args);
    } else {
        char buffer[kLogBuffer];
        n = std::vsnprintf(buffer, sizeof buffer, format, args);
        if (n < 0) buffer[0] = '\0';
        g_writer(buffer);
    }
    va_end(args);
    return n;
}

}  // namespace tn
