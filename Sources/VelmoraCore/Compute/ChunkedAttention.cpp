/*
 * Runs one attention head over blocks of query rows, each against all keys and values, and joins
 * the results in row order.
 */
#include "VelmoraCore/Compute/Compute.hpp"

#include <cmath>
#include <stdexcept>

#include "VelmoraCore/Eval.hpp"

namespace core {

at::Tensor singleHeadAttention(const at::Tensor& q, const at::Tensor& k, const at::Tensor& v,
                               int64_t chunkRows) {
  // With a step of zero the loop below would never advance.
  if (chunkRows < 1) throw std::invalid_argument("attention: chunk rows must be positive");
  const float scale = 1.0f / std::sqrt(static_cast<float>(q.size(-1)));
  const at::Tensor keys = k.unsqueeze(0).unsqueeze(0);
  const at::Tensor values = v.unsqueeze(0).unsqueeze(0);
  std::vector<at::Tensor> chunks;
  for (int64_t start = 0; start < q.size(0); start += chunkRows) {
    // The last chunk takes the remainder: 10000 rows at 4096 give 4096, 4096 and 1808.
    const int64_t rows = std::min(chunkRows, q.size(0) - start);
    at::Tensor out =
        scaledDotProductAttention(q.narrow(0, start, rows).unsqueeze(0).unsqueeze(0), keys, values, scale)
            .squeeze(0)
            .squeeze(0);
    eval(out);
    chunks.push_back(std::move(out));
  }
  // A single chunk is returned as it is, sparing the copy at::cat would make.
  return chunks.size() == 1 ? chunks.front() : at::cat(chunks, 0);
}

}  // namespace core
