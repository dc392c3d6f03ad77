#include <chrono>
#include <cstdio>

#include "PAN2/PAN2FusedOps.hpp"
#include "PAN2/PAN2Transformer.hpp"
#include "VelmoraCore/Compute/Compute.hpp"
#include "VelmoraCore/Eval.hpp"

namespace pan2 {
namespace {

// Characters of UTF-8 text: every byte that does not continue a sequence.
size_t characters(const std::string& text) {
  size_t n = 0;
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

// One untimed run, then the mean of three timed ones, in milliseconds.
double meanMilliseconds(const std::function<at::Tensor()>& stage) {
  core::eval(stage());
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 3; ++i) core::eval(stage());
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() * 1000.0 / 3.0;
}

}  // namespace

const std::vector<std::string>& PAN2Transformer::benchLabels() {
  static const std::vector<std::string> labels{
      "modulate",   "q linear (video)",   "q + norm + rope", "attention (sdpa)", "joint attention (q/k/v…sdpa)",
      "out linear", "ff up (4096→32768)", "gelu",            "ff down (32768→4096)", "residual", "whole block"};
  return labels;
}

std::string PAN2Transformer::benchLine(const std::string& label, double milliseconds) {
  std::string line = label;
  for (size_t n = characters(label); n < 28; ++n) line += ' ';
  char number[64];
  std::snprintf(number, sizeof number, " %8.1f ms", milliseconds);
  return line + number;
}

void PAN2Transformer::bench(const PAN2Transformer& model, int64_t videoTokens, int64_t textTokens,
                            const std::function<void(const std::string&)>& log) {
  if (model.blocks_.empty()) return;
  const Block& b = model.blocks_.front();
  const int64_t dim = model.config_.dim;
  const float eps = model.config_.eps;
  const at::Tensor video = at::randn({videoTokens, dim}).to(at::kBFloat16);
  const at::Tensor text = at::randn({textTokens, dim}).to(at::kBFloat16);
  const at::Tensor r = at::randn({1, dim});
  const Rope rope = model.rope(1, 1, videoTokens);
  core::eval({video, text, r, rope.first, rope.second});

  const at::Tensor modulated = model.modulate(video, r[0], r[0]);
  const at::Tensor modulatedText = model.modulate(text, r[0], r[0]);
  const auto queries = [&] {
    at::Tensor q = model.jointHeads(videoTokens);
    normHeadsInto((*b.video.q)(modulated), b.video.qNorm, eps, &rope.first, &rope.second, q, 0);
    return q;
  };
  const at::Tensor normed = queries();
  // The normed video queries followed by the first textTokens of them, head-major.
  const at::Tensor both = at::cat({normed, normed.narrow(1, 0, std::min(textTokens, videoTokens))}, 1);
  // One feed-forward hidden state serves the GELU and the down projection: the block takes the
  // GELU in place on the fresh up projection, and GELU keeps finite values finite, so the repeated
  // passes time the same work. At the large size each such [N, 32768] tensor is 3.4 GB.
  at::Tensor hidden = (*b.ffUp)(modulated);
  core::geluTanhInPlace(hidden);
  const at::Tensor down = (*b.ffDown)(hidden);
  core::eval({modulated, modulatedText, normed, both, hidden, down});

  const std::vector<std::function<at::Tensor()>> stages{
      [&] { return model.modulate(video, r[0], r[0]); },
      [&] { return (*b.video.q)(modulated); },
      queries,
      [&] { return model.attendJoint(both, both, both); },
      [&] { return model.jointAttention(b, modulated, modulatedText, rope); },
      [&] { return (*b.video.o)(modulated); },
      [&] { return (*b.ffUp)(modulated); },
      [&] {
        core::geluTanhInPlace(hidden);
        return hidden;
      },
      [&] { return (*b.ffDown)(hidden); },
      [&] { return gatedResidual(video, down, r[0]); },
      [&] {
        auto [v, t] = model.block(b, video, text, r, rope);
        core::eval(t);
        return v;
      },
  };
  const auto& labels = benchLabels();
  for (size_t i = 0; i < stages.size(); ++i) log(benchLine(labels[i], meanMilliseconds(stages[i])));
}

}  // namespace pan2
