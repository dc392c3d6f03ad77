#pragma once
// The one check that a stage's output holds only finite values. A NaN or an overflow in a
// weight or a float16 decoder otherwise comes out as a black image or a silent song reported
// as a success; the check costs one pass over the stage's output.
#include <ATen/ATen.h>

#include <stdexcept>
#include <string>

namespace core {

class NonFiniteError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// True when every element is finite (integer arrays always are).
bool allFinite(const at::Tensor& values);
// Throws NonFiniteError("non-finite values after <stage>") unless allFinite.
void checkFinite(const at::Tensor& values, const std::string& stage);

}  // namespace core
