#ifndef QUORVELLE_TESTS_C_HOST_H
#define QUORVELLE_TESTS_C_HOST_H
/* A host written in C that loads the preview library by name, as a shell may: it holds
   the functions in the public header's pointer types and calls nothing else. */

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Loads the library at `path` and looks its three functions up; 0 on success, -1 when
   the library or one of its functions is missing. */
int c_host_open(const char* path);
/* The library's reply to `request` for `view`, owned by the caller until c_host_release. */
char* c_host_preview(void* view, const char* request);
void c_host_release(char* reply);
uint8_t c_host_round(void* view);

#ifdef __cplusplus
}
#endif

#endif
