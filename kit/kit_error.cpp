// The kit's error hook.
#include "kit/kit_error.h"

#include <atomic>

namespace tn {
namespace {
std::atomic<KitErrorHook> g_hook{nullptr};
}  // namespace

KitErrorHook set_kit_error_hook(KitErrorHook hook) { return g_hook.exchange(hook); }

void kit_error(const std::string& message, KitRefusal refusal) {
    std::string text = message;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    // The hook is loaded once into a local, so a concurrent set_kit_error_hook(nullptr) cannot
    // clear it between the test and the call.
    if (KitErrorHook hook = g_hook.load()) hook(text);
    throw KitError(refusal, "cdt: " + text);
}

// Null becomes an empty message, since constructing a std::string from a null pointer is
// undefined; the exception text is then just "cdt: ".
void ip_error(const char* message, KitRefusal refusal) { kit_error(message != nullptr ? message : "", refusal); }

}  // namespace tn
