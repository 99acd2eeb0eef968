// The progress printer every library uses. Lines go to the given stream as
// they are formatted; a host that embeds the mesher can take over the text
// meant for the standard streams with one callback.
#pragma once

#include <cstdarg>
#include <cstdio>

namespace tn {

using LogWriter = void (*)(const char* text);

namespace detail {
inline LogWriter g_log_writer = nullptr;  // set before logging starts; nullptr = print directly
inline constexpr int kLogBuffer = 8192;
}  // namespace detail

// Installs the writer that receives the text meant for stdout and stderr;
// nullptr restores direct printing. Install it before logging starts.
inline void set_log_writer(LogWriter writer) { detail::g_log_writer = writer; }

// Prints like fprintf. With a writer installed and stream stdout or stderr,
// the text (cut at 8191 characters) goes to the writer instead and the
// return value is the length the full text would have had. The writer's
// buffer is on the stack: no heap allocation, no shared state but the
// writer pointer.
__attribute__((format(printf, 2, 3))) inline int log_fprintf(std::FILE* stream, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int n;
    if (detail::g_log_writer == nullptr || (stream != stderr && stream != stdout)) {
        n = std::vfprintf(stream, format, args);
    } else {
        char buffer[detail::kLogBuffer];
        n = std::vsnprintf(buffer, sizeof buffer, format, args);
        if (n < 0) buffer[0] = '\0';
        detail::g_log_writer(buffer);
    }
    va_end(args);
    return n;
}

}  // namespace tn
