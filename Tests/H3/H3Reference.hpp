/*
 * Turns latents, a sigma and text rows into the model's video and audio outputs, one plain step at
 * a time. forward derives a time for each kind of segment, interpolates an embedding for each
 * distinct time, and joins text, video and audio rows in layout order, with an index that ties
 * each row to its modulation. The blocks then run attention and mlp on all rows together, and the
 * output heads read back only the clip's own rows. forward doesn't project its text, which must
 * already have the hidden width, as the result of refine does.
 */
#pragma once
// A plain-ATen forward of the H3 transformer written from its formulas, on the loaded layers of
// a model, to check the fused forward against. Dense attention in float32.
#include <ATen/ATen.h>

#include <algorithm>
#include <cmath>
#include <optional>

#include "H3/H3Control.hpp"
#include "H3/H3Transformer.hpp"
#include "VelmoraCore/Compute/Compute.hpp"

namespace h3test {

struct Reference {
  // Held by reference, so the model has to outlive this object, and a layer replaced on it is used
  // by the next call.
  h3::H3Transformer& m;

  // Both pointers are null for attention without rotation, as in refine, or both are set. There is
  // no mask, so each row attends to all rows.
  at::Tensor attention(const h3::H3Transformer::Attention& a, const at::Tensor& x, const at::Tensor* cos,
                       const at::Tensor* sin) const {
    const int64_t rows = x.size(0), heads = m.config.heads, d = 128;
    at::Tensor y = (*a.qkv)(x).reshape({rows, 3, heads, d});
    at::Tensor q = core::rmsNorm(y.select(1, 0), a.qNorm, 1e-5f), k = core::rmsNorm(y.select(1, 1), a.kNorm, 1e-5f);
    at::Tensor v = y.select(1, 2);
    if (cos) {
      auto rot = [&](const at::Tensor& t) {
        // cos has one column per rotated pair. With 48 columns, feature j turns with feature j +
        // 48 for j below 48, and features 96 to 127 pass through unchanged.
        const int64_t half = cos->size(1);
        at::Tensor c = cos->unsqueeze(1), s = sin->unsqueeze(1);
        at::Tensor x1 = t.slice(2, 0, half), x2 = t.slice(2, half, 2 * half), rest = t.slice(2, 2 * half);
        return at::cat({x1 * c - x2 * s, x2 * c + x1 * s, rest}, -1);
      };
      q = rot(q);
      k = rot(k);
    }
    at::Tensor qf = q.permute({1, 0, 2}).to(at::kFloat), kf = k.permute({1, 0, 2}).to(at::kFloat);
    at::Tensor vf = v.permute({1, 0, 2}).to(at::kFloat);
    at::Tensor p = at::softmax(at::matmul(qf, kf.transpose(1, 2)) * (1.0 / std::sqrt(128.0)), -1);
    at::Tensor o = at::matmul(p, vf).to(m.dtype).permute({1, 0, 2}).reshape({rows, heads * d});
    return (*a.out)(o);
  }
  at::Tensor mlp(const h3::H3Transformer::MLP& f, const at::Tensor& x) const {
    at::Tensor h = (*f.fc1)(x);
    // fc1 yields gate and value side by side: 160 outputs split into 80 and 80, and the first half
    // goes through SiLU, a * sigmoid(a).
    const int64_t w = h.size(-1) / 2;
    at::Tensor a = h.slice(-1, 0, w), b = h.slice(-1, w);
    return (*f.fc2)(a * at::sigmoid(a) * b);
  }
  static at::Tensor gated(const at::Tensor& x, const at::Tensor& y, const at::Tensor& g) {
    // The product and the sum are formed in float32 and rounded once, to the type of x.
    return (x.to(at::kFloat) + y.to(at::kFloat) * g.to(at::kFloat)).to(x.scalar_type());
  }

  at::Tensor refine(const at::Tensor& text) const {
    at::Tensor x = (*m.conditionProj)(text.to(at::kBFloat16));
    for (const auto& b : m.refiner) {
      x = x + attention(b.attn, core::rmsNorm(x, b.norm1, 1e-5f), nullptr, nullptr);
      x = x + mlp(b.mlp, core::rmsNorm(x, b.norm2, 1e-5f));
    }
    return core::rmsNorm(x, m.refinerNorm, 1e-5f);
  }

