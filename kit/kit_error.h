// How a failure inside the kit reaches the program: through one hook that
// never returns, ip_error. It throws a tn::KitError (a std::runtime_error)
// whose text is "cdt: " followed by the message without its trailing line
// end, and whose refusal kind lets callers react without matching the text.
// Nothing is written to stderr here: the program's fatal-error report shows
// the text once. A program may install an observer (set_kit_error_hook), for
// example to add context; the exception follows whatever it does.
#pragma once

#include <stdexcept>
#include <string>

namespace tn {

// What kind of failure a KitError reports.
enum class KitRefusal {
    Internal,          // a broken invariant or a misuse of the kit's interface
    NoVolume,          // the vertices are fewer than four or all in one plane
    InvalidInput,      // non-finite coordinates, counts or indices out of range
    NoValidVertices,   // constraint input without any vertex
    NoValidTriangles,  // constraint input without a non-degenerate triangle
};

class KitError : public std::runtime_error {
public:
    KitError(KitRefusal refusal, const std::string& text) : std::runtime_error(text), refusal_(refusal) {}
    KitRefusal refusal() const { return refusal_; }

private:
    KitRefusal refusal_;
};

using KitErrorHook = void (*)(const std::string& message);

// Installs an observer called with each message (line end removed) before
// the exception is thrown; nullptr removes it. Returns the previous one.
KitErrorHook set_kit_error_hook(KitErrorHook hook);

// The kit's failure hook: throws KitError(refusal, "cdt: " + message), the
// message's trailing line end removed. Never returns.
[[noreturn]] void ip_error(const char* message, KitRefusal refusal = KitRefusal::Internal);

// ip_error for a message built at run time.
[[noreturn]] void kit_error(const std::string& message, KitRefusal refusal = KitRefusal::Internal);

}  // namespace tn
