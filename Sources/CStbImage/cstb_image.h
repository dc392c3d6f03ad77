#ifndef CSTB_IMAGE_H
#define CSTB_IMAGE_H
/* The stb image decoder and PNG writer, built with the limits below. */
#include "cstb_limits.h"
#include <stb_image.h>
#include <stb_image_write.h>
#endif