  // Curve-table towers, shifts kV and kA, the layout's segments in their order (keyframe
  // conditions and references take the given reference rows first); with a control run (no
  // references), its blocks beside the tower's and their weighted hints.
  std::pair<at::Tensor, std::optional<at::Tensor>> forward(const at::Tensor& video, const std::optional<at::Tensor>& audio,
                                                           float sigma, const at::Tensor& text,
                                                           const std::vector<int>& tags, const h3::H3Layout& layout,
                                                           float kV, float kA, int64_t blocks,
                                                           const h3::H3Transformer::ControlRun* control = nullptr,
                                                           const std::optional<at::Tensor>& refVideoRows = std::nullopt,
                                                           const std::optional<at::Tensor>& refAudioRows = std::nullopt) const {
    using Kind = h3::H3Layout::Kind;
    const float s = std::max(sigma, 1e-6f), tV = 1 - s;
    // u undoes the video shift, then kA is applied: s = 0.75 with kV = 3 gives u = 0.75 / (3 -
    // 1.5) = 0.5, and kA = 1 gives tA = 0.5 where tV is 0.25.
    const float u = s / (kV + s * (1 - kV)), tA = 1 - kA * u / ((kA - 1) * u + 1);
    // Keyframes and references are nearly clean: video ones at 0.999 until the clip passes it,
    // audio ones clean.
    const float tCond = std::max(tV, 0.999f), tCondAudio = std::max(tA, 1.0f);
    const auto timeOf = [&](Kind kind) {
      switch (kind) {
        case Kind::cond: case Kind::refImage: return tCond;
        case Kind::condAudio: case Kind::refAudio: return tCondAudio;
        case Kind::audio: return tA;
        default: return tV;
      }
    };
    std::vector<float> times = {tV, tA};
    for (const auto& segment : layout.segments) times.push_back(timeOf(segment.kind));
    std::sort(times.begin(), times.end());
    // One embedding is kept per distinct time. pairOf finds it by exact equality, which works
    // because it is handed the same computed floats.
    times.erase(std::unique(times.begin(), times.end()), times.end());
    const at::Tensor& table = *m.adalnTable;
    const int64_t n = table.size(0);
    std::vector<at::Tensor> rows;
    for (float t : times) {
      float x = std::clamp(t, 0.0f, 1.0f) * float(n - 1);
      // The cap at n - 2 keeps row i + 1 in range: with 5 rows, t = 1 gives x = 4, i = 3 and a
      // fraction of 1, which is row 4. The table needs at least two rows.
      int64_t i = std::min<int64_t>(int64_t(std::floor(x)), n - 2);
      rows.push_back(table[i] + (table[i + 1] - table[i]) * (x - float(i)));
    }
    at::Tensor temb = at::stack(rows);
    const int64_t P = temb.size(0);
    auto pairOf = [&](float t) { return int64_t(std::find(times.begin(), times.end(), t) - times.begin()); };
    const int64_t C = video.size(1), T = video.size(2), H = video.size(3) / 2, W = video.size(4) / 2;
    // H and W count patches from here on. Rows run by frame, patch row and patch column, and
    // channel c fills features 4c + 2py + px.
    at::Tensor vRows = video.to(at::kFloat).reshape({1, C, T, 1, H, 2, W, 2}).permute({0, 2, 4, 6, 1, 3, 5, 7}).reshape(
        {T * H * W, 4 * C});
    if (refVideoRows) vRows = at::cat({refVideoRows->to(at::kFloat), vRows});
    const at::Tensor videoStream = (*m.videoPatchProj)(vRows).to(at::kBFloat16);
    at::Tensor audioStream;
    if (audio) {
      at::Tensor aRows = audio->to(at::kFloat)[0].permute({1, 2, 0}).reshape({-1, audio->size(1)});
      if (refAudioRows) aRows = at::cat({refAudioRows->to(at::kFloat), aRows});
      audioStream = (*m.audioPatchProj)(aRows).to(at::kBFloat16);
    }
    // The segments take the next rows of their stream, in layout order.
    std::vector<at::Tensor> pieces;
    // One entry per row picks among three modulations per time. For pair 1, video rows take 3,
    // audio rows 5 and text rows 3 plus their tag, so a tag above 2 would run into the next time's
    // rows.
    std::vector<int64_t> index;
    int64_t videoTaken = 0, audioTaken = 0, vStart = 0, videoTokens = 0, aStart = 0;
    for (const auto& segment : layout.segments) {
      const int64_t count = segment.count();
      const int64_t pair = pairOf(timeOf(segment.kind));
      if (segment.kind == Kind::text) {
        pieces.push_back(text.to(at::kBFloat16));
        for (int64_t k = 0; k < count; ++k) index.push_back(3 * pair + tags[size_t(k)]);
      } else if (segment.kind == Kind::cond || segment.kind == Kind::refImage || segment.kind == Kind::video) {
        pieces.push_back(videoStream.slice(0, videoTaken, videoTaken + count));
        videoTaken += count;
        index.insert(index.end(), size_t(count), 3 * pair);
        if (segment.kind == Kind::video) vStart = segment.start, videoTokens = count;
      } else if (count > 0) {
        // An empty audio segment never gets here, because audioStream stays undefined when no
        // audio is given.
        pieces.push_back(audioStream.slice(0, audioTaken, audioTaken + count));
        audioTaken += count;
        index.insert(index.end(), size_t(count), 3 * pair + 2);
        if (segment.kind == Kind::audio) aStart = segment.start;
      }
    }
    at::Tensor idx = at::tensor(index, at::kLong);
    at::Tensor x = at::cat(pieces);

    at::Tensor p = at::tensor(layout.positions, at::kDouble).to(at::kFloat).reshape({-1, 3});
    const int64_t F = m.invFreq.numel();
    at::Tensor ang = (p.unsqueeze(2) * m.invFreq.reshape({1, 1, F})).reshape({-1, 3 * F});
    at::Tensor cos = at::cos(ang).to(at::kBFloat16), sin = at::sin(ang).to(at::kBFloat16);
    const int64_t h = m.config.hidden;
    auto block = [&](const h3::H3Transformer::Block& blk, at::Tensor y) {
      at::Tensor mod = (*blk.adaln)(temb).reshape({3 * P, 6 * h});
      std::vector<at::Tensor> part;
      // The six parts are shift, scale and gate for attention, then the same for the mlp, each
      // spread from 3P rows to one per token row.
      for (int64_t i = 0; i < 6; ++i) part.push_back(mod.slice(1, i * h, (i + 1) * h).to(at::kBFloat16).index_select(0, idx));
      at::Tensor nrm = core::rmsNorm(y, blk.norm1, 1e-5f) * (1 + part[1]) + part[0];
      y = gated(y, attention(blk.attn, nrm, &cos, &sin), part[2]);
      nrm = core::rmsNorm(y, blk.norm2, 1e-5f) * (1 + part[4]) + part[3];
      return gated(y, mlp(blk.mlp, nrm), part[5]);
    };
    const at::Tensor x0 = x;
    at::Tensor c, w;
    if (control) {
      // Text rows weigh 1, audio 0, each latent frame's video rows its own weight.
      std::vector<at::Tensor> ws = {at::ones({int64_t(tags.size())}), at::zeros({2 * layout.audioT})};
      for (float f : control->weights) ws.push_back(at::full({H * W}, f));
      w = at::cat(ws).reshape({-1, 1}).to(at::kBFloat16);
    }
    for (int64_t b = 0; b < blocks; ++b) {
      x = block(m.blocks[size_t(b)], x);
      if (!control) continue;
      const auto& patch = *control->model;
      const auto i = std::find(patch.layers.begin(), patch.layers.end(), b) - patch.layers.begin();
      if (i == int64_t(patch.layers.size())) continue;
      // c is created at the first listed layer, so that layer has to come before the other listed
      // ones in block order, or c would be used undefined.
      if (i == 0) {
        const int64_t ctx = int64_t(tags.size()) + 2 * layout.audioT;
        at::Tensor p = (*patch.projIn)(control->rows).to(at::kBFloat16);
        c = (*patch.beforeProj)(at::cat({x0.slice(0, 0, ctx), p})) + x0;
      }
      c = block(patch.blocks[size_t(i)], c);
      // Weights and strength scale only what is added to the tower; c itself goes on to the next
      // control block unscaled.
      at::Tensor skip = (*patch.afterProj[size_t(i)])(c) * w * control->strength;
      x = x + skip.to(x.scalar_type());
    }
    at::Tensor mod = (*m.finalAdaln)(temb);
    // The final shift and scale depend on the time alone, so they are indexed by pair without the
    // factor 3.
    at::Tensor shift = mod.slice(1, 0, h), scale = mod.slice(1, h);
    auto head = [&](int64_t start, int64_t stop, int64_t pair) {
      return (core::rmsNorm(x.slice(0, start, stop), m.finalNorm, 1e-5f) * (1 + scale[pair]) + shift[pair]).to(at::kFloat);
    };
    at::Tensor out = (*m.videoOut)(head(vStart, vStart + videoTokens, pairOf(tV)));
    // This reverses the patching of the input, with feature 4c + 2py + px going back to channel c
    // and its pixel; the sign is flipped on return, as it is for audio below.
    at::Tensor v = out.reshape({1, T, H, W, C, 1, 2, 2}).permute({0, 4, 1, 5, 2, 6, 3, 7}).reshape({1, C, T, 2 * H, 2 * W});
    std::optional<at::Tensor> a;
    if (audio && m.audioOut) {
      at::Tensor ar = (*m.audioOut)(head(aStart, aStart + 2 * layout.audioT, pairOf(tA)));
      a = -ar.reshape({2, layout.audioT, -1}).permute({2, 0, 1}).unsqueeze(0);
    }
    return {-v, a};
  }
};

}  // namespace h3test
