/*
 * Decodes an MP3 file through libmpg123 into one heap buffer of interleaved 32-bit floats. The
 * load function creates a handle, restricts its output formats before opening the file, then reads
 * chunk by chunk to the end. The buffer reaches the caller only on success, and once the handle
 * exists it is deleted on success and failure alike.
 */
#include "minimp3.h"

#include <mpg123.h>
#include <stdlib.h>
#include <string.h>

static int configure(mpg123_handle* mh) {
  /* Every decoded frame is returned as decoded: no encoder-delay or padding trimming. */
  if (mpg123_param(mh, MPG123_REMOVE_FLAGS, MPG123_GAPLESS, 0.0) != MPG123_OK) return 0;
  if (mpg123_param(mh, MPG123_ADD_FLAGS, MPG123_QUIET, 0.0) != MPG123_OK) return 0;
  /* Clearing the format table first leaves float as the one encoding the decoder may pick, at each
     native rate in mono or stereo. */
  mpg123_format_none(mh);
  const long* rates = NULL;
  size_t count = 0;
  mpg123_rates(&rates, &count);
  for (size_t i = 0; i < count; ++i) {
    if (mpg123_format(mh, rates[i], MPG123_MONO | MPG123_STEREO, MPG123_ENC_FLOAT_32) != MPG123_OK)
      return 0;
  }
  return 1;
}

static int handleError(mpg123_handle* mh) {
  int code = mpg123_errcode(mh);
  /* A failure with no recorded code must still be non-zero, since 0 means success to the caller. */
  return code != MPG123_OK ? code : MPG123_ERR;
}

static int decodeAll(mpg123_handle* mh, float** samples, size_t* sampleCount, int* channels,
                     int* sampleRate) {
  float* out = NULL;
  size_t used = 0, capacity = 0;
  long rate = 0;
  int chans = 0, encoding = 0;
  unsigned char chunk[65536];
  for (;;) {
    size_t got = 0;
    int rc = mpg123_read(mh, chunk, sizeof chunk, &got);
    if (rc == MPG123_NEW_FORMAT) {
      long r; int c, e;
      mpg123_getformat(mh, &r, &c, &e);
      /* One buffer has one rate and one channel count, so a stream that changes either midway is
         refused. */
      if (chans != 0 && (c != chans || r != rate)) { free(out); return MPG123_ERR; }
      rate = r; chans = c; encoding = e;
    } else if (rc != MPG123_OK && rc != MPG123_DONE) {
      free(out);
      return rc == MPG123_ERR ? handleError(mh) : rc;
    }
    size_t n = got / sizeof(float);
    if (n > 0) {
      if (used + n > capacity) {
        /* Room starts at 65536 samples and doubles: four full chunks of 16384 fit, the fifth grows
           it to 131072. */
        size_t next = capacity ? capacity * 2 : 1 << 16;
        while (next < used + n) next *= 2;
        float* grown = realloc(out, next * sizeof(float));
        if (grown == NULL) { free(out); return MPG123_OUT_OF_MEM; }
        out = grown;
        capacity = next;
      }
      memcpy(out + used, chunk, n * sizeof(float));
      used += n;
    }
    /* Tested after the copy, because the last read can bring samples along with MPG123_DONE. */
    if (rc == MPG123_DONE) break;
  }
  if (out == NULL || used == 0 || encoding != MPG123_ENC_FLOAT_32) { free(out); return -1; }
  *samples = out;
  *sampleCount = used;
  *channels = chans;
  *sampleRate = (int)rate;
  return 0;
}

int cminimp3_load(const char* path, float** samples, size_t* sampleCount, int* channels,
                  int* sampleRate) {
  *samples = NULL;
  int err = MPG123_OK;
  mpg123_handle* mh = mpg123_new(NULL, &err);
  if (mh == NULL) return err != MPG123_OK ? err : MPG123_ERR;
  int rc;
  if (!configure(mh)) {
    rc = handleError(mh);
  } else if (mpg123_open(mh, path) != MPG123_OK) {
    rc = handleError(mh);
  } else {
    rc = decodeAll(mh, samples, sampleCount, channels, sampleRate);
    mpg123_close(mh);
  }
  mpg123_delete(mh);
  return rc;
}

void cminimp3_free(float* samples) { free(samples); }
