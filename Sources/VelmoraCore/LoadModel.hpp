#pragma once
// Builds a model from the checkpoint at a path, the way every family's cache loads its models:
// an array-engine error in the model's own loading arithmetic names the file and the tensor it
// took last (Checkpoint::loading), instead of bare engine text.
#include <memory>
#include <string>
#include <utility>

#include "VelmoraCore/Checkpoint.hpp"

namespace core {

template <typename Model, typename... Args>
std::shared_ptr<Model> loadModel(const std::string& path, Args&&... args) {
  const Checkpoint checkpoint(path);
  return checkpoint.loading([&] { return std::make_shared<Model>(checkpoint, std::forward<Args>(args)...); });
}

}  // namespace core
