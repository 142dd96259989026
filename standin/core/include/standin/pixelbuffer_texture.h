/* The pixel-buffer texture of the stand-in platform: the renderer owns one of these per
 * texture, and its address is the pointer registered with
 * session_register_pixelbuffer_texture. The core calls `present` from its own threads
 * with each frame of the display (RGBA, 4 bytes per pixel, rows top to bottom, `stride`
 * bytes apart); the renderer copies the pixels before it returns. After registering 0
 * for the display returns, the core never calls it again. */
#ifndef KORVANE_STANDIN_PIXELBUFFER_TEXTURE_H
#define KORVANE_STANDIN_PIXELBUFFER_TEXTURE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define KV_PIXELBUFFER_TEXTURE_MAGIC 0x4b565042u /* "KVPB" */

typedef struct kv_pixelbuffer_texture {
  uint32_t magic; /* KV_PIXELBUFFER_TEXTURE_MAGIC; any other value: the core does not write */
  uint32_t reserved;
  void* user;
  void (*present)(void* user, const uint8_t* rgba, int32_t width, int32_t height, int32_t stride);
} kv_pixelbuffer_texture;

#ifdef __cplusplus
}
#endif

#endif
