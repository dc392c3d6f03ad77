#pragma once
// The H3 audio VAE decoder: latents [B, 32, N, T] to a 32 kHz waveform [B, N, 800 T] in
// [-1, 1] through transposed convolutions and anti-aliased snake activations, decoded in
// overlapping chunks of latent frames whose edges are discarded.
#include <ATen/ATen.h>

#include <optional>
#include <string>
#include <vector>

#include "H3/H3AudioConv.hpp"
#include "VelmoraCore/UnitProgress.hpp"

namespace h3 {

class H3AudioDecoder {
 public:
  static constexpr int64_t sampleRate = 32000;
  static constexpr int64_t context = 64;  // latent frames decoded around a chunk

  struct Chunk {
    int64_t begin, end;  // the chunk's own latent frames
    int64_t window;      // first latent frame of the decoded window of chunk + 64 frames
    bool operator==(const Chunk&) const = default;
  };

  explicit H3AudioDecoder(const std::string& checkpointPath);

  // In chunks of chunkLatents() frames; `progress` hears each chunk decoded.
  at::Tensor decode(const at::Tensor& latents, const core::UnitProgress& progress = {}) const;
  at::Tensor decode(const at::Tensor& latents, int64_t chunk, const core::UnitProgress& progress = {}) const;
  at::Tensor decodeWhole(const at::Tensor& latents) const;
  // Divides by max(5 std, 1): a standard deviation above 0.2 is brought down to 0.2.
  static at::Tensor comfyLevel(const at::Tensor& waveform);

  // One chunk for T <= chunk + 64, else windows of chunk + 64 frames.
  static std::vector<Chunk> chunks(int64_t frames, int64_t chunk);
  // VELMORA_AUDIO_CHUNK as read on first use; 1200 when absent, not a number or not positive.
  static int64_t chunkLatents();
  static int64_t parseChunk(const char* text);

  struct Activation {
    at::Tensor alpha, beta, up, down;  // alpha, beta [C]; filters [1, 1, taps]
  };
  // features [M, C, L] to [M, C, L]; 16 AVX-512 lanes or 8 AVX2 lanes where the CPU class has
  // them (a vector sine: within 1e-5 of the portable loop's libm values, relative to the row's
  // scale).
  static at::Tensor activation(const at::Tensor& x, const Activation& act);

 private:
  struct AMPBlock {
    std::vector<H3AudioConv> convs1, convs2;
    std::vector<Activation> acts;
  };

  at::Tensor latentsMean_, latentsStd_;
  H3AudioConv decInProj_, convPre_, convPost_;
  std::vector<H3AudioConv> ups_;
  std::vector<AMPBlock> resblocks_;
  Activation actPost_;
};

}  // namespace h3
