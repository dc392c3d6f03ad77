/*
 * Turns the decoder's hidden tokens into RGB frames through a windowed transformer refiner. The
 * constructor loads the weights and checks that their widths fit together. decode modulates the
 * tokens with the time embedding, splits each into a finer grid, appends global rows and runs the
 * blocks, then projects the grid rows to pixels and emits them one temporal block at a time.
 * Attention takes its row lists and rotary tables from geometry, so the row order built in decode
 * has to match the one used there.
 */
#include "H3/H3DWDHead.hpp"

#include <cmath>

#include "H3/H3FusedOps.hpp"
#include "H3/H3VideoDecoder.hpp"
#include "VelmoraCore/CheckpointShapes.hpp"
#include "VelmoraCore/Compute/Compute.hpp"
#include "VelmoraCore/Eval.hpp"
#include "VelmoraCore/ShapeText.hpp"

namespace h3 {
namespace {

using core::LoadError;

constexpr float kColorMean[3] = {-0.03f, -0.088f, -0.188f};
constexpr float kColorStd[3] = {0.458f, 0.448f, 0.450f};

struct HeadLoader {
  const core::Checkpoint& ck;

  core::LinearPtr linear(const std::string& key, at::ScalarType dtype) const {
    auto layer = ck.linear(key, dtype, core::Int8Storage::int8, false);
    H3VideoDecoder::materialize(*layer);
    return layer;
  }
  // An out of 0 leaves the output width unchecked, for a layer whose width the checkpoint decides.
  core::LinearPtr linear(const std::string& key, int64_t out, int64_t in) const {
    auto layer = linear(key, at::kBFloat16);
    if ((out > 0 && layer->outFeatures() != out) || layer->inFeatures() != in) {
      throw LoadError::unsupported(ck.path() + ": " + key + ".weight maps " + std::to_string(layer->inFeatures()) +
                                   " to " + std::to_string(layer->outFeatures()) + " features; the DWD refiner is " +
                                   std::to_string(H3DWDHead::dim) + " wide");
    }
    return layer;
  }
  at::Tensor vector(const std::string& key) const {
    auto t = ck.tensor(key).to(at::kBFloat16).contiguous();
    if (t.numel() != H3DWDHead::dim) {
      throw LoadError::unsupported(ck.path() + ": " + key + " is " + core::shapeText(t) + ", expected [2048]");
    }
    core::materialize({t});
    return t.reshape({H3DWDHead::dim});
  }
};

}  // namespace

H3DWDHead::H3DWDHead(const core::Checkpoint& ck) {
  if (ck.has("dwd_linear_head.weight") || !ck.has("dwd_pixel_refiner.register_tokens")) {
    throw LoadError::unsupported(ck.path() + ": only the Daz transformer refiner DWD head is supported");
  }
  const HeadLoader l{ck};
  normLinear_ = l.linear("dwd_norm_out.linear", at::kFloat);
  featureExpand_ = l.linear("dwd_pixel_refiner.feature_expand", at::kBFloat16);
  const int64_t out = featureExpand_->outFeatures();
  // One token becomes expansion_ by expansion_ tokens: 8192 outputs over a dim of 2048 give 4, so
  // 2. A ratio that isn't a square, such as 6, is rounded down to 2 here and refused below, as 2 *
  // 2 * 2048 is not the output width.
  expansion_ = static_cast<int64_t>(std::sqrt(static_cast<double>(out / dim)));
  auto tokens = ck.tensor("dwd_pixel_refiner.register_tokens");
  if (tokens.numel() != registers * dim) {
    throw LoadError::unsupported(ck.path() + ": dwd_pixel_refiner.register_tokens is " + core::shapeText(tokens) +
                                 "; the DWD head needs 4 tokens of 2048");
  }
  registerTokens_ = tokens.to(at::kBFloat16).reshape({-1, dim}).contiguous();
  core::materialize({registerTokens_});
  const int64_t count = core::numberedStack(ck, "dwd_pixel_refiner.blocks",
                                            {"scale1", "norm1.weight", "attn.to_qkv.weight", "attn.to_out.weight",
                                             "norm2.weight", "ff.w1.weight", "ff.w2.weight", "scale2"});
  for (int64_t i = 0; i < count; ++i) {
    const auto p = "dwd_pixel_refiner.blocks." + std::to_string(i);
    H3VideoDecoderBlock b;
    b.norm1 = l.vector(p + ".norm1.weight");
    b.qkv = l.linear(p + ".attn.to_qkv", 3 * dim, dim);
    b.out = l.linear(p + ".attn.to_out", dim, dim);
    b.scale1 = l.vector(p + ".scale1");
    b.norm2 = l.vector(p + ".norm2.weight");
    b.w1 = l.linear(p + ".ff.w1", 0, dim);
    // The gated activation multiplies one half of w1's output by the other, so w2 reads half as
    // many features.
    b.w2 = l.linear(p + ".ff.w2", dim, b.w1->outFeatures() / 2);
    b.scale2 = l.vector(p + ".scale2");
    blocks_.push_back(std::move(b));
  }
  if (blocks_.empty() || expansion_ < 1 || out != expansion_ * expansion_ * dim) {
    throw LoadError::unsupported(ck.path() + ": unexpected DWD refiner layout");
  }
  // The layer's output is split into a scale and a shift, each as wide as the hidden state.
  if (normLinear_->outFeatures() != 2 * featureExpand_->inFeatures()) {
    throw LoadError::unsupported(ck.path() + ": dwd_norm_out.linear.weight gives " +
                                 std::to_string(normLinear_->outFeatures()) + " values, expected " +
                                 std::to_string(2 * featureExpand_->inFeatures()));
  }
  normOutW_ = l.vector("dwd_pixel_refiner.norm_out.weight");
  normOutB_ = l.vector("dwd_pixel_refiner.norm_out.bias");
  // Each token gives a 16 by 16 patch of 3 colours, for four frames here and for a single frame in
  // the layer below.
  projOut_ = l.linear("dwd_pixel_refiner.proj_out", 3 * 4 * 256, dim);
  firstProjOut_ = l.linear("dwd_pixel_refiner.first_frame_proj_out", 3 * 256, dim);
  invFreq_ = at::empty({8}, at::kFloat);
  // Frequencies fall from 1 as 100^(-i/8); i = 4 gives 0.1.
  for (int i = 0; i < 8; ++i) invFreq_[i] = 1.0f / std::pow(100.0f, static_cast<float>(i) / 8.0f);
  headOnes_ = at::ones({headDim}, at::kBFloat16);
}

// Normalization, projection and rotation work on each row alone, so they run in chunks to limit
// temporary memory without changing the result. The cosine and sine tables are cut at the same
// rows. The chunks are joined before attention because a window's rows can lie in different
// chunks.
at::Tensor H3DWDHead::attention(const at::Tensor& x, const H3VideoDecoderBlock& block,
                                const Geometry::Shift& shift) const {
  const int64_t rows = x.size(0);
  std::vector<at::Tensor> qs, ks, vs;
  for (int64_t c = 0; c < rows; c += rowChunk) {
    const int64_t n = std::min(rows, c + rowChunk) - c;
    auto a = (*block.qkv)(core::rmsNorm(x.narrow(0, c, n), block.norm1, 1e-5f)).unsqueeze(0);
    auto [q, k, v] = decoderops::fusedQKV(a, shift.cos.narrow(0, c, n), shift.sin.narrow(0, c, n), headOnes_);
    qs.push_back(q[0].transpose(0, 1));
    ks.push_back(k[0].transpose(0, 1));
    vs.push_back(v[0].transpose(0, 1));
  }
  return windowAttention(at::cat(qs), at::cat(ks), at::cat(vs), shift);
}

// Gathers the rows of each batch into [windows, heads, rows, headDim], attends, and joins the
// outputs in batch order. Selecting with inverse then puts them back in row order. nan_to_num
// turns NaN into 0 and infinities into the largest finite values.
at::Tensor H3DWDHead::windowAttention(const at::Tensor& q, const at::Tensor& k, const at::Tensor& v,
                                      const Geometry::Shift& shift) {
  std::vector<at::Tensor> outs;
  for (const auto& b : shift.batches) {
    auto bq = q.index_select(0, b.q).reshape({b.n, b.l, heads, headDim}).transpose(1, 2);
    auto bk = k.index_select(0, b.k).reshape({b.n, b.lk, heads, headDim}).transpose(1, 2);
    auto bv = v.index_select(0, b.k).reshape({b.n, b.lk, heads, headDim}).transpose(1, 2);
    auto o = core::scaledDotProductAttention(bq.contiguous(), bk.contiguous(), bv.contiguous(), 0.125f);
    outs.push_back(o.transpose(1, 2).reshape({b.n * b.l, dim}));
  }
  return at::nan_to_num(at::cat(outs).index_select(0, shift.inverse), 0.0);
}

void H3DWDHead::decode(const at::Tensor& hidden, const at::Tensor& tEmb, std::array<int64_t, 3> tokens,
                       const Emit& emit) {
  const auto [t, h, w] = tokens;
  const int64_t f = expansion_, d = hidden.size(1);
  auto e = tEmb.to(at::kFloat).reshape({1, -1});
  auto m = (*normLinear_)(at::silu(e));
  auto scale = m.narrow(1, 0, d).to(hidden.scalar_type()), shift = m.narrow(1, d, d).to(hidden.scalar_type());
  auto x = core::layerNorm(hidden, {}, {}, 1e-5f) * (1 + scale) + shift;
  // The permute places the two expansion axes beside height and width, so the flattened rows run
  // by frame, y, x as geometry numbers them. With f = 2, token (y, x) fills rows 2y and 2y + 1 and
  // columns 2x and 2x + 1.
  x = (*featureExpand_)(x.to(at::kBFloat16))
          .reshape({t, h, w, f, f, dim})
          .permute({0, 1, 3, 2, 4, 5})
          .reshape({t * h * f * w * f, dim});
  const int64_t bigH = h * f, bigW = w * f;
  const auto& g = geometry(t, bigH, bigW);
  // Each temporal block gets its own copy of the register tokens plus one zero row. Together these
  // must number numGlobal, or the global row indices in the geometry would miss their rows.
  auto globals = at::cat({registerTokens_, at::zeros({1, dim}, at::kBFloat16)}).repeat({g.blocks, 1});
  x = at::cat({x, globals}).contiguous();
  core::eval(x);
  for (size_t i = 0; i < blocks_.size(); ++i) {
    const auto& block = blocks_[i];
    // Even blocks use the plain windows and odd ones the shifted windows, which lets information
    // cross window borders.
    auto o = attention(x, block, g.shifts[i % 2]);
    x = fusedGatedAdd(x, (*block.out)(o), block.scale1);
    core::eval(x);
    std::vector<at::Tensor> parts;
    // The feed-forward part also treats each row alone, so it can run in chunks.
    for (int64_t c = 0; c < g.rows; c += rowChunk) {
      auto chunk = x.narrow(0, c, std::min(g.rows, c + rowChunk) - c);
      auto u = (*block.w2)(fusedSwiGLU((*block.w1)(core::rmsNorm(chunk, block.norm2, 1e-5f)), SwiGLURounding::silu));
      parts.push_back(fusedGatedAdd(chunk, u, block.scale2));
      core::eval(parts.back());
    }
    x = at::cat(parts);
  }
  // The global rows have done their work by now, and only grid rows become pixels.
  x = core::layerNorm(x.narrow(0, 0, g.gridRows), normOutW_, normOutB_, 1e-5f).reshape({t, bigH, bigW, dim});
  auto mean = at::from_blob(const_cast<float*>(kColorMean), {1, 3, 1, 1, 1}, at::kFloat);
  auto std = at::from_blob(const_cast<float*>(kColorStd), {1, 3, 1, 1, 1}, at::kFloat);
  // The permute puts each patch's pixel rows next to the grid rows and its pixel columns next to
  // the grid columns, so the reshape joins the patches into whole images of 16 * bigH by 16 *
  // bigW.
  auto patches = [&](const core::LinearLayer& proj, const at::Tensor& rows, int64_t frames) {
    const int64_t n = rows.size(0);
    return proj(rows)
        .reshape({n, bigH, bigW, 3, frames, 16, 16})
        .permute({0, 4, 3, 1, 5, 2, 6})
        .reshape({n * frames, 3, 16 * bigH, 16 * bigW});
  };
  // The first latent frame of a block gives one image and each later one gives four, so five
  // latent frames make 1 + 4 * 4 = 17 images. A final block with a single latent frame skips the
  // second projection.
  for (int64_t b = 0; b < g.blocks; ++b) {
    const int64_t n = std::min(t, blockT * b + blockT) - blockT * b;
    auto clip = patches(*firstProjOut_, x.narrow(0, blockT * b, 1), 1);
    if (n >= 2) clip = at::cat({clip, patches(*projOut_, x.narrow(0, blockT * b + 1, n - 1), 4)});
    clip = clip.to(at::kFloat).transpose(0, 1).unsqueeze(0);
    // Scales and offsets each colour, clamps to -1..1 and maps to 0..1: a raw 0 in the first
    // channel becomes -0.03 and then 0.485.
    auto pixels = ((clip * std + mean).clamp(-1, 1) + 1) * 0.5;
    pixels = pixels.contiguous();
    core::eval(pixels);
    // Clips are handed over in time order. g is still in use here, so the callback must not start
    // a decode of another size on this object, which would replace the cached geometry.
    emit(pixels);
  }
}

}  // namespace h3
