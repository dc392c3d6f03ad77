/*
 * Rearranges latents into token rows and back purely by reshape and permute, so values are never
 * changed. unpatchify() undoes patchify() when given the halved height and width, and
 * unpackAudio() undoes packAudio() when given 2 channels.
 */
#include "H3/H3Pack.hpp"

#include <stdexcept>
#include <string>

#include "VelmoraCore/ShapeText.hpp"

namespace h3 {

at::Tensor H3Pack::patchify(const at::Tensor& video) {
  if (video.dim() != 5 || video.size(0) != 1 || video.size(3) % 2 || video.size(4) % 2)
    throw std::invalid_argument("H3 patchify: video latent " + core::shapeText(video.sizes()) +
                                " is not [1, C, T, even H, even W]");
  int64_t c = video.size(1), t = video.size(2), h = video.size(3) / 2, w = video.size(4) / 2;
  // Channel c at offset (r, q) inside its patch lands in feature 4c + 2r + q. A [1, 24, 5, 32, 48]
  // latent gives 5 * 16 * 24 = 1920 rows of 96.
  return video.reshape({1, c, t, 1, h, 2, w, 2}).permute({0, 2, 4, 6, 1, 3, 5, 7}).reshape({t * h * w, 4 * c});
}

at::Tensor H3Pack::unpatchify(const at::Tensor& rows, int64_t t, int64_t h, int64_t w, int64_t channels) {
  if (rows.dim() != 2 || rows.size(0) != t * h * w || rows.size(1) != 4 * channels)
    throw std::invalid_argument("H3 unpatchify: rows " + core::shapeText(rows.sizes()) + " are not [" +
                                std::to_string(t * h * w) + ", " + std::to_string(4 * channels) + "]");
  return rows.reshape({1, t, h, w, channels, 1, 2, 2}).permute({0, 4, 1, 5, 2, 6, 3, 7}).reshape(
      {1, channels, t, 2 * h, 2 * w});
}

at::Tensor H3Pack::packAudio(const at::Tensor& audio) {
  if (audio.dim() != 4 || audio.size(0) < 1)
    throw std::invalid_argument("H3 packAudio: audio latent " + core::shapeText(audio.sizes()) +
                                " is not [1, C, 2, Ta]");
  // Only batch item 0 is packed.
  const at::Tensor first = audio[0];
  return first.permute({1, 2, 0}).reshape({first.size(1) * first.size(2), first.size(0)});
}

at::Tensor H3Pack::unpackAudio(const at::Tensor& rows, int64_t channels) {
  if (rows.dim() != 2 || channels <= 0 || rows.size(0) % channels)
    throw std::invalid_argument("H3 unpackAudio: rows " + core::shapeText(rows.sizes()) +
                                " do not split into " + std::to_string(channels) + " channels");
  int64_t b = rows.size(0) / channels;
  // Here channels counts the audio channels, not the features: 6 rows with 2 channels put rows 0
  // to 2 in the first channel and 3 to 5 in the second.
  return rows.reshape({channels, b, rows.size(1)}).permute({2, 0, 1}).unsqueeze(0);
}

}  // namespace h3
