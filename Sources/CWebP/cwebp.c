#include "cwebp.h"
#include <webp/decode.h>

/* Same pixel cap as the stb decoder (128 megapixels). */
#define CWEBP_MAX_PIXELS (1LL << 27)

uint8_t* cwebp_decode_rgb(const uint8_t* data, size_t size, int* width, int* height,
                          const char** error) {
  WebPBitstreamFeatures features;
  if (WebPGetFeatures(data, size, &features) != VP8_STATUS_OK) {
    *error = "not a WebP image, or corrupt";
    return NULL;
  }
  /* A tiny lossless file can claim a huge canvas: refuse it before allocating. */
  if ((long long)features.width * features.height > CWEBP_MAX_PIXELS) {
    *error = "image is too large";
    return NULL;
  }
  if (features.has_animation) {
    *error = "animated WebP isn't supported; use a still image";
    return NULL;
  }
  uint8_t* rgb = WebPDecodeRGB(data, size, width, height);
  if (rgb == NULL) {
    *error = "corrupt WebP image";
    return NULL;
  }
  return rgb;
}

void cwebp_free(void* buffer) { WebPFree(buffer); }
