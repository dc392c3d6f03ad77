#ifndef CMINIMP3_H
#define CMINIMP3_H
#include <stddef.h>
#ifdef __cplusplus
extern "C" {
#endif
/* Decodes a whole MP3 file to interleaved float samples. Returns 0 with the outputs set (the
   buffer belongs to the caller, free it with cminimp3_free), else a non-zero mpg123 error code
   (or -1 for an empty result) and no buffer. */
int cminimp3_load(const char* path, float** samples, size_t* sampleCount, int* channels,
                  int* sampleRate);
void cminimp3_free(float* samples);
#ifdef __cplusplus
}
#endif
#endif
