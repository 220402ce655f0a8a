/*
 * Loads a shared library at run time and forwards each wrapper through a file-level function
 * pointer, so c_host_open must return 0 before any wrapper is called.
 */
#include "c_host.h"

#include <dlfcn.h>
#include <stddef.h>

#include "quorvelle_playback.h"

static quorvelle_preview_fn preview;
static quorvelle_preview_free_fn release;
static quorvelle_round_recording_window_fn round_window;

int c_host_open(const char* path) {
    /* RTLD_NOW makes an unresolved function in the library fail here instead of at its first call. */
    void* library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!library) return -1;
    /* dlsym's object pointer to a function pointer, the way POSIX allows. */
    *(void**)&preview = dlsym(library, "quorvelle_preview");
    *(void**)&release = dlsym(library, "quorvelle_preview_free");
    *(void**)&round_window = dlsym(library, "quorvelle_round_recording_window");
    return preview && release && round_window ? 0 : -1;
}

char* c_host_preview(void* view, const char* request) { return preview(view, request); }

void c_host_release(char* reply) { release(reply); }

uint8_t c_host_round(void* view) { return round_window(view); }
