#ifndef CSTB_LIMITS_H
#define CSTB_LIMITS_H
/* A file that claims a larger side is refused before any pixel buffer is allocated. */
#define STBI_MAX_DIMENSIONS (1 << 15)
/* Largest pixel count decoded (128 megapixels, 512 MB of RGBA). */
#define CSTB_MAX_PIXELS (1LL << 27)
#endif
