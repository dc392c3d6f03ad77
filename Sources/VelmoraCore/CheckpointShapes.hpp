#pragma once
// What model loaders read off a checkpoint's names and shapes: how many numbered layers a stack
// holds, and the load errors of a width or a vector that contradicts the model.
#include <cstdint>
#include <string>
#include <vector>

#include "VelmoraCore/Checkpoint.hpp"

namespace core {

// The layers of the numbered stack "<stack>.<i>.<rest>", read from the file: one more than the
// highest i stored (0 when there is none), once every index below it is present with each of
// `needs`, tensor names under "<stack>.<i>." ("norm1.weight"); a need ending in ".weight" is also
// met by its layer in any other form the factory builds (factored, low-rank). A gap throws
// LoadError missing naming the first tensor missing and the file, so that a damaged file never
// loads as a shorter stack.
int64_t numberedStack(const Checkpoint& checkpoint, const std::string& stack, const std::vector<std::string>& needs);

// Throws LoadError unsupported "<prefix><key>: <got> <what>, expected <want>" unless got == want.
void requireWidth(const Checkpoint& checkpoint, const std::string& key, int64_t got, int64_t want,
                  const std::string& what);

// Throws LoadError unsupported "<file>: <prefix><key> is <shape>, expected [<length>]" unless `t`
// is one axis of `length` values (a bias beside its kernel): a mismatch would otherwise fail
// only in the first render, as engine text naming no file.
void requireVector(const Checkpoint& checkpoint, const std::string& key, const at::Tensor& t, int64_t length);

}  // namespace core
