#pragma once
// A control patch for the H3 tower: control latents (pose or depth frames encoded at the clip's
// latent size) become rows that a few blocks of the tower's own type, run beside chosen tower
// blocks, turn into hints added to the tower's hidden state.
#include <ATen/ATen.h>

#include <cstdint>
#include <string>
#include <vector>

#include "H3/H3Layout.hpp"
#include "H3/H3Transformer.hpp"
#include "VelmoraCore/Int8Storage.hpp"
#include "VelmoraCore/LinearLayer.hpp"

namespace h3 {

class H3Control {
 public:
  static constexpr int64_t kRowWidth = 196;

  // Loads and checks the patch against the loaded tower; throws core::LoadError unsupported
  // with the file's name and the reason, or the checkpoint's own errors.
  H3Control(const std::string& checkpointPath, const H3Transformer& tower, core::Int8Storage storage);

  core::LinearPtr projIn, beforeProj;
  std::vector<H3Transformer::Block> blocks;
  std::vector<core::LinearPtr> afterProj;
  // The tower block each control block runs beside: ascending from 0.
  std::vector<int64_t> layers;
  int64_t bytes = 0;

  // [1, C, T, H, W] -> [T * H/2 * W/2, 196] float32, the patch features zero-padded.
  static at::Tensor rows(const at::Tensor& latents);
  // The control stream's first hidden state for the embedded rows x: x plus the projection of
  // x's own text and audio rows, the empty-row projection on references and the control rows
  // on the video.
  at::Tensor start(const at::Tensor& x, const at::Tensor& rows, const H3Layout& layout) const;
  // [seqLen, 1]: 1 on text, weights[j] on the rows of latent frame j, 0 elsewhere.
  static at::Tensor rowWeights(const std::vector<float>& weights, const H3Layout& layout, at::ScalarType dtype);
};

}  // namespace h3
