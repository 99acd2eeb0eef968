// How a failure inside the kit reaches the program: through one hook that
// must not return. The default hook throws std::runtime_error("cdt: " +
// message); a program may install its own (for example to add context), and
// when a hook returns anyway the default is used.
#pragma once

#include <string>

namespace tn {

using KitErrorHook = void (*)(const std::string& message);

// Installs hook (nullptr restores the default); returns the previous one.
KitErrorHook set_kit_error_hook(KitErrorHook hook);

// Reports a kit failure; never returns.
[[noreturn]] void kit_error(const std::string& message);

}  // namespace tn
