#pragma once
// The int8 row quantiser (with its block Hadamard rotation) and the scaled int8 GEMM, in a
// portable form, an AVX2 form and an AVX-512 VNNI form with identical results.

#include <ATen/ATen.h>

#include <optional>
#include <utility>

namespace core::int8 {

enum class Path { portable, vnni, avx2 };

// Whether this CPU has the instructions of the VNNI path (AVX-512 F, BW and VNNI).
bool cpuHasVnni();
// Whether it has those of the AVX2 path (AVX2 and FMA).
bool cpuHasAvx2();
// The fastest path this CPU can take.
Path fastestPath();

// x bfloat16 [rows, K] with K a multiple of 256 in [256, 16384], group 4, 16, 64 or 256: the
// rotated rows as int8 codes [rows, K] and float32 row scales [rows]. Throws std::invalid_argument.
// The vnni path (AVX-512 F and BW) is taken where the CPU has it, else the avx2 path where it
// has AVX2; all give the same bits.
std::pair<at::Tensor, at::Tensor> quantizeRows(const at::Tensor& x, int64_t group);
std::pair<at::Tensor, at::Tensor> quantizeRows(const at::Tensor& x, int64_t group, Path path);

// x bfloat16 or float32 [rows, K], K a multiple of 16 and of the group 4, 16, 64 or 256: every
// group of every row times ConvRot's normalised Hadamard matrix, summed in float32 by the row
// quantiser's stages and rounded once to x's dtype; equal to the matrix product up to the order of
// the float32 sums. The avx2 path is taken where the CPU has it; both give the same bits. Throws
// std::invalid_argument.
at::Tensor rotateRows(const at::Tensor& x, int64_t group);
at::Tensor rotateRows(const at::Tensor& x, int64_t group, Path path);

// An int8 weight [N, K] in the VNNI kernel's layout, one byte per weight: per tile of 64 rows,
// K in steps of 4, [64 rows][4 bytes] (N rounded up to 64 and K to 4 with zeros), plus each
// row's code sum. A layer packs its weight once and keeps only this copy.
class PackedWeight {
 public:
  static constexpr int64_t kTileRows = 64;

  PackedWeight() = default;
  // Throws std::invalid_argument unless w is a two-axis int8 array.
  explicit PackedWeight(const at::Tensor& w);

  bool defined() const { return data_.defined(); }
  int64_t rows() const { return rows_; }
  int64_t cols() const { return cols_; }
  int64_t steps() const { return (cols_ + 3) / 4; }
  int64_t tiles() const { return (rows_ + kTileRows - 1) / kTileRows; }
  const int8_t* tile(int64_t t) const { return data_.data_ptr<int8_t>() + t * steps() * 4 * kTileRows; }
  const int32_t* rowSums() const { return rowSums_.data_ptr<int32_t>(); }
  int64_t nbytes() const { return data_.nbytes() + rowSums_.nbytes(); }
  // The weight back in its [N, K] form.
  at::Tensor unpack() const;

