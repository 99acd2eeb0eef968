// The library diagnostics switched for one test: the record is set on
// construction and the previous one put back on destruction.
#pragma once

#include <functional>

#include "pool/diagnostics.h"

namespace kor_test {

class DiagnosticsScope {
public:
    // Sets the fields `change` sets, on a copy of the record in force.
    explicit DiagnosticsScope(const std::function<void(tn::Diagnostics&)>& change) : saved_(tn::diagnostics()) {
        tn::Diagnostics d = saved_;
        change(d);
        tn::set_diagnostics(d);
    }
    ~DiagnosticsScope() { tn::set_diagnostics(saved_); }
    DiagnosticsScope(const DiagnosticsScope&) = delete;
    DiagnosticsScope& operator=(const DiagnosticsScope&) = delete;

private:
    tn::Diagnostics saved_;
};

}  // namespace kor_test
