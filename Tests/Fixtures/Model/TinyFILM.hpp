#pragma once
// A tiny FILM checkpoint of seeded random values in the real layout (see FILMLayout.hpp).
#include <ATen/ATen.h>

#include <filesystem>
#include <set>
#include <string>

#include "Fixtures/FILMLayout.hpp"
#include "Fixtures/Model/TinyCheckpoint.hpp"

namespace fixtures {

struct TinyFILM : FILMWidths {
  at::ScalarType dtype = at::kHalf;
  std::set<std::string> omit;  // tensor names left out
  uint64_t seed = 3;

  TinyCheckpoint build() const;
  std::filesystem::path write(const std::filesystem::path& file) const;
};

}  // namespace fixtures
