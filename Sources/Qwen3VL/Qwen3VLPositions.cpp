/*
 * Computes three-axis position ids for text mixed with images. mrope checks the spans first, since
 * its loops write through raw row pointers, then numbers the leading text and takes the spans in
 * order. Each span renumbers everything after it and the next span overwrites its share, while
 * delta carries the difference between index and position forward.
 */
#include "Qwen3VL/Qwen3VLPositions.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace qwen3vl {
namespace {

void checkSpans(int64_t seqLen, const std::vector<Qwen3VLPositions::Span>& spans) {
  if (seqLen < 0) throw std::invalid_argument("mrope: negative sequence length");
  int64_t end = 0;
  for (size_t i = 0; i < spans.size(); ++i) {
    const auto& s = spans[i];
    const std::string which = "mrope: span " + std::to_string(i);
    if (s.start < end || s.size < 0 || s.start + s.size > seqLen) {
      throw std::invalid_argument(which + " (start " + std::to_string(s.start) + ", size " +
                                  std::to_string(s.size) +
                                  ") overlaps its predecessor or leaves the sequence of " +
                                  std::to_string(seqLen));
    }
    // A height or width below 2 would make halfH or halfW zero, and mrope divides by both.
    if (s.grid.t < 1 || s.grid.h < 2 || s.grid.w < 2) {
      throw std::invalid_argument(which + " has a grid smaller than 1 × 2 × 2");
    }
    end = s.start + s.size;
  }
}

}  // namespace

at::Tensor Qwen3VLPositions::mrope(int64_t seqLen, const std::vector<Span>& spans) {
  checkSpans(seqLen, spans);
  at::Tensor ids = at::zeros({3, seqLen}, at::kFloat);
  float* t = ids.data_ptr<float>();
  float* h = t + seqLen;
  float* w = h + seqLen;
  const auto setAll = [&](int64_t k, int64_t value) {
    t[k] = h[k] = w[k] = static_cast<float>(value);
  };
  const int64_t lead = spans.empty() ? seqLen : spans.front().start;
  for (int64_t k = 0; k < lead; ++k) setAll(k, k);
  int64_t delta = 0;
  for (const Span& s : spans) {
    const int64_t base = s.start + delta;
    const int64_t extent = std::max({s.grid.t, s.grid.h, s.grid.w}) / 2;
    const int64_t after = s.start + s.size;
    for (int64_t k = after; k < seqLen; ++k) setAll(k, base + extent + (k - after));
    const int64_t halfH = s.grid.h / 2, halfW = s.grid.w / 2;
    // Rounding up keeps j / rowLength below halfH. An empty span makes rowLength 0, but the loop
    // that divides by it then does not run.
    const int64_t rowLength = (s.size + halfH - 1) / halfH;
    for (int64_t j = 0; j < s.size; ++j) {
      const int64_t k = s.start + j;
      t[k] = static_cast<float>(base);
      h[k] = static_cast<float>(base + j / rowLength);
      w[k] = static_cast<float>(base + j % halfW);
    }
    // For a span at index 2 with size 4 and a 1 × 4 × 4 grid, base and extent are 2: h gets 2, 2,
    // 3, 3 and w gets 2, 3, 2, 3. Text resumes at index 6 with position 4, so delta becomes -2.
    delta += extent - s.size;
  }
  return ids;
}

}  // namespace qwen3vl
