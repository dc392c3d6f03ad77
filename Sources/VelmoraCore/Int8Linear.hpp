#pragma once
// A linear layer from an int8 checkpoint (int8 weight, one scale per output row, optional
// ConvRot rotation of the inputs), held in one of four storages.

#include <ATen/ATen.h>

#include <memory>
#include <optional>
#include <string>

#include "VelmoraCore/Compute/Int8Kernels.hpp"
#include "VelmoraCore/Int8Storage.hpp"
#include "VelmoraCore/LinearLayer.hpp"

namespace core {
namespace detail {
class WeightRows;
}

class Int8Linear final : public LinearLayer {
 public:
  using Storage = Int8Storage;

  // `name` only labels errors: a qweight that is not a two-axis int8 array, a scale whose count
  // differs from the rows, or a group that is not a power of 4 dividing the inputs throws
  // LoadError unsupported.
  Int8Linear(const std::string& name, const at::Tensor& qweight, const at::Tensor& scale,
             const std::optional<at::Tensor>& bias, std::optional<int64_t> convrotGroup,
             Storage storage, at::ScalarType dtype, bool metalH3);

  int64_t outFeatures() const override { return outFeatures_; }
  int64_t inFeatures() const override { return inFeatures_; }
  at::Tensor forward(const at::Tensor& x) const override;
  // The layer applied to swiGLU(gateUp, its dtype, roundSilu ? bfloat16 : none), bit for bit: for
  // a decoded token's bfloat16 rows the activation is made by the product's own threads.
  at::Tensor forwardGated(const at::Tensor& gateUp, bool roundSilu) const;
  // The dequantised weight [out, in] with the row scale applied and any rotation folded in.
  at::Tensor weight() const;

  Storage storage() const { return storage_; }
  at::ScalarType dtype() const { return dtype_; }
  const std::optional<at::Tensor>& bias() const { return bias_; }
  const at::Tensor& dense() const { return dense_; }
  // The int8 weight [out, in]; a layer that holds it packed for the fast path unpacks a copy.
  at::Tensor qweight() const;
  // The int8 weight in the VNNI GEMM's layout, kept instead of qweight when there is a
  // metalH3Scale and the CPU has AVX-512 VNNI (the AVX2 GEMM reads qweight).
  const int8::PackedWeight& gemmWeight() const { return gemmWeight_; }
  const at::Tensor& rowScale() const { return rowScale_; }
  const at::Tensor& metalH3Scale() const { return metalH3Scale_; }
  const at::Tensor& rotation() const { return rotation_; }
  int64_t rotationGroup() const { return rotationGroup_; }
  const at::Tensor& packedCodes() const { return packedCodes_; }
  const at::Tensor& groupScales() const { return groupScales_; }
  const at::Tensor& groupBiases() const { return groupBiases_; }
  int64_t groupSize() const { return groupSize_; }

  // Which branch a call with this many input rows of this dtype takes (1 to 5).
  int branchFor(int64_t rows, at::ScalarType xDtype) const;

 private:
  at::Tensor rotateInput(const at::Tensor& x) const;
  // y plus the bias (when there is one), the sum in `type`.
  at::Tensor withBias(const at::Tensor& y, at::ScalarType type) const;
  // A few rows whose input steps the product's own threads take (the rotation, the w8a8 codes
  // and, with steps.gated, the gated activation of x): the product [rows, out] without the bias,
  // or none when these rows take another branch.
  std::optional<at::Tensor> fewRowsInProduct(const at::Tensor& x, int8::SmallRowsInput steps) const;
  // Many bfloat16 rows of an int8 layer in branch 4 or 5: the product whose threads dequantise
  // the weight panel by panel, bias included, or none when these rows take the array chain.
  std::optional<at::Tensor> manyRowsInProduct(const at::Tensor& x, int branch) const;
  // Many rows of branch 3, 4 or 5 in float32 panels of the weight, where the CPU has AVX2 but not
  // native bfloat16 products: the product with the bias, in x's dtype, or none when these rows
  // take the array chain.
  std::optional<at::Tensor> panelProduct(const at::Tensor& x, int branch) const;
  // The rows of weight() for the panel product, or null where its rotation does not run by stages.
  std::unique_ptr<detail::WeightRows> weightRows() const;
  // The int8 codes as values of `type` (exact in every float type).
  at::Tensor codesAs(at::ScalarType type) const;
  at::Tensor rotateWeight(const at::Tensor& w, const at::Tensor& matrix) const;
  at::Tensor rotation32() const;

  int64_t outFeatures_ = 0, inFeatures_ = 0;
  Storage storage_ = Storage::resident;
  at::ScalarType dtype_ = at::kFloat;
  std::optional<at::Tensor> bias_;
  at::Tensor dense_, qweight_, rowScale_, metalH3Scale_, rotation_;
  int64_t rotationGroup_ = 0;
  at::Tensor packedCodes_, groupScales_, groupBiases_;
  int64_t groupSize_ = 0;
  int8::PackedWeight gemmWeight_;
};

}  // namespace core
