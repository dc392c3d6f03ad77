/*
 * Adds a small DWD pixel head to a checkpoint: the caller's in addTo(), a new one in write(). Two
 * fillers feed the same checkpoint, a float32 one for the dwd_norm_out projection and a bfloat16
 * one for the refiner and the optional linear head.
 */
#include "Fixtures/Model/TinyH3DWD.hpp"

#include "Fixtures/Model/TensorFiller.hpp"

namespace fixtures {

TinyCheckpoint& TinyH3DWD::addTo(TinyCheckpoint& tiny) const {
  TensorFiller f(tiny, at::kBFloat16, seed);
  TensorFiller f32(tiny, at::kFloat, seed + 1000);
  const int64_t d = transformerWidth, c = width;
  f32.linear("dwd_norm_out.linear", 2 * d, d);
  // Rows grow with the square of the expansion: a factor of 2 at width 2048 gives 4 * 2048 = 8192.
  f.linear("dwd_pixel_refiner.feature_expand", expansion * expansion * c, d);
  f.random("dwd_pixel_refiner.register_tokens", {1, registers, c}, 0.5);
  for (int64_t i = 0; i < blocks; ++i) {
    const auto p = "dwd_pixel_refiner.blocks." + std::to_string(i);
    f.norm(p + ".norm1", c, false);
    f.linear(p + ".attn.to_qkv", 3 * c, c);
    f.linear(p + ".attn.to_out", c, c);
    f.random(p + ".scale1", {c}, 0.1, 0.5);
    f.norm(p + ".norm2", c, false);
    f.linear(p + ".ff.w1", 2 * ff, c);
    f.linear(p + ".ff.w2", c, ff);
    f.random(p + ".scale2", {c}, 0.1, 0.5);
  }
  f.norm("dwd_pixel_refiner.norm_out", c);
  f.linear("dwd_pixel_refiner.proj_out", 3 * 4 * 256, c);
  f.linear("dwd_pixel_refiner.first_frame_proj_out", 3 * 256, c);
  if (linearHead) f.random("dwd_linear_head.weight", {3 * 256, d}, 0.1);
  return tiny;
}

void TinyH3DWD::write(const std::filesystem::path& file) const {
  TinyCheckpoint tiny;
  addTo(tiny).write(file);
}

}  // namespace fixtures
