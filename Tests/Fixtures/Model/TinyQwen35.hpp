#pragma once
// A tiny Qwen3.5 hybrid text checkpoint in the real tensor names and layout (default head widths,
// few heads, a narrow hidden state), its float twin for int8 files, and a plain-op reference of
// the tower in float64 with a per-token delta-rule recurrence.
#include <ATen/ATen.h>

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Fixtures/Model/TinyCheckpoint.hpp"

namespace core {
class Checkpoint;
}

namespace fixtures {

struct TinyQwen35 {
  int64_t layers = 8;
  int64_t hidden = 32;
  int64_t vocab = 40;
  int64_t mlp = 48;
  int64_t heads = 4, kvHeads = 2, headDim = 256;
  int64_t keyHeads = 2, valueHeads = 4, linearHeadDim = 128, kernel = 4;
  at::ScalarType normDtype = at::kBFloat16;
  // Linear layers and the embedding as int8 with row scales, rotated when a group is given.
  bool int8 = false;
  std::optional<int64_t> convrotGroup;
  std::string prefix = "model.language_model.";
  std::set<std::string> omit;  // names (below the prefix) left out of the file
  uint64_t seed = 7;

  TinyCheckpoint build() const;
  // Writes the checkpoint to `file` and returns the path.
  std::filesystem::path write(const std::filesystem::path& file) const;
  // The tensors of one delta net under `name` (e.g. "layers.0.linear_attn"), keys without prefix.
  void addDeltaNet(TinyCheckpoint& out, const std::string& name, uint64_t seed) const;
};

// The "qwen35_tokenizer" folder: the byte-level Qwen vocabulary of TinyTokenizer with
// <|im_start|> 151644, <|im_end|> 151645 and <think> 151667 added. Towers read with it need
// kQwen35TokenizerRows embedding rows.
inline constexpr int64_t kQwen35TokenizerRows = 151668;
void writeQwen35Tokenizer(const std::filesystem::path& folder);
// The folder beside the running program, where Resources::path finds it.
void installQwen35TokenizerBesideProgram();

// The same checkpoint with every int8 layer replaced by its dequantised weight in `dtype` (scales
// and rotation folded in) and an int8 embedding by its looked-up float32 rows.
void writeDenseTwin(const core::Checkpoint& int8, const std::filesystem::path& file,
                    at::ScalarType dtype = at::kFloat);

namespace reference {

// The per-token gated delta rule in float64: S_t = e^g S + b k (v - e^g S^T k)^T, o_t = S_t^T q,
// with q and k l2-normalised and q scaled by 1/sqrt(Dk). [T, H, D] inputs, [T, H, Dv] result.
at::Tensor deltaRule(const at::Tensor& q, const at::Tensor& k, const at::Tensor& v,
                     const at::Tensor& g, const at::Tensor& beta);
// The delta-net mixer stored under `name` applied to x [T, hidden], in float64.
at::Tensor deltaNet(const core::Checkpoint& checkpoint, const std::string& name, const at::Tensor& x,
                    int64_t headDim = 128, double eps = 1e-6);
// The first `layers` layers of the tower on the given input rows, in float64, with every layer's
// output appended to `trace` when given.
at::Tensor tower(const core::Checkpoint& checkpoint, const at::Tensor& x, int64_t layers,
                 bool finalNorm, std::vector<at::Tensor>* trace = nullptr);

}  // namespace reference
}  // namespace fixtures
