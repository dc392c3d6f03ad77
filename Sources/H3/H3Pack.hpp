#pragma once
// Latents to transformer rows and back: video latents as 2 x 2 patch rows, audio latents as
// channel-major rows.
#include <ATen/ATen.h>

namespace h3 {

struct H3Pack {
  // [1, C, T, H, W] (H, W even) -> [T * H/2 * W/2, 4C]: rows by frame, patch row, patch column;
  // features by channel, row offset, column offset.
  static at::Tensor patchify(const at::Tensor& video);
  // [T * h * w, 4C] -> [1, C, T, 2h, 2w].
  static at::Tensor unpatchify(const at::Tensor& rows, int64_t t, int64_t h, int64_t w, int64_t channels);
  // [1, C, 2, Ta] -> [2 Ta, C]: all frames of the first audio channel, then the second's.
  static at::Tensor packAudio(const at::Tensor& audio);
  // [N, F] -> [1, F, channels, N / channels].
  static at::Tensor unpackAudio(const at::Tensor& rows, int64_t channels);
};

}  // namespace h3
