// Faults of the program itself (a broken invariant, an index out of range)
// keep the name of the stage where they arose on their way to the driver,
// which reports them as internal errors rather than as faults of the input.
#pragma once

#include <stdexcept>
#include <string>
#include <utility>

namespace tn {

// A std::logic_error met inside a named stage. stage() is the path of the
// stages it arose in, outermost first, joined by "/" ("tessellate/repair").
class InternalError : public std::logic_error {
public:
    InternalError(std::string stage, const std::string& what) : std::logic_error(what), stage_(std::move(stage)) {}
    const std::string& stage() const { return stage_; }

private:
    std::string stage_;
};

// Runs work() and returns what it returns. A std::logic_error (std::out_of_range
// included) that escapes it leaves as an InternalError naming `stage`; one
// from an inner stage gets `stage` in front of its path. Other exceptions
// pass unchanged.
template <class Work>
decltype(auto) in_stage(const char* stage, Work&& work) {
    try {
        return work();
    } catch (const InternalError& e) {
        throw InternalError(std::string(stage) + "/" + e.stage(), e.what());
    } catch (const std::logic_error& e) {
        throw InternalError(stage, e.what());
    }
}

}  // namespace tn