 private:
  int64_t rows_ = 0, cols_ = 0;
  at::Tensor data_, rowSums_;
};

// Where the two scales meet the sum: combined is sum * (xs * ws), rowFirst (sum * xs) * ws.
enum class Scaling { combined, rowFirst };

// out[m, n] = outDtype(float(sum_k xq[m,k] w[n,k]) * (xs[m] * ws[n])) (+ bias in outDtype), or
// with the scales applied one after the other. Throws std::invalid_argument for operands the
// kernel cannot take.
at::Tensor scaledGemm(const at::Tensor& xq, const at::Tensor& w, const at::Tensor& xs,
                      const at::Tensor& ws, const std::optional<at::Tensor>& bias,
                      at::ScalarType outDtype, Path path, Scaling scaling = Scaling::combined);
// The same product on the VNNI path with an already packed weight.
at::Tensor scaledGemm(const at::Tensor& xq, const PackedWeight& w, const at::Tensor& xs,
                      const at::Tensor& ws, const std::optional<at::Tensor>& bias,
                      at::ScalarType outDtype);

// quantizeRows(x, group) then scaledGemm on the fastest path with w, bit for bit: on VNNI the codes
// go straight into the GEMM's own layout, on AVX2 into a row-major array. x bfloat16 [M, K] as
// quantizeRows takes it. Group 0 codes the rows unrotated: each row's amax (NaN when the row holds
// one), its scale max(amax / 127, 1e-30), and the quotients by the scale rounded to bfloat16, then
// to integers in -128...127 (NaN as -128), as w8a8's array chain codes them. Throws
// std::invalid_argument for operands either step refuses, and where the CPU has neither AVX-512
// VNNI nor AVX2.
at::Tensor quantizedGemm(const at::Tensor& x, int64_t group, const at::Tensor& w, const at::Tensor& ws,
                         const std::optional<at::Tensor>& bias, at::ScalarType outDtype,
                         Scaling scaling = Scaling::combined);

// Few-row products that stream each weight byte once: x [M, K] (M at most kSmallRows, any float
// type) times the transpose of byte codes [N, K] (int8, or uint8 holding code + 128 when
// `offset128`), accumulated in float32 → float32 [M, N].
// The avx2 path and, where the CPU has AVX-512 F and BW, the vnni path (taken then) give the same
// bits; the portable path sums in another order.
inline constexpr int64_t kSmallRows = 16;
at::Tensor smallRowsProduct(const at::Tensor& x, const at::Tensor& codes, bool offset128);
at::Tensor smallRowsProduct(const at::Tensor& x, const at::Tensor& codes, bool offset128, Path path);

// What a few-row product's sums pass through on the way out: each float32 sum s of row r and
// output o becomes bf16(((b(s) * rowScales[r]) * outScales[o])), b rounding to bfloat16 when
// `roundSums` (else keeping s), rowScales float32 [M, 1] when given, outScales [N] float32 or
// bfloat16, each product rounded to float32. These are the values of the array chain
// `(product.to(bf16) * outScales)` (bfloat16 scales) or `(product * rowScales * outScales).to(bf16)`
// (float32 ones), made by each thread on its own outputs so that no array operation follows.
struct SmallRowsScaling {
  at::Tensor rowScales;
  at::Tensor outScales;
  bool roundSums = false;
};
// smallRowsProduct → bfloat16 [M, N] through `scaling`.
at::Tensor smallRowsProduct(const at::Tensor& x, const at::Tensor& codes, bool offset128,
                            const SmallRowsScaling& scaling);
at::Tensor smallRowsProduct(const at::Tensor& x, const at::Tensor& codes, bool offset128,
                            const SmallRowsScaling& scaling, Path path);
// What a few-row product does to x first, in its own threads: on a decoded token, a parallel
// region of its own and the copies around it cost more than these steps. With `gated`, x is a
// bfloat16 [M, 2K] of gate and up halves and the rows are its gated activation, as
// swiGLU(x, bfloat16, roundSilu ? bfloat16 : none) gives it, where detail::swiGLUGatesByPieces
// holds. The rows rotate as rotateRows(rows, rotationGroup) gives them (0: not at all); then, when
// `quantize`, they become their w8a8 activation codes, whose scales (float32, one per row) scale
// the sums as row scales do.
struct SmallRowsInput {
  int64_t rotationGroup = 0;
  bool quantize = false;
  bool gated = false;
  bool roundSilu = false;
};
// smallRowsProduct of x after `steps` → bfloat16 [M, N] through `scaling` (which then gives no
// row scales when quantizing), bit for bit as the separate steps.
at::Tensor smallRowsProduct(const at::Tensor& x, const SmallRowsInput& steps, const at::Tensor& codes,
                            bool offset128, const SmallRowsScaling& scaling);

}  // namespace core::int8
