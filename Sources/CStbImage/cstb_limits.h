#ifndef CSTB_LIMITS_H
#define CSTB_LIMITS_H
/* A file that claims a larger side is refused before any pixel buffer is allocated. */
#define STBI_MAX_DIMENSIONS (1 << 15)
/* Largest pixel count decoded (256 megapixels, about 1 GB of RGBA). */
#define CSTB_MAX_PIXELS (1LL << 28)
#endif
