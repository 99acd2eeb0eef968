// The command line: the parser into the run configuration, the usage text,
// and the header flags that record the command line in written files.
#pragma once

#include <string>
#include <vector>

#include "driver/kor_config.h"

namespace tn {

// Result of parse_args when the run goes on.
constexpr int kParseContinue = -1;

// Reads argv[1..argc-1] into cfg. Returns kParseContinue when every argument
// was read, 0 after printing the usage or the version, 2 after an argument
// error it reported itself (unknown argument, missing value, refused
// --nest / --overlap / --auto-labels). Other bad values throw
// std::runtime_error with the message; the caller prints it and exits 2.
int parse_args(int argc, const char* const* argv, Config& cfg);

// Writes the usage text, with `program` in the usage line, to stderr.
void usage(const char* program);

// The usage text as usage() prints it.
std::string usage_text(const char* program);

// Cuts at every "," and reads each piece, empty ones included, with atoi.
std::vector<int> int_list(const std::string& text);

// The header flags: the arguments after the program name, without -i / -o
// and their values and without --full-paths; paths are cut to their file
// name unless --full-paths is given.
std::vector<std::string> command_flags(int argc, const char* const* argv);

}  // namespace tn
