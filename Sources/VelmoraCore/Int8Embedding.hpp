#pragma once
// A token table as the checkpoint stores it: float rows, or int8 codes with one scale per row and
// optionally a block Hadamard rotation. Only the looked-up rows are ever dequantised.
#include <ATen/ATen.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace core {

class Checkpoint;

class Int8Embedding {
 public:
  struct Rotation {
    at::Tensor h;   // normalised Hadamard matrix [group, group], float32
    int64_t group;
  };

  // Reads `name`.weight; an int8 table also needs `name`.weight_scale, and takes its rotation
  // from the ConvRot group of the quantisation record of `name`. Throws the checkpoint's errors.
  Int8Embedding(const Checkpoint& checkpoint, const std::string& name);

  // Rows at `ids` in float32 [n, hidden]. Int8 rows are code x scale, rotated when the table was
  // stored rotated, then rounded through bfloat16; float rows are returned as stored, widened.
  at::Tensor lookup(const std::vector<int64_t>& ids) const;

  const at::Tensor& table() const { return table_; }
  const std::optional<at::Tensor>& scale() const { return scale_; }
  const std::optional<Rotation>& rotation() const { return rotation_; }
  int64_t rows() const { return table_.size(0); }
  int64_t hidden() const { return table_.size(1); }

 private:
  at::Tensor table_;
  std::optional<at::Tensor> scale_;
  std::optional<Rotation> rotation_;
};

}  // namespace core
