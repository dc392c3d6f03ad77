#include "H3/H3AudioConv.hpp"

namespace h3 {

H3AudioConv H3AudioConv::load(const core::Checkpoint& ck, const std::string& name, int64_t stride,
                              int64_t padding, int64_t dilation, bool transposed,
                              bool requireBias) {
  H3AudioConv c;
  c.w = ck.tensor(name + ".weight").to(at::kFloat).contiguous();
  if (c.w.dim() != 3) {
    throw core::LoadError::unsupported(name + ".weight has " + std::to_string(c.w.dim()) +
                                       " axes, expected a one-dimensional convolution kernel");
  }
  if (requireBias) c.b = ck.tensor(name + ".bias").to(at::kFloat).contiguous();
  else if (auto b = ck.optionalTensor(name + ".bias")) c.b = b->to(at::kFloat).contiguous();
  c.stride = stride;
  c.padding = padding;
  c.dilation = dilation;
  c.transposed = transposed;
  return c;
}

at::Tensor H3AudioConv::operator()(const at::Tensor& x) const {
  const at::Tensor bias = b ? *b : at::Tensor();
  if (transposed) return at::conv_transpose1d(x, w, bias, stride, padding, 0, 1, dilation);
  return at::conv1d(x, w, bias, stride, padding, dilation);
}

at::Tensor H3AudioConv::asMatmul(const at::Tensor& x) const {
  auto padded = at::constant_pad_nd(x, {padding, padding}).transpose(1, 2);  // [N, L, in]
  const int64_t k = kernel(), length = padded.size(1);
  const int64_t m = (length - (k - 1) * dilation - 1) / stride + 1;
  std::vector<at::Tensor> taps;
  for (int64_t i = 0; i < k; ++i)
    taps.push_back(padded.narrow(1, i * dilation, (m - 1) * stride + 1).slice(1, 0, at::nullopt, stride));
  auto stacked = at::stack(taps, 2).reshape({x.size(0), m, k * x.size(1)});
  auto weight = w.permute({0, 2, 1}).reshape({w.size(0), k * w.size(1)});  // [out, k, in]
  auto y = at::matmul(stacked, weight.t());
  if (b) y = y + *b;
  return y.transpose(1, 2);
}

at::Tensor snake(const at::Tensor& x, const at::Tensor& alpha, const at::Tensor& beta) {
  auto a = alpha.view({1, -1, 1});
  auto s = at::sin(a * x);
  return x + s * s * (1.0 / (beta.view({1, -1, 1}) + 1e-9));
}

}  // namespace h3
