/*
 * Loads and runs one-dimensional convolutions, choosing between packed vector kernels and the ATen
 * library. load checks a checkpoint's tensors and hands them to of, which packs the weight when
 * stride, dilation and CPU allow. A call asks takesLanes whether the packed form fits the input;
 * if not, the library runs on the unpacked weight. Padding plays no part in packing, so it may be
 * set after loading, while a new weight or stride needs a new object from of.
 */
#include "H3/H3AudioConv.hpp"

#include <algorithm>
#include <stdexcept>

#include "H3/H3AudioConvLanes.hpp"
#include "VelmoraCore/CheckpointShapes.hpp"
#include "VelmoraCore/Compute/Avx2.hpp"

namespace h3 {

H3AudioConv H3AudioConv::load(const core::Checkpoint& ck, const std::string& name, int64_t stride, int64_t padding,
                              int64_t dilation, bool transposed, bool requireBias) {
  auto w = ck.tensor(name + ".weight").to(at::kFloat).contiguous();
  if (w.dim() != 3) {
    throw core::LoadError::unsupported(name + ".weight has " + std::to_string(w.dim()) +
                                       " axes, expected a one-dimensional convolution kernel");
  }
  std::optional<at::Tensor> b;
  if (requireBias) b = ck.tensor(name + ".bias");
  else b = ck.optionalTensor(name + ".bias");
  // The output channel count is on axis 1 of a transposed weight [in, out, k] and on axis 0 of a
  // plain one.
  if (b) core::requireVector(ck, name + ".bias", *b, transposed ? w.size(1) : w.size(0));
  return of(std::move(w), std::move(b), stride, padding, dilation, transposed);
}

H3AudioConv H3AudioConv::of(at::Tensor w, std::optional<at::Tensor> b, int64_t stride, int64_t padding,
                            int64_t dilation, bool transposed) {
  H3AudioConv c;
  c.w = w.to(at::kFloat).contiguous();
  if (b) c.b = b->to(at::kFloat).contiguous();
  c.stride = stride;
  c.padding = padding;
  c.dilation = dilation;
  c.transposed = transposed;
  // A weight without three axes or a CPU without AVX2 leaves lanes null, and calls then go to the
  // library.
  if (c.w.dim() != 3 || !core::avx2::supported()) return c;
  const float* wp = c.w.data_ptr<float>();
  if (transposed && stride >= 1 && dilation == 1) {
    c.lanes = std::make_shared<const std::vector<std::vector<float>>>(
        audioconvlanes::packTransposed(wp, c.w.size(0), c.w.size(1), c.w.size(2), stride));
  } else if (!transposed && stride == 1) {
    c.lanes = std::make_shared<const std::vector<std::vector<float>>>(
        std::vector<std::vector<float>>{audioconvlanes::pack(wp, c.w.size(0), c.w.size(1), c.w.size(2))});
  }
  return c;
}

namespace {

at::Tensor lanesConv(const H3AudioConv& c, const at::Tensor& x, const at::Tensor& residual) {
  const int64_t length = x.size(2), k = c.kernel();
  const audioconvlanes::Shape s{x.size(0), x.size(1), c.w.size(0), length, k, c.padding, c.dilation,
                                audioconvlanes::Shape::plainLength(length, k, c.padding, c.dilation)};
  auto in = x.contiguous();
  auto y = at::empty({s.batch, s.out, s.outLength}, x.options());
  at::Tensor res;
  if (residual.defined()) {
    if (residual.sizes() != y.sizes()) throw std::invalid_argument("audio convolution: residual of another shape");
    res = residual.to(at::kFloat).contiguous();
  }
  audioconvlanes::convolve(s, in.data_ptr<float>(), c.lanes->front().data(), c.b ? c.b->data_ptr<float>() : nullptr,
                           res.defined() ? res.data_ptr<float>() : nullptr, y.data_ptr<float>());
  return y;
}

// Output sample s m + r of a transposed convolution with stride s is phase r's output m: a plain
// convolution over x with the taps j = r + padding (mod s), reversed. The phases are computed to
// one common length and interleaved.
at::Tensor lanesTransposed(const H3AudioConv& c, const at::Tensor& x) {
  const int64_t stride = c.stride, k = c.kernel(), p = c.padding, length = x.size(2), batch = x.size(0);
  const int64_t out = c.outChannels(), outLength = (length - 1) * stride - 2 * p + k;
  // m rounds up so that every phase has the same length. With stride 2, kernel 4, padding 1 and 5
  // inputs, outLength is 4 * 2 - 2 + 4 = 10 and m is 5.
  const int64_t m = (outLength + stride - 1) / stride;
  auto in = x.contiguous();
  auto phases = at::empty({stride, batch, out, m}, x.options());
  const float* bias = c.b ? c.b->data_ptr<float>() : nullptr;
  for (int64_t r = 0; r < stride; ++r) {
    // In that example phase 0 has j0 = 1 and 2 taps (3, then 1), with shift 0 and so padding 1:
    // output m reads x[m - 1] and x[m]. Phase 1 has j0 = 0, shift 1 and padding 0, reading x[m]
    // and x[m + 1].
    const int64_t j0 = (r + p) % stride, taps = j0 < k ? (k - j0 + stride - 1) / stride : 0;
    // A kernel shorter than the stride leaves some phases with no taps; their samples are the bias
    // alone, or zero.
    if (taps == 0) {
      phases[r].copy_(c.b ? c.b->view({1, out, 1}).expand({batch, out, m}) : at::zeros({batch, out, m}));
      continue;
    }
    const int64_t shift = (r + p - j0) / stride;
    const audioconvlanes::Shape s{batch, x.size(1), out, length, taps, taps - 1 - shift, 1, m};
    audioconvlanes::convolve(s, in.data_ptr<float>(), (*c.lanes)[j0].data(), bias, nullptr,
                             phases.data_ptr<float>() + r * batch * out * m);
  }
  // Moving the phase axis last puts phase r of output m at m * stride + r; narrow drops the
  // samples that rounding m up added.
  return phases.permute({1, 2, 3, 0}).reshape({batch, out, m * stride}).narrow(2, 0, outLength).contiguous();
}

// The fields are public and may change after packing, so stride and dilation are checked again.
// Inputs of another shape or type, or too short to give one output, go to the library instead.
bool takesLanes(const H3AudioConv& c, const at::Tensor& x) {
  if (!c.lanes || !core::avx2::supported() || x.dim() != 3 || x.scalar_type() != at::kFloat || x.size(1) != c.inChannels()) return false;
  if (c.transposed)
    return c.dilation == 1 && c.padding >= 0 && (x.size(2) - 1) * c.stride - 2 * c.padding + c.kernel() > 0;
  return c.stride == 1 && x.size(2) + 2 * c.padding - c.dilation * (c.kernel() - 1) > 0;
}

}  // namespace

at::Tensor H3AudioConv::operator()(const at::Tensor& x, const at::Tensor& residual) const {
  if (!transposed && takesLanes(*this, x)) return lanesConv(*this, x, residual);
  return (*this)(x) + residual;
}

at::Tensor H3AudioConv::operator()(const at::Tensor& x) const {
  if (takesLanes(*this, x)) return transposed ? lanesTransposed(*this, x) : lanesConv(*this, x, at::Tensor());
  const at::Tensor bias = b ? *b : at::Tensor();
  if (transposed) return at::conv_transpose1d(x, w, bias, stride, padding, 0, 1, dilation);
  return at::conv1d(x, w, bias, stride, padding, dilation);
}

at::Tensor H3AudioConv::asMatmul(const at::Tensor& x) const {
  auto padded = at::constant_pad_nd(x, {padding, padding}).transpose(1, 2);  // [N, L, in]
  const int64_t k = kernel(), length = padded.size(1);
  // With 10 padded samples, kernel 3, dilation 2 and stride 2, m is 5 / 2 + 1 = 3: the windows
  // start at 0, 2 and 4, and the last tap reads sample 8.
  const int64_t m = (length - (k - 1) * dilation - 1) / stride + 1;
  std::vector<at::Tensor> taps;
  for (int64_t i = 0; i < k; ++i)
    taps.push_back(padded.narrow(1, i * dilation, (m - 1) * stride + 1).slice(1, 0, at::nullopt, stride));
  auto stacked = at::stack(taps, 2).reshape({x.size(0), m, k * x.size(1)});
  // Taps come before input channels here to match the order in which stacked was flattened.
  auto weight = w.permute({0, 2, 1}).reshape({w.size(0), k * w.size(1)});  // [out, k, in]
  auto y = at::matmul(stacked, weight.t());
  if (b) y = y + *b;
  return y.transpose(1, 2);
}

at::Tensor snake(const at::Tensor& x, const at::Tensor& alpha, const at::Tensor& beta) {
  auto a = alpha.view({1, -1, 1});
  auto s = at::sin(a * x);
  // The small constant keeps the division finite if beta is zero.
  return x + s * s * (1.0 / (beta.view({1, -1, 1}) + 1e-9));
}

}  // namespace h3
