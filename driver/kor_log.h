// The progress printer every stage uses. Lines go to the given stream as
// they are formatted; a host that embeds the mesher can take over the text
// meant for the standard streams with one callback.
#pragma once

#include <cstdio>

namespace tn {

using LogWriter = void (*)(const char* text);

// Installs the writer that receives the text meant for stdout and stderr;
// nullptr restores direct printing. Install it before logging starts.
void set_log_writer(LogWriter writer);

// Prints like fprintf. With a writer installed and stream stdout or stderr,
// the text (cut at 8191 characters) goes to the writer instead and the
// return value is the length the full text would have had.
int log_fprintf(std::FILE* stream, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

}  // namespace tn
