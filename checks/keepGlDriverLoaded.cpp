// Linked into the graphics checks of sanitizer builds only. Mesa unloads its driver when
// the display is closed; what the driver allocated once for its own lifetime is then
// reachable from nowhere, and the leak check at exit reports it with a stack it can no
// longer name. Held open here with RTLD_NODELETE, the driver outlives Mesa's dlclose,
// so its memory stays reachable and only leaks of the check itself are reported.
#include <dlfcn.h>

namespace {

#if defined(__i386__)
constexpr const char* softwareDriver = "/usr/lib/i386-linux-gnu/dri/swrast_dri.so";
#else
constexpr const char* softwareDriver = "/usr/lib/x86_64-linux-gnu/dri/swrast_dri.so";
#endif

// Without the driver there is nothing to keep; the check then behaves as it would anyway.
[[maybe_unused]] const bool driverKept = dlopen(softwareDriver, RTLD_NOW | RTLD_NODELETE) != nullptr;

} // namespace
