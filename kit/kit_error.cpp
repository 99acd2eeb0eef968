// The kit's error hook.
#include "kit/kit_error.h"

#include <atomic>
#include <stdexcept>

namespace tn {
namespace {
std::atomic<KitErrorHook> g_hook{nullptr};
}  // namespace

KitErrorHook set_kit_error_hook(KitErrorHook hook) { return g_hook.exchange(hook); }

void kit_error(const std::string& message) {
    if (KitErrorHook hook = g_hook.load()) hook(message);
    throw std::runtime_error("cdt: " + message);
}

}  // namespace tn
