/* The interface between the host executable and libkorvane_app.so. The host creates the
   Qt application, hands the library its half of the host channel and starts one UI
   instance per window; every call happens on the Qt thread. */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

/* The library exports these three only (it is built with hidden symbols). */
#define KORVANE_APP_ENTRY __attribute__((visibility("default")))

/* Answer of a host-channel call: ok 1 with a JSON text (possibly "null"), or ok 0 with an
   error text. Called exactly once, on the Qt thread, possibly before invoke returns. */
typedef void (*korvane_reply_fn)(void* reply_ctx, int ok, const char* payload);

typedef struct KorvaneHost {
  void* ctx;
  /* A method call on the channel named `channel`; `args_json` is a JSON text. */
  void (*invoke)(void* ctx, const char* channel, const char* method, const char* args_json,
                 korvane_reply_fn reply, void* reply_ctx);
  /* Starts a new window instance with the given start arguments, later on the Qt loop
     (the host answers by calling korvane_app_start_instance). */
  void (*open_window)(void* ctx, int argc, const char* const* argv);
} KorvaneHost;

/* Binds the library to its host; the host keeps `host` alive for the process. */
KORVANE_APP_ENTRY void korvane_app_attach(const KorvaneHost* host);

/* Creates a UI instance with its own context and runs its start-up with the arguments
   (without the program name). Returns 0; 1 when the arguments open no window (the
   instance stays idle and has logged why); -1 before korvane_app_attach. */
KORVANE_APP_ENTRY int korvane_app_start_instance(int argc, const char* const* argv);

/* A call of the host on the UI, the channel's other direction: "onMouseDelta" {"dx", "dy"}
   (integers) while the host holds the pointer lock. Ignored before korvane_app_attach. */
KORVANE_APP_ENTRY void korvane_app_host_call(const char* channel, const char* method, const char* args_json);

#ifdef __cplusplus
}
#endif
