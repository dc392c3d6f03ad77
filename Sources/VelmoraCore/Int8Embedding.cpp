/*
 * Loads a token table and turns ids into float32 rows. The constructor settles the path: a float
 * table leaves scale_ and rotation_ empty, so lookup returns its rows early, while int8 rows go on
 * to scaling and optional rotation.
 */
#include "VelmoraCore/Int8Embedding.hpp"

#include <limits>
#include <stdexcept>

#include "VelmoraCore/Checkpoint.hpp"
#include "VelmoraCore/ConvRot.hpp"

namespace core {

Int8Embedding::Int8Embedding(const Checkpoint& checkpoint, const std::string& name)
    : table_(checkpoint.tensor(name + ".weight",
                               {DType::float16, DType::bfloat16, DType::float32, DType::int8})) {
  if (table_.dim() != 2) {
    throw std::invalid_argument("embedding " + name + ".weight must be two-dimensional");
  }
  if (table_.scalar_type() != at::kChar) return;
  scale_ = checkpoint.tensor(name + ".weight_scale");
  if (auto record = checkpoint.quantization(name); record && record->convrotGroup) {
    const int64_t g = *record->convrotGroup;
    rotation_ = Rotation{ConvRot::hadamardTensor(g), g};
  }
}

at::Tensor Int8Embedding::lookup(const std::vector<int64_t>& ids) const {
  std::vector<int32_t> narrow;
  narrow.reserve(ids.size());
  for (int64_t id : ids) {
    // Checked before the cast, which could turn an oversized id into another valid row. Negative
    // ids pass and are left to index_select.
    if (id < std::numeric_limits<int32_t>::min() || id > std::numeric_limits<int32_t>::max()) {
      throw std::out_of_range("token id " + std::to_string(id) + " does not fit in 32 bits");
    }
    narrow.push_back(static_cast<int32_t>(id));
  }
  const at::Tensor index = at::tensor(narrow, at::kInt).to(at::kLong);
  at::Tensor rows = table_.index_select(0, index).to(at::kFloat);
  if (!scale_) return rows;
  // Scales are shaped to one line per table row, so the same index picks codes and scales.
  rows = rows * scale_->reshape({scale_->size(0), -1}).index_select(0, index).to(at::kFloat);
  if (rotation_) rows = ConvRot::rotate(rows, rotation_->h, rotation_->group);
  return rows.to(at::kBFloat16).to(at::kFloat);
}

}  // namespace core
