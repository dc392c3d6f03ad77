/*
 * Puts a comma before each dimension but the first; an empty shape gives [].
 */
#include "VelmoraCore/ShapeText.hpp"

namespace core {

std::string shapeText(at::IntArrayRef shape) {
  std::string text = "[";
  for (size_t i = 0; i < shape.size(); ++i) text += (i ? ", " : "") + std::to_string(shape[i]);
  return text + "]";
}

}  // namespace core
