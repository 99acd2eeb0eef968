// The program's version, printed by --version and in the usage text.
#pragma once

namespace tn {
inline constexpr const char* kKorvaneVersion = "0.5.0";
}  // namespace tn
