#pragma once
// The tensors of a FILM checkpoint for given widths, in the real stems and layout
// ([out, in, kH, kW] weights, [out] biases), chained the way the network joins its arrays.
// Free of the array engine, so that the server's tests can write one too.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace fixtures {

struct FILMWidths {
  std::array<int64_t, 4> sub{2, 2, 2, 2};  // extractor sub-level widths c0..c3
  int64_t estimator = 4;                   // hidden width of every flow estimator
  int64_t fuse = 4;                        // width of every fusion level
  // Channels of the cascaded features at pyramid level g: c0 + ... + c_min(g, 3).
  int64_t featureWidth(int level) const;
};

struct FILMTensor {
  std::string name;
  std::vector<int64_t> shape;
};

// Each convolution's weight, then its bias, in the loader's order.
std::vector<FILMTensor> filmLayout(const FILMWidths& widths);

}  // namespace fixtures
