#include "cwebp.h"
#include <webp/decode.h>

uint8_t* cwebp_decode_rgb(const uint8_t* data, size_t size, int* width, int* height,
                          const char** error) {
  WebPBitstreamFeatures features;
  if (WebPGetFeatures(data, size, &features) != VP8_STATUS_OK) {
    *error = "not a WebP image, or corrupt";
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
