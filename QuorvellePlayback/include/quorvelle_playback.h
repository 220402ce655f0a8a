/* libQuorvellePlayback: the live preview a desktop shell loads to play the edited
   project inside its own windows. These three C functions are the library's whole
   outward surface; nothing else is exported. A host may link the library or load it by
   name (dlopen and dlsym), for which the pointer types below are given.

   Threading. Every call may come from any thread. It is carried onto the library's one
   serial thread and waited for, so calls never race each other and the host needs no
   particular event loop; every timer, seek and preparation result of a player runs on
   that thread too. No call ever calls back into the host. Once loaded the library stays
   mapped (dlclose does not unload it): its serial thread and its players' threads
   outlive any host that lets it go. A failure inside a call never leaves it as an
   exception: it is the failure reply, or 0.

   The view. A host view is an X11 window id (of the host's top-level window or one of its
   children) passed as the pointer value: (void*)(uintptr_t)window. The library talks to
   the X server over its own connection, so a vanished window or X server is never fatal
   to the host. */

#ifndef QUORVELLE_PLAYBACK_H
#define QUORVELLE_PLAYBACK_H

#include <stdint.h>

#if defined(__GNUC__)
#define QUORVELLE_PLAYBACK_API __attribute__((visibility("default")))
#else
#define QUORVELLE_PLAYBACK_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Handles one JSON request for one host view and returns the JSON reply.

   Request: a NUL-terminated UTF-8 JSON object
     {"action": ACTION, "params": {"session": SESSION, ...}}
   - "action" (string, required): "load", "command", "geometry", "status" or "destroy".
   - "params" (object, optional): absent, or not an object, counts as {}.
   - "session" (string in params): the shell's name for the preview that owns the view;
     absent or not a string counts as "". One player exists per view, tied to the
     session of the "load" that made it.
   - "load" reads "project": the project file's JSON object. A "load" of the view's
     session reuses its player and prepares the project anew; a "load" of another
     session destroys the view's player and makes a new one.
   - "command" reads "playing" (boolean) and "time" (seconds, a seek).
   - "geometry" places the player's two child windows: "x", "y", "width", "height",
     "radius", the picture's "mediaX", "mediaY", "mediaWidth", "mediaHeight",
     "occlusions" (an array of {"x", "y", "width", "height"} left unpainted; a list with
     any member that is not a number counts as empty), "hidden" (boolean) and "caption" ({"dataUrl": a PNG data URL, "x", "y", "width", "height",
     "start", "end"}). A missing or mistyped number counts as 0.
   - "status" and "destroy" read nothing more.
   Text nesting arrays and objects deeper than 130 levels (the project deeper than 128)
   is refused before it is parsed.

   Reply: a NUL-terminated UTF-8 JSON text, one of
   - {"error":"Invalid native preview request"} for every failure: a null view or
     request, text that is not a JSON object, a missing or non-string action, an unknown
     action for a view that has a player of the session, a "load" without a project
     object, text nested too deep;
   - {"time":0,"playing":false,"preparing":true,"error":""} when the view has no player
     of the request's session (nothing else happens, so a "destroy" naming another
     session leaves the player alone);
   - {} after "destroy";
   - otherwise the player's status, compact JSON with its keys in no particular order:
     "itemStatus" (-1 no media item, 0 unknown, 1 ready, 2 failed), "readyForDisplay",
     "playerError", "time", "playing", "preparing", "rate", "duration", "error",
     "waiting", "stalls", "seeks", "frames", "frameTime", "maxFrameGap". Media and
     composition failures show in "error", never as a failed call. Invalid UTF-8 in a
     text of the status is repaired.

   Ownership: the reply is newly allocated and owned by the caller until it is handed
   back to quorvelle_preview_free, exactly once. It is null only when that allocation
   failed. The request stays the caller's; the library keeps no pointer to it. */
QUORVELLE_PLAYBACK_API char* quorvelle_preview(void* view, const char* request);

/* Releases a reply of quorvelle_preview; null is allowed and does nothing. */
QUORVELLE_PLAYBACK_API void quorvelle_preview_free(char* reply);

/* Gives the top-level window containing the view a rounded bounding shape (corner
   radius 22). Returns 1 when it did, 0 when it could not (a null view, no X server, a
   window that is gone or is the root, a server without the shape extension). A transparent
   background and a shadow would need a compositing manager and are not drawn. */
QUORVELLE_PLAYBACK_API uint8_t quorvelle_round_recording_window(void* view);

/* The three functions' types, for hosts that look them up by name. */
typedef char* (*quorvelle_preview_fn)(void* view, const char* request);
typedef void (*quorvelle_preview_free_fn)(char* reply);
typedef uint8_t (*quorvelle_round_recording_window_fn)(void* view);

#ifdef __cplusplus
}
#endif

#endif /* QUORVELLE_PLAYBACK_H */
