#pragma once
// What model loaders read off a checkpoint's names and shapes: how many numbered blocks a stack
// holds, and the load error of a width that contradicts the model.
#include <cstdint>
#include <string>

#include "VelmoraCore/Checkpoint.hpp"

namespace core {

// One more than the highest i among the names "<stack>.<i>.<rest>", 0 when there are none.
int64_t blockCount(const Checkpoint& checkpoint, const std::string& stack);

// Throws LoadError unsupported "<prefix><key>: <got> <what>, expected <want>" unless got == want.
void requireWidth(const Checkpoint& checkpoint, const std::string& key, int64_t got, int64_t want,
                  const std::string& what);

}  // namespace core
