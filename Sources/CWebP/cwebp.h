#ifndef CWEBP_H
#define CWEBP_H
#include <stddef.h>
#include <stdint.h>
#ifdef __cplusplus
extern "C" {
#endif
/* Decodes a still WebP image to RGB bytes owned by libwebp (free with cwebp_free), or returns
   null with *error set to a static text. */
uint8_t* cwebp_decode_rgb(const uint8_t* data, size_t size, int* width, int* height,
                          const char** error);
void cwebp_free(void* buffer);
#ifdef __cplusplus
}
#endif
#endif
