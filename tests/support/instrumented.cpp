// Compiled into every test program of an instrumented build (cmake/quorvelle.cmake) and into
// its core (src/bin/server), and only there: the leak checker's list of what it ignores.

#include <dlfcn.h>

// The software Vulkan driver (lavapipe) that the GPU tests and the core's GPU exports under
// test run on keeps a few small allocations of its own (112 bytes an instance) until the
// process ends. They are the driver's, not ours; everything else is still reported.
extern "C" const char* __lsan_default_suppressions() { return "leak:libvulkan_lvp.so\n"; }

namespace {

// The Vulkan loader unloads the driver when the last instance goes, after which the leak
// checker can no longer tell whose those allocations were ("<unknown module>"): keep it
// loaded for the whole run, so the suppression above can name it.
[[maybe_unused]] const bool driver_kept = [] {
    return dlopen("libvulkan_lvp.so", RTLD_LAZY | RTLD_NODELETE) != nullptr;
}();

}  // namespace
